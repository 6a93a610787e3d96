/*
 * Plays a node, its serial line and its UDP gateway in virtual time, driven by repeated calls to
 * advance. Bytes the tool writes wait in the port's tx_ until their line time has passed and are
 * then cut into blocks and frames; datagrams are taken from the gateway's inbox in the in-memory
 * network. Both paths end in the same Node. Its replies go through emit, which applies the answer
 * faults and queues them by due time, and then sendDue, which delivers them. A request can make
 * the node vanish or restart in the middle of a step, so the loops look at vanished_ again as they
 * go.
 */
#include "sim/virtual_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fwl::sim {

namespace {

// Limit on pending_; emit settles what happens to an answer beyond it.
constexpr std::size_t kMaxPendingAnswers = 1024;
constexpr std::size_t kMaxRxBytes = 1 << 16;  // the tool's input buffer

// Line time of n bytes (start bit, 8 data bits, stop bit), in microseconds.
std::int64_t lineUs(std::size_t n, std::uint32_t baud) {
  // Multiplied out before the division, so the fraction is cut only once: 8 bytes at 9600 baud
  // give 80000000 / 9600 = 8333 us. Baud 0 counts as 9600, which keeps the division defined.
  return static_cast<std::int64_t>(n) * 10 * 1000000 / (baud == 0 ? 9600 : baud);
}

// Any mode but 1 and 2 gives Sdo0. drainFrames asks only for modes from 0 up; with a negative one
// it does not look for SDO frames at all.
SerialFrame::Kind sdoKind(int mode) {
  return mode == 1 ? SerialFrame::Kind::Sdo1 : mode == 2 ? SerialFrame::Kind::Sdo2 : SerialFrame::Kind::Sdo0;
}

std::string hex8(const Bytes8& d) {
  // Eight pairs of digits, seven spaces and the terminator take 24 bytes.
  char b[32];
  std::snprintf(b, sizeof b, "%02X %02X %02X %02X %02X %02X %02X %02X", d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                d[7]);
  return b;
}

// Open and SetBaud both check here, so once the port has been opened baud_ holds one of these
// three rates.
bool validRate(std::uint32_t baud) { return baud == 9600 || baud == 19200 || baud == 38400; }

}  // namespace

// ---------------------------------------------------------------- the tool's serial port

int VirtualSerialPort::Open(const std::string& device, std::uint32_t baud) {
  // Comes before the checks, so a refused open also leaves the port closed and both queues empty.
  Close();
  if (!validRate(baud)) {
    lastError_ = device + ": line rate " + std::to_string(baud) + " not supported";
    return -1;
  }
  // Refused only while the node is away and the line was lost with it. A node that vanished
  // without losing the line leaves the device open to use, with nobody answering.
  if (node_.vanished_ && lost_) {
    lastError_ = device + ": No such file or directory";
    return -1;
  }
  device_ = device;
  baud_ = baud;
  open_ = true;
  lost_ = false;
  lastError_.clear();
  ++opens_;
  return 0;
}

void VirtualSerialPort::Close() {
  // Bytes still crossing the line are dropped and never reach the node. lost_ is kept, because the
  // next Open needs it to tell a hung-up line from a plain reopen.
  open_ = false;
  tx_.clear();
  rx_.clear();
}

int VirtualSerialPort::SetBaud(std::uint32_t baud) {
  // Chunks already written keep the rate they were sent at; the new rate applies to later writes
  // and to the answers heard from now on.
  if (!open_ || lost_ || !validRate(baud)) return -1;
  baud_ = baud;
  return 0;
}

int VirtualSerialPort::Write(const std::uint8_t* data, std::size_t length) {
  if (!open_) {
    lastError_ = device_ + ": port not open";
    return -1;
  }
  if (lost_) {
    lastError_ = device_ + ": Input/output error (the line hung up)";
    return -1;
  }
  // An empty write succeeds but neither counts as a tool write nor queues a chunk.
  if (length == 0) return 0;
  ++node_.counters_.toolWrites;
  // A write starts where the one before it ends. At 9600 baud, 12 bytes written at 0 are due at
  // 12500 us; 12 more written at 2000 us are due at 25000, not at 14500.
  const std::int64_t start = std::max(node_.nowUs_, txBusyUs_);
  txBusyUs_ = start + lineUs(length, baud_);
  tx_.push_back({txBusyUs_, baud_, std::vector<std::uint8_t>(data, data + length)});
  return static_cast<int>(length);
}

