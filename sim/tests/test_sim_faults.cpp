// The faults that make the node fail like real hardware: a bit stored wrong
// while the answer says OK, a power cycle in the middle of programming, and a
// node that vanishes (its pseudo-terminal hung up, its gateway silent). The
// node alone is driven in virtual time; the links are checked from the tool's side.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bitset>
#include <cerrno>
#include <chrono>
#include <thread>

#include "link/crc.h"
#include "sim_fixture.h"

using namespace simtest;
using fwl::sim::CpuMode;
using fwl::sim::FaultSpec;
using fwl::sim::Node;
using fwl::sim::SimClock;
using namespace std::chrono_literals;

namespace {

// Drives injected faults at two levels. NodeLink calls the node directly and carries its own
// clock, so stored bits, power cycles and vanishing can be stepped through without waiting; the
// later tests repeat power loss and vanishing over a real pseudo-terminal or UDP socket.
// Programming goes through programSegment at both levels, which works on the Link interface and so
// does not depend on what is behind it. The masks below are bits of the status word that request
// 0x02 returns.
constexpr std::uint32_t kLoaderRuns = 1, kFwLoad = 2, kAppValid = 8;

// The node without its thread or links, at a clock the test sets.
struct NodeLink : Link {
  Node& node;
  SimClock::time_point now = SimClock::time_point{} + 1h;
  explicit NodeLink(Node& n) : node(n) {}
  // The follow-up action runs before the silent check, so a reply that is kept back still has its
  // effect on the node. It runs at once and at the same virtual time, so no delay lies between
  // answer and effect.
  std::optional<B8> ask(const B8& r) override {
    fwl::sim::Reply rep = node.flashRequest(r, true, now);
    if (rep.after) rep.after(now);
    if (rep.silent) return std::nullopt;
    return rep.data;
  }
  void block(const Bytes& data) override { node.blockReceived(data.data(), data.size()); }
};

// A failure is only recorded here, because gtest's ASSERT macros need a function returning void.
// The pointer may then be null, so callers check it before use.
std::unique_ptr<Node> makeNode(std::vector<fwl::sim::CpuConfig> cpus, std::vector<FaultSpec> faults) {
  auto cfg = nodeOf(std::move(cpus));
  cfg.faults = std::move(faults);
  std::string err;
  auto node = Node::create(cfg, "", err);
  EXPECT_TRUE(node) << err;
  return node;
}

FaultSpec fault(FaultSpec::Kind kind) {
  FaultSpec f;
  f.kind = kind;
  return f;
}

TEST(SimFaults, BitFlipStoresOneBitWrongWhileTheProgramAnswerSaysOk) {
  // Three blocks of 256 at 0x8000; each case names the bytes that must differ
  // (address range, and the flipped bit when the rule fixes it).
  struct Wrong {
    std::uint32_t from, to;
    std::uint8_t mask;  // 0: any single bit
  };
  struct Case {
    const char* name;
    FaultSpec rule;
    std::vector<Wrong> wrong;
  };
  auto rule = [](auto&& set) {
    FaultSpec f = fault(FaultSpec::Kind::BitFlip);
    set(f);
    return f;
  };
  // Bits count from the start of each block, eight to a byte: bit 13 is byte 1, bit 5, hence mask
  // 0x20 at 0x8001, 0x8101 and 0x8201. The rule for CPU 1 must change nothing, as this node has
  // only CPU 0.
  const std::vector<Case> cases = {
      {"second program request", rule([](FaultSpec& f) { f.nth = 2; }), {{0x8100, 0x8200, 0}}},
      {"the block holding an address", rule([](FaultSpec& f) { f.addr = 0x8205; }), {{0x8205, 0x8206, 0}}},
      {"a given bit of every block", rule([](FaultSpec& f) { f.bit = 13; }),
       {{0x8001, 0x8002, 0x20}, {0x8101, 0x8102, 0x20}, {0x8201, 0x8202, 0x20}}},
      {"another CPU", rule([](FaultSpec& f) { f.cpu = 1; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = makeNode({loaderCpu(0, "DXCU-A", 256)}, {c.rule});
    ASSERT_TRUE(node);
    NodeLink link(*node);
    Segment seg{0x8000, 1, appData(500, 1, 700, 3)};
    // Filling 700 bytes up to 768 makes three whole blocks, so every compared byte has a known
    // value.
    seg.data.resize(768, 0x5A);
    // The last argument turns the CRC check off; a flipped bit could otherwise end the run as
    // failed before the memory is compared.
    auto r = programSegment(link, 0, seg, 256, false, true, false);
    ASSERT_TRUE(r.ok) << r.step;  // every program request was answered 0xA1
    std::vector<std::pair<std::uint32_t, std::uint8_t>> diffs;
    const fwl::sim::Cpu& cpu = node->cpus()[0];
    for (std::uint32_t i = 0; i < seg.data.size(); ++i) {
      auto x = static_cast<std::uint8_t>(*cpu.at(0x8000 + i) ^ seg.data[i]);
      if (x != 0) diffs.emplace_back(0x8000 + i, x);
    }
    // Equal sizes are required before the lists are walked in step. Both run in rising address
    // order, so the k-th difference belongs to the k-th entry.
    ASSERT_EQ(diffs.size(), c.wrong.size());
    for (std::size_t k = 0; k < diffs.size(); ++k) {
      EXPECT_GE(diffs[k].first, c.wrong[k].from);
      EXPECT_LT(diffs[k].first, c.wrong[k].to);
      EXPECT_EQ(std::bitset<8>(diffs[k].second).count(), 1u);
      if (c.wrong[k].mask != 0) {
        EXPECT_EQ(diffs[k].second, c.wrong[k].mask);
      }
    }
    // The node reports what it holds: its CRC-32 is not the image's.
    auto crc = targetCrc(link, 0, 0x8008, 692);
    ASSERT_TRUE(crc);
    // The range is bytes 8 to 699, so a flip at offset 1 does not count, but those at 257 and 513
    // do. The CRCs may agree only where no wrong byte is expected.
    EXPECT_EQ(*crc == fwl::CRC32calculationS(seg.data.data() + 8, 692), c.wrong.empty());
  }
}

TEST(SimFaults, PowerCycleRestartsEveryCpuWithItsMemoryAsItIs) {
  // CPU 0 (a loader without application) is being programmed; CPU 1 holds a valid one.
  auto node = makeNode({loaderCpu(0, "DXCU-A", 256), appCpu(1, "DXCU-B", std::nullopt)},
                       {[] {
                         FaultSpec f = fault(FaultSpec::Kind::PowerCycle);
                         f.req = 0x21;
                         f.nth = 2;
                         return f;
                       }()});
  ASSERT_TRUE(node);
  NodeLink link(*node);
  for (std::uint8_t cpu : {std::uint8_t{0}, std::uint8_t{1}}) ASSERT_EQ(link.ask(req(0x03, cpu)).value()[0], 0x83);
  ASSERT_EQ(link.ask(fn(0, 0x0D, 300 | (400u << 16))).value()[0], 0xC0);
  ASSERT_FALSE(node->lineAccepts(38400)) << "firmware-load mode fixed the line";
  // The first block goes in; the second program request meets the power cycle.
  Segment seg{0x8000, 1, appData(500, 1, 512, 3)};
  auto r = programSegment(link, 0, seg, 256, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.step, "program");
  EXPECT_EQ(node->powerCycles(), 1u);
  // These references are read again after the second run, so they rely on the node restarting its
  // CPUs in place and not rebuilding the list.
  const auto& a = node->cpus()[0];
  const auto& b = node->cpus()[1];
  EXPECT_TRUE(std::equal(seg.data.begin(), seg.data.begin() + 256, a.at(0x8000)));
  EXPECT_TRUE(std::all_of(a.at(0x8100), a.at(0x8200), [](std::uint8_t x) { return x == 0xFF; }));
  EXPECT_EQ(a.mode, CpuMode::Loader);
  EXPECT_EQ(b.mode, CpuMode::Application);
  for (const auto* c : {&a, &b}) {
    EXPECT_FALSE(c->fwLoad);
    EXPECT_TRUE(std::all_of(c->buffer.begin(), c->buffer.end(), [](std::uint8_t x) { return x == 0xFF; }));
    EXPECT_EQ(c->time4, 2000);
  }
  EXPECT_TRUE(node->lineAccepts(38400)) << "the loader's own rates again";
  EXPECT_EQ(word(link.ask(req(0x02, 0)).value()), kLoaderRuns);
  EXPECT_EQ(link.ask(req(0x21, 0, 0, 1, 0x8100)).value()[0], kRefused) << "out of firmware-load mode";
  // Running the same sequence again completes it; the rule fired once.
  r = programSegment(link, 0, seg, 256, false);
  ASSERT_TRUE(r.ok) << r.step;
  EXPECT_TRUE(std::equal(seg.data.begin(), seg.data.end(), a.at(0x8000)));
  // The second run sends a second 0x21 as well, so a count still at 1 shows that the rule does not
  // arm itself again.
  EXPECT_EQ(node->powerCycles(), 1u);
}

TEST(SimFaults, VanishedNodeAnswersNothingUntilItReappears) {
  struct Case {
    const char* name;
    FaultSpec rule;
    // Requests (function 0x0A) at these virtual times, and whether each is answered.
    std::vector<std::pair<std::chrono::milliseconds, bool>> probes;
  };
  FaultSpec third = fault(FaultSpec::Kind::Vanish);
  third.fn = 0x0A;
  third.nth = 3;
  FaultSpec later = fault(FaultSpec::Kind::Vanish);
  later.ms = 200;
  const std::vector<Case> cases = {
      {"from the third probe on", third, {{0ms, true}, {1ms, true}, {2ms, false}, {3ms, false}}},
      {"200 ms after the first request", later, {{0ms, true}, {199ms, true}, {200ms, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = makeNode({loaderCpu(0, "DXCU-A")}, {c.rule});
    ASSERT_TRUE(node);
    NodeLink link(*node);
    // All probe times are offsets from here. The 200 ms of the second rule count from the first
    // request, made at offset 0, so 199 is answered and 200 is not.
    const auto t0 = link.now;
    for (const auto& [at, answered] : c.probes) {
      link.now = t0 + at;
      EXPECT_EQ(link.ask(fn(0, 0x0A)).has_value(), answered) << at.count() << " ms";
    }
    EXPECT_FALSE(link.ask(req(0x02, 0))) << "no request of any kind";
    EXPECT_TRUE(node->vanished(link.now));
    node->reappear();
    // Three requests, because the first rule fires on its third match and would show a fresh count
    // here.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(link.ask(fn(0, 0x0A))) << "the rule fired once";
  }
}

TEST(SimFaults, VanishOnThePseudoTerminalHangsTheToolsSideUp) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  fwl::sim::SimOptions o;
  o.node = nodeOf({loaderCpu(0, "DXCU-A")});
  FaultSpec f = fault(FaultSpec::Kind::Vanish);
  f.req = 0x02;
  o.node.faults = {f};
  o.linkPath = tmp.path + "/com1";
  fwl::sim::NodeSim sim(o);
  std::string err;
  ASSERT_TRUE(sim.start(err)) << err;
  const std::string first = sim.devicePath();
  {
    PtyClient pty(o.linkPath);
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(pty.request(req(0x03, 0)).value()[0], 0x83);  // the line now stays at 9600
    EXPECT_FALSE(pty.request(req(0x02, 0), 0, 300));
    EXPECT_TRUE(sim.vanished());
    pollfd p{pty.fd(), POLLIN, 0};
    // poll reports POLLHUP without being asked for it. Up to a second is allowed, because the node
    // hangs up from its own thread.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
    int waiting = 0;
    EXPECT_EQ(ioctl(pty.fd(), FIONREAD, &waiting), -1);
    EXPECT_EQ(errno, EIO);
    const std::uint8_t byte = 0;
    EXPECT_EQ(write(pty.fd(), &byte, 1), -1);
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link left dangling would still be found and
    // fail the test; stat would miss it.
    EXPECT_NE(lstat(o.linkPath.c_str(), &st), 0) << "the link name is removed";
    EXPECT_NE(stat(first.c_str(), &st), 0) << "the device is gone";
  }
  // A new pseudo-terminal to the node as it was: still in firmware-load mode at 9600.
  ASSERT_TRUE(sim.reopenLinks(err)) << err;
  PtyClient pty(o.linkPath);
  ASSERT_TRUE(pty.ok());
  auto status = pty.request(req(0x02, 0));
  ASSERT_TRUE(status);
  // 1 | 2 = 3: vanishing keeps the firmware-load flag, whereas a power cycle clears it.
  EXPECT_EQ(word(*status), kLoaderRuns | kFwLoad);
  bool event = false;
  for (const auto& e : sim.transcript()) event |= e.dir == "event" && e.kind == "vanish";
  EXPECT_TRUE(event);
}

TEST(SimFaults, VanishedGatewayStaysSilentAndAnswersAgainWhenReopened) {
  FaultSpec f = fault(FaultSpec::Kind::Vanish);
  f.req = 0x03;
  // The delay lets the answer to 0x03 leave first. The sleep of 300 ms below is twice as long, to
  // be well past it.
  f.ms = 150;
  auto cfg = nodeOf({loaderCpu(0, "DXCU-A")});
  cfg.faults = {f};
  RunningSim sim(cfg, false, true);
  ASSERT_TRUE(sim.started) << sim.error;
  UdpClient udp(sim->udpPort());
  ASSERT_EQ(udp.request(req(0x03, 0)).value()[0], 0x83) << "answered: the node goes 150 ms later";
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(udp.request(fn(0, 0x0A), 0, false, 300));
  EXPECT_FALSE(sim.entries("in", "vanished").empty());
  std::string err;
  ASSERT_TRUE(sim->reopenLinks(err)) << err;
  // The same client with its old port is used, so the gateway has to come back where it was.
  auto status = udp.request(req(0x02, 0));
  ASSERT_TRUE(status) << udp.lastProblem;
  EXPECT_EQ(word(*status), kLoaderRuns | kFwLoad);
}

class PowerCycleOnTheLink : public ::testing::TestWithParam<bool> {};

TEST_P(PowerCycleOnTheLink, ProgrammingFailsThenRunsThroughAgain) {
  const bool serial = GetParam();
  FaultSpec f = fault(FaultSpec::Kind::PowerCycle);
  f.req = 0x21;
  f.nth = 2;
  auto cfg = nodeOf({loaderCpu(0, "DXCU-A", 256)});
  cfg.faults = {f};
  RunningSim sim(cfg, serial, !serial);
  ASSERT_TRUE(sim.started) << sim.error;
  // Declared before the link, which refers to the client, so that the link is destroyed first.
  std::unique_ptr<PtyClient> pty;
  std::unique_ptr<UdpClient> udp;
  std::unique_ptr<Link> link;
  if (serial) {
    pty = std::make_unique<PtyClient>(sim->devicePath());
    link = std::make_unique<SerialLink>(*pty, 0);
  } else {
    udp = std::make_unique<UdpClient>(sim->udpPort());
    link = std::make_unique<UdpLink>(*udp, 0);
  }
  // 700 bytes make blocks of 256, 256 and 188, so there is a second program request for the rule
  // to hit.
  Segment seg{0x8000, 1, appData(500, 1, 700, 3)};
  auto r = programSegment(*link, 0, seg, 256, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.step, "program");
  EXPECT_EQ(sim.entries("event", "powercycle").size(), 1u);
  EXPECT_EQ(word(link->ask(req(0x02, 0)).value()), kLoaderRuns) << "back in the loader, out of firmware-load mode";
  r = programSegment(*link, 0, seg, 256, true);
  ASSERT_TRUE(r.ok) << r.step;
  // The CRC starts behind the first 8 bytes of the segment, which leaves 692 of 700.
  EXPECT_EQ(r.crc, fwl::CRC32calculationS(seg.data.data() + 8, 692));
}

INSTANTIATE_TEST_SUITE_P(Links, PowerCycleOnTheLink, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "Serial" : "Udp"; });

}  // namespace
