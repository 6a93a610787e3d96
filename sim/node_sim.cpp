/*
 * Plays a simulated controller node behind a pseudo-terminal, a loopback UDP gateway or both. A
 * single loop thread waits on the links, cuts the incoming bytes into frames and blocks, passes
 * them to node_, and queues the replies by due time until sendDue writes them. With pacing on,
 * serial input first waits in input_ until its modelled arrival time. The mutex mu_ guards the
 * node, the queues, the statistics and the transcript against the public methods, which reach the
 * loop through a wake pipe. start creates the node and opens the links before the thread runs;
 * stop joins the thread before closing them.
 */
#include "sim/node_sim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace fwl::sim {

namespace {

// The termios speed constants are codes, not rates, so they have to be mapped one by one. An
// unlisted speed gives 0, the same value the callers return when the terminal settings can't be
// read.
std::uint32_t speedToBaud(speed_t s) {
  switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
  }
}

// The loops that drain the wake pipe, the pseudo-terminal and the socket read until a call fails.
// On a blocking descriptor that last read would hang while mu_ is held.
void setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

const char* serialKindName(SerialFrame::Kind k) {
  switch (k) {
    case SerialFrame::Kind::Data: return "data";
    case SerialFrame::Kind::Sdo0: return "sdo0";
    case SerialFrame::Kind::Sdo1: return "sdo1";
    case SerialFrame::Kind::Sdo2: return "sdo2";
  }
  return "?";
}

// A mode other than 1 or 2 gives Sdo0, so a caller must sort out negative modes first, as
// drainFrames does. serialFrame holds the reverse mapping; keep the two in step.
SerialFrame::Kind sdoKind(int mode) {
  return mode == 1 ? SerialFrame::Kind::Sdo1
                   : mode == 2 ? SerialFrame::Kind::Sdo2 : SerialFrame::Kind::Sdo0;
}

// Beyond this emit still queues the entry, due at once and without bytes, so that its transcript
// line and its follow-up step are not lost.
constexpr std::size_t kMaxPendingAnswers = 1024;
// Counts chunks, not bytes: one chunk is what a single read in readSerial returned, up to 4096
// bytes.
constexpr std::size_t kMaxPendingInput = 1024;

}  // namespace

// A byte takes ten bit times on the line: start bit, eight data bits, stop bit. So 64 bytes at
// 9600 baud give 64 * 10 * 1000000 / 9600 = 66666 us, rounded down. Rate 0 gives no time at all
// instead of a division by zero.
std::chrono::microseconds lineTime(std::size_t n, std::uint32_t baud) {
  if (baud == 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<long long>(n) * 10 * 1000000LL / baud);
}

// The transcript takes its cap from opt_ because opt has been moved from by then. That needs opt_
// to be declared before transcript_ in the class, since members are initialized in declaration
// order.
NodeSim::NodeSim(SimOptions opt) : opt_(std::move(opt)), transcript_(opt_.transcriptCap) {}

// The thread has to be joined before the members go away: destroying a joinable std::thread ends
// the program.
NodeSim::~NodeSim() { stop(); }

double NodeSim::ms(SimClock::time_point t) const {
  return std::chrono::duration<double, std::milli>(t - t0_).count();
}

// Takes no lock itself. Callers hold mu_, except start, which logs before the thread exists. Times
// count from t0_, so t0_ must be set before the first entry.
void NodeSim::log(TranscriptEntry e, SimClock::time_point t) {
  e.tMs = ms(t);
  transcript_.add(std::move(e));
}

std::vector<TranscriptEntry> NodeSim::transcript() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transcript_.snapshot();
}

void NodeSim::clearTranscript() {
  std::lock_guard<std::mutex> lock(mu_);
  transcript_.clear();
}

SimStats NodeSim::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

// Empty until start has created the node.
std::vector<std::string> NodeSim::notes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return node_ ? node_->notes() : std::vector<std::string>{};
}

void NodeSim::addFault(const FaultSpec& f) {
  std::lock_guard<std::mutex> lock(mu_);
  node_->faults().add(f);
}

// Builds a reply that carries just the fault name, so that a power cycle asked for from outside
// goes through the same afterRequest path as one set off by a request. The node restarts first
// because the event's note describes the line after the restart.
void NodeSim::powerCycle() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!node_) return;
  auto now = SimClock::now();
  node_->powerCycle();
  Reply r;
  r.fault = "powercycle";
  afterRequest(r, now);
}

void NodeSim::vanish() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!node_ || wake_[1] < 0) return;
  // A node that has already vanished keeps its original vanish time.
  if (!node_->vanished(SimClock::now())) node_->vanishAt(SimClock::now());
  // The loop thread owns the descriptors: it closes the pseudo-terminal.
  char c = 1;
  // The byte merely ends the loop's wait early; its value is ignored. If the pipe is full the
  // write fails without harm, since the bytes already in it wake the loop as well.
  ssize_t w = write(wake_[1], &c, 1);
  (void)w;
}

// Answers from the node's own vanish time, so it can be true shortly before the loop thread has
// closed the pseudo-terminal.
bool NodeSim::vanished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return node_ && node_->vanished(SimClock::now());
}

