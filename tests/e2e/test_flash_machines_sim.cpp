// Flash control, erase, flash, bootloader update and reset control against the
// simulated node, in process and in real time: over a pseudo-terminal in block
// mode at 38400 baud and over UDP on 127.0.0.1 in buffer mode. The node's flash
// memory is compared byte for byte with the image afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "files/interpreter.h"
#include "link/crc.h"
#include "sequencer/block_cutting.h"
#include "sim/fixtures/image_writer.h"
#include "support/images.h"
#include "support/sim_node.h"

namespace fwl {
namespace {

using namespace std::chrono_literals;
namespace fx = fixtures;

using Link = test::SimLink;

constexpr std::uint8_t kNode = 5;

// What a test fixes for one CPU: its position on the node, from which Address derives the bus
// address, its name, by which images are matched, and the block size its simulated loader reports.
struct CpuSetup {
  std::uint8_t index;
  std::string name;
  std::uint32_t blockSize;
};

// The block sizes differ so that a size wrongly shared between the CPUs would show up in the byte
// counts.
const std::vector<CpuSetup> kTwoCpus = {{0, "DXCU-A", 1024}, {1, "DXCU-B", 256}};

// Drives the sequencer without the connect machine: Start brings up node and link, Connect fills
// the CPU records, Open loads the images and Flash runs the job. They must be called in that
// order, since each relies on what the one before left in the loader's record.
class FlashMachinesSimTest : public ::testing::Test, protected test::SimLoaderRig {
 protected:
  void TearDown() override {
    if (node) node->stop();
  }

  void Start(Link link, const std::vector<CpuSetup>& cpus = kTwoCpus) {
    link_ = link;
    std::vector<std::pair<std::string, std::uint32_t>> loaders;
    for (const auto& c : cpus) loaders.emplace_back(c.name, c.blockSize);
    setups_ = cpus;
    std::string error;
    node = test::StartNode(link, test::OldAppNode(kNode, loaders), error);
    // An ASSERT returns from this function only. The test body goes on, so a test that may be
    // skipped has to check for that itself.
    ASSERT_TRUE(node) << error;
    SimLoaderRig::Start(link, *node);
    OpenLink(link, kNode);
  }

  // Position 0 is always address 0; the others are the node number plus the position. With node 5,
  // position 1 gives address 6.
  std::uint8_t Address(const CpuSetup& c) const { return c.index == 0 ? 0 : static_cast<std::uint8_t>(kNode + c.index); }