int VirtualSerialPort::Read(std::uint8_t* data, std::size_t length) {
  // Does not wait: 0 means that nothing has arrived. Once the line is lost, bytes already in rx_
  // cannot be read any more.
  if (!open_ || lost_) return -1;
  const std::size_t n = std::min(length, rx_.size());
  std::copy_n(rx_.begin(), n, data);
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<int>(n);
}

int VirtualSerialPort::BytesWaitingIn() {
  if (!open_ || lost_) return -1;
  return static_cast<int>(rx_.size());
}

int VirtualSerialPort::BytesWaitingOut() {
  if (!open_ || lost_) return -1;
  // A chunk counts in full until advance takes it out, so the figure falls by whole writes and not
  // byte by byte.
  std::size_t n = 0;
  for (const auto& c : tx_) n += c.bytes.size();
  return static_cast<int>(n);
}

void VirtualSerialPort::FlushIn() { rx_.clear(); }

void VirtualSerialPort::FlushOut() { tx_.clear(); }

// ---------------------------------------------------------------- building

VirtualNode::VirtualNode(std::unique_ptr<Node> node, std::string gatewayIp, std::uint16_t gatewayPort,
                         const std::string& hostIp)
    : node_(std::move(node)),
      pc_(net_, "bench-pc", {hostIp}),
      gatewayIp_(std::move(gatewayIp)),
      gatewayPort_(gatewayPort) {
  net_.Bind(gatewayIp_, gatewayPort_);
  // The address inside the gateway's messages may differ from the one it is bound to: a configured
  // gatewayIp wins, and datagram compares receivers with it. create has put both strings through
  // the same conversion beforehand.
  const std::string own = node_->config().gatewayIp.empty() ? gatewayIp_ : node_->config().gatewayIp;
  if (auto ip = ipv4WireForm(own)) ownIp_ = *ip;
}

VirtualNode::~VirtualNode() {
  // Answers on the way hold effects on the node; drop them before it goes.
  pending_.clear();
}

std::unique_ptr<VirtualNode> VirtualNode::create(const NodeConfig& cfg, std::string& error,
                                                 const std::string& gatewayIp, std::uint16_t gatewayPort,
                                                 const std::string& hostIp) {
  // An empty cfg.gatewayIp is allowed, since the constructor then falls back to gatewayIp.
  if (!ipv4WireForm(gatewayIp) || (!cfg.gatewayIp.empty() && !ipv4WireForm(cfg.gatewayIp))) {
    error = "gateway address is not an IPv4 address";
    return nullptr;
  }
  auto node = Node::create(cfg, "", error);
  if (!node) return nullptr;
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<VirtualNode>(new VirtualNode(std::move(node), gatewayIp, gatewayPort, hostIp));
}

// Virtual time 0 is the epoch of SimClock; serialTimers turns the node's deadlines back into
// microseconds on the same footing.
SimClock::time_point VirtualNode::tp(std::int64_t us) { return SimClock::time_point(std::chrono::microseconds(us)); }

void VirtualNode::note(const std::string& text) {
  if (traceCap_ == 0) return;
  char t[24];
  // Seconds with three decimals, padded to nine places: 1234567 us is shown as 1.235.
  std::snprintf(t, sizeof t, "%9.3f ", static_cast<double>(nowUs_) / 1e6);
  trace_.push_back(t + text);
  while (trace_.size() > traceCap_) trace_.pop_front();
}

