// Requests on a closed or lost link, in virtual time over the in-memory links:
// they fail at once instead of waiting out their time-outs, a drain never
// waits on a port that cannot be drained, and a line that never falls silent
// cannot hold the block write for good.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/gui/reporting_serial_port.h"
#include "support/fake_target.h"
#include "support/link_rig.h"

namespace fwl {
namespace {

using test::Bytes;

constexpr std::uint8_t kNode = 3;

CqElement Request(std::uint8_t type) {
  CqElement e;
  e.ubType = type;
  e.ubNode = kNode;
  e.udTimeout = 60000;  // far beyond what the test waits: only "at once" passes
  e.ubMaxRetries = 3;
  e.uwComPort = 1;
  if (type == CQ_TYPE_BLOCK) e.uwTxLength = 16;
  if (type == CQ_TYPE_SDO) e.ubSdoCommand = 0x40;
  return e;
}

// How a link goes down under pending requests.
struct LinkLoss {
  const char* name;
  bool udp;
  std::function<void(test::LinkRig&)> take;
};

const LinkLoss kLosses[] = {
    {"serial device gone", false, [](test::LinkRig& r) { r.line.host.lost = true; }},
    {"serial port closed", false,
     [](test::LinkRig& r) {
       // As a failed reopen leaves it: closed, the link-open bit cleared.
       r.fl->uart.UartCloseCom(1);
       r.fl->rec.UserData.ubFlags = static_cast<std::uint8_t>(r.fl->rec.UserData.ubFlags & ~UF_LINK_OPEN);
     }},
    {"serial port closed, link still marked open", false, [](test::LinkRig& r) { r.line.host.Close(); }},
    {"UDP socket closed", true, [](test::LinkRig& r) { r.fl->udp.UdpClose(); }},
};

TEST(LostLink, EveryPendingRequestFailsAtOnce) {
  for (const auto& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    test::LinkRig rig;
    auto& fl = rig.Make();
    if (loss.udp) {
      ASSERT_TRUE(rig.OpenUdp(kNode));
    } else {
      rig.OpenSerial(kNode);
      rig.line.host.out.push_back(0);  // keeps the block from draining
    }
    std::uint8_t data = 0, block = 0, sdo = 0, queued = 0;
    ASSERT_EQ(fl.cq.CqElementCreate(Request(CQ_TYPE_DATA), data), 0);
    ASSERT_EQ(fl.cq.CqElementCreate(Request(CQ_TYPE_BLOCK), block), 0);
    ASSERT_EQ(fl.cq.CqElementCreate(Request(CQ_TYPE_SDO), sdo), 0);
    rig.Tick();
    for (const std::uint8_t h : {data, block, sdo}) ASSERT_EQ(fl.cq.cqDataQueue[h].ubStatus, CQ_STATE_WAITING);

    loss.take(rig);
    // One created after the loss, before it could be written.
    ASSERT_EQ(fl.cq.CqElementCreate(Request(CQ_TYPE_DATA), queued), 0);
    rig.Tick();
    for (const std::uint8_t h : {data, block, sdo, queued})
      EXPECT_EQ(fl.cq.cqDataQueue[h].ubStatus, CQ_STATE_FAILED) << "element " << int(h);
    if (!loss.udp) {
      // Nothing can be drained from it either; that is no "bytes still waiting".
      EXPECT_EQ(fl.cq.CqInputBufferEmpty(), CQ_INPUT_LINK_DOWN);
    }
  }
}

// The block write against a scripted target that takes the block; the link
// goes down as the block arrives.
struct BlockWriteRig {
  test::LinkRig lr;
  test::ScriptedSerialPeer peer{lr.line.device, kNode};
  test::FakeTarget target;
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(256, 0x5A);
  std::size_t requestsAfterLoss = 0;
  bool gone = false;

