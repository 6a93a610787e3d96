// Connecting to the simulated node through the operator's link choice, over a
// real pseudo-terminal and over UDP on 127.0.0.1, in real time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "support/sim_node.h"

namespace fwl {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

using Link = test::SimLink;
using test::AppCpu;
using test::LoaderCpu;

// A loader on the posix links, started as the window starts it, with a simulated node.
class ConnectSim : public test::SimLoaderRig {
 public:
  // The node must be running before the base class starts the loader, which is given the node to
  // link to. On failure it returns false with the loader not started, so a caller must not go on
  // to Connect.
  bool Start(Link link, sim::NodeConfig cfg, std::string& error) {
    link_ = link;
    node = test::StartNode(link, std::move(cfg), error);
    if (!node) return false;
    SimLoaderRig::Start(link, *node);
    return true;
  }
  // This body runs before the base class is destroyed, so the node stops while the loader rig
  // still exists. The pointer is null when Start failed or was never called.
  ~ConnectSim() {
    if (node) node->stop();
  }

  // Chooses the link on the connect ring with a node number, as the operator
  // does, and runs until connection control has ended.
  bool Connect(const std::string& nodeText, std::chrono::seconds limit) {
    // The node number and address have to be on the panel before the ring callback is called, as
    // the operator would have entered them first.
    const int pm = rig.Main();
    rig.panel.SetCtrlString(pm, MAIN_STR_NODE_NO, nodeText);
    if (link_ == Link::Udp) {
      const int octets[4] = {127, 0, 0, 1};
      // The four octet controls have consecutive ids, so adding i to the first one reaches each.
      for (int i = 0; i < 4; ++i) rig.panel.SetCtrlVal(pm, MAIN_IP_OCTET1 + i, octets[i]);
    }
    // Ring value 100 selects UDP and 1 selects COM 1. Setting the value does not replace the
    // callback, so the commit event is delivered by hand.
    rig.panel.SetCtrlVal(pm, MAIN_RING_CONNECT, link_ == Link::Udp ? 100 : 1);
    fl->cmd.RING_CONNECT_Callback(pm, MAIN_RING_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
    // Remembers that the wait cursor has been seen. Without it the idle state before the connect
    // begins would already look like its end, and the wait would return at once.
    bool started = false;
    const bool ended = rig.panel.RunRealTimeUntil(
        [&] {
          started = started || rig.panel.waitCursor;
          return started && !rig.panel.waitCursor && fl->rec.uwMcycleState == MC_STATE_IDLE;
        },
        limit);
    rig.Drain();
    return ended;
  }

  // The log from the first node line on.
  Lines ConnectLog() {
    // Lines logged before the first node line are dropped. If there is no such line, the result is
    // empty, so callers that index from the end must check the size first.
    const auto all = rig.LogLines();
    const auto it = std::find_if(all.begin(), all.end(),
                                 [](const std::string& l) { return l.find("Node = ") != std::string::npos; });
    return Lines(it, all.end());
  }
  // The whole line must match, prefix included; a part of a line is not enough.
  bool Logged(const std::string& line) {
    const auto all = rig.LogLines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // The cell key is column first, then row. In the table, column 1 shows the bootloader revision
  // and column 2 the application revision.
  HeadlessCell Cell(int column, int row) {
    return rig.panel.Control(rig.Main(), MAIN_CPU_TABLE).cells[std::make_pair(column, row)];
  }
  std::string Label(int row) { return rig.panel.Control(rig.Main(), MAIN_CPU_TABLE).rowLabels[row]; }
  std::string HeaderCrc(std::size_t cpu) { return test::HeaderCrc(*node, cpu); }
  // True only while the connected bit is set in the loader's own flags; it does not ask the node.
  bool Connected() { return (fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED) != 0; }

  std::unique_ptr<sim::NodeSim> node;

 private:
  Link link_ = Link::Serial;
};

// ---- a node of three CPUs: the whole log --------------------------------------------

class ThreeCpuNode : public ::testing::TestWithParam<Link> {};

// The complete log is compared, so an extra, missing or reordered line fails the test. The CPUs
// differ on purpose: the first needs a bootloader command, the second is found by a probe with an
// application, and the third is found by a probe without one.
TEST_P(ThreeCpuNode, ConnectsEveryCpuAndFillsTheTable) {
  const Link link = GetParam();
  ConnectSim s;
  if (link == Link::Udp && !test::LoopbackOnly()) GTEST_SKIP() << "another loopback address is present";
  const sim::NodeConfig cfg = test::NodeOfThreeCpus();
  std::string error;
  ASSERT_TRUE(s.Start(link, cfg, error)) << error;
  ASSERT_TRUE(s.Connect("3", 90s));

  // The prefix is the same for all lines of one link, which lets one expected log serve both.
  const std::string p = link == Link::Udp ? "CONNECT UDP: " : "CONNECT: COM 1: ";
  Lines expected;
  // Appends the lines expected for one CPU that answers. With probe set, the bootloader command
  // line is left out; the kBaud line belongs to the serial link alone, since UDP has no line rate.
  const auto cpu = [&](const std::string& address, const Lines& middle, bool probe) {
    expected.push_back(p + "Node = 3, CPU = " + address);
    expected.push_back(p + "opened ...");
    if (!probe) expected.push_back(p + "bootloader command ok");
    expected.insert(expected.end(), middle.begin(), middle.end());
    if (link == Link::Serial) expected.push_back(p + "connect 38.4 kBaud ... ok");
    expected.push_back(p + "using block mode");
    expected.push_back("");
  };
  // The first CPU is at address 0. The following ones count up from the node number: with node 3
  // the second is at 4 and the third at 5.
  cpu("0",
      {p + "Target CPU         = DXCU-A", p + "Target bootloader  = P0107-02", p + "Target CRC32       = " + s.HeaderCrc(0),
       p + "Header CRC32       = " + s.HeaderCrc(0), p + "Target application = P0300-04"},
      false);
  cpu("4",
      {p + "Target CPU         = DXCU-B", p + "Target bootloader  = P0107-02", p + "Target CRC32       = " + s.HeaderCrc(1),
       p + "Header CRC32       = " + s.HeaderCrc(1), p + "Target application = P0200-03"},
      true);
  cpu("5", {p + "Target CPU         = DXCU-C", p + "Target bootloader  = P0108-01", p + "No current target application"},
      true);
  // After the three CPUs the scan goes on through the empty addresses 6 to 10, which makes eight
  // positions in all. Each gives only its node line, "none" and an empty line, and does not spoil
  // the connect.
  for (int address = 6; address <= 10; ++address) {
    expected.push_back(p + "Node = 3, CPU = " + std::to_string(address));
    expected.push_back(p + "opened ... none");
    expected.push_back("");
  }
  expected.push_back(p + "connection succesful !");
  expected.push_back("");
  EXPECT_EQ(s.ConnectLog(), expected);

  EXPECT_TRUE(s.Connected());
  const Lines labels = {"DXCU-A", "DXCU-B", "DXCU-C"};
  const Lines boot = {"P0107-02", "P0107-02", "P0108-01"};
  const Lines app = {"P0300-04", "P0200-03", ""};
  // Table rows count from 1, the vectors from 0, hence row - 1 below.
  for (int row = 1; row <= 3; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(s.Label(row), labels[static_cast<std::size_t>(row - 1)]);
    EXPECT_EQ(s.Cell(1, row).text, boot[static_cast<std::size_t>(row - 1)]);
    EXPECT_EQ(s.Cell(2, row).text, app[static_cast<std::size_t>(row - 1)]);
    EXPECT_EQ(s.Cell(1, row).color, HI_COLOR_WHITE);
    EXPECT_EQ(s.Cell(2, row).color, HI_COLOR_WHITE);
  }
  // The empty positions scanned after the third CPU must not leave a row behind.
  EXPECT_EQ(s.Label(4), "");
  for (int id : {MAIN_CMD_TARGET_A, MAIN_CMD_TARGET_B, MAIN_CMD_TARGET_C})
    EXPECT_FALSE(s.rig.panel.Control(s.rig.Main(), id).dimmed);
  const auto& cpus = s.fl->rec.CpuData;
  EXPECT_EQ(cpus[1].ubCpuAddr, 4);
  EXPECT_EQ(cpus[2].ubCpuAddr, 5);
  // The third CPU has no application, and this flag is how the record says so; its table cell is
  // empty but not red.
  EXPECT_EQ(cpus[2].udCpuFlags & CPU_APP_NOT_CONFIRMED, CPU_APP_NOT_CONFIRMED);
  // All three CPUs are in firmware-load mode now.
  const bool loading = s.node->withNode([](sim::Node& n) {
    return n.cpus()[0].fwLoad && n.cpus()[1].fwLoad && n.cpus()[2].fwLoad;
  });
  EXPECT_TRUE(loading);
}

// The generator turns the link into a test name, which may hold letters, digits and underscores
// only.
INSTANTIATE_TEST_SUITE_P(Links, ThreeCpuNode, ::testing::Values(Link::Serial, Link::Udp),
                         [](const auto& p) { return std::string(p.param == Link::Serial ? "Serial" : "Udp"); });

// ---- switch variants ------------------------------------------------------------------

struct VariantCase {
  Link link;
  std::uint8_t variant;
};

// Each case is one pairing of link and switch variant. The variant goes into the simulated CPU, so
// the loader has to cope without being told which one it faces.
class SwitchVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(SwitchVariants, FirstCpuRunningItsApplicationConnects) {
  const auto [link, variant] = GetParam();
  ConnectSim s;
  if (link == Link::Udp && !test::LoopbackOnly()) GTEST_SKIP() << "another loopback address is present";
  sim::NodeConfig cfg;
  cfg.cpus = {AppCpu(variant)};
  std::string error;
  ASSERT_TRUE(s.Start(link, cfg, error)) << error;
  s.fl->rec.ubMcCpuCounter = 1;  // the scan of empty positions is shown by the three-CPU node
  ASSERT_TRUE(s.Connect("0", 60s));
  const std::string p = link == Link::Udp ? "CONNECT UDP: " : "CONNECT: COM 1: ";
  EXPECT_TRUE(s.Logged(p + "bootloader command ok"));
  EXPECT_TRUE(s.Logged(p + "Target application = P0300-04"));
  EXPECT_TRUE(s.Logged(p + "connection succesful !"));
  EXPECT_TRUE(s.Connected());
  // Masking with both bits and comparing with both demands that the two are set together; other
  // flags may have any value.
  EXPECT_EQ(s.fl->rec.CpuData[0].udCpuFlags & (CPU_CONNECTED | CPU_BLOCK_MODE), CPU_CONNECTED | CPU_BLOCK_MODE);
}

// Variants 0 to 2 run on both links, variant 3 on the serial link alone.
INSTANTIATE_TEST_SUITE_P(Variants, SwitchVariants,
                         ::testing::Values(VariantCase{Link::Serial, 0}, VariantCase{Link::Serial, 1},
                                           VariantCase{Link::Serial, 2}, VariantCase{Link::Serial, 3},
                                           VariantCase{Link::Udp, 0}, VariantCase{Link::Udp, 1},
                                           VariantCase{Link::Udp, 2}),
                         [](const auto& p) {
                           return std::string(p.param.link == Link::Serial ? "Serial" : "Udp") + "Variant" +
                                  std::to_string(p.param.variant);
                         });

// ---- rate search, rate change, dead target -------------------------------------------------

TEST(ConnectSimSerial, LoaderAnsweringOnlyAt19200) {
  ConnectSim s;
  sim::NodeConfig cfg;
  sim::CpuConfig c = LoaderCpu(0, "DXCU-A");
  // The simulated loader hears nothing but 19200, so the loader has to find that rate by
  // searching.
  c.loaderRates = {19200};
  cfg.cpus = {c};
  std::string error;
  ASSERT_TRUE(s.Start(Link::Serial, cfg, error)) << error;
  s.fl->rec.ubMcCpuCounter = 1;
  ASSERT_TRUE(s.Connect("0", 60s));
  EXPECT_TRUE(s.Connected());
  // The CPU is already in its loader, so a probe finds it and no bootloader command is logged.
  EXPECT_FALSE(s.Logged("CONNECT: COM 1: bootloader command ok"));
  // Probes at 38400 (not heard) and 19200, then firmware-load mode.
  std::vector<std::uint32_t> heard;
  for (const auto& e : s.node->transcript())
    if (e.dir == "in" && e.kind == "data") heard.push_back(e.baud);
  // This must be an ASSERT, because heard[0] is read next.
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard[0], 19200u) << "the first request heard is the probe at 19200";
}

TEST(ConnectSimSerial, BlockModeFailingAt38400PassesAt19200) {
  ConnectSim s;
  sim::NodeConfig cfg;
  cfg.cpus = {LoaderCpu(0, "DXCU-A")};
  // The refusals are limited in number: they use up the attempts at 38400 and are then spent, so
  // the same request succeeds after the step down to 19200. With a larger count the lower rate
  // would be refused too; with a smaller one 38400 could still pass.
  sim::FaultSpec refuse;
  refuse.kind = sim::FaultSpec::Kind::Refuse;
  refuse.req = 0x33;
  refuse.count = 16;  // every attempt of the block-mode test at 38400
  cfg.faults = {refuse};
  std::string error;
  ASSERT_TRUE(s.Start(Link::Serial, cfg, error)) << error;
  s.fl->rec.ubMcCpuCounter = 1;
  ASSERT_TRUE(s.Connect("0", 60s));
  // The failed attempt stays in the log, followed by the one that worked, so both lines are
  // expected.
  EXPECT_TRUE(s.Logged("CONNECT: COM 1: connect 38.4 kBaud ... Error"));
  EXPECT_TRUE(s.Logged("CONNECT: COM 1: connect 19.2 kBaud ... ok"));
  EXPECT_TRUE(s.Logged("CONNECT: COM 1: using block mode"));
  EXPECT_TRUE(s.Connected());
  // All three rate bits are masked, so this also proves that the 38400 bit was cleared and not
  // merely joined by the 19200 bit.
  EXPECT_EQ(s.fl->rec.UserData.ubFlags & (UF_SPEED_38400 | UF_SPEED_19200 | UF_SPEED_9600), UF_SPEED_19200);
  EXPECT_EQ(s.fl->rec.CpuData[0].udCpuFlags & (CPU_BLOCK_MODE | CPU_RAISED_BAUD), CPU_BLOCK_MODE | CPU_RAISED_BAUD);
}

TEST(ConnectSimSerial, DeadTargetCannotBeConnected) {
  ConnectSim s;
  sim::NodeConfig cfg;
  cfg.cpus = {LoaderCpu(0, "DXCU-A")};
  // One fault for each rate, so that no step of the rate search gets an answer. None has a count
  // set here.
  for (std::uint32_t baud : {9600u, 19200u, 38400u}) {
    sim::FaultSpec deaf;
    deaf.kind = sim::FaultSpec::Kind::Deaf;
    deaf.baud = baud;
    cfg.faults.push_back(deaf);
  }
  std::string error;
  ASSERT_TRUE(s.Start(Link::Serial, cfg, error)) << error;
  ASSERT_TRUE(s.Connect("0", 60s));
  EXPECT_FALSE(s.Connected());
  const Lines log = s.ConnectLog();
  // Guards the step back of four lines from the end below.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(Lines(log.end() - 4, log.end()), (Lines{"CONNECT: COM 1: connection error !", "",
                                                     "CONNECT: COM 1: cannot connect to Target", ""}));
  // The failure is shown in the first row, in the column that otherwise holds the bootloader
  // revision.
  EXPECT_EQ(s.Cell(1, 1).text, "ERROR");
  EXPECT_EQ(s.Cell(1, 1).color, HI_COLOR_RED);
}