void VirtualNode::armFaults(std::vector<FaultSpec> specs, const BridgeFaults& bridge) {
  node_->faults() = FaultEngine(std::move(specs), bridge.seed);
  bridge_ = bridge;
  // Derived from the same seed but different from it, so the bridge does not start from the fault
  // engine's seed, and equal seeds still give equal bridge faults.
  rng_ = Rng(bridge.seed ^ 0x9E3779B97F4A7C15ull);
  // takeRequest and afterProgram compare these two with the armed numbers, so both start again
  // here; the other counters run on.
  counters_.requests = 0;
  counters_.programs = 0;
}

void VirtualNode::restart() {
  // Answers on the way and half-received frames are lost with the node's state.
  pending_.clear();
  acc_.clear();
  blockData_.clear();
  // Bytes the tool has written that are still on the line stay in tx_ and reach the restarted
  // node.
  node_->powerCycle();
}

void VirtualNode::powerCycle() {
  ++counters_.powerCycles;
  note("node: power cycle");
  restart();
}

void VirtualNode::vanish(bool losesLine) {
  ++counters_.vanishes;
  note(std::string("node: vanishes") + (losesLine ? ", the serial line hangs up" : ""));
  // This can run from takeRequest in the middle of advance, so everything half received or waiting
  // is emptied here and the callers stop on vanished_ or on a false result. The Node object lives
  // on; reappear restarts it.
  vanished_ = true;
  pending_.clear();
  acc_.clear();
  blockData_.clear();
  node_->blockAbort();
  net_.Unbind(gatewayIp_, gatewayPort_);
  // Set even when the port is closed, so that an Open tried while the node is away fails.
  if (losesLine) serial_.lost_ = true;
}

void VirtualNode::reappear() {
  // Without this check a stray call would restart a node that had never gone.
  if (!vanished_) return;
  note("node: back");
  vanished_ = false;
  restart();
  net_.Bind(gatewayIp_, gatewayPort_);
}

// ---------------------------------------------------------------- the clock

void VirtualNode::advance(std::int64_t nowMs) {
  const std::int64_t target = nowMs * 1000;
  // An earlier time is ignored, but an equal one is not: a second call with the same nowMs still
  // takes up datagrams sent since the first.
  if (target < nowUs_) return;
  // Trace lines of this call carry the new time even for chunks that arrived before it; the timing
  // itself works with each chunk's dueUs.
  nowUs_ = target;
  // Bytes from the tool that have crossed the line by now.
  while (!serial_.tx_.empty() && serial_.tx_.front().dueUs <= nowUs_) {
    VirtualSerialPort::Chunk c = std::move(serial_.tx_.front());
    serial_.tx_.pop_front();
    // Bytes reaching a vanished node have left the line all the same and are lost.
    if (!vanished_) serialChunk(c.bytes, c.baud, c.dueUs);
  }
  // Datagrams the tool sent (delivered or not).
  for (const auto& t : net_.traffic)
    if (!(t.from == gatewayIp_ && t.fromPort == gatewayPort_)) ++counters_.toolWrites;
  // Emptied after counting, so that no datagram is counted twice. The gateway's own answers are
  // told apart by address and port.
  net_.traffic.clear();
  // Datagrams for the gateway.
  if (!vanished_ && net_.IsBound(gatewayIp_, gatewayPort_)) {
    auto& inbox = net_.Inbox(gatewayIp_, gatewayPort_);
    // A vanishing node unbinds its gateway, and the inbox with it: look first.
    while (!vanished_ && !inbox.empty()) {
      // Moved out and popped before it is handled, because handling it may unbind the gateway and
      // take the inbox away.
      fwl::MemoryDatagram d = std::move(inbox.front());
      inbox.pop_front();
      datagram(d, nowUs_);
    }
  }
  // Timers run after the input, so a frame completed by bytes due in this step is not timed out
  // first. Answers come last, so one that is due already goes out in the same call.
  if (!vanished_) serialTimers(nowUs_);
  sendDue(nowUs_);
}

// ---------------------------------------------------------------- serial, node side

void VirtualNode::discardFrameBytes() { acc_.clear(); }

