/*
 * Drives the loader's block-write, CRC and boot-switch state machines tick by tick against a
 * scripted peer, then checks the request bytes, results and flags they leave. A test fills a
 * request record in the loader's shared state, and Run writes the start state and ticks until the
 * sequencer is idle. Answers come from a fake loader CPU, from a lambda on the peer or from
 * Application, which models the switch variants. The record must be filled before Run, because the
 * machine reads its parameters from there. The last test instead polls one flash request directly
 * against damaged or missing answers.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_target.h"
#include "support/open_link_rig.h"

namespace fwl {
namespace {

using test::Bytes;

constexpr std::uint8_t kNode = 3;

// A loader on an in-memory serial line with a scripted target on the other end.
class MachineTest : public ::testing::Test, protected test::OpenLinkRig {
 protected:
  MachineTest() : OpenLinkRig(kNode) {}
  // A fatal failure here makes gtest skip the test body, so no test runs its machine on a closed
  // link.
  void SetUp() override { ASSERT_TRUE(OpenLink()); }
  // Starts a machine and runs it back to idle; returns the ticks it took.
  long Run(std::uint16_t start, long maxTicks = 100000) {
    // The state is forced directly, without a signal, so the machine runs alone. The tick comes
    // before the idle check, so a machine that ends in its first tick returns 1.
    fl->rec.uwMcycleState = start;
    for (long i = 0; i < maxTicks; ++i) {
      Tick();
      if (fl->rec.uwMcycleState == MC_STATE_IDLE) return i + 1;
    }
    // This failure is not fatal: the caller's expectations still run and show how far the machine
    // got.
    ADD_FAILURE() << "machine did not end";
    return maxTicks;
  }
  // A fresh loader at `address` on the far end of the line.
  test::FakeCpu& Loader(std::uint8_t address) {
    node.Attach(peer, line, 0x580 + kNode);
    test::FakeCpu c;
    c.address = address;
    return node.Add(std::move(c));
  }
  std::vector<std::uint8_t> Codes() {
    std::vector<std::uint8_t> c;
    for (const auto& r : peer.requests) c.push_back(r[0]);
    return c;
  }

  test::FakeTarget node;
};

TEST_F(MachineTest, BlockWriteSendsPaddedBlockAndChecksCrc16) {
  test::FakeCpu& target = Loader(4);
  Bytes data(100);
  // The cast wraps modulo 256, so index 37 gives 259 - 256 = 3. Neighbouring bytes differ, which
  // exposes a shifted or repeated byte.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto& bd = fl->rec.BlockData;
  bd = {};
  bd.ubCpuAddr = 4;
  bd.udTimeout = 1000;
  bd.uwDataLength = 100;
  bd.pBlockBuffer = data.data();
  bd.uwBlockSize = 256;
  bd.ubRetries = 2;
  Run(0x0600);
  EXPECT_EQ(bd.ubResult, 0);
  EXPECT_EQ(target.block.buffer, data) << "exactly the data bytes travel raw";
  EXPECT_EQ(Codes(), (std::vector<std::uint8_t>{0x30, 0x33, 0x40}));
  // The two lengths differ on purpose. The write request announces the 100 data bytes, while the
  // CRC request below carries 0, 1, low byte first, which is 256: the checksum covers the whole
  // padded block.
  EXPECT_EQ(peer.requests[1], (Bytes{0x33, 4, 0, 0, 100, 0, 0, 0}));
  EXPECT_EQ(peer.requests[2], (Bytes{0x40, 4, 0x0C, 0, 0, 1, 0, 0}));
  // While this flag is set CqReadData throws line input away, so a flag left behind would swallow
  // the answers to later requests.
  EXPECT_EQ(fl->rec.ubMcFlag[0] & MF0_BLOCK_ON_LINK, 0);
  // The transfer ran with its own time-out of 1000; afterwards the general setting must be back in
  // force.
  EXPECT_EQ(fl->flash.udM16FlashComTimeoutMs, fl->rec.UserData.udTime2);
}

TEST_F(MachineTest, BlockWriteWithWrongCrc16IsRepeatedThenFails) {
  for (int n : {0, 2}) {
    const auto retries = static_cast<std::uint8_t>(n);
    test::FakeCpu& target = Loader(0);
    target.block.crcSkew = 1;
    peer.requests.clear();
    Bytes data(256, 0x5A);
    auto& bd = fl->rec.BlockData;
    bd = {};
    bd.udTimeout = 1000;
    bd.uwDataLength = 256;
    bd.pBlockBuffer = data.data();
    bd.uwBlockSize = 256;
    bd.ubRetries = retries;
    Run(0x0600);
    EXPECT_EQ(bd.ubResult, 1);
    // With a checksum that is wrong each time, 0 retries give 1 clear and 2 retries give 3.
    EXPECT_EQ(target.block.clears, retries + 1) << "each transfer starts from the buffer clear";
  }
}

TEST_F(MachineTest, BlockWriteDiscardsLineInputWhileBlockIsInFlight) {
  Loader(0);
  Bytes data(64, 0x11);
  auto& bd = fl->rec.BlockData;
  bd = {};
  bd.udTimeout = 1000;
  bd.uwDataLength = 64;
  bd.pBlockBuffer = data.data();
  bd.uwBlockSize = 256;
  fl->rec.uwMcycleState = 0x0600;
  // Stops in the middle of the transfer, at the first tick that has the flag set. The bound keeps
  // a machine that never sets it from hanging the test.
  for (int i = 0; i < 10000 && !(fl->rec.ubMcFlag[0] & MF0_BLOCK_ON_LINK); ++i) Tick();
  ASSERT_TRUE(fl->rec.ubMcFlag[0] & MF0_BLOCK_ON_LINK);
  line.device.Write(Bytes(5, 0xEE).data(), 5);
  fl->cq.CqReadData();
  EXPECT_EQ(line.host.BytesWaitingIn(), 0);
  // Passing the current state makes Run's write change nothing, so the interrupted transfer simply
  // goes on.
  Run(fl->rec.uwMcycleState);
  EXPECT_EQ(bd.ubResult, 0);
}

TEST_F(MachineTest, BlockSizesThatCannotFitFailAtOnce) {
  struct Case {
    std::uint16_t blockSize, dataLength;
    std::uint8_t channel;
  };
  Bytes data(2048, 0);
  // The limit is 1024 bytes on serial and 512 on UDP, so 1280 fails on the first and 768 on the
  // second. The last case has a valid block size, but 300 data bytes do not fit into 256.
  for (const Case c : {Case{0, 0, CHANNEL_SERIAL}, Case{2048, 10, CHANNEL_SERIAL}, Case{1280, 10, CHANNEL_SERIAL},
                       Case{768, 10, CHANNEL_UDP}, Case{256, 300, CHANNEL_SERIAL}}) {
    peer.requests.clear();
    fl->cq.ubCqDataChannel = c.channel;
    auto& bd = fl->rec.BlockData;
    bd = {};
    bd.uwBlockSize = c.blockSize;
    bd.uwDataLength = c.dataLength;
    bd.pBlockBuffer = data.data();
    bd.ubRetries = 3;
    // Three retries are allowed, yet two ticks must be enough: a size that cannot fit is not tried
    // again.
    EXPECT_LE(Run(0x0600), 2);
    EXPECT_EQ(bd.ubResult, 1) << c.blockSize;
    EXPECT_TRUE(peer.requests.empty());
  }
}

TEST_F(MachineTest, CrcMachineReadsCrc32OfRange) {
  peer.onRequest = [](const Bytes& r) -> std::optional<Bytes> {
    if (r[0] != 0x40) return std::nullopt;
    // The checksum travels low byte first, so 78 56 34 12 is read as 0x12345678.
    if (r[2] == 0x06) return Bytes{0xC0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
    return Bytes{0xC0, 0, 0, 0, 0, 0, 0, 0};
  };
  auto& cd = fl->rec.CrcData;
  cd = {};
  cd.ubCpuAddr = 2;
  cd.udStartAddr = 0x00020000;
  cd.udLength = 0x0001F000;
  cd.udTimeout = 3000;
  cd.ubRetries = 1;
  Run(0x0500);
  EXPECT_EQ(cd.ubResult, 0);
  EXPECT_EQ(cd.udCrc32, 0x12345678u);
  ASSERT_EQ(peer.requests.size(), 3u);
  EXPECT_EQ(peer.requests[0], (Bytes{0x40, 2, 0x00, 0, 0x00, 0x00, 0x02, 0x00}));
  EXPECT_EQ(peer.requests[1], (Bytes{0x40, 2, 0x02, 0, 0, 0, 0, 0}));
  EXPECT_EQ(peer.requests[2], (Bytes{0x40, 2, 0x06, 0, 0x00, 0xF0, 0x01, 0x00}));
  // Unlike the block write, the CRC machine leaves its own time-out in place when it ends.
  EXPECT_EQ(fl->flash.udM16FlashComTimeoutMs, 3000u);
}

TEST_F(MachineTest, FailedCrcRequestLeavesZero) {
  peer.onRequest = [](const Bytes& r) -> std::optional<Bytes> {
    if (r[2] == 0x06) return std::nullopt;  // silence
    return Bytes{0xC0, 0, 0, 0, 0, 0, 0, 0};
  };
  auto& cd = fl->rec.CrcData;
  cd = {};
  // A stale value is planted so that the zero below can only come from the machine itself.
  cd.udCrc32 = 0xDEADBEEF;
  cd.udTimeout = 100;
  cd.ubRetries = 1;
  Run(0x0500);
  EXPECT_EQ(cd.ubResult, 1);
  EXPECT_EQ(cd.udCrc32, 0u);
  // Two answered requests plus two attempts at the silent one make four.
  EXPECT_EQ(peer.requests.size(), 4u) << "the last request is written retries + 1 times";
}

// An application that understands some of the switch variants.
struct Application {
  std::vector<int> probeVariants;   // variants whose probe it answers
  std::vector<int> switchVariants;  // variants whose switch request it confirms
  // Mode 2 alone means variant 0 and mode 1 alone variant 3. Mode 0 is shared, so the index
  // decides: bytes 00 21 give 0x2100 and variant 1, and 00 20 falls through to variant 2.
  static int VariantOf(int mode, const Bytes& d) {
    const int index = d[1] | (d[2] << 8);
    if (mode == 2) return 0;
    if (mode == 1) return 3;
    return index == 0x2100 ? 1 : 2;
  }
  std::optional<Bytes> Handle(int mode, const Bytes& d) const {
    const int v = VariantOf(mode, d);
    const auto& list = d[0] == 0x40 ? probeVariants : switchVariants;
    if (std::find(list.begin(), list.end(), v) == list.end()) return std::nullopt;
    // A read (0x40) is answered with 0x43 and a write with 0x60, and the index and subindex are
    // echoed so that the answer matches its request.
    return Bytes{static_cast<std::uint8_t>(d[0] == 0x40 ? 0x43 : 0x60), d[1], d[2], d[3], 0, 0, 0, 0};
  }
};

TEST_F(MachineTest, SwitchWhenOnlyVariantTwoAnswers) {
  Application app{{2}, {2}};
  peer.onSdo = [&](int mode, const Bytes& d) { return app.Handle(mode, d); };
  const long ticks = Run(0x0800);
  EXPECT_EQ(fl->rec.ubMcBootSwitchRetError, 0);
  // Probes of variants 0, 1 and 2, then the switch of variant 2; variant 3 is not reached.
  ASSERT_EQ(peer.sdoRequests.size(), 4u);
  EXPECT_EQ(peer.sdoRequests[0].first, 2);
  EXPECT_EQ(peer.sdoRequests[0].second, (Bytes{0x40, 0x00, 0x20, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(peer.sdoRequests[1].second, (Bytes{0x40, 0x00, 0x21, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(peer.sdoRequests[3].first, 0);
  EXPECT_EQ(peer.sdoRequests[3].second, (Bytes{0x23, 0x00, 0x20, 0x00, 0x00, 0x00, 0x0A, 0x00}));
  EXPECT_GT(ticks, 2500) << "waits 5 s for the bootloader to start";
  rig.Drain();
  const auto lines = rig.LogLines();
  EXPECT_EQ(lines.back(), "CONNECT: COM 1: bootloader command ok");
  // The three format bits lie in three different flag bytes, so each needs its own check.
  EXPECT_EQ(fl->rec.ubMcFlag[0] & (MF0_SDO_FORMAT0 | MF0_SWITCH_FAILED), 0);
  EXPECT_EQ(fl->rec.ubMcFlag[1] & MF1_SDO_FORMAT2, 0);
  EXPECT_EQ(fl->rec.ubMcFlag1 & MFX_SDO_FORMAT1, 0);
  EXPECT_EQ(line.host.baud, 9600u) << "the port is reopened at 9600";
}

TEST_F(MachineTest, SwitchFailingTwiceMovesToNextVariantWithoutProbe) {
  Application app{{0}, {1}};
  peer.onSdo = [&](int mode, const Bytes& d) { return app.Handle(mode, d); };
  Run(0x0800);
  EXPECT_EQ(fl->rec.ubMcBootSwitchRetError, 0);
  // Probe 0, switch 0 twice (no answer), then 5 s later the switch of variant 1.
  ASSERT_EQ(peer.sdoRequests.size(), 4u);
  EXPECT_EQ(peer.sdoRequests[0].second[0], 0x40);
  EXPECT_EQ(peer.sdoRequests[1].second, (Bytes{0x2B, 0x00, 0x20, 0x00, 0xA0, 0x00, 0x00, 0x00}));
  EXPECT_EQ(peer.sdoRequests[2].second, peer.sdoRequests[1].second);
  EXPECT_EQ(peer.sdoRequests[3].first, 0);
  // Code 0x23 is a write, not the read 0x40 of a probe: variant 1 is switched although this
  // application would not have answered its probe.
  EXPECT_EQ(peer.sdoRequests[3].second, (Bytes{0x23, 0x00, 0x21, 0x00, 0x00, 0x00, 0x0A, 0x00}));
}

TEST_F(MachineTest, SwitchWithNothingAnsweringEndsAfterFourProbes) {
  rig.Drain();
  const auto logBefore = rig.LogLines();
  const long ticks = Run(0x0800);
  EXPECT_EQ(fl->rec.ubMcBootSwitchRetError, 1);
  ASSERT_EQ(peer.sdoRequests.size(), 4u);
  for (const auto& [mode, d] : peer.sdoRequests) EXPECT_EQ(d[0], 0x40);
  EXPECT_LT(ticks, 2500) << "no 5 s wait after the last probe";
  rig.Drain();
  EXPECT_EQ(rig.LogLines(), logBefore) << "nothing is logged";
  EXPECT_EQ(fl->rec.ubMcFlag[0] & (MF0_SDO_FORMAT0 | MF0_SWITCH_FAILED), 0);
  EXPECT_EQ(fl->rec.ubMcFlag[1] & MF1_SDO_FORMAT2, 0);
  EXPECT_EQ(fl->rec.ubMcFlag1 & MFX_SDO_FORMAT1, 0);
}

}  // namespace
}  // namespace fwl

namespace fwl {
namespace {

// Bad answers on the wire end each request in its failure code, never in a
// success and never in a hang.
TEST_F(MachineTest, BadAnswersOnTheLineEndInTheirFailureCodes) {
  auto frame = [](int id, const Bytes& payload, bool goodCrc) {
    test::Data8 d{};
    std::copy(payload.begin(), payload.end(), d.begin());
    Bytes f = test::SerialDataFrame(static_cast<std::uint16_t>(id), d);
    // Bytes 0 to 9 hold the identifier and the eight payload bytes, so flipping a bit in byte 11
    // damages only the checksum.
    if (!goodCrc) f[11] ^= 0x01;
    return f;
  };
  const Bytes ok{0xB0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes wire;  // what the target sends back
    std::uint8_t result;
  };
  const std::vector<Case> cases = {
      {"good", frame(0x580 + kNode, ok, true), M16_OK},
      {"refused", frame(0x580 + kNode, {0xEE, 0, 0x30, 0, 0, 0, 0, 0}, true), M16_UNEXPECTED},
      // Another request's answer code: a late answer, dropped; the request ends by time-out.
      {"another request's answer", frame(0x580 + kNode, {0xB1, 0, 0, 0, 0, 0, 0, 0}, true), M16_ERR_FAILED},
      {"corrupted", frame(0x580 + kNode, ok, false), M16_ERR_CRC},
      {"other node", frame(0x580 + kNode + 1, ok, true), M16_ERR_FAILED},
      {"short", Bytes{0x83, 0x05, 0xB0, 0}, M16_ERR_FAILED},
      {"silence", {}, M16_ERR_FAILED},
      {"garbage", Bytes(40, 0xA5), M16_ERR_FAILED},
  };
  fl->flash.udM16FlashComTimeoutMs = 100;
  for (const auto& c : cases) {
    // The bytes are written to the line raw and nullopt is returned, so the peer adds no answer of
    // its own.
    peer.onRequest = [&](const Bytes&) -> std::optional<Bytes> {
      if (!c.wire.empty()) line.device.Write(c.wire.data(), c.wire.size());
      return std::nullopt;
    };
    std::uint8_t r = M16_PENDING;
    long ticks = 0;
    for (; ticks < 5000 && r == M16_PENDING; ++ticks) {
      // The request is polled: the same call is repeated on each tick until it stops reporting
      // M16_PENDING.
      r = fl->flash.M16FlashBufferClear(1, 1);
      Tick();
    }
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_LT(ticks, 5000) << c.name;
    // Let late bytes and reader deadlines pass before the next case.
    for (int i = 0; i < 1100; ++i) Tick();
    line.host.FlushIn();
  }
}

}  // namespace
}  // namespace fwl
