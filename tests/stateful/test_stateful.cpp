// The stateful random test: seeded sequences of operator actions with faults
// against the simulated node in virtual time, each action checked for a false
// success, an answer taken for another request, a hang, a wrong link state and
// a missing success; a failing sequence is shrunk and printed with its seed.
//
//   FWL_STATEFUL_SEQUENCES  how many sequences (default 40)
//   FWL_STATEFUL_SEED       seed of the first one (default 1); sequence k has seed + k
//   FWL_STATEFUL_ACTIONS    actions per sequence (default 16)
//   FWL_STATEFUL_REPORTS    shrink and print the first failure of at most this many kinds (default 3)
//   FWL_STATEFUL_PROGRESS   1: name each sequence on stderr before it runs

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "tests/stateful/harness.h"

namespace fwl::stateful {
namespace {

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return (end != nullptr && *end == '\0') ? n : fallback;
}

// What makes two failures the same kind: the check and the message up to its
// first number (addresses and counts differ from run to run), with CPU and
// file names left out.
std::string Signature(const Failure& f) {
  std::string m = f.message.substr(0, f.message.find_first_of("0123456789"));
  std::string out;
  std::size_t i = 0;
  while (i < m.size()) {
    const std::size_t end = std::min(m.find(' ', i), m.size());
    const std::string word = m.substr(i, end - i);
    const bool cpu = word.rfind("DXCU-", 0) == 0 || word.rfind("\"DXCU", 0) == 0;
    const bool file = word.find(".fct") != std::string::npos || word.find(".bin") != std::string::npos;
    out += cpu ? "<cpu>" : file ? "<file>" : word;
    if (end < m.size()) out += ' ';
    i = end + 1;
  }
  return std::string(CheckName(f.check)) + ": " + out;
}

std::string TempBase() { return std::filesystem::temp_directory_path().string(); }

struct Made {
  Scenario scenario;
  std::vector<Action> actions;
};

Made MakeSequence(std::uint64_t seed) {
  Made m;
  std::string error;
  EXPECT_TRUE(MakeScenario(seed, TempBase(), m.scenario, error)) << error;
  return m;
}

TEST(Stateful, RandomSequencesKeepEveryPromise) {
  const std::uint64_t count = EnvNumber("FWL_STATEFUL_SEQUENCES", 40);
  const std::uint64_t first = EnvNumber("FWL_STATEFUL_SEED", 1);
  const std::size_t length = EnvNumber("FWL_STATEFUL_ACTIONS", 16);
  const std::uint64_t reports = EnvNumber("FWL_STATEFUL_REPORTS", 3);
  const bool progress = EnvNumber("FWL_STATEFUL_PROGRESS", 0) != 0;

  SessionStats total;
  std::map<Check, std::size_t> failures;
  std::map<std::string, std::pair<std::size_t, std::uint64_t>> kinds;  // signature -> count, first seed
  std::uint64_t reported = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t seed = first + k;
    if (progress) std::fprintf(stderr, "stateful: running seed %llu\n", static_cast<unsigned long long>(seed));
    Made m = MakeSequence(seed);
    SessionStats st;
    Random rnd(seed ^ 0xA5A5A5A5DEADBEEFull);
    const std::optional<Failure> f = RunRandomSession(m.scenario, rnd, length, m.actions, &st);
    total.actions += st.actions;
    total.flashOk += st.flashOk;
    total.flashFailed += st.flashFailed;
    total.skips += st.skips;
    total.cpusFlashed += st.cpusFlashed;
    total.erasesOk += st.erasesOk;
    total.connectsOk += st.connectsOk;
    total.connectsFailed += st.connectsFailed;
    total.resetsOk += st.resetsOk;
    total.bootUpdates += st.bootUpdates;
    total.bitflips += st.bitflips;
    total.vanishes += st.vanishes;
    total.powerCycles += st.powerCycles;
    total.virtualMs += st.virtualMs;
    if (f) {
      ++failures[f->check];
      auto& kind = kinds[Signature(*f)];
      const bool firstOfItsKind = kind.first++ == 0;
      if (firstOfItsKind) kind.second = seed;
      if (firstOfItsKind && reported < reports) {
        ++reported;
        const std::string signature = Signature(*f);
        const std::vector<Action> shrunk = Shrink(m.actions, [&](const std::vector<Action>& candidate) {
          const auto g = RunSession(m.scenario, candidate);
          return g && Signature(*g) == signature;
        });
        const std::optional<Failure> again = RunSession(m.scenario, shrunk, nullptr, true);
        ADD_FAILURE() << Report(m.scenario, m.actions, shrunk, again ? *again : *f);
      } else {
        ADD_FAILURE() << "stateful: sequence seed " << seed << ": " << CheckName(f->check) << ": " << f->message;
      }
    }
    RemoveScenario(m.scenario);
  }
  std::printf(
      "stateful: %llu sequences from seed %llu, %zu actions, %.1f h virtual; connects %zu ok / %zu failed; "
      "flash runs %zu ok / %zu failed (%zu CPUs flashed, %zu skipped, %zu bootloader updates); erase runs %zu ok; "
      "resets %zu ok; faults met: %zu bit flips, %zu vanished nodes, %zu power cycles\n",
      static_cast<unsigned long long>(count), static_cast<unsigned long long>(first), total.actions,
      static_cast<double>(total.virtualMs) / 3.6e6, total.connectsOk, total.connectsFailed, total.flashOk,
      total.flashFailed, total.cpusFlashed, total.skips, total.bootUpdates, total.erasesOk, total.resetsOk,
      total.bitflips, total.vanishes, total.powerCycles);
  std::printf(
      "stateful: false successes %zu, answers taken for other requests %zu, hangs %zu, link state %zu, missing "
      "successes %zu, inconsistent %zu\n",
      failures[Check::FalseSuccess], failures[Check::Mismatch], failures[Check::Hang], failures[Check::LinkState],
      failures[Check::Liveness], failures[Check::Consistency]);
  for (const auto& [signature, kind] : kinds)
    std::printf("stateful:   %4zu x %s... (first: seed %llu)\n", kind.first, signature.c_str(),
                static_cast<unsigned long long>(kind.second));
  std::fflush(stdout);
}