void VirtualNode::serialChunk(const std::vector<std::uint8_t>& bytes, std::uint32_t baud, std::int64_t atUs) {
  if (node_->faults().deaf(baud) || !node_->lineAccepts(baud)) {
    // Sent at a rate the node's UART is not set to: framing errors, nothing usable.
    note("in: noise at " + std::to_string(baud) + " (line at " + node_->lineDescription() + ")");
    discardFrameBytes();
    // The noise falls into the time of the announced block, so the block is given up and bytes
    // collected for it go too.
    if (node_->expectedBlock()) {
      node_->blockAbort();
      blockData_.clear();
    }
    return;
  }
  // atUs is when the chunk's last byte arrived; byte i came (n - 1 - i) character times earlier.
  auto byteTime = [&](std::size_t idx) { return atUs - lineUs(bytes.size() - 1 - idx, baud); };
  // Bytes go to an expected block first and only the rest to the frame buffer. The node is asked
  // again on each pass, because a finished block may be followed in the same chunk by frames or by
  // another expected block.
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto& expect = node_->expectedBlock();
    if (!expect) break;
    if (blockData_.empty()) blockFirstUs_ = byteTime(i);
    // With a block length of 64, 50 bytes collected and 20 in the chunk, 14 are taken and the
    // other 6 go round the loop again.
    const std::size_t take = std::min<std::size_t>(expect->length - blockData_.size(), bytes.size() - i);
    blockData_.insert(blockData_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                      bytes.begin() + static_cast<std::ptrdiff_t>(i + take));
    i += take;
    // A block that is still short has used up the whole chunk, so the return below the loop keeps
    // its bytes out of acc_.
    if (blockData_.size() < expect->length) break;
    // With completeMs at 100 and the first byte at 5000 us, an end at 105000 us is still in time.
    if (atUs - blockFirstUs_ > std::int64_t{expect->completeMs} * 1000) {
      note("in: block complete after the block time: discarded");
      node_->blockAbort();
    } else {
      note("in: block " + std::to_string(expect->number) + " into the buffer");
      node_->blockReceived(blockData_.data(), blockData_.size());
    }
    blockData_.clear();
  }
  if (i >= bytes.size()) return;
  // Bytes sent at two rates cannot belong to one frame.
  if (!acc_.empty() && baud != accBaud_) discardFrameBytes();
  if (acc_.empty()) {
    // serialTimers counts from this moment, which is the arrival of the first frame byte and not
    // the end of the chunk.
    accFirstUs_ = byteTime(i);
    accBaud_ = baud;
  }
  acc_.insert(acc_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
  drainFrames(baud, atUs);
}

// Cuts acc_ into frames in two steps. If the whole buffer has the length of a kind, it is decoded
// as that kind. If that fails and at least maxLen bytes are there, the front is tried as the first
// of several frames; if no kind fits there either, the buffer is dropped.
void VirtualNode::drainFrames(std::uint32_t baud, std::int64_t atUs) {
  std::vector<SerialFrame::Kind> kinds{SerialFrame::Kind::Data};
  const int mode = node_->sdoFrameMode();
  if (mode >= 0) kinds.push_back(sdoKind(mode));
  std::size_t maxLen = 0;
  for (auto k : kinds) maxLen = std::max(maxLen, serialFrameLength(k));
  // Longest first, so that a short kind is tried at the front only after the longer one has failed
  // on the same bytes.
  std::sort(kinds.begin(), kinds.end(),
            [](auto a, auto b) { return serialFrameLength(a) > serialFrameLength(b); });
  while (!acc_.empty() && !vanished_) {
    bool taken = false;
    for (auto k : kinds) {
      if (acc_.size() != serialFrameLength(k)) continue;
      if (auto f = decodeSerial(k, acc_.data(), acc_.size())) {
        acc_.clear();
        serialFrame(*f, baud, atUs);
        taken = true;
        break;
      }
    }
    // Fewer than maxLen bytes may be the start of the longest frame, so they wait for the next
    // chunk or for the timeout in serialTimers.
    if (taken || acc_.size() < maxLen) return;
    for (auto k : kinds) {
      const std::size_t len = serialFrameLength(k);
      if (acc_.size() < len) continue;
      if (auto f = decodeSerial(k, acc_.data(), len)) {
        // Must come before serialFrame: that can clear acc_ through a vanish or a restart, and
        // erasing len bytes afterwards would run past the end.
        acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(len));
        serialFrame(*f, baud, atUs);
        taken = true;
        break;
      }
    }
    // The buffer is not searched for a later frame start; all of it goes, and the next chunk
    // begins a new frame.
    if (!taken) {
      note("in: bytes without a frame discarded");
      discardFrameBytes();
      return;
    }
    // What is left gets a fresh frame timeout, counted from the end of this chunk.
    if (!acc_.empty()) accFirstUs_ = atUs;
  }
}