  // What a connect leaves behind, read from the loaders over the link: firmware
  // load mode, the line at 38400 on the serial link, and per CPU the block size,
  // header address, application revision, length and CRC-32.
  void Connect(bool blockMode) {
    auto& r = fl->rec;
    auto& fm = fl->flash;
    fm.udM16FlashComTimeoutMs = r.UserData.udTime2;
    // Firmware-load mode puts the loaders' line at 9600; the PC follows.
    auto pcBaud = [&](std::uint16_t baud) {
      // Nothing to do on UDP or when the rate is already right. pcBaud_ must mirror the real line
      // rate, so it is changed only after the port has been reopened.
      if (link_ != Link::Serial || baud == pcBaud_) return;
      fl->uart.UartCloseCom(1);
      ASSERT_EQ(fl->uart.UartInitCom(1, baud), 0);
      pcBaud_ = baud;
    };
    for (const auto& c : setups_) {
      // The request still goes out at the old rate, and the PC changes over only after the answer.
      // In a second Connect the first CPU is therefore addressed at 38400 and the next one at
      // 9600.
      ASSERT_EQ(RunCommand([&] { return fm.M16FlashModeFWload(Address(c), 0, 3); }), M16_OK);
      pcBaud(9600);
    }
    if (link_ == Link::Serial) {
      std::uint8_t d[4] = {0, 0, 0, 0};
      // The same order again: the rate request is answered at 9600 before the PC moves to 38400.
      // Changing the PC first would lose the request.
      ASSERT_EQ(RunCommand([&] { return fm.M16FlashFuncReq(0, FN_BAUD, 2, d, 3); }), M16_OK);
      pcBaud(38400);
    }
    r.ubMcConnectedCpuCnt = static_cast<std::uint8_t>(setups_.size());
    for (std::size_t i = 0; i < setups_.size(); ++i) {
      const std::uint8_t a = Address(setups_[i]);
      auto& cpu = r.CpuData[i];
      // Clears what an earlier Connect left. It also supplies the zeros after the name, which is
      // copied without a terminator.
      cpu = {};
      cpu.ubCpuAddr = a;
      std::copy_n(setups_[i].name.begin(), setups_[i].name.size(), cpu.chCpuName.begin());
      // Sends one query and joins the four answer bytes with the lowest first: 04 03 02 01 becomes
      // 0x01020304.
      auto ask = [&](std::uint8_t fn) {
        std::uint8_t d[4] = {0, 0, 0, 0};
        EXPECT_EQ(RunCommand([&] { return fm.M16FlashFuncReq(a, fn, 0, d, 3); }), M16_OK) << int(fn);
        return std::uint32_t{d[0]} | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16) |
               (std::uint32_t{d[3]} << 24);
      };
      // The second byte of the answer counts units of 256 bytes: 4 gives 1024, 1 gives 256.
      cpu.uwBlockSize = static_cast<std::uint16_t>(((ask(FN_BLOCK_SIZE) >> 8) & 0xFF) * 256);
      cpu.udAppHeaderAddr = ask(FN_HEADER_ADDR);
      // One answer carries both parts, the index in the lower 16 bits and the number in the upper
      // 16.
      const std::uint32_t rev = ask(FN_APP_REV);
      cpu.uwAppRevIdx = static_cast<std::uint16_t>(rev & 0xFFFF);
      cpu.uwAppRevNo = static_cast<std::uint16_t>(rev >> 16);
      cpu.udAppLength = ask(FN_APP_LENGTH);
      cpu.udCpuFlags = CPU_CONNECTED | (blockMode ? CPU_BLOCK_MODE : 0);
      // A length of all ones means there is no application, so there is nothing to run a CRC over
      // and the record keeps its cleared CRC.
      if (cpu.udAppLength != 0xFFFFFFFF) {
        auto& cd = r.CrcData;
        cd = {};
        cd.ubCpuAddr = a;
        cd.udStartAddr = cpu.udAppHeaderAddr + 8;
        cd.udLength = cpu.udAppLength;
        cd.udTimeout = 12000;
        cd.ubRetries = 3;
        // Setting the state starts the CRC machine directly, so the request in CrcData must be
        // complete by now. The machine returns to idle when done, and only then are result and CRC
        // valid.
        r.uwMcycleState = 0x0500;
        ASSERT_TRUE(rig.panel.RunRealTimeUntil([&] { return r.uwMcycleState == MC_STATE_IDLE; }, 20s));
        ASSERT_EQ(cd.ubResult, 0);
        cpu.udAppCrc32 = cd.udCrc32;
      }
    }
    r.ubMcFlag[1] |= MF1_TARGET_CONNECTED;
    fl->flash.udM16FlashComTimeoutMs = r.UserData.udTime2;
  }

  void Open(const std::vector<fx::ImageLayout>& layouts) { ASSERT_TRUE(test::OpenImages(*fl, layouts, "node.fct")); }

  // Runs a flash or erase run (signal 5) to its end.
  RunState Flash(bool eraseOnly = false, std::chrono::seconds limit = 120s) {
    auto& r = fl->rec;
    // The flag stays in the record between runs, so it is set or cleared each time; otherwise a
    // flash after an erase would erase only.
    if (eraseOnly) r.ubMcFlag[1] |= MF1_ERASE_ONLY;
    else r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_ERASE_ONLY);
    // Must come before the signal: an Ok left from the previous run would satisfy the wait below
    // at once.
    r.outcome.flash = RunState::None;
    fl->mcycle.McycleSignalQueuePut(SIG_FLASH);
    const bool ended = rig.panel.RunRealTimeUntil(
        [&] {
          // The outcome alone is not enough, as the machine may still have steps to finish; it
          // must also be back in idle.
          return (r.outcome.flash == RunState::Ok || r.outcome.flash == RunState::Failed) &&
                 r.uwMcycleState == MC_STATE_IDLE;
        },
        limit);
    EXPECT_TRUE(ended) << "state 0x" << std::hex << r.uwMcycleState;
    rig.Drain();
    return r.outcome.flash;
  }

