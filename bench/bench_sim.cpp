// The simulated node's own speed: request round trips over the gateway and the
// pseudo-terminal, and how close a paced serial block transfer comes to the
// line-rate bound (bytes x 10 / baud).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "sim/frames.h"
#include "sim/node_sim.h"

namespace {

using namespace fwl::sim;

NodeConfig benchNode() {
  NodeConfig n;
  CpuConfig c;
  c.index = 0;
  c.name = "DXCU-A";
  c.startInLoader = true;
  n.cpus = {c};
  return n;
}

// Returns null when the simulator fails to start, which the benchmarks report as an error. UDP
// port 0 leaves the choice of a free port to the system, so callers read the real one back through
// udpPort().
std::unique_ptr<NodeSim> startSim(bool serial, bool udp, bool pace) {
  SimOptions o;
  o.node = benchNode();
  o.serial = serial;
  o.udp = udp;
  o.udpPort = 0;
  o.pace = pace;
  o.keepTranscript = false;
  auto sim = std::make_unique<NodeSim>(o);
  std::string err;
  if (!sim->start(err)) return nullptr;
  return sim;
}

// Raw mode is needed because the frames are binary: the terminal's default settings would echo
// bytes, translate CR and LF and hold input back until a line end.
int openPty(const std::string& path, speed_t speed) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Waits for n bytes and throws them away. The 3000 ms limit applies to each wait, not to the whole
// read, and asking for no more than n - got leaves the bytes of a later answer in the line.
bool readN(int fd, std::size_t n) {
  std::uint8_t buf[64];
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return false;
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got));
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// One exchange: true means that as many bytes as a data frame has came back; their content is not
// looked at.
bool ask(int fd, const Bytes8& req) {
  auto f = encodeDataFrame(0x600, req);
  if (write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) return false;
  return readN(fd, kDataFrameLen);
}

// Each iteration sends the same prebuilt request and waits for its answer, so just one request is
// under way at a time. A missing answer ends the run after 3 seconds.
void BM_UdpRoundTrip(benchmark::State& state) {
  auto sim = startSim(false, true, false);
  if (!sim) {
    state.SkipWithError("simulator did not start");
    return;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(sim->udpPort());
  std::array<std::uint8_t, 4> ip{1, 0, 0, 127};
  auto frame = encodeGatewayMessage(kGwDataRequest, ip, ip, 0x600, Bytes8{0x40, 0, 0x0A});
  std::uint8_t buf[64];
  for (auto _ : state) {
    sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0 || recv(fd, buf, sizeof buf, 0) != 31) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}
// Wall time is what counts here: the thread mostly sleeps in poll, and its CPU time would leave
// that wait out.
BENCHMARK(BM_UdpRoundTrip)->UseRealTime();

// Runs with pacing off, so the result shows the cost of the simulator and the pseudo-terminal and
// not that of the baud rate.
void BM_SerialRoundTrip(benchmark::State& state) {
  auto sim = startSim(true, false, false);
  if (!sim) {
    state.SkipWithError("simulator did not start");
    return;
  }
  int fd = openPty(sim->devicePath(), B38400);
  for (auto _ : state) {
    if (!ask(fd, Bytes8{0x40, 0, 0x0A})) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}
BENCHMARK(BM_SerialRoundTrip)->UseRealTime();

// One block as the tool moves it in block mode: buffer clear, block start, the
// 1024 raw bytes, block CRC16, program: 4 requests and answers plus the block.
void BM_PacedBlockAt38400(benchmark::State& state) {
  auto sim = startSim(true, false, true);
  if (!sim) {
    state.SkipWithError("simulator did not start");
    return;
  }
  int fd = openPty(sim->devicePath(), B38400);
  if (!ask(fd, Bytes8{0x03, 0})) {  // firmware-load mode: the line goes to 9600
    state.SkipWithError("no answer");
    return;
  }
  termios t{};
  tcgetattr(fd, &t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  // This request still travels at 9600. The port moves to 38400 only after ask has returned,
  // because changing it earlier would put request and answer at different rates.
  ask(fd, Bytes8{0x40, 0, 0x0B, 2});
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  tcsetattr(fd, TCSANOW, &t);
  std::vector<std::uint8_t> block(1024, 0x5A);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bool ok = ask(fd, Bytes8{0x30, 0}) && ask(fd, Bytes8{0x33, 0, 0, 0, 0x00, 0x04});
    // The raw block gets no answer of its own; the next ask is the first to wait for the node
    // again. A failed step skips the ones after it.
    ok = ok && write(fd, block.data(), block.size()) == 1024;
    ok = ok && ask(fd, Bytes8{0x40, 0, 0x0C, 0, 0, 4}) && ask(fd, Bytes8{0x21, 0, 0x00, 0x04, 0, 0x80});
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  constexpr int kExchanges = 4;  // the asks in the loop above
  // Each exchange counts two frames, request and answer. A byte takes ten bit times on the line
  // (start, eight data, stop), so the 1024 block bytes alone need 10240 / 38400 = 0.267 s.
  const double lineBytes = kExchanges * 2.0 * kDataFrameLen + 1024;  // requests, answers, the block
  const double bound = lineBytes * 10.0 / 38400.0;  // seconds per block
  state.counters["line_bound_ms"] = bound * 1000.0;
  // Line-time bound over the time taken: 1.0 is a perfect line, below 1.0 is overhead.
  state.counters["bound_over_actual"] =
      bound * static_cast<double>(state.iterations()) / elapsed;
  state.counters["bytes_per_s"] =
      benchmark::Counter(1024.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  close(fd);
}
// The count is fixed because a block takes over a quarter of a second at line rate: eight of them
// need at least 2.1 s.
BENCHMARK(BM_PacedBlockAt38400)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