void VirtualNode::serialFrame(const SerialFrame& f, std::uint32_t baud, std::int64_t atUs) {
  const bool sdo = f.kind != SerialFrame::Kind::Data;
  // Sdo2 frames pass without an id check; the other kinds must carry the node's request id. A
  // foreign frame leaves before takeRequest and so does not move the fault counts.
  if (f.kind != SerialFrame::Kind::Sdo2 && f.id != node_->requestId()) {
    note("in: frame for another node");
    return;
  }
  // Comes before takeRequest, so a request that makes the node vanish or restart is still counted
  // here.
  if (!sdo) countEmptyAddress(f.data);
  if (!takeRequest(f.data, sdo)) return;
  Reply reply;
  FaultSubject subject;
  int mode = -1;
  if (sdo) {
    // The mode the request came in is used again to encode the answer.
    mode = f.kind == SerialFrame::Kind::Sdo1 ? 1 : f.kind == SerialFrame::Kind::Sdo2 ? 2 : 0;
    reply = node_->sdoRequest(f.data, mode, tp(atUs));
    subject = {f.data[0], -1, 0, true};
  } else {
    reply = node_->flashRequest(f.data, true, tp(atUs));
    // Byte 2 is passed on only for request 0x40; for others -1 takes its place.
    subject = {f.data[0], f.data[0] == 0x40 ? f.data[2] : -1, reply.cpu, false};
    afterProgram(f.data, reply);
  }
  note(std::string("in: ") + (sdo ? "sdo " : "req ") + hex8(f.data) + (reply.note.empty() ? "" : " (" + reply.note + ")"));
  // A silent reply does not reach emit, so the fault engine is not asked about it and its after
  // effect is not queued.
  if (reply.silent) return;
  std::vector<std::uint8_t> frame =
      sdo ? encodeSdoFrame(mode, node_->answerId(), reply.data) : encodeDataFrame(node_->answerId(), reply.data);
  emit(reply, std::move(frame), true, baud, {}, 0, subject, atUs);
}

void VirtualNode::serialTimers(std::int64_t nowUs) {
  // accFirstUs_ is the arrival of the first byte, so the line time of the longest frame is added
  // to the timeout.
  if (!acc_.empty() &&
      nowUs > accFirstUs_ + std::int64_t{node_->frameTimeoutMs()} * 1000 + lineUs(kSerialMaxFrame, accBaud_)) {
    note("in: incomplete frame timed out");
    discardFrameBytes();
  }
  if (const auto& b = node_->expectedBlock()) {
    const std::int64_t firstDeadline =
        std::chrono::duration_cast<std::chrono::microseconds>(b->firstByteDeadline.time_since_epoch()).count();
    // Once a byte is in, only the completion time counts. The margin is the line time of 64 bytes
    // at 9600 baud, 66666 us; a block that fills up within it is still discarded by the stricter
    // check in serialChunk.
    const bool expired = blockData_.empty()
                             ? nowUs > firstDeadline
                             : nowUs > blockFirstUs_ + std::int64_t{b->completeMs} * 1000 + lineUs(64, 9600);
    if (expired) {
      note(blockData_.empty() ? "node: no block byte in time" : "node: block incomplete in time");
      node_->blockAbort();
      blockData_.clear();
    }
  }
}

// ---------------------------------------------------------------- udp, gateway side