// The checks see what the tool cannot: memory changed behind its back after a
// verified flash leaves a green cell the node no longer bears out.
TEST(Stateful, ChecksCatchMemoryThatNoLongerHoldsTheImage) {
  Made m = MakeSequence(1);
  Scenario& s = m.scenario;
  // A plain node: one CPU with a loader at every rate and nothing in its flash.
  s.level = 0;
  s.node.node = 0;
  s.node.cpus.resize(1);
  sim::CpuConfig& cpu = s.node.cpus[0];
  cpu.switchVariant = 0;
  cpu.startInLoader = false;
  cpu.loaderRates = {9600, 19200, 38400};
  cpu.blockSize = 256;
  cpu.app = {};
  s.preload.clear();
  s.flawed.clear();
  std::size_t fileA = 0;
  while (fileA < s.files.size() && s.files[fileA].name != "all-A.fct") ++fileA;
  ASSERT_LT(fileA, s.files.size());
  const PoolImage* image = s.files[fileA].imageFor(cpu.name);
  ASSERT_NE(image, nullptr);

  Action open;
  open.kind = Action::Kind::Open;
  open.file = fileA;
  Action connect;
  connect.kind = Action::Kind::Connect;
  connect.link = LinkKind::Udp;
  connect.blockMode = false;
  Action flash;
  flash.kind = Action::Kind::Flash;
  SessionStats st;
  const auto clean = RunSession(s, {open, connect, flash}, &st);
  ASSERT_FALSE(clean.has_value()) << clean->message;
  EXPECT_EQ(st.flashOk, 1u);

  Action tamper;
  tamper.kind = Action::Kind::Tamper;
  tamper.address = image->segments[0].address + 40;
  const auto f = RunSession(s, {open, connect, flash, tamper});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->check, Check::FalseSuccess);
  EXPECT_EQ(f->action, 3u);
  EXPECT_NE(f->message.find("is green"), std::string::npos) << f->message;
  RemoveScenario(s);
}

