// The serial link over a real pseudo-terminal: the loader's end opens the
// terminal side by its device path, a scripted peer answers on the other side.

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/posix/posix_serial_port.h"
#include "support/link_frames.h"
#include "support/loader_fixture.h"

namespace fwl {
namespace {

using test::Bytes;

class UartPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    int slave = -1;
    ASSERT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK), 0);
    rig.serial = &port;
    fl = &rig.Make();
    fl->rec.host.comDevices[0] = name;
    ASSERT_EQ(fl->uart.UartInitCom(1, 38400), 0);
    ::close(slave);  // the loader holds its own descriptor of the terminal side
    auto& u = fl->rec.UserData;
    u.uwComPort = 1;
    u.ubNode = 3;
    u.ubFlags |= UF_LINK_OPEN;
    fl->cq.ubCqDataChannel = CHANNEL_SERIAL;
  }
  void TearDown() override {
    port.Close();
    if (master_ >= 0) ::close(master_);
  }
  // What the peer has received so far.
  void PeerRead() {
    std::uint8_t buf[512];
    for (;;) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      peerIn.insert(peerIn.end(), buf, buf + n);
    }
  }
  void PeerWrite(const Bytes& b) { ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // One main tick, paced in real time.
  void Tick() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fl->mcycle.MAIN_TIMER_Callback(0, 0, EVENT_TIMER_TICK, nullptr, 0, 0);
  }

  int master_ = -1;
  PosixSerialPort port;
  test::LoaderRig rig;
  FirmwareLoader* fl = nullptr;
  Bytes peerIn;
};

TEST_F(UartPtyTest, ADataRequestIsAnsweredAndCompletedWithinTheTick) {
  CqElement e;
  e.ubType = CQ_TYPE_DATA;
  e.ubNode = 3;
  e.uwComPort = 1;
  e.udTimeout = 1000;
  e.ubMaxRetries = 0;
  const test::Data8 request = {0x0A, 0x03, 0, 0, 0, 0, 0, 0};
  std::copy(request.begin(), request.end(), e.ubTxData.begin());
  std::uint8_t h = 0;
  ASSERT_EQ(fl->cq.CqElementCreate(e, h), 0);

  const test::Data8 answer = {0x0A, 0x00, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00};
  bool answered = false;
  for (int i = 0; i < 400 && fl->cq.cqDataQueue[h].ubStatus != CQ_STATE_DONE; ++i) {
    Tick();
    ASSERT_NE(fl->cq.cqDataQueue[h].ubStatus, CQ_STATE_ANSWERED) << "an answer is settled in the tick it arrives";
    ASSERT_NE(fl->cq.cqDataQueue[h].ubStatus, CQ_STATE_FAILED);
    PeerRead();
    if (!answered && peerIn.size() >= 12) {
      EXPECT_EQ(peerIn, test::SerialDataFrame(0x603, request));
      PeerWrite(test::SerialDataFrame(0x583, answer));
      answered = true;
    }
  }
  ASSERT_TRUE(answered);
  CqElement out;
  ASSERT_EQ(fl->cq.CqElementRead(out, h), 0);
  EXPECT_EQ(out.ubStatus, CQ_STATE_DONE);
  EXPECT_EQ(out.udCobId, 0x583u);
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), out.ubRxData.begin()));
}

TEST_F(UartPtyTest, ABlockLeavesThroughTheTerminalAndCountsAsSentOnceDrained) {
  CqElement e;
  e.ubType = CQ_TYPE_BLOCK;
  e.ubNode = 3;
  e.uwComPort = 1;
  e.udTimeout = 2000;
  e.uwTxLength = 300;
  for (std::size_t i = 0; i < 300; ++i) e.ubTxData[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  std::uint8_t h = 0;
  ASSERT_EQ(fl->cq.CqElementCreate(e, h), 0);
  for (int i = 0; i < 400 && fl->cq.cqDataQueue[h].ubStatus != CQ_STATE_BLOCK_SENT; ++i) {
    Tick();
    ASSERT_NE(fl->cq.cqDataQueue[h].ubStatus, CQ_STATE_FAILED);
    PeerRead();
  }
  EXPECT_EQ(fl->cq.cqDataQueue[h].ubStatus, CQ_STATE_BLOCK_SENT);
  for (int i = 0; i < 50 && peerIn.size() < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    PeerRead();
  }
  EXPECT_EQ(peerIn, Bytes(e.ubTxData.begin(), e.ubTxData.begin() + 300));
  EXPECT_EQ(fl->uart.UartWaitOutQueueEmpty(1), 0);
}

TEST_F(UartPtyTest, OpeningAMissingDeviceOrAnUnsupportedRateFails) {
  fl->rec.host.comDevices[1] = "/nonexistent/tty";
  EXPECT_EQ(fl->uart.UartInitCom(2, 38400), 1);
  PosixSerialPort other;
  EXPECT_LT(other.Open(fl->rec.host.ComDevice(1), 115200), 0);
  EXPECT_LT(other.Open("/dev/null", 9600), 0);  // not a terminal
}

}  // namespace
}  // namespace fwl