void VirtualNode::datagram(const fwl::MemoryDatagram& d, std::int64_t nowUs) {
  // A datagram that fails one of the following checks is dropped without an answer and does not
  // count as a request.
  GatewayFrame f;
  if (decodeGateway(d.bytes.data(), d.bytes.size(), f) != GatewayDecode::Ok) {
    note("gw: bad datagram");
    return;
  }
  if (f.receiver != ownIp_) {
    note("gw: addressed to another gateway");
    return;
  }
  const auto source = ipv4WireForm(d.fromAddress);
  // The sender named in the frame must be the address the datagram came from. The length byte is
  // checked for the two request types only; a block is measured against its announcement below.
  if (!source || f.sender != *source || f.fixed != std::array<std::uint8_t, 3>{0x01, 0x01, 0x00} ||
      ((f.type == kGwSdoRequest || f.type == kGwDataRequest) && f.lengthByte != 0x08)) {
    note("gw: frame a gateway rejects");
    return;
  }
  if (f.type == kGwBlock) {
    // A block comes whole in one datagram, so only the deadline for the first byte applies,
    // completeMs plays no part, and the length must match exactly.
    const auto& b = node_->expectedBlock();
    if (!b) {
      note("gw: block without announcement ignored");
    } else if (tp(nowUs) > b->firstByteDeadline || f.block.size() != b->length) {
      note("gw: block late or of the wrong length");
      node_->blockAbort();
    } else {
      note("gw: block " + std::to_string(b->number) + " into the buffer");
      node_->blockReceived(f.block.data(), f.block.size());
    }
    return;
  }
  if (f.type != kGwSdoRequest && f.type != kGwDataRequest) return;
  const bool sdo = f.type == kGwSdoRequest;
  if (f.id != node_->requestId()) return;
  if (!sdo) countEmptyAddress(f.data);
  if (!takeRequest(f.data, sdo)) return;
  Reply reply;
  FaultSubject subject;
  if (sdo) {
    // The gateway path passes -1 where serialFrame passes mode 0, 1 or 2.
    reply = node_->sdoRequest(f.data, -1, tp(nowUs));
    subject = {f.data[0], -1, 0, true};
  } else {
    reply = node_->flashRequest(f.data, false, tp(nowUs));
    subject = {f.data[0], f.data[0] == 0x40 ? f.data[2] : -1, reply.cpu, false};
    afterProgram(f.data, reply);
  }
  note(std::string("gw: ") + (sdo ? "sdo " : "req ") + hex8(f.data) + (reply.note.empty() ? "" : " (" + reply.note + ")"));
  if (reply.silent) return;
  auto frame = encodeGatewayMessage(sdo ? kGwSdoAnswer : kGwDataAnswer, ownIp_, f.sender, node_->answerId(),
                                    reply.data);
  // The answer goes to the address and port the datagram came from. The baud of 0 is not read for
  // datagrams.
  emit(reply, std::move(frame), false, 0, d.fromAddress, d.fromPort, subject, nowUs);
}

// ---------------------------------------------------------------- faults

bool VirtualNode::takeRequest(const Bytes8& req, bool sdo) {
  // The first request after arming is number 1. With vanishAt at 3 the third request gets no
  // answer; if powerCycleAt is 3 as well, vanishing wins. Each number is passed once, so each
  // fault strikes once per arming.
  ++counters_.requests;
  const std::uint64_t n = counters_.requests;
  if (bridge_.vanishAt != 0 && n == bridge_.vanishAt) {
    vanish(bridge_.vanishLosesLine);
    return false;
  }
  if (bridge_.powerCycleAt != 0 && n == bridge_.powerCycleAt) {
    // A program request caught by the restart leaves part of its block stored.
    if (!sdo && req[0] == 0x21) {
      if (Cpu* c = node_->cpuByAddress(req[1])) {
        const std::uint16_t len = le16(req.data() + 2);
        const std::uint32_t addr = le32(req.data() + 4);
        // Only a block that fits the buffer and lies in unprotected flash leaves a trace. Length 0
        // must stay out too, as it would be the divisor in the next line.
        if (len > 0 && len <= c->buffer.size() && c->inFlash(addr, len) && !c->touchesProtected(addr, len)) {
          // From 0 to len - 1, so the block is never stored in full: for 256 bytes at most 255.
          const std::size_t part = static_cast<std::size_t>(rng_.next() % len);
          std::uint8_t* dst = c->at(addr);
          // As in flash memory, programming only turns ones into zeros: 0xF0 in the cell and 0x3C
          // in the buffer leave 0x30.
          for (std::size_t i = 0; i < part; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] & c->buffer[i]);
        }
      }
    }
    powerCycle();
    return false;
  }
  return true;
}