  bool Logged(const std::string& line) {
    const auto lines = rig.LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Every data segment of the image is in that CPU's flash, byte for byte.
  void ExpectMemoryHolds(std::size_t cpuIndex, const fx::ImageLayout& layout) {
    test::ExpectMemoryHolds(*node, cpuIndex, layout);
  }

  std::unique_ptr<sim::NodeSim> node;
  Link link_ = Link::Serial;
  std::uint16_t pcBaud_ = 9600;
  std::vector<CpuSetup> setups_;
};

// The same options give the same image again, which lets a test rebuild the layout for the
// comparison instead of keeping it.
fx::ImageLayout ImageA(fx::SampleOptions o = {.appBytes = 3000, .seed = 11}) {
  return fx::ApplicationImage("DXCU-A", 301, 2, o);
}
fx::ImageLayout ImageB() { return fx::ApplicationImage("DXCU-B", 302, 3, {.appBytes = 1500, .seed = 12}); }


TEST_F(FlashMachinesSimTest, SerialBlockModeAt38400FlashesTwoCpusThenSkipsThem) {
  Start(Link::Serial);
  Connect(true);
  // The images are in the reverse order of the CPUs, so flashing by position instead of by name
  // would fail the memory comparison.
  Open({ImageB(), ImageA()});
  ASSERT_EQ(Flash(), RunState::Ok);
  EXPECT_TRUE(Logged("FW FLASH: FINISHED O.K."));
  ExpectMemoryHolds(0, ImageA());
  ExpectMemoryHolds(1, ImageB());
  // A reference, so the checks after the second run below see the new outcome.
  const auto& out = fl->rec.outcome;
  EXPECT_EQ(out.cpu[0].action, CpuAction::Flashed);
  EXPECT_EQ(out.cpu[1].action, CpuAction::Flashed);
  // Programming counts whole blocks: 3000 application bytes take three of 1024, 3072 in all, and
  // 1500 bytes take six of 256, 1536 in all.
  EXPECT_EQ(out.cpu[0].bytesProgrammed, 3u * 1024);
  EXPECT_EQ(out.cpu[1].bytesProgrammed, 6u * 256);
  // Block transfers went over the line at 38400.
  const auto transcript = node->transcript();
  EXPECT_TRUE(std::any_of(transcript.begin(), transcript.end(), [](const sim::TranscriptEntry& e) {
    return e.dir == "in" && e.kind == "block" && e.baud == 38400;
  }));

  // The same container again: the targets hold it, nothing is erased.
  Connect(true);
  // Cleared after the Connect, so that the transcript holds the second flash run only.
  node->clearTranscript();
  ASSERT_EQ(Flash(), RunState::Ok);
  EXPECT_EQ(out.cpu[0].action, CpuAction::Skipped);
  EXPECT_EQ(out.cpu[1].action, CpuAction::Skipped);
  for (const auto& e : node->transcript())
    EXPECT_FALSE(e.dir == "in" && e.data && ((*e.data)[0] == 0x20 || (*e.data)[0] == 0x21)) << e.toJson();
}

TEST_F(FlashMachinesSimTest, UdpBufferModeFlashesTwoCpusThenSkipsThem) {
  Start(Link::Udp);
  // A skip inside Start leaves only that function; without this return the test would go on with
  // no node.
  if (IsSkipped()) return;
  Connect(false);
  Open({ImageA({.appBytes = 1500, .seed = 11}), ImageB()});
  ASSERT_EQ(Flash(), RunState::Ok);
  ExpectMemoryHolds(0, ImageA({.appBytes = 1500, .seed = 11}));
  ExpectMemoryHolds(1, ImageB());
  const auto transcript = node->transcript();
  EXPECT_TRUE(std::none_of(transcript.begin(), transcript.end(), [](const sim::TranscriptEntry& e) {
    return e.dir == "in" && e.data && (*e.data)[0] == 0x33;
  })) << "no block transfer in buffer mode";
  // Reads revision, length and CRC afresh from the targets; the records filled before the first
  // run describe the old applications and could not lead to a skip.
  Connect(false);
  ASSERT_EQ(Flash(), RunState::Ok);
  EXPECT_EQ(fl->rec.outcome.cpu[0].action, CpuAction::Skipped);
  EXPECT_EQ(fl->rec.outcome.cpu[1].action, CpuAction::Skipped);
}

TEST_F(FlashMachinesSimTest, EraseAllLeavesNoApplication) {
  Start(Link::Serial);
  Connect(true);
  ASSERT_EQ(Flash(true), RunState::Ok);
  node->withNode([](sim::Node& n) {
    for (const auto& c : n.cpus()) {
      // Erased flash reads as 0xFF. The first 1024 bytes from 0x8000 are sampled, and appValid
      // covers the node's own view.
      EXPECT_TRUE(std::all_of(c.at(0x8000), c.at(0x8000) + 1024, [](std::uint8_t b) { return b == 0xFF; }));
      EXPECT_FALSE(c.appValid());
    }
    return 0;
  });
  // Asks the node again, because the records still describe the applications from before the
  // erase. Connect leaves the outcome alone, so the action can still be checked after it.
  Connect(true);
  EXPECT_EQ(fl->rec.CpuData[0].udAppLength, 0xFFFFFFFFu);
  EXPECT_EQ(fl->rec.outcome.cpu[1].action, CpuAction::Erased);
}

TEST_F(FlashMachinesSimTest, ExtendedDataIsProgrammedAndCheckedInASecondPass) {
  Start(Link::Serial, {{0, "DXCU-A", 1024}});
  Connect(true);
  const auto image = ImageA(fx::EveryType({.appBytes = 2000, .seed = 21}));
  Open({image});
  ASSERT_EQ(Flash(), RunState::Ok);
  ExpectMemoryHolds(0, image);
  const auto lines = rig.LogLines();
  // The application, the checked segment and the extended segment, each on its own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FW FLASH: CRC verification OK"), 3);
}

TEST_F(FlashMachinesSimTest, BootloaderUpdateOverThePtyChecksTheRevision) {
  Start(Link::Serial, {{0, "DXCU-A", 1024}});
  Connect(true);
  // Revision 108, 3 is what the log shows as P0108-03.
  const fx::ImageLayout l = test::BootUpdateImage(108, 3);
  Open({l});
  ASSERT_EQ(Flash(), RunState::Ok);
  EXPECT_TRUE(Logged("BOOT UPDATE: Current Revision       = P0108-03"));
  EXPECT_TRUE(Logged("BOOT UPDATE: Source Revision        = P0108-03"));
  EXPECT_TRUE(Logged("BOOT UPDATE: Update successfully!"));
  EXPECT_TRUE(Logged("BOOT UPDATE: FINISHED O.K."));
  EXPECT_TRUE(Logged("FW FLASH: FINISHED O.K."));
  // Read from the simulated CPU itself, so the update is proved apart from what the loader logged.
  // The loader's own record is checked last.
  const sim::Revision boot = node->withNode([](sim::Node& n) { return n.cpus()[0].bootRev; });
  EXPECT_EQ(boot, (sim::Revision{108, 3}));
  EXPECT_FALSE(fl->rec.outcome.bootUpdateFailed);
  EXPECT_EQ(fl->rec.CpuData[0].uwBootRevNo, 108);
}

TEST_F(FlashMachinesSimTest, ResetStartsTheFreshApplications) {
  Start(Link::Serial);
  Connect(true);
  Open({ImageA(), ImageB()});
  ASSERT_EQ(Flash(), RunState::Ok);
  auto& r = fl->rec;
  // Cleared before the signal for the same reason as in Flash.
  r.outcome.reset = RunState::None;
  fl->mcycle.McycleSignalQueuePut(SIG_RESET);
  ASSERT_TRUE(rig.panel.RunRealTimeUntil(
      [&] { return r.outcome.reset != RunState::None && r.outcome.reset != RunState::Running; }, 20s));
  rig.Drain();
  // The wait also ends on a failed reset, so the result is checked here and a failure shows up
  // without waiting for the time limit.
  EXPECT_EQ(r.outcome.reset, RunState::Ok);
  EXPECT_TRUE(Logged("DXCU-B: target reset ... Done"));
  EXPECT_TRUE(Logged("DXCU-A: target reset ... Done"));
  node->withNode([](sim::Node& n) {
    // The mode is taken from the node: a CPU still in its loader would fail here even if the log
    // said Done.
    for (const auto& c : n.cpus()) EXPECT_EQ(c.mode, sim::CpuMode::Application) << c.cfg.name;
    return 0;
  });
}

}  // namespace
}  // namespace fwl
