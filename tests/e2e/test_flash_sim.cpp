// The flash command protocol and its worker machines against the simulated
// node, over a real pseudo-terminal and over UDP on 127.0.0.1, in real time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "link/crc.h"
#include "support/sim_node.h"

namespace fwl {
namespace {

using namespace std::chrono_literals;

using Link = test::SimLink;

struct Params {
  Link link;
  std::uint8_t variant;  // switch variant the application of CPU 0 speaks
};

class FlashSimTest : public ::testing::TestWithParam<Params>, protected test::SimLoaderRig {
 protected:
  void SetUp() override {
    sim::NodeConfig cfg;
    cfg.node = 0;
    sim::CpuConfig app;
    app.index = 0;
    app.name = "DXCU-A";
    app.switchVariant = GetParam().variant;
    app.app.kind = sim::AppSource::Kind::Synthetic;
    app.app.revision = {300, 4};
    app.app.length = 2000;
    sim::CpuConfig loader;
    loader.index = 1;
    loader.name = "DXCU-B";
    loader.startInLoader = true;
    loader.blockSize = 256;
    cfg.cpus = {app, loader};
    std::string error;
    node = test::StartNode(GetParam().link, cfg, error);
    ASSERT_TRUE(node) << error;
    Start(GetParam().link, *node);
    OpenLink(GetParam().link, 0);
  }
  void TearDown() override {
    if (node) node->stop();
  }

  // Runs a machine from its start state back to idle, in real time.
  bool RunMachine(std::uint16_t start, std::chrono::milliseconds limit) {
    fl->rec.uwMcycleState = start;
    return rig.panel.RunRealTimeUntil([&] { return fl->rec.uwMcycleState == MC_STATE_IDLE; }, limit);
  }

  std::unique_ptr<sim::NodeSim> node;
};

TEST_P(FlashSimTest, SwitchFunctionRequestCrcAndBlock) {
  // Switch the application of CPU 0 into its loader through its SDO variant.
  fl->rec.UserData.udBootSwitchTime = 500;
  ASSERT_TRUE(RunMachine(0x0800, 30s));
  EXPECT_EQ(fl->rec.ubMcBootSwitchRetError, 0);

  // The bootloader revision of CPU 0 (function 0x0A): index in data 0..1, number in 2..3.
  std::uint8_t data[4] = {0, 0, 0, 0};
  ASSERT_EQ(RunCommand([&] { return fl->flash.M16FlashFuncReq(0, FN_BOOT_REV, 0, data, 3); }), M16_OK);
  const sim::Revision boot = node->withNode([](sim::Node& n) { return n.cpus()[0].bootRev; });
  EXPECT_EQ(data[0] | (data[1] << 8), boot.index);
  EXPECT_EQ(data[2] | (data[3] << 8), boot.number);

  // The CRC-32 of a range of CPU 1 (address 1) matches its memory.
  auto& cd = fl->rec.CrcData;
  cd = {};
  cd.ubCpuAddr = 1;
  cd.udStartAddr = 0x8000;
  cd.udLength = 0x1000;
  cd.udTimeout = 3000;
  cd.ubRetries = 3;
  ASSERT_TRUE(RunMachine(0x0500, 20s));
  EXPECT_EQ(cd.ubResult, 0);
  const std::uint32_t expected = node->withNode(
      [](sim::Node& n) { return CRC32calculationS(n.cpus()[1].at(0x8000), 0x1000); });
  EXPECT_EQ(cd.udCrc32, expected);

  // A short block lands in CPU 1's buffer, padded with 0xFF, and passes its CRC16 check.
  std::vector<std::uint8_t> block(100);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 3 + 1);
  auto& bd = fl->rec.BlockData;
  bd = {};
  bd.ubCpuAddr = 1;
  bd.udTimeout = fl->rec.UserData.udTime5;
  bd.uwDataLength = 100;
  bd.pBlockBuffer = block.data();
  bd.uwBlockSize = 256;
  bd.ubRetries = 2;
  ASSERT_TRUE(RunMachine(0x0600, 20s));
  EXPECT_EQ(bd.ubResult, 0);
  const auto buffer = node->withNode([](sim::Node& n) { return n.cpus()[1].buffer; });
  ASSERT_EQ(buffer.size(), 256u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin()));
  EXPECT_TRUE(std::all_of(buffer.begin() + 100, buffer.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

INSTANTIATE_TEST_SUITE_P(Links, FlashSimTest,
                         ::testing::Values(Params{Link::Serial, 2}, Params{Link::Udp, 1}, Params{Link::Udp, 0}),
                         [](const auto& p) {
                           return std::string(p.param.link == Link::Serial ? "Serial" : "Udp") + "Variant" +
                                  std::to_string(p.param.variant);
                         });

}  // namespace
}  // namespace fwl