void VirtualNode::countEmptyAddress(const Bytes8& req) {
  // Request 0x00 goes to CPU 0 whatever its address byte says.
  if (req[0] == 0x00 || (req[0] == 0x40 && req[2] == 0x0A)) return;
  if (node_->cpuByAddress(req[1]) != nullptr) return;
  ++counters_.toEmptyAddress;
  counters_.lastToEmptyAddress = req;
  note("in: request to address " + std::to_string(req[1]) + ", where no CPU sits");
}

void VirtualNode::afterProgram(const Bytes8& req, const Reply& reply) {
  // Only function 0x21 answered with 0xA1 counts. The answer has been built by the time this runs,
  // so the flipped bit does not show in it.
  if (req[0] != 0x21 || reply.silent || reply.data[0] != 0xA1) return;
  ++counters_.programs;
  if (bridge_.bitflipAt == 0 || counters_.programs != bridge_.bitflipAt) return;
  Cpu* c = node_->cpuByAddress(req[1]);
  const std::uint16_t len = le16(req.data() + 2);
  const std::uint32_t addr = le32(req.data() + 4);
  if (c == nullptr || len == 0 || !c->inFlash(addr, len)) return;
  // Prefer a byte the block really carried (not padding), so that the wrong
  // bit lies in what the image holds.
  std::vector<std::uint16_t> carried;
  for (std::uint16_t i = 0; i < len && i < c->buffer.size(); ++i)
    if (c->buffer[i] != 0xFF) carried.push_back(i);
  // A block of nothing but 0xFF has no carried byte; then any offset within len will do.
  const std::uint16_t off = carried.empty() ? static_cast<std::uint16_t>(rng_.next() % len)
                                            : carried[static_cast<std::size_t>(rng_.next() % carried.size())];
  // A draw that leaves 5 gives the mask 0x20 and turns 0xA5 into 0x85. The XOR changes the byte in
  // every case, and it can also set a bit that was programmed to zero.
  const auto bit = static_cast<std::uint8_t>(1u << (rng_.next() % 8));
  c->at(addr)[off] = static_cast<std::uint8_t>(c->at(addr)[off] ^ bit);
  ++counters_.bitflips;
  char b[96];
  std::snprintf(b, sizeof b, "node: bit flipped at 0x%08X of CPU %u", addr + off, c->address);
  note(b);
}

// ---------------------------------------------------------------- answers