// What the harness reads from the simulated node to judge a scan and a match:
// the answers that reached the tool per CPU (a damaged serial frame counts, a
// damaged datagram does not), duplicated answers arriving together, and the
// requests to an address without a CPU (the scan's probe excepted).
TEST(Stateful, VirtualNodeCountsWhatReachedTheTool) {
  for (const bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "serial" : "UDP");
    sim::NodeConfig cfg;
    cfg.node = 3;
    for (const std::uint8_t index : {std::uint8_t{0}, std::uint8_t{1}}) {
      sim::CpuConfig c;
      c.index = index;
      c.name = index == 0 ? "DXCU-A" : "DXCU-B";
      c.startInLoader = true;
      cfg.cpus.push_back(c);
    }
    std::string error;
    auto vn = sim::VirtualNode::create(cfg, error);
    ASSERT_TRUE(vn) << error;
    sim::FaultSpec dup;
    dup.kind = sim::FaultSpec::Kind::Duplicate;
    dup.nth = 1;
    dup.count = 2;
    sim::FaultSpec corrupt;
    corrupt.kind = sim::FaultSpec::Kind::Corrupt;
    corrupt.nth = 2;
    vn->armFaults({dup, corrupt}, sim::BridgeFaults{});

    std::int64_t now = 0;
    int socket = -1;
    if (serial) {
      ASSERT_EQ(vn->serial().Open("COM1", 9600), 0);
    } else {
      socket = vn->sockets().CreateUdp();
      ASSERT_GE(socket, 0);
      ASSERT_EQ(vn->sockets().BindUdp(socket, "127.0.0.1", 50000), 0);
    }
    const auto wire = sim::ipv4WireForm("127.0.0.1").value();
    // Sends one request, lets 300 ms pass, and returns what came back: the serial
    // bytes, or the datagrams one after the other.
    auto ask = [&](const sim::Bytes8& req) {
      std::vector<std::vector<std::uint8_t>> got;
      if (serial) {
        const auto frame = sim::encodeDataFrame(0x603, req);
        vn->serial().Write(frame.data(), frame.size());
      } else {
        const auto frame = sim::encodeGatewayMessage(sim::kGwDataRequest, wire, wire, 0x603, req);
        vn->sockets().SendTo(socket, "127.0.0.1", 49152, frame.data(), frame.size());
      }
      for (int t = 0; t < 150; ++t) vn->advance(now += 2);
      std::uint8_t buf[600];
      if (serial) {
        const int n = vn->serial().Read(buf, sizeof buf);
        if (n > 0) got.emplace_back(buf, buf + n);
      } else {
        std::string from;
        std::uint16_t port = 0;
        for (int n; (n = vn->sockets().ReceiveFrom(socket, buf, sizeof buf, from, port)) > 0;)
          got.emplace_back(buf, buf + n);
      }
      return got;
    };
    const sim::Bytes8 probe4{0x40, 4, 0x0A, 0, 0, 0, 0, 0};
    // The first answer and its two copies arrive together.
    const auto first = ask(probe4);
    if (serial) {
      ASSERT_EQ(first.size(), 1u);
      ASSERT_EQ(first[0].size(), 3 * sim::kDataFrameLen);
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_TRUE(sim::decodeSerial(sim::SerialFrame::Kind::Data, first[0].data() + k * 12, 12)) << "copy " << k;
    } else {
      ASSERT_EQ(first.size(), 3u);
      EXPECT_EQ(first[1], first[0]);
      EXPECT_EQ(first[2], first[0]);
    }
    EXPECT_EQ(vn->counters().heardFrom[4], 1u);
    // The second one is damaged: a frame on the line, but no datagram to take.
    const auto second = ask(probe4);
    ASSERT_EQ(second.size(), 1u);
    sim::GatewayFrame gw;
    EXPECT_FALSE(serial ? sim::decodeSerial(sim::SerialFrame::Kind::Data, second[0].data(), second[0].size()).has_value()
                        : sim::decodeGateway(second[0].data(), second[0].size(), gw) == sim::GatewayDecode::Ok);
    EXPECT_EQ(vn->counters().heardFrom[4], serial ? 2u : 1u);
    // The probe of an empty position is no stray request; a firmware-load there is.
    EXPECT_TRUE(ask({0x40, 5, 0x0A, 0, 0, 0, 0, 0}).empty());
    EXPECT_EQ(vn->counters().toEmptyAddress, 0u);
    EXPECT_TRUE(ask({0x03, 5, 0, 0, 0, 0, 0, 0}).empty());
    EXPECT_EQ(vn->counters().toEmptyAddress, 1u);
    EXPECT_EQ(vn->counters().lastToEmptyAddress[0], 0x03);
    EXPECT_EQ(vn->counters().heardFrom[5], 0u);
  }
}

// Delta debugging keeps exactly what the failure needs: the open of file 3
// before a flash that flips a bit, nothing else, and no fault the failure
// does without, not even one that comes with a needed one.
TEST(Stateful, ShrinkKeepsOnlyWhatTheFailureNeeds) {
  std::vector<Action> full;
  for (int i = 0; i < 23; ++i) {
    Action a;
    a.kind = static_cast<Action::Kind>(i % 7);
    a.file = static_cast<std::size_t>(i % 5);
    if (i % 4 == 0) a.faults.drop = 0.01;
    full.push_back(a);
  }
  full[6].kind = Action::Kind::Open;
  full[6].file = 3;
  full[17].kind = Action::Kind::Flash;
  full[17].faults.bridge.bitflipAt = 2;
  full[17].faults.drop = 0.02;
  auto fails = [](const std::vector<Action>& v) {
    bool opened = false;
    for (const auto& a : v) {
      if (a.kind == Action::Kind::Open && a.file == 3) opened = true;
      if (opened && a.kind == Action::Kind::Flash && a.faults.bridge.bitflipAt == 2) return true;
    }
    return false;
  };
  ASSERT_TRUE(fails(full));
  const auto shrunk = Shrink(full, fails);
  ASSERT_EQ(shrunk.size(), 2u);
  EXPECT_EQ(shrunk[0].kind, Action::Kind::Open);
  EXPECT_EQ(shrunk[0].file, 3u);
  EXPECT_EQ(shrunk[1].kind, Action::Kind::Flash);
  EXPECT_EQ(shrunk[1].faults.bridge.bitflipAt, 2u);
  EXPECT_EQ(shrunk[1].faults.drop, 0.0);  // the fault it does without goes
}

}  // namespace
}  // namespace fwl::stateful