// Hands the work to the loop thread, which owns the descriptors, and blocks until it is done. The
// result comes back through reopenDone_ and reopenError_, both written under mu_; an empty error
// means success.
bool NodeSim::reopenLinks(std::string& error) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!thread_.joinable() || stopping_) {
    error = "the node is not running";
    return false;
  }
  reopenAsked_ = true;
  reopenDone_ = false;
  char c = 1;
  ssize_t w = write(wake_[1], &c, 1);
  (void)w;
  // The wait releases mu_, which the loop needs to serve the request. Testing stopping_ as well
  // lets stop release a caller whose request will not be served any more.
  reopenCv_.wait(lock, [&] { return reopenDone_ || stopping_.load(); });
  if (!reopenDone_) {
    error = "the node stopped";
    return false;
  }
  error = reopenError_;
  return error.empty();
}

// ---------------------------------------------------------------- start / stop

bool NodeSim::start(std::string& error) {
  // A thread stays joinable until stop joins it, even if its loop has already returned, so a
  // restart needs a stop first.
  if (thread_.joinable()) {
    error = "already running";
    return false;
  }
  if (!opt_.serial && !opt_.udp) {
    error = "neither a serial line nor a UDP gateway asked for";
    return false;
  }
  node_ = Node::create(opt_.node, opt_.baseDir, error);
  if (!node_) return false;
  transcript_.keepInMemory(opt_.keepTranscript);
  if (!opt_.transcriptPath.empty() && !transcript_.openFile(opt_.transcriptPath, error))
    return false;
  // Without a configured gateway address the bound one serves as the node's own. The check applies
  // to a serial-only node too.
  auto ip = ipv4WireForm(opt_.node.gatewayIp.empty() ? opt_.bindIp : opt_.node.gatewayIp);
  if (!ip) {
    error = "gateway_ip: not an IPv4 address";
    return false;
  }
  ownIp_ = *ip;
  if (pipe(wake_) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  setNonBlocking(wake_[0]);
  setNonBlocking(wake_[1]);
  // Descriptors are open from here on, so a failure goes through stop, which closes them and takes
  // back the link name.
  if (opt_.serial && !openPty(error)) {
    stop();
    return false;
  }
  if (opt_.udp && !openUdp(error)) {
    stop();
    return false;
  }
  t0_ = SimClock::now();
  // Both directions of the serial line start out idle: the first byte either way needs no waiting
  // for earlier traffic.
  rxBusy_ = txBusy_ = t0_;
  {
    TranscriptEntry e;
    e.dir = "event";
    e.kind = "start";
    e.note = "node " + std::to_string(node_->nodeNumber()) + ", line " + node_->lineDescription();
    for (const auto& c : node_->cpus()) {
      e.note += "; cpu " + std::to_string(c.address) + " " + c.cfg.name + " " + cpuModeName(c.mode);
    }
    log(e, t0_);
  }
  // An earlier stop leaves this true, and the new loop would return after its first wait.
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
  return true;
}

// Works without a running thread as well, which start uses to clean up after a failure.
// Descriptors are closed after the join because the loop polls them until then, and set to -1 so
// that a second call closes nothing twice.
void NodeSim::stop() {
  if (thread_.joinable()) {
    {
      // Setting the flag under mu_ keeps a caller of reopenLinks from testing it just before the
      // change and then sleeping through the notification.
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    reopenCv_.notify_all();
    char c = 1;
    ssize_t w = write(wake_[1], &c, 1);
    (void)w;
    thread_.join();
  }
  removeLinkName();
  for (int* fd : {&master_, &slave_, &udp_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Removes the link name if it still points at our own terminal. Another process may have put its
// own link there in the meantime, and that one stays.
void NodeSim::removeLinkName() {
  if (!linkMade_) return;
  char buf[PATH_MAX];
  // readlink does not terminate the string, hence the byte kept free for the zero below.
  ssize_t n = readlink(opt_.linkPath.c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = 0;
    if (ptyPath_ == buf) unlink(opt_.linkPath.c_str());
  }
  linkMade_ = false;
}

bool NodeSim::openPty(std::string& error) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of this process.
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  // The order matters: the terminal side can be opened only after it has been unlocked.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    error = std::string("pseudo-terminal name: ") + std::strerror(errno);
    return false;
  }
  ptyPath_ = name;
  // Keep the terminal side open ourselves: its settings (the tool's line rate)
  // stay readable, and the line does not hang up when the tool closes the port.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave_ < 0) {
    error = ptyPath_ + ": " + std::strerror(errno);
    return false;
  }
  // The line settings stay the system's defaults (canonical mode, echo, output
  // processing), as on a real port after boot: a tool that does not set raw
  // mode and its rate itself fails here as it would on the real line.
  setNonBlocking(master_);
  if (!opt_.linkPath.empty()) {
    struct stat st{};
    // lstat looks at the link itself rather than its target, so a dangling link left by an earlier
    // run is recognized and replaced, while a regular file or a device is refused.
    if (lstat(opt_.linkPath.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        error = opt_.linkPath + ": exists and is not a symbolic link; not replaced";
        return false;
      }
      unlink(opt_.linkPath.c_str());
    }
    if (symlink(ptyPath_.c_str(), opt_.linkPath.c_str()) != 0) {
      error = opt_.linkPath + ": " + std::strerror(errno);
      return false;
    }
    // Set after symlink has succeeded, so that removeLinkName leaves a name alone that was not
    // made here.
    linkMade_ = true;
  }
  return true;
}

bool NodeSim::openUdp(std::string& error) {
  in_addr a{};
  if (inet_pton(AF_INET, opt_.bindIp.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
    error = "UDP gateway: " + opt_.bindIp + " is not a loopback address (127.x.x.x)";
    return false;
  }
  udp_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (udp_ < 0) {
    error = std::string("UDP socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(opt_.udpPort);
  if (bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = "UDP gateway: bind " + opt_.bindIp + ":" + std::to_string(opt_.udpPort) + ": " +
            std::strerror(errno);
    return false;
  }
  // With port 0 the system picks a free port, so the real one is read back after the bind.
  socklen_t len = sizeof sa;
  getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
  boundPort_ = ntohs(sa.sin_port);
  setNonBlocking(udp_);
  return true;
}

// ---------------------------------------------------------------- loop

std::optional<SimClock::time_point> NodeSim::nextWake() const {
  // Finds the earliest moment at which the loop has something to do; empty when nothing is
  // pending, and the loop then uses its 100 ms limit.
  std::optional<SimClock::time_point> t;
  auto take = [&](SimClock::time_point x) {
    if (!t || x < *t) t = x;
  };
  // The front entries are enough: emit keeps pending_ sorted by due time, and the due times in
  // input_ do not go backwards because they come from rxBusy_.
  if (!pending_.empty()) take(pending_.front().due);
  if (!input_.empty()) take(input_.front().due);
  // This limit and the block limits below repeat the conditions in serialTimers. If they drift
  // apart, the loop wakes too late for a timeout or spins before it.
  if (!acc_.empty())
    take(accFirst_ + std::chrono::milliseconds(node_->frameTimeoutMs()) +
         lineTime(kSerialMaxFrame, accBaud_));
  if (const auto& b = node_->expectedBlock()) {
    if (blockData_.empty())
      take(b->firstByteDeadline);
    else
      take(blockFirst_ + std::chrono::milliseconds(b->completeMs) + lineTime(64, 9600));
  }
  // A vanish already carried out is left out: its time lies in the past and would turn the wait
  // into a busy loop.
  if (!linksGone_ && node_->vanishTime()) take(*node_->vanishTime());
  return t;
}

// A round has three parts: under mu_ it serves vanish and reopen requests and builds the poll set,
// then it waits without the lock so that the public methods can get in, then it locks again to
// read, process and send.
void NodeSim::loop() {
  // The node's thread wakes when an answer is due, not up to the kernel's
  // default 50 us later: each exchange would carry that on top of the
  // modelled latency.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (;;) {
    // Wakes to the microsecond for paced bytes and answers due, so that the
    // node's own timing does not add up to a millisecond per step.
    long long timeoutUs = 100000;
    // Slot 0 is the wake pipe. The link slots shift depending on what is open, so mi and ui
    // remember their positions, -1 meaning not polled.
    pollfd fds[3];
    nfds_t n = 0;
    int mi = -1, ui = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A vanish that is due goes before a reopen request: it closes the old terminal and sets
      // master_ to -1, which is what makes the code below open a new one.
      checkVanish(SimClock::now());
      if (reopenAsked_) {
        reopenAsked_ = false;
        std::string err;
        // Without a serial line, or with the terminal still open, there is nothing to open and the
        // node just reappears. If opening fails, the node stays vanished and the waiting caller
        // gets the error.
        if (!opt_.serial || master_ >= 0 || openPty(err)) {
          node_->reappear();
          linksGone_ = false;
          TranscriptEntry e;
          e.dir = "event";
          e.kind = "reappear";
          e.note = opt_.serial ? "new pseudo-terminal " + ptyPath_ : "gateway answers again";
          log(e, SimClock::now());
        }
        reopenError_ = err;
        reopenDone_ = true;
        reopenCv_.notify_all();
      }
      if (auto t = nextWake()) {
        auto d = std::chrono::duration_cast<std::chrono::microseconds>(*t - SimClock::now()).count();
        // A time already past gives 0, a poll without waiting. The upper limit of 100 ms bounds a
        // single wait even if the next event is far off.
        timeoutUs = d <= 0 ? 0 : std::min<long long>(d, 100000);
      }
      fds[n++] = {wake_[0], POLLIN, 0};
      if (master_ >= 0) {
        mi = static_cast<int>(n);
        fds[n++] = {master_, POLLIN, 0};
      }
      if (udp_ >= 0) {
        ui = static_cast<int>(n);
        fds[n++] = {udp_, POLLIN, 0};
      }
    }
    // ppoll takes seconds and nanoseconds: 1500 us become 0 s and 1500000 ns.
    const timespec ts{static_cast<time_t>(timeoutUs / 1000000), static_cast<long>(timeoutUs % 1000000) * 1000};
    int r = ppoll(fds, n, &ts, nullptr);
    if (stopping_) return;
    if (r < 0 && errno != EINTR) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto now = SimClock::now();
    if (r > 0 && (fds[0].revents & POLLIN)) {
      char buf[16];
      // Empties the pipe, since a byte left in it would make the next ppoll return at once.
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    checkVanish(now);
    // The vanish check just above may have closed the terminal after it was polled, so master_ is
    // tested again besides mi.
    if (mi >= 0 && master_ >= 0 && (fds[mi].revents & POLLIN)) readSerial(now);
    if (ui >= 0 && (fds[ui].revents & POLLIN)) readUdp(now);
    now = SimClock::now();
    // A chunk is processed with its due time rather than the current time, so deadlines and
    // answers follow the modelled line and not the moment the thread got round to it.
    while (!input_.empty() && input_.front().due <= now) {
      InChunk c = std::move(input_.front());
      input_.pop_front();
      serialChunk(c.bytes, c.baud, c.due);
    }
    // Timeouts are checked after the input, so that bytes which have already arrived count before
    // a frame or block is given up.
    serialTimers(now);
    // A request handled in this round may have set off a vanish; checked here, its waiting answers
    // are lost before sendDue can write them.
    checkVanish(now);
    sendDue(now);
  }
}

// Forgets the half-received frame, the expected block and the waiting answers. applyEffects tells
// whether the follow-up steps of those answers still run: they do when the node vanishes, they
// don't after a power cycle.
void NodeSim::dropLinkState(bool applyEffects) {
  acc_.clear();
  blockData_.clear();
  node_->blockAbort();
  std::vector<Out> lost;
  // The swap empties pending_ before any follow-up step runs, so the steps work on a list nothing
  // else touches.
  lost.swap(pending_);
  if (!applyEffects) return;
  // The node itself goes on: what it did on the way to those answers stands.
  for (auto& o : lost)
    if (o.after) o.after(o.due);
}

void NodeSim::afterRequest(const Reply& reply, SimClock::time_point at) {
  if (reply.fault != "powercycle") return;
  // Counted here because dropLinkState empties the queue.
  const std::size_t lost = pending_.size();
  dropLinkState(false);
  TranscriptEntry e;
  e.dir = "event";
  e.kind = "powercycle";
  e.fault = "powercycle";
  e.note = "every CPU starts again, line at " + node_->lineDescription();
  if (lost > 0) e.note += "; " + std::to_string(lost) + " answer(s) on their way lost";
  log(e, at);
}

// Cuts the links once per disappearance: linksGone_ blocks a repeat until a reopen clears it. The
// UDP socket stays open, so that later datagrams are still read and logged, just not answered.
void NodeSim::checkVanish(SimClock::time_point now) {
  if (linksGone_ || !node_->vanished(now)) return;
  linksGone_ = true;
  const std::size_t lost = pending_.size();
  dropLinkState(true);
  input_.clear();
  // Closing the master side hangs the terminal side up: the tool's reads end,
  // its writes and terminal requests fail with EIO, and the device is gone.
  const bool hadPty = master_ >= 0;
  for (int* fd : {&master_, &slave_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  removeLinkName();
  TranscriptEntry e;
  e.dir = "event";
  e.kind = "vanish";
  e.fault = "vanish";
  e.note = hadPty ? "pseudo-terminal closed" : "";
  if (udp_ >= 0) e.note += std::string(e.note.empty() ? "" : "; ") + "gateway answers nothing more";
  if (lost > 0) e.note += "; " + std::to_string(lost) + " answer(s) on their way lost";
  log(e, now);
}

// ---------------------------------------------------------------- serial in

std::uint32_t NodeSim::toolOutputBaud() const {
  // Both sides of a pseudo-terminal share one set of terminal settings, so our own slave_
  // descriptor shows the rate the tool has set. A closed or unreadable terminal gives 0.
  termios t{};
  if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
  return speedToBaud(cfgetospeed(&t));
}

std::uint32_t NodeSim::toolInputBaud() const {
  termios t{};
  if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
  speed_t s = cfgetispeed(&t);
  if (s == B0) s = cfgetospeed(&t);  // input speed 0 means "as the output"
  return speedToBaud(s);
}

// Reads until the descriptor has nothing more. The rate is looked up after each read, so a chunk
// carries the rate in force when it was taken out of the terminal.
void NodeSim::readSerial(SimClock::time_point now) {
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return;
    std::uint32_t baud = toolOutputBaud();
    std::vector<std::uint8_t> bytes(buf, buf + n);
    if (!opt_.pace) {
      serialChunk(bytes, baud, now);
      continue;
    }
    // The bytes arrive one after another at the line rate.
    auto start = std::max(now, rxBusy_);
    // A chunk starts when the one before it has ended. At 9600 baud, 96 bytes read at 0 ms are due
    // at 100 ms; 48 more read at 10 ms start at 100 ms and are due at 150 ms. An unknown rate is
    // paced as 9600.
    rxBusy_ = start + lineTime(bytes.size(), baud ? baud : 9600);
    if (input_.size() >= kMaxPendingInput) {
      stats_.discardedBytes += bytes.size();
      continue;
    }
    input_.push_back({rxBusy_, std::move(bytes), baud});
    stats_.maxPendingInput = std::max(stats_.maxPendingInput, input_.size());
  }
}

// Gives up the bytes held for a frame. They are logged and counted first, since both need them;
// with nothing held no entry is written.
void NodeSim::discardFrameBytes(const char* why, SimClock::time_point at) {
  if (acc_.empty()) return;
  TranscriptEntry e;
  e.dir = "in";
  e.link = "serial";
  e.kind = "discarded";
  e.baud = accBaud_;
  e.note = why;
  Transcript::setWire(e, acc_.data(), acc_.size());
  log(e, at);
  stats_.discardedBytes += acc_.size();
  acc_.clear();
}

// Sorts incoming bytes in three steps: a chunk at the wrong rate is noise, bytes of an announced
// block fill blockData_, and the rest goes to acc_ for drainFrames.
void NodeSim::serialChunk(const std::vector<std::uint8_t>& bytes, std::uint32_t baud,
                          SimClock::time_point at) {
  bool deaf = node_->faults().deaf(baud);
  if (deaf || !node_->lineAccepts(baud)) {
    // Sent at a rate the node's UART is not set to: framing errors, nothing usable.
    TranscriptEntry e;
    e.dir = "in";
    e.link = "serial";
    e.kind = "noise";
    e.baud = baud;
    e.fault = deaf ? "deaf" : "";
    e.note = "line at " + node_->lineDescription();
    Transcript::setWire(e, bytes.data(), bytes.size());
    log(e, at);
    stats_.noiseBytes += bytes.size();
    // Noise also breaks what was under way: a half-received frame and an announced block are both
    // given up, since their remaining bytes would no longer join up.
    discardFrameBytes("cut by noise", at);
    if (node_->expectedBlock()) {
      node_->blockAbort();
      blockData_.clear();
    }
    return;
  }
  // With pacing, `at` is when the last byte of the chunk arrived; byte i came
  // (n - 1 - i) character times earlier.
  auto byteTime = [&](std::size_t idx) {
    // Of ten bytes at 9600 baud the first came 9 character times, 9375 us, before the last.
    // Without pacing the whole chunk counts as arriving at once.
    if (!opt_.pace) return at;
    return at - lineTime(bytes.size() - 1 - idx, baud);
  };
  std::size_t i = 0;
  // The node is asked again each time round, because one chunk can hold the end of a block and
  // what follows it.
  while (i < bytes.size()) {
    const auto& expect = node_->expectedBlock();
    if (!expect) break;
    if (blockData_.empty()) blockFirst_ = byteTime(i);
    // With 256 bytes announced and 200 held, a chunk of 100 gives 56 to the block; the other 44
    // stay for the next turn.
    std::size_t take = std::min<std::size_t>(expect->length - blockData_.size(), bytes.size() - i);
    blockData_.insert(blockData_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                      bytes.begin() + static_cast<std::ptrdiff_t>(i + take));
    i += take;
    if (blockData_.size() < expect->length) break;
    TranscriptEntry e;
    e.dir = "in";
    e.link = "serial";
    e.kind = "block";
    e.baud = baud;
    e.cpu = node_->cpus()[expect->cpu].address;
    Transcript::setWire(e, blockData_.data(), blockData_.size());
    // The timers allow 64 character times more than this, about 67 ms. A block completed within
    // that margin therefore ends here, logged whole but not passed on.
    if (at - blockFirst_ > std::chrono::milliseconds(expect->completeMs)) {
      e.note = "complete after the block time: discarded";
      node_->blockAbort();
    } else {
      e.note = "block " + std::to_string(expect->number) + " into the buffer";
      node_->blockReceived(blockData_.data(), blockData_.size());
    }
    log(e, at);
    blockData_.clear();
  }
  if (i >= bytes.size()) return;
  // Bytes sent at different rates can't belong to one frame, so the older ones are dropped.
  if (!acc_.empty() && baud != accBaud_) discardFrameBytes("line rate changed", at);
  // Set for the first held byte only, so that the timeout runs from the start of the frame and
  // later bytes don't extend it.
  if (acc_.empty()) {
    accFirst_ = byteTime(i);
    accBaud_ = baud;
  }
  acc_.insert(acc_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
  drainFrames(baud, at);
  stats_.maxFrameBytes = std::max(stats_.maxFrameBytes, acc_.size());
}

// Looks for frames in acc_. There is no length field to go by, so the number of bytes held picks
// the candidates and decodeSerial decides whether they form a frame.
void NodeSim::drainFrames(std::uint32_t baud, SimClock::time_point at) {
  std::vector<SerialFrame::Kind> kinds{SerialFrame::Kind::Data};
  int mode = node_->sdoFrameMode();
  // Besides data frames just the one SDO layout of the current mode is tried; a negative mode
  // means none.
  if (mode >= 0) kinds.push_back(sdoKind(mode));
  std::size_t maxLen = 0;
  for (auto k : kinds) maxLen = std::max(maxLen, serialFrameLength(k));
  // Longest first, so that a prefix match prefers the longer frame.
  std::sort(kinds.begin(), kinds.end(), [](auto a, auto b) {
    return serialFrameLength(a) > serialFrameLength(b);
  });
  while (!acc_.empty()) {
    bool taken = false;
    for (auto k : kinds) {
      // The first pass takes a frame that fills the buffer exactly, so a frame arriving on its own
      // is answered without waiting for more bytes.
      if (acc_.size() != serialFrameLength(k)) continue;
      if (auto f = decodeSerial(k, acc_.data(), acc_.size())) {
        std::vector<std::uint8_t> wire;
        // acc_ is emptied before the frame is handled, because a power cycle set off by the
        // request clears acc_ and would take the wire bytes with it.
        wire.swap(acc_);
        serialFrame(*f, wire.data(), wire.size(), baud, at);
        taken = true;
        break;
      }
    }
    // Fewer bytes than the longest frame may be the start of one, so they are kept; serialTimers
    // drops them if the rest doesn't come.
    if (taken || acc_.size() < maxLen) return;
    // As long as the longest frame and still no frame: take a valid frame at the
    // front if there is one, else drop everything held.
    for (auto k : kinds) {
      std::size_t len = serialFrameLength(k);
      if (acc_.size() < len) continue;
      if (auto f = decodeSerial(k, acc_.data(), len)) {
        std::vector<std::uint8_t> wire(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(len));
        acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(len));
        serialFrame(*f, wire.data(), wire.size(), baud, at);
        taken = true;
        break;
      }
    }
    // Exactly one longest frame's worth of bytes is reported as a damaged frame, more than that as
    // bytes without a frame.
    if (!taken) {
      discardFrameBytes(acc_.size() == maxLen ? "check byte or CRC wrong" : "no frame in these bytes",
                        at);
      return;
    }
    // The bytes left over belong to a new frame, whose timeout starts now.
    if (!acc_.empty()) accFirst_ = at;
  }
}

void NodeSim::serialFrame(const SerialFrame& f, const std::uint8_t* wire, std::size_t n,
                          std::uint32_t baud, SimClock::time_point at) {
  ++stats_.requests;
  TranscriptEntry e;
  e.dir = "in";
  e.link = "serial";
  e.kind = serialKindName(f.kind);
  e.baud = baud;
  e.data = f.data;
  Transcript::setWire(e, wire, n);
  bool sdo = f.kind != SerialFrame::Kind::Data;
  // Sdo2 frames are exempt from the identifier check; the other kinds must carry this node's
  // request identifier. A frame for another node has been counted as a request by now but gets no
  // answer.
  if (f.kind != SerialFrame::Kind::Sdo2 && f.id != node_->requestId()) {
    e.note = "identifier for another node";
    log(e, at);
    return;
  }
  Reply reply;
  FaultSubject subject;
  int mode = -1;
  if (sdo) {
    mode = f.kind == SerialFrame::Kind::Sdo1 ? 1 : f.kind == SerialFrame::Kind::Sdo2 ? 2 : 0;
    reply = node_->sdoRequest(f.data, mode, at);
    subject = {f.data[0], -1, 0, true};
  } else {
    reply = node_->flashRequest(f.data, true, at);
    // The third byte counts as a function number only for request 0x40; otherwise -1 stands for
    // none. These values decide which answer faults apply.
    subject = {f.data[0], f.data[0] == 0x40 ? f.data[2] : -1, reply.cpu, false};
  }
  e.cpu = reply.cpu;
  e.note = reply.note;
  e.fault = reply.fault;
  log(e, at);
  // Comes after the request's entry, so that the transcript shows cause before effect, and before
  // the silent check, since a power cycle may have no answer. It also precedes emit, which keeps
  // this request's own reply out of the queue being cleared.
  afterRequest(reply, at);
  if (reply.silent) return;
  std::vector<std::uint8_t> frame = sdo ? encodeSdoFrame(mode, node_->answerId(), reply.data)
                                        : encodeDataFrame(node_->answerId(), reply.data);
  TranscriptEntry out;
  out.dir = "out";
  out.link = "serial";
  out.kind = e.kind;
  out.baud = baud;
  out.cpu = reply.cpu;
  out.data = reply.data;
  emit(reply, frame, true, baud, nullptr, subject, out, at, turnaround(f.data, sdo, reply));
}

void NodeSim::serialTimers(SimClock::time_point now) {
  // The timeout counts from the first byte, so the time a longest frame needs on the line is
  // added; a slow rate alone does not use it up.
  if (!acc_.empty() && now > accFirst_ + std::chrono::milliseconds(node_->frameTimeoutMs()) +
                                 lineTime(kSerialMaxFrame, accBaud_)) {
    discardFrameBytes("incomplete frame timed out", now);
  }
  if (const auto& b = node_->expectedBlock()) {
    // Until the first byte the announced deadline holds; after that the completion time runs from
    // that byte.
    bool expired = blockData_.empty()
                       ? now > b->firstByteDeadline
                       : now > blockFirst_ + std::chrono::milliseconds(b->completeMs) +
                                   lineTime(64, 9600);
    if (expired) {
      TranscriptEntry e;
      e.dir = "event";
      e.kind = "block-timeout";
      e.cpu = node_->cpus()[b->cpu].address;
      e.note = blockData_.empty() ? "no block byte in time"
                                  : std::to_string(blockData_.size()) + " of " +
                                        std::to_string(b->length) + " block bytes in time";
      stats_.discardedBytes += blockData_.size();
      // Follows the note and the count, which still need the expected block and the bytes held.
      node_->blockAbort();
      blockData_.clear();
      log(e, now);
    }
  }
}

// ---------------------------------------------------------------- udp in

void NodeSim::readUdp(SimClock::time_point now) {
  std::uint8_t buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // With MSG_TRUNC the result is the datagram's real length, even beyond the buffer. One of 3000
    // bytes gives 2048 bytes of data and fullLen 3000, which datagram rejects as a bad length. A
    // result of 0 is an empty datagram, not the end, so the loop stops on negative values.
    ssize_t n = recvfrom(udp_, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return;
    std::size_t full = static_cast<std::size_t>(n);
    datagram(buf, std::min(full, sizeof buf), full, from, now);
  }
}

// Checks from the outside in: node present, frame intact, addressed to this gateway, header
// plausible, then block or request. A datagram that fails is logged with the reason and dropped
// without an answer.
void NodeSim::datagram(const std::uint8_t* p, std::size_t n, std::size_t fullLen,
                       const sockaddr_in& from, SimClock::time_point now) {
  TranscriptEntry e;
  e.dir = "in";
  e.link = "udp";
  Transcript::setWire(e, p, n);
  e.wireLen = fullLen;
  if (node_->vanished(now)) {
    e.kind = "vanished";
    e.note = "the node has vanished: no answer";
    log(e, now);
    return;
  }
  GatewayFrame f;
  // A truncated datagram isn't decoded at all, since the end of it is missing.
  GatewayDecode d = fullLen > n ? GatewayDecode::BadLength : decodeGateway(p, n, f);
  if (d != GatewayDecode::Ok) {
    e.kind = "bad";
    e.note = d == GatewayDecode::TooShort ? "shorter than a gateway frame"
             : d == GatewayDecode::BadCrc ? "CRC16 wrong"
             : d == GatewayDecode::BadMarker ? "no QZCAN marker"
                                             : "length does not fit the frame type";
    stats_.discardedBytes += fullLen;
    log(e, now);
    return;
  }
  if (f.receiver != ownIp_) {
    e.kind = "foreign";
    e.note = "addressed to another gateway";
    log(e, now);
    return;
  }
  // What a real gateway checks besides: the sender field names the address the
  // datagram came from, the fixed header bytes, and a request's length byte.
  // A frame that fails is not answered.
  const auto* src = reinterpret_cast<const std::uint8_t*>(&from.sin_addr.s_addr);
  const std::array<std::uint8_t, 4> source{src[3], src[2], src[1], src[0]};
  const char* bad = nullptr;
  if (f.sender != source)
    bad = "sender field is not the datagram's source address";
  else if (f.fixed != std::array<std::uint8_t, 3>{0x01, 0x01, 0x00})
    bad = "bytes 15..17 are not 01 01 00";
  else if ((f.type == kGwSdoRequest || f.type == kGwDataRequest) && f.lengthByte != 0x08)
    bad = "length byte is not 0x08";
  if (bad != nullptr) {
    e.kind = "bad";
    e.note = bad;
    stats_.discardedBytes += fullLen;
    log(e, now);
    return;
  }
  if (f.type == kGwBlock) {
    e.kind = "block";
    // A block comes whole in one datagram, so nothing is collected as on the serial line. A late
    // block or one of the wrong length also ends the announcement, and the tool has to announce it
    // again; without an announcement the node is left untouched.
    const auto& b = node_->expectedBlock();
    if (!b) {
      e.note = "no block announced: ignored";
    } else if (now > b->firstByteDeadline) {
      e.note = "after the block time: ignored";
      node_->blockAbort();
    } else if (f.block.size() != b->length) {
      e.cpu = node_->cpus()[b->cpu].address;
      e.note = "length " + std::to_string(f.block.size()) + " but " + std::to_string(b->length) +
               " announced: ignored";
      node_->blockAbort();
    } else {
      e.cpu = node_->cpus()[b->cpu].address;
      e.note = "block " + std::to_string(b->number) + " into the buffer";
      node_->blockReceived(f.block.data(), f.block.size());
    }
    log(e, now);
    return;
  }
  if (f.type != kGwSdoRequest && f.type != kGwDataRequest) {
    e.kind = "bad";
    e.note = "unknown frame type";
    log(e, now);
    return;
  }
  ++stats_.requests;
  bool sdo = f.type == kGwSdoRequest;
  e.kind = sdo ? "gw-sdo" : "gw-data";
  e.data = f.data;
  if (f.id != node_->requestId()) {
    e.note = "identifier for another node";
    log(e, now);
    return;
  }
  Reply reply;
  FaultSubject subject;
  if (sdo) {
    // Mode -1 stands for no serial SDO layout, as the request came through the gateway.
    reply = node_->sdoRequest(f.data, -1, now);
    subject = {f.data[0], -1, 0, true};
  } else {
    reply = node_->flashRequest(f.data, false, now);
    subject = {f.data[0], f.data[0] == 0x40 ? f.data[2] : -1, reply.cpu, false};
  }
  e.cpu = reply.cpu;
  e.note = reply.note;
  e.fault = reply.fault;
  log(e, now);
  afterRequest(reply, now);
  if (reply.silent) return;
  // The answer goes back to where the datagram really came from; the addresses
  // in the frame are only echoed.
  auto frame = encodeGatewayMessage(sdo ? kGwSdoAnswer : kGwDataAnswer, ownIp_, f.sender,
                                    node_->answerId(), reply.data);
  TranscriptEntry out;
  out.dir = "out";
  out.link = "udp";
  out.kind = e.kind;
  out.cpu = reply.cpu;
  out.data = reply.data;
  emit(reply, frame, false, 0, &from, subject, out, now, turnaround(f.data, sdo, reply));
}

// ---------------------------------------------------------------- answers out

SimClock::duration NodeSim::turnaround(const Bytes8& request, bool sdo, const Reply& reply) const {
  // The latency applies to every answer, programming time comes on top for a successful program
  // request.
  SimClock::duration t = std::chrono::milliseconds(opt_.latencyMs);
  // A program request that was carried out (answered 0xA1) spends its programming time first.
  if (!sdo && request[0] == 0x21 && reply.data[0] == 0xA1 && opt_.programMsPerKiB > 0) {
    // Bytes 2 and 3 hold the length, low byte first: 0x00 and 0x04 give 1024 bytes, 1 KiB. At 8 ms
    // per KiB that delays the answer by 8 ms.
    const double kib = static_cast<double>(request[2] | (request[3] << 8)) / 1024.0;
    t += std::chrono::duration_cast<SimClock::duration>(
        std::chrono::duration<double, std::milli>(opt_.programMsPerKiB * kib));
  }
  return t;
}

// Applies the answer faults, works out when the answer is due and queues it. Nothing is written
// here. The step in reply.after travels with the answer and runs when its turn comes.
void NodeSim::emit(const Reply& reply, const std::vector<std::uint8_t>& frame, bool serial,
                   std::uint32_t baud, const sockaddr_in* dest, const FaultSubject& subject,
                   TranscriptEntry entry, SimClock::time_point now, SimClock::duration turnaround) {
  AnswerFaults af = node_->faults().onAnswer(subject);
  Out o;
  o.serial = serial;
  o.baud = baud;
  if (dest) o.dest = *dest;
  o.after = reply.after;
  std::vector<std::uint8_t> bytes = frame;
  // Corruption comes before copying, so the copies repeat the damaged bytes.
  if (af.corrupt) node_->faults().corrupt(bytes);
  if (af.copies > 0) {
    // Copies follow right behind the answer: on the serial line in the same
    // write, through the gateway as datagrams sent one after the other.
    const std::uint32_t copies = std::min(af.copies, kMaxAnswerCopies);
    if (serial) {
      // A separate copy is needed: inserting a vector's own range into itself is undefined, as it
      // may reallocate.
      const std::vector<std::uint8_t> one = bytes;
      for (std::uint32_t k = 0; k < copies; ++k) bytes.insert(bytes.end(), one.begin(), one.end());
    } else {
      o.copies = copies;
    }
  }
  if (af.garbageLen > 0) {
    auto g = node_->faults().garbage(af.garbageLen);
    if (serial)
      bytes.insert(bytes.begin(), g.begin(), g.end());
    else
      o.garbage = std::move(g);
  }
  // A dropped answer is still queued, without bytes, so that its entry is logged and its follow-up
  // step runs on time.
  if (af.drop) bytes.clear();
  entry.fault = af.applied;
  if (af.drop) entry.note = "answer dropped";
  o.bytes = std::move(bytes);
  o.due = now + turnaround + std::chrono::milliseconds(af.delayMs);
  if (serial && opt_.pace && !o.bytes.empty()) {
    // The due time is when the last byte has gone out. An answer ready at 10 ms on a line busy
    // until 15 ms, 12 bytes long at 9600 baud (12.5 ms), is due at 27.5 ms, and the next one can't
    // start earlier.
    o.due = std::max(o.due, txBusy_) + lineTime(o.bytes.size(), baud);
    txBusy_ = o.due;
  }
  o.entry = std::move(entry);
  if (pending_.size() >= kMaxPendingAnswers) {
    o.entry.note = "too many answers waiting: dropped";
    o.bytes.clear();
    o.garbage.clear();
    o.due = now;
  }
  // upper_bound places an answer behind those with the same due time, so equal ones leave in the
  // order they were made.
  auto pos = std::upper_bound(pending_.begin(), pending_.end(), o.due,
                              [](SimClock::time_point t, const Out& x) { return t < x.due; });
  pending_.insert(pos, std::move(o));
  stats_.maxPendingAnswers = std::max(stats_.maxPendingAnswers, pending_.size());
}

// Sends what is due, oldest first, and stops at the first entry that is not. An entry leaves the
// queue before it is sent and before its follow-up step runs.
void NodeSim::sendDue(SimClock::time_point now) {
  while (!pending_.empty() && pending_.front().due <= now) {
    Out o = std::move(pending_.front());
    pending_.erase(pending_.begin());
    if (o.serial && !o.bytes.empty() && master_ >= 0) {
      // The rate is read at sending time, so a tool that switches its port too early or too late
      // gets garbage of the same length instead of the answer.
      std::uint32_t hears = toolInputBaud();
      if (hears != o.baud) {
        // The tool's port listens at another rate: what arrives there is garbage.
        o.bytes = node_->faults().garbage(static_cast<std::uint32_t>(o.bytes.size()));
        o.entry.note += (o.entry.note.empty() ? "" : "; ") + std::string("tool's port at ") +
                        std::to_string(hears) + ": arrives garbled";
      }
      std::size_t off = 0;
      while (off < o.bytes.size()) {
        ssize_t w = write(master_, o.bytes.data() + off, o.bytes.size() - off);
        // The terminal is non-blocking: once its buffer is full, because the tool isn't reading,
        // the rest is cut rather than stalling the loop with mu_ held.
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      if (off < o.bytes.size()) o.entry.note += "; line full, answer cut";
      Transcript::setWire(o.entry, o.bytes.data(), o.bytes.size());
    } else if (!o.serial && udp_ >= 0) {
      if (!o.garbage.empty()) {
        sendto(udp_, o.garbage.data(), o.garbage.size(), 0,
               reinterpret_cast<const sockaddr*>(&o.dest), sizeof o.dest);
      }
      if (!o.bytes.empty()) {
        // The original plus its copies: with copies at 3 four datagrams go out, with 0 one.
        for (std::uint32_t k = 0; k <= o.copies; ++k)
          sendto(udp_, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&o.dest),
                 sizeof o.dest);
      }
      // The transcript shows garbage and answer joined, and the answer once even if copies were
      // sent.
      std::vector<std::uint8_t> all = o.garbage;
      all.insert(all.end(), o.bytes.begin(), o.bytes.end());
      Transcript::setWire(o.entry, all.data(), all.size());
    }
    if (!o.bytes.empty()) ++stats_.answers;
    log(std::move(o.entry), now);
    // The effects of a request take hold here, once its answer has had its turn, and not when the
    // request was handled. A dropped answer makes no difference to them.
    if (o.after) o.after(now);
  }
}

}  // namespace fwl::sim