void VirtualNode::emit(const Reply& reply, std::vector<std::uint8_t> frame, bool serial, std::uint32_t baud,
                       const std::string& toAddress, std::uint16_t toPort, const FaultSubject& subject,
                       std::int64_t nowUs) {
  const AnswerFaults af = node_->faults().onAnswer(subject);
  Out o;
  o.serial = serial;
  o.baud = baud;
  o.toAddress = toAddress;
  o.toPort = toPort;
  o.after = reply.after;
  o.cpu = subject.cpu;
  o.damaged = af.corrupt;
  // Damage comes before the copies, so each copy carries the same wrong bytes.
  if (af.corrupt) node_->faults().corrupt(frame);
  if (af.copies > 0) {
    // Copies follow right behind the answer: on the serial line in the same
    // burst, through the gateway as datagrams delivered at the same moment.
    const std::uint32_t copies = std::min(af.copies, kMaxAnswerCopies);
    if (serial) {
      // A vector must not insert a range of itself, hence the separate copy. A frame of 12 bytes
      // with 2 copies becomes one burst of 36.
      const std::vector<std::uint8_t> one = frame;
      for (std::uint32_t k = 0; k < copies; ++k) frame.insert(frame.end(), one.begin(), one.end());
    } else {
      o.copies = copies;
    }
  }
  if (af.garbageLen > 0) {
    auto g = node_->faults().garbage(af.garbageLen);
    if (serial)
      frame.insert(frame.begin(), g.begin(), g.end());
    else
      o.garbage = std::move(g);
  }
  // The entry is queued even when empty, so its after effect still runs. On the serial line this
  // also removes copies and garbage; a garbage datagram sits in o.garbage and goes out all the
  // same.
  if (af.drop) frame.clear();
  if (!af.applied.empty()) note("out: fault " + af.applied);
  o.bytes = std::move(frame);
  o.dueUs = nowUs + std::int64_t{af.delayMs} * 1000;
  // Serial answers share one line, and dueUs is when the last byte is through. At 10000 us with no
  // delay and the line busy until 12000, 12 bytes at 9600 baud are due at 24500. A dropped answer
  // takes no line time.
  if (serial && !o.bytes.empty()) {
    o.dueUs = std::max(o.dueUs, answerBusyUs_) + lineUs(o.bytes.size(), baud);
    answerBusyUs_ = o.dueUs;
  }
  // A full queue costs the answer its bytes but not its effect, which falls due at once. The entry
  // is still inserted, so the queue can grow past the limit by such empty ones.
  if (pending_.size() >= kMaxPendingAnswers) {
    o.bytes.clear();
    o.garbage.clear();
    o.dueUs = nowUs;
  }
  // upper_bound places an answer behind those with the same due time, so ties leave in the order
  // they were made.
  auto pos = std::upper_bound(pending_.begin(), pending_.end(), o.dueUs,
                              [](std::int64_t t, const Out& x) { return t < x.dueUs; });
  pending_.insert(pos, std::move(o));
}

void VirtualNode::sendDue(std::int64_t nowUs) {
  while (!pending_.empty() && pending_.front().dueUs <= nowUs) {
    // Moved out of the queue first, so nothing below refers into pending_ when the after effect
    // runs.
    Out o = std::move(pending_.front());
    pending_.erase(pending_.begin());
    // A serial answer that finds the port closed or lost disappears uncounted, but its after
    // effect still runs.
    if (o.serial && !o.bytes.empty() && serial_.open_ && !serial_.lost_) {
      // The rate is compared on delivery, so a tool that changes its rate while the answer is on
      // the way hears garbage of the same length.
      const bool heard = serial_.baud_ == o.baud;
      if (!heard) {
        // The tool's port listens at another rate: what arrives there is garbage.
        o.bytes = node_->faults().garbage(static_cast<std::uint32_t>(o.bytes.size()));
      }
      // An answer that does not fit is dropped whole and is not credited to its CPU, though it
      // still counts in answers.
      if (serial_.rx_.size() + o.bytes.size() <= kMaxRxBytes) {
        serial_.rx_.insert(serial_.rx_.end(), o.bytes.begin(), o.bytes.end());
        if (heard && o.cpu >= 0 && o.cpu < 256) ++counters_.heardFrom[static_cast<std::size_t>(o.cpu)];
      }
      ++counters_.answers;
    } else if (!o.serial) {
      if (!o.garbage.empty()) net_.Deliver(gatewayIp_, gatewayPort_, o.toAddress, o.toPort, o.garbage);
      if (!o.bytes.empty()) {
        bool delivered = false;
        // Runs copies + 1 times, so 2 copies mean 3 datagrams. Deliver stands left of the ||
        // because it would be skipped after the first success otherwise.
        for (std::uint32_t k = 0; k <= o.copies; ++k)
          delivered = net_.Deliver(gatewayIp_, gatewayPort_, o.toAddress, o.toPort, o.bytes) || delivered;
        ++counters_.answers;
        if (delivered && !o.damaged && o.cpu >= 0 && o.cpu < 256)
          ++counters_.heardFrom[static_cast<std::size_t>(o.cpu)];
      }
    }
    // The effect gets the answer's own due time, so a clock that moves in coarse steps does not
    // shift it.
    if (o.after) o.after(tp(o.dueUs));
    if (vanished_) return;
  }
}

}  // namespace fwl::sim