  void Start(const std::function<void(test::LinkRig&)>& loseLink) {
    auto& fl = lr.Make();
    lr.OpenSerial(kNode);
    target.Add(test::FakeCpu{});
    target.Attach(peer, lr.line, 0x580 + kNode);
    peer.onRequest = [this](const Bytes& r) -> std::optional<Bytes> {
      if (gone) ++requestsAfterLoss;
      return target.Handle(peer, r);
    };
    peer.onBlock = [this, loseLink](const Bytes&) {
      loseLink(lr);
      gone = true;
    };
    auto& bd = fl.rec.BlockData;
    bd.ubCpuAddr = 0;
    bd.udTimeout = 1000;
    bd.uwDataLength = static_cast<std::uint16_t>(block.size());
    bd.uwBlockSize = static_cast<std::uint16_t>(block.size());
    bd.pBlockBuffer = block.data();
    bd.uwBlockNo = 0;
    bd.ubRetries = 15;
    fl.rec.uwMcycleState = 0x0600;
  }
  // Ticks until the machine is idle again; the number of ticks, or -1.
  long Run(long maxTicks) {
    for (long i = 1; i <= maxTicks; ++i) {
      peer.Step();
      lr.Tick();
      if (lr.fl->rec.uwMcycleState == MC_STATE_IDLE) return i;
    }
    return -1;
  }
};

TEST(LostLink, BlockWriteEndsFailedWhenTheLinkGoesDownUnderIt) {
  for (const auto& loss : kLosses) {
    if (loss.udp) continue;
    SCOPED_TRACE(loss.name);
    BlockWriteRig t;
    t.Start(loss.take);
    const long ticks = t.Run(20000);
    ASSERT_NE(ticks, -1) << "still in state " << std::hex << t.lr.fl->rec.uwMcycleState;
    EXPECT_LT(ticks, 50) << "without waiting out a time-out";
    EXPECT_TRUE(t.gone);
    EXPECT_EQ(t.lr.fl->rec.BlockData.ubResult, 1);
    EXPECT_EQ(t.requestsAfterLoss, 0u);
  }
}

// A port whose input never falls silent: bytes always waiting, none to read.
class BabblingPort : public MemorySerialPort {
 public:
  int BytesWaitingIn() override { return IsOpen() ? 5 : -1; }
  int Read(std::uint8_t*, std::size_t) override { return IsOpen() ? 0 : -1; }
};

TEST(LostLink, BlockWriteDrainHasADeadline) {
  test::LoaderRig rig;
  BabblingPort port;
  rig.serial = &port;
  auto& fl = rig.Make();
  fl.uart.UartInitCom(1, 38400);
  auto& u = fl.rec.UserData;
  u.uwComPort = 1;
  u.ubNode = kNode;
  u.ubFlags |= UF_LINK_OPEN;
  u.udRetries = 0;
  fl.cq.ubCqDataChannel = CHANNEL_SERIAL;
  fl.flash.udM16FlashComTimeoutMs = u.udTime2;
  std::vector<std::uint8_t> block(256, 0x5A);
  auto& bd = fl.rec.BlockData;
  bd.uwDataLength = 256;
  bd.uwBlockSize = 256;
  bd.pBlockBuffer = block.data();
  bd.ubRetries = 2;
  fl.rec.uwMcycleState = 0x0600;
  long ticks = 0;
  while (fl.rec.uwMcycleState != MC_STATE_IDLE && ticks < 100000) {
    fl.mcycle.MAIN_TIMER_Callback(0, 0, EVENT_TIMER_TICK, nullptr, 0, 0);
    ++ticks;
  }
  ASSERT_EQ(fl.rec.uwMcycleState, MC_STATE_IDLE) << "still in state " << std::hex << fl.rec.uwMcycleState;
  EXPECT_EQ(bd.ubResult, 1);
  // Three unanswered buffer clears, each followed by one bounded drain at most.
  EXPECT_LE(ticks, 3 * static_cast<long>(u.udTime2 + 2 + u.udTime2 + 2) / 2 + 10);
}

// The window's port: a device that went away is seen by the core and told to
// the status line once per open.
TEST(LostLink, WindowPortPassesOnAndReportsALostDeviceOncePerOpen) {
  MemorySerialPort inner;
  ReportingSerialPort port(inner);
  std::vector<std::string> reasons;
  port.onFailure = [&](const std::string&, const std::string& why) { reasons.push_back(why); };
  ASSERT_EQ(port.Open("/dev/ttyUSB0", 38400), 0);
  EXPECT_FALSE(port.Lost());
  inner.lost = true;
  inner.lastError = "/dev/ttyUSB0: hang-up (the device is gone)";
  EXPECT_TRUE(port.Lost());
  EXPECT_TRUE(port.Lost());
  EXPECT_EQ(reasons, (std::vector<std::string>{"/dev/ttyUSB0: hang-up (the device is gone)"}));
  ASSERT_EQ(port.Open("/dev/ttyUSB0", 38400), 0);
  EXPECT_FALSE(port.Lost());
  inner.lost = true;
  EXPECT_TRUE(port.Lost());
  EXPECT_EQ(reasons.size(), 2u);
}

}  // namespace
}  // namespace fwl
