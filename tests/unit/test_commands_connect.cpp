// The operator's link choice, node-number field and target commands: what
// they close, clear and queue, and what they refuse.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/link_rig.h"

namespace fwl {
namespace {

using Lines = std::vector<std::string>;

// gtest builds a new fixture for each TEST_F, so link, queue and panel state do not carry over
// between tests.
class CommandsConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fl = &lr.StartAccepted();
    pm = lr.rig.Main();
    // Starting the loader may already have logged lines; Log() returns only what comes after this
    // mark.
    logStart = lr.rig.LogLines().size();
  }
  // The callback gets no value in its arguments, so the ring has to be set on the panel before the
  // commit event is sent.
  void Ring(int value) {
    lr.rig.panel.SetCtrlVal(pm, MAIN_RING_CONNECT, value);
    fl->cmd.RING_CONNECT_Callback(pm, MAIN_RING_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
  }
  // Builds an open serial link by hand instead of running the connect sequence. The open flag and
  // the queue channel are set as well, because the tests check that closing the link puts both
  // back. A failed ASSERT leaves only this helper, not the calling test.
  void OpenCom(std::uint16_t port) {
    auto& u = fl->rec.UserData;
    ASSERT_EQ(fl->uart.UartInitCom(port, 9600), 0);
    u.uwComPort = port;
    u.ubChannel = CHANNEL_SERIAL;
    u.ubFlags |= UF_LINK_OPEN;
    fl->cq.ubCqDataChannel = CHANNEL_SERIAL;
  }
  // A connection as connection control leaves it.
  void Connected() {
    auto& r = fl->rec;
    r.ubMcFlag[1] |= MF1_TARGET_CONNECTED;
    r.ubMcConnectedCpuCnt = 1;
    r.CpuData[0].udCpuFlags = CPU_CONNECTED;
    std::snprintf(r.CpuData[0].chCpuName.data(), 9, "DXCU-A");
    lr.rig.panel.SetTableRowLabel(pm, MAIN_CPU_TABLE, 1, "DXCU-A");
    lr.rig.panel.SetTableCellVal(pm, MAIN_CPU_TABLE, 1, 1, "P0107-02");
    // Red differs from the white that ending a connection restores, so the colour checks can fail.
    lr.rig.panel.SetTableCellColor(pm, MAIN_CPU_TABLE, 1, 1, HI_COLOR_RED);
  }
  // min() keeps the start iterator inside the list when the log has become shorter than the mark:
  // with a mark of 5 and 3 lines left the result is empty.
  Lines Log() {
    const auto all = lr.rig.LogLines();
    return Lines(all.begin() + static_cast<long>(std::min(logStart, all.size())), all.end());
  }
  // Reading takes the signals off the queue, so a second call returns an empty list unless
  // something was queued in between.
  std::vector<std::uint16_t> Signals() {
    std::vector<std::uint16_t> v;
    while (fl->rec.ubMcSignalQueueCounter > 0) v.push_back(fl->mcycle.McycleSignalQueueGet());
    return v;
  }
  HeadlessControl& Table() { return lr.rig.panel.Control(pm, MAIN_CPU_TABLE); }
  HeadlessCell& Cell(int column, int row) { return Table().cells[std::make_pair(column, row)]; }
  bool Dimmed(int control) { return lr.rig.panel.Control(pm, control).dimmed; }

  test::LinkRig lr;
  FirmwareLoader* fl = nullptr;
  int pm = 0;
  std::size_t logStart = 0;
};

// The wait cursor stands for busy. The ring already shows 3 when the callback runs, so refusing
// the choice also means writing the open port, 2, back to it.
TEST_F(CommandsConnectTest, RingWhileBusyPutsTheRingBackAndChangesNothing) {
  OpenCom(2);
  Connected();
  lr.rig.panel.waitCursor = true;
  const int closes = lr.line.host.closes;
  Ring(3);
  EXPECT_EQ(lr.rig.panel.GetCtrlVal(pm, MAIN_RING_CONNECT), 2);
  EXPECT_EQ(fl->rec.UserData.uwComPort, 2);
  EXPECT_EQ(lr.line.host.closes, closes);
  EXPECT_EQ(fl->cq.ubCqDataChannel, CHANNEL_SERIAL);
  EXPECT_TRUE(Signals().empty());
  EXPECT_EQ(Table().rowLabels[1], "DXCU-A");
  lr.rig.Drain();
  EXPECT_TRUE(Log().empty());
}

TEST_F(CommandsConnectTest, ChoosingAnotherComPortClosesTheOpenOneAndQueuesTheConnect) {
  OpenCom(2);
  Connected();
  // Set to an odd value on purpose: the check against udTime2 below then shows that the ring
  // choice sets the timeout again.
  fl->flash.udM16FlashComTimeoutMs = 1;
  Ring(3);
  EXPECT_EQ(Log(), (Lines{"COM 2: closed"})) << "written at once";
  EXPECT_FALSE(lr.line.host.IsOpen());
  const auto& u = fl->rec.UserData;
  // Port 3 is recorded while the open flag is off: the record names the port that SIG_CONNECT is
  // to open.
  EXPECT_EQ(u.uwComPort, 3);
  EXPECT_EQ(u.ubChannel, CHANNEL_SERIAL);
  EXPECT_EQ(u.ubFlags & UF_LINK_OPEN, 0);
  EXPECT_EQ(fl->flash.udM16FlashComTimeoutMs, u.udTime2);
  EXPECT_EQ(fl->cq.ubCqDataChannel, CHANNEL_NONE) << "the connect sequence opens the port itself";
  EXPECT_EQ(Signals(), (std::vector<std::uint16_t>{SIG_CONNECT}));
  // The CPU rows are emptied and the two buttons dimmed.
  EXPECT_TRUE(Dimmed(MAIN_CMD_TARGET_A));
  EXPECT_TRUE(Dimmed(MAIN_CMD_TARGET_B));
  EXPECT_EQ(Table().rowLabels[1], "");
  EXPECT_EQ(Cell(1, 1).color, HI_COLOR_WHITE) << "at once";
  lr.rig.Drain();
  EXPECT_EQ(Cell(1, 1).text, "");
}

TEST_F(CommandsConnectTest, NoLinkWhileUdpIsOpenClosesItAndClearsTheConnection) {
  ASSERT_TRUE(lr.OpenUdp(5));
  Connected();
  // A request in flight that would otherwise be waited for.
  std::uint8_t data[4] = {};
  ASSERT_EQ(fl->flash.M16FlashFuncReq(0, FN_BOOT_REV, 0, data, 0), M16_PENDING);
  std::uint8_t status = CQ_STATE_FREE;
  ASSERT_EQ(fl->cq.CqElementStatus(fl->flash.ubM16FlashDataExchangeHandle, status), 0);
  // Guards the test itself: if the element were free already, finding it free after Ring(0) would
  // prove nothing.
  ASSERT_NE(status, CQ_STATE_FREE);
  logStart = lr.rig.LogLines().size();
  Ring(0);
  EXPECT_EQ(Log(), (Lines{"UDP: closed"}));
  EXPECT_EQ(lr.pc.OpenSockets(), 0u);
  EXPECT_EQ(fl->rec.UserData.ubFlags & UF_LINK_OPEN, 0);
  EXPECT_EQ(fl->rec.CpuData[0].udCpuFlags, 0u);
  EXPECT_EQ(fl->flash.ubM16FlashDataExchangeState, 0);
  ASSERT_EQ(fl->cq.CqElementStatus(fl->flash.ubM16FlashDataExchangeHandle, status), 0);
  EXPECT_EQ(status, CQ_STATE_FREE) << "the queue is emptied";
  EXPECT_TRUE(Signals().empty());
  EXPECT_EQ(fl->rec.uwMcycleState, MC_STATE_IDLE);
  // The connection has ended: a target command is refused, not run on the closed link.
  EXPECT_EQ(fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED, 0);
  fl->cmd.CMD_ERASE_ALL_Callback(pm, MAIN_CMD_TARGET_B, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_TRUE(Signals().empty());
}

TEST_F(CommandsConnectTest, RingTakesTheNodeNumberText) {
  struct Case {
    const char* text;
    int node;
  };
  // The prefix 0x or 0X selects hexadecimal, otherwise the text is decimal. The node keeps only
  // the low byte: 300 - 256 = 44 and -5 + 256 = 251. Text that holds no number gives 0.
  for (const Case c : {Case{"0x1A", 26}, Case{"26", 26}, Case{"0X1f", 31}, Case{"300", 44}, Case{"-5", 251},
                       Case{"abc", 0}, Case{"", 0}}) {
    SCOPED_TRACE(c.text);
    lr.rig.panel.SetCtrlString(pm, MAIN_STR_NODE_NO, c.text);
    // Ring() changes nothing while the wait cursor is on, so each pass has to start with it off.
    lr.rig.panel.waitCursor = false;
    Ring(1);
    EXPECT_EQ(fl->rec.UserData.ubNode, c.node);
    // Called only to empty the queue, so that signals do not pile up over the passes.
    Signals();
  }
}

TEST_F(CommandsConnectTest, UdpChoiceStartsTheGatewayOrFailsCleanly) {
  struct Case {
    int octets[4];
    bool bound;  // the gateway's network is one of the PC's
    bool ok;
  };
  for (const Case c : {Case{{192, 168, 1, 50}, true, true}, Case{{10, 1, 2, 3}, false, false},
                       Case{{192, 168, 1, 256}, true, false}, Case{{-1, 168, 1, 50}, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.octets[0] << "." << c.octets[1] << "." << c.octets[2] << "." << c.octets[3]);
    test::LinkRig s;
    auto& f = s.StartAccepted();
    const int main = s.rig.Main();
    // Relies on the four octet controls having consecutive ids. The octets have to be on the panel
    // before the UDP choice, ring value 100, is committed.
    for (int i = 0; i < 4; ++i) s.rig.panel.SetCtrlVal(main, MAIN_IP_OCTET1 + i, c.octets[i]);
    s.rig.panel.SetCtrlVal(main, MAIN_RING_CONNECT, 100);
    f.cmd.RING_CONNECT_Callback(main, MAIN_RING_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
    s.rig.Drain();
    const auto lines = s.rig.LogLines();
    const bool channelError = std::find(lines.begin(), lines.end(), "CONNECT UDP: channel error") != lines.end();
    EXPECT_EQ(channelError, !c.ok);
    EXPECT_EQ((f.rec.UserData.ubFlags & UF_LINK_OPEN) != 0, c.ok);
    EXPECT_EQ(f.rec.ubMcSignalQueueCounter, c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_EQ(f.rec.UserData.ubChannel, CHANNEL_UDP);
      // The first octet is the highest byte: C0 = 192, A8 = 168, 01 = 1, 32 = 50.
      EXPECT_EQ(f.udp.udUdpEthDestIp_DWORD, 0xC0A80132u);
      EXPECT_EQ(f.udp.chUdpEthCompIpAdress, "192.168.");
      EXPECT_NE(std::find(lines.begin(), lines.end(), "CONNECT UDP: 192.168.1.50"), lines.end());
    } else {
      // After a failure the ring shows no link and the wait cursor is off, so the operator can
      // choose again; with the cursor on, the next choice would be refused.
      EXPECT_EQ(s.rig.panel.GetCtrlVal(main, MAIN_RING_CONNECT), 0);
      EXPECT_FALSE(s.rig.panel.waitCursor);
    }
  }
}

TEST_F(CommandsConnectTest, OtherRingValuesKeepTheLink) {
  OpenCom(2);
  // 99 and 101 enclose the UDP value 100. All four values run on the same open link, so it has to
  // survive each of them.
  for (int value : {9, 99, 101, -1}) {
    Ring(value);
    EXPECT_TRUE(lr.line.host.IsOpen()) << value;
    EXPECT_EQ(fl->rec.UserData.uwComPort, 2);
  }
  EXPECT_TRUE(Signals().empty());
  EXPECT_TRUE(Log().empty());
}

TEST_F(CommandsConnectTest, EnteringTheNodeFieldEndsTheConnection) {
  OpenCom(2);
  Connected();
  lr.rig.panel.SetCtrlVal(pm, MAIN_RING_CONNECT, 2);
  // Only the got-focus event acts, and only when not busy.
  fl->cmd.STR_NODE_NO_Callback(pm, MAIN_STR_NODE_NO, EVENT_COMMIT, nullptr, 0, 0);
  lr.rig.panel.waitCursor = true;
  fl->cmd.STR_NODE_NO_Callback(pm, MAIN_STR_NODE_NO, EVENT_GOT_FOCUS, nullptr, 0, 0);
  EXPECT_TRUE(lr.line.host.IsOpen());
  EXPECT_TRUE(fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED);

  lr.rig.panel.waitCursor = false;
  fl->cmd.STR_NODE_NO_Callback(pm, MAIN_STR_NODE_NO, EVENT_GOT_FOCUS, nullptr, 0, 0);
  EXPECT_FALSE(lr.line.host.IsOpen());
  EXPECT_EQ(lr.rig.panel.GetCtrlVal(pm, MAIN_RING_CONNECT), 0);
  const auto& r = fl->rec;
  EXPECT_EQ(r.UserData.uwComPort, 2) << "the port number is kept";
  EXPECT_EQ(r.UserData.ubFlags & UF_LINK_OPEN, 0);
  EXPECT_EQ(r.CpuData[0].udCpuFlags, 0u);
  EXPECT_EQ(r.ubMcFlag[1] & MF1_TARGET_CONNECTED, 0);
  EXPECT_EQ(fl->cq.ubCqDataChannel, CHANNEL_NONE);
  EXPECT_EQ(Cell(1, 1).color, HI_COLOR_WHITE);
  lr.rig.Drain();
  EXPECT_EQ(Log(), (Lines{"COM 2: closed"})) << "queued";
  EXPECT_EQ(Cell(1, 1).text, "");
}

// A busy loader refuses each command without a log line. Reset and erase need only a target, flash
// also needs firmware, and flash names the firmware when both are missing. Erase queues SIG_FLASH
// just as flash does; the erase-only bit tells the two apart.
TEST(CommandsConnect, TargetCommandsCheckTheirPreconditions) {
  enum Cmd { Reset, Flash, Erase };
  struct Case {
    const char* name;
    Cmd cmd;
    bool connected, firmware, busy;
    std::vector<std::uint16_t> signals;
    bool eraseOnly;  // the erase-only bit afterwards; before, it is set except for the erase command
    Lines log;
  };
  const Lines none;
  const Lines noTarget{"FW FLASH: ERROR, no target connected"};
  const Lines noFirmware{"FW FLASH: ERROR, no firmware opened"};
  const Case cases[] = {
      {"reset", Reset, true, false, false, {SIG_RESET}, true, none},
      {"reset, not connected", Reset, false, true, false, {}, true, noTarget},
      {"reset, busy", Reset, true, true, true, {}, true, none},
      {"flash", Flash, true, true, false, {SIG_FLASH}, false, none},
      {"flash, no firmware", Flash, true, false, false, {}, true, noFirmware},
      {"flash, no firmware, not connected", Flash, false, false, false, {}, true, noFirmware},
      {"flash, not connected", Flash, false, true, false, {}, true, noTarget},
      {"flash, busy", Flash, true, true, true, {}, true, none},
      {"erase without firmware", Erase, true, false, false, {SIG_FLASH}, true, none},
      {"erase, not connected", Erase, false, true, false, {}, false, noTarget},
      {"erase, busy", Erase, true, true, true, {}, false, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LinkRig s;
    auto& f = s.StartAccepted();
    const int main = s.rig.Main();
    const std::size_t start = s.rig.LogLines().size();
    auto& r = f.rec;
    if (c.connected) r.ubMcFlag[1] |= MF1_TARGET_CONNECTED;
    if (c.firmware) r.ubMcFlag1 |= MFX_FIRMWARE_OPEN;
    if (c.cmd != Erase) r.ubMcFlag[1] |= MF1_ERASE_ONLY;  // left from an earlier erase
    r.ubMcCpuNumber = 3;
    s.rig.panel.SetTableCellVal(main, MAIN_CPU_TABLE, 2, 1, "P0100-01");
    s.rig.panel.waitCursor = c.busy;
    switch (c.cmd) {
      case Reset: f.cmd.CMD_TARGET_RESET_Callback(main, 0, EVENT_COMMIT, nullptr, 0, 0); break;
      case Flash: f.cmd.CMD_FLASH_ALL_Callback(main, 0, EVENT_COMMIT, nullptr, 0, 0); break;
      case Erase: f.cmd.CMD_ERASE_ALL_Callback(main, 0, EVENT_COMMIT, nullptr, 0, 0); break;
    }
    const auto all = s.rig.LogLines();
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(start), all.end()), c.log) << "written at once";
    std::vector<std::uint16_t> signals;
    while (r.ubMcSignalQueueCounter > 0) signals.push_back(f.mcycle.McycleSignalQueueGet());
    EXPECT_EQ(signals, c.signals);
    // An accepted flash clears the bit and an accepted erase sets it; a refused command leaves it
    // alone. So a refused flash ends with true and a refused erase with false.
    EXPECT_EQ((r.ubMcFlag[1] & MF1_ERASE_ONLY) != 0, c.eraseOnly);
    // This includes the reset refused for want of a target: it logs the error and queues nothing,
    // yet still zeroes the CPU number and clears the rows.
    if (c.cmd == Reset && !c.busy) {
      EXPECT_EQ(r.ubMcCpuNumber, 0);
      s.rig.Drain();
      EXPECT_EQ(s.rig.panel.Control(main, MAIN_CPU_TABLE).cells[std::make_pair(2, 1)].text, "") << "the CPU rows are cleared";
    }
  }
}

}  // namespace
}  // namespace fwl