TEST(ConnectSimSerial, DeviceThatCannotBeOpenedEndsTheConnect) {
  const auto dir = std::filesystem::temp_directory_path() / ("fwl-connect-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::FILE* f = std::fopen((dir / "plain").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // Three ways to fail: a path that does not exist, a regular file that is no terminal, and a
  // directory. All must end with the same two log lines.
  for (const std::string& device : {(dir / "missing").string(), (dir / "plain").string(), dir.string()}) {
    SCOPED_TRACE(device);
    // The port and the socket layer are declared before the rig, so they are destroyed after it;
    // the rig holds plain pointers to both. Everything is built anew for each path, so no state
    // carries over.
    PosixSerialPort serial;
    PosixSocketApi sockets;
    test::LoaderRig rig;
    rig.serial = &serial;
    rig.sockets = &sockets;
    auto& fl = rig.StartAccepted();
    // Index 0 is COM 1, the port that ring value 1 selects below.
    fl.rec.host.comDevices[0] = device;
    const int pm = rig.Main();
    rig.panel.SetCtrlVal(pm, MAIN_RING_CONNECT, 1);
    fl.cmd.RING_CONNECT_Callback(pm, MAIN_RING_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
    bool started = false;
    // No target answers here, so virtual time will do.
    ASSERT_TRUE(rig.panel.RunUntil(
        [&] {
          // The start is taken from the sequencer state here, not from the wait cursor as in
          // ConnectSim::Connect; the end still needs both at rest.
          started = started || fl.rec.uwMcycleState != MC_STATE_IDLE;
          return started && fl.rec.uwMcycleState == MC_STATE_IDLE && !rig.panel.waitCursor;
        },
        10000));
    rig.Drain();
    const auto lines = rig.LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CONNECT: COM 1: error while opening"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CONNECT: COM 1: cannot connect to Target"), lines.end());
    // A failed open must not leave the link marked as open.
    EXPECT_EQ(fl.rec.UserData.ubFlags & UF_LINK_OPEN, 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fwl
