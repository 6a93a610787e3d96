// The serial link over a real pseudo-terminal: the loader's end opens the
// terminal side by its device path, a scripted peer answers on the other side.

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>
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
    device = name;
    rig.serial = &port;
    fl = &rig.Make();
    fl->hmi.ubHiTxtBoxPrio = HI_PRIO_LOG;  // as after the first cycle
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

  // Queues a data request to node 3 and returns its handle.
  std::uint8_t DataRequest(std::uint32_t timeout) {
    CqElement e;
    e.ubType = CQ_TYPE_DATA;
    e.ubNode = 3;
    e.uwComPort = 1;
    e.udTimeout = timeout;
    e.ubMaxRetries = 0;
    e.ubTxData[0] = 0x0A;
    std::uint8_t h = 0;
    EXPECT_EQ(fl->cq.CqElementCreate(e, h), 0);
    return h;
  }
  // Log lines the display queue holds.
  std::vector<std::string> Queued() const {
    std::vector<std::string> v;
    const auto& h = fl->hmi;
    std::size_t i = h.uwHiQueueCounterOut;
    for (std::size_t n = 0; n < h.uwHiQueueCounter; ++n, i = (i + 1) % kHiQueueSize) v.emplace_back(h.HiTxtQueue[i].text.data());
    return v;
  }

  int master_ = -1;
  std::string device;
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

TEST_F(UartPtyTest, AFailedOpenKeepsTheReason) {
  fl->rec.host.comDevices[1] = "/nonexistent/tty";
  EXPECT_EQ(fl->uart.UartInitCom(2, 38400), 1);
  EXPECT_EQ(port.LastError(), "/nonexistent/tty: No such file or directory");
  struct Case {
    std::string device;
    std::uint32_t baud;
    std::string reason;
  };
  for (const Case& c : {Case{device, 115200, device + ": unsupported rate 115200 baud"},
                        Case{"/dev/null", 9600, "/dev/null: not a serial port"},
                        Case{"", 9600, "no device for this port"}}) {
    PosixSerialPort other;
    EXPECT_LT(other.Open(c.device, c.baud), 0) << c.device;
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(other.LastError(), c.reason);
  }
}

TEST_F(UartPtyTest, APortInUseIsBusyUntilItsOwnerClosesIt) {
  PosixSerialPort second;
  EXPECT_LT(second.Open(device, 9600), 0);
  EXPECT_EQ(second.LastError(), device + ": busy, in use by another program");
  EXPECT_TRUE(port.IsOpen()) << "the owner keeps the port";
  ASSERT_EQ(fl->uart.UartCloseCom(1), 0);
  EXPECT_EQ(second.Open(device, 9600), 0) << second.LastError();
  EXPECT_EQ(second.LastError(), "");
}

TEST_F(UartPtyTest, OpenLeavesRawModeWithTheModemLinesKeptOnClose) {
  termios t{};
  ASSERT_EQ(tcgetattr(master_, &t), 0);
  EXPECT_EQ(t.c_cflag & HUPCL, 0u) << "a close must not drop DTR/RTS";
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  // A rate change through the usual close and open keeps all of that.
  fl->uart.UartCloseCom(1);
  ASSERT_EQ(fl->uart.UartInitCom(1, 9600), 0);
  ASSERT_EQ(tcgetattr(master_, &t), 0);
  EXPECT_EQ(t.c_cflag & HUPCL, 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(UartPtyTest, WritesNeverWaitForTheLineAndKeepTheirOrder) {
  // The peer reads nothing: the terminal's buffers fill up, and what they
  // cannot take is kept by the port and counted as waiting to go out, up to a
  // limit; the write that would pass it fails at once.
  Bytes sent;
  std::array<std::uint8_t, 1024> block{};
  int i = 0;
  for (; i < 16384; ++i) {
    for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<std::uint8_t>(i * 7 + j);
    if (port.Write(block.data(), block.size()) < 0) break;
    sent.insert(sent.end(), block.begin(), block.end());
  }
  ASSERT_LT(i, 16384) << "the port keeps back only so much";
  EXPECT_EQ(port.LastError(), device + ": write: the line takes no more output");
  EXPECT_GT(port.BytesWaitingOut(), static_cast<int>(PosixSerialPort::kMaxPendingOut - block.size()));
  for (int n = 0; n < 100000 && peerIn.size() < sent.size(); ++n) {
    PeerRead();
    port.BytesWaitingIn();  // a tick's poll hands on what was kept
  }
  EXPECT_TRUE(peerIn == sent) << peerIn.size() << " of " << sent.size() << " bytes, in order";
  EXPECT_EQ(port.BytesWaitingOut(), 0);
  EXPECT_FALSE(port.Lost());

  // A close with output kept back drops it instead of waiting for the line.
  for (int n = 0; n < 16384 && port.Write(block.data(), block.size()) > 0; ++n) {
  }
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(UartPtyTest, AnUnpluggedAdapterFailsTheWaitingRequestAtOnceAndSaysSoOnce) {
  const std::uint8_t h = DataRequest(5000);
  for (int i = 0; i < 5; ++i) Tick();
  ASSERT_EQ(fl->cq.cqDataQueue[h].ubStatus, CQ_STATE_WAITING);
  const std::uint32_t sentAt = fl->cq.udCqTimerCnt;
  ::close(master_);  // the other end goes away: the terminal hangs up
  master_ = -1;
  for (int i = 0; i < 3 && fl->cq.cqDataQueue[h].ubStatus != CQ_STATE_FAILED; ++i) Tick();
  EXPECT_EQ(fl->cq.cqDataQueue[h].ubStatus, CQ_STATE_FAILED);
  EXPECT_LT(fl->cq.udCqTimerCnt - sentAt, 10u) << "not by its 5 s time-out";
  EXPECT_EQ(fl->cq.cqDataQueue[h].ubRxError, UART_RX_PORT_ERROR);
  EXPECT_TRUE(port.Lost());

  // Later requests fail as well, and the log holds one line for it all.
  fl->cq.CqElementPurge(h);
  const std::uint8_t h2 = DataRequest(5000);
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(fl->cq.cqDataQueue[h2].ubStatus, CQ_STATE_FAILED);
  EXPECT_EQ(Queued(), (std::vector<std::string>{"COM 1: port gone: " + device + ": hang-up (the device is gone)\n"}));
}

}  // namespace
}  // namespace fwl
