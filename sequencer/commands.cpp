/*
 * Turns the operator's actions into state changes in the shared record and into signals for the
 * sequencer. Startup loads the panels, hooks the timer callbacks and sends SIG_INIT; Run then
 * stays in the event loop until a quit is requested. A target command follows one pattern: check
 * the event, the wait cursor and the preconditions, set flags, open an outcome record, and queue a
 * signal last, so that the run finds everything in place. Connecting also closes the old link
 * first, and a connect that fails can be repeated from the main tick by calling the ring callback
 * again.
 */
#include "sequencer/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "display/text_format.h"
#include "files/utf8_path.h"
#include "link/qz_ether.h"
#include "platform/panel.h"
#include "platform/system_info.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

// The settings help, six lines. Kept in UTF-8, the encoding of our panels.
const char* const Commands::kHelpText =
    "Time1   = SDO Req vollst\u00e4ndig nach 1. Byte - \u00dcberwachung PCU\n"
    "Time2   = 1. Byte vollst\u00e4ndig nach SDO Req - \u00dcberwachung PC\n"
    "Time3   = SDO Ack vollst\u00e4ndig nach 1. Byte - \u00dcberwachung PC\n"
    "Time4   = 1. Blockbyte nach Block Ack - \u00dcberwachung PCU\n"
    "Time5   = Block vollst\u00e4ndig nach 1. Blockbyte - \u00dcberwachung PCU\n"
    "Retries = Wiederholungen eines Telegramms bei Fehler - \u00dcberwachung PC\n";

std::string SoftwareRevision() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "SW%04d-%02d", 77, 3);
  return buf;
}

namespace {
// Cuts the argument to its first three characters in lower case, so "-L9abc" becomes "-l9". A
// shorter or empty argument is returned as it is and matches no level.
std::string LevelForm(const std::string& arg) {
  std::string first = arg.substr(0, 3);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII text,
  // hence the cast to unsigned char.
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first;
}
}  // namespace

// Looks at args[0] alone, so a level form further back has no effect. "-l0" gives the same result
// as an unknown argument or an empty list: level 0.
std::uint8_t Commands::AccessLevelFromArgs(const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  return LevelForm(args[0]) == "-l9" ? 9 : 0;
}

bool Commands::IsAccessLevelArg(const std::string& arg) {
  const std::string form = LevelForm(arg);
  return form == "-l9" || form == "-l0";
}

// Each level other than 9 maps to "-l0", so the result fed back through AccessLevelFromArgs gives
// 9 or 0.
std::string Commands::AccessLevelArg(int level) { return level == 9 ? "-l9" : "-l0"; }

// The order counts: all three panels must be loaded before anything is logged or shown, and a
// negative handle ends the start at once with -1. The front end is stored first, so the tick
// callback installed below can already find it.
int Commands::Startup(const std::vector<std::string>& args, FrontEnd* frontEnd) {
  auto& p = fl_.panel;
  frontEnd_ = frontEnd;
  auto& r = fl_.rec;
  if (!p.InitRuntime()) return -1;
  r.ubMcAccessLevel = AccessLevelFromArgs(args);
  r.ubMcCpuCounter = 8;

  r.panelMain = p.LoadPanel(0, kPanelFileName, kResMain);
  if (r.panelMain < 0) return -1;
  r.panelSett = p.LoadPanel(0, kPanelFileName, kResSett);
  if (r.panelSett < 0) return -1;
  r.panelIntro = p.LoadPanel(0, kPanelFileName, kResIntro);
  if (r.panelIntro < 0) return -1;

  // The order within a tick matters. ConnectAttemptsTick looks at what the sequencer has just left
  // behind, and a repeated connect is already begun when the front end looks, so it does not take
  // the failed attempt for the final result. The lambdas capture this, so the object must live as
  // long as the platform can call them.
  p.SetTimerCallbacks(
      [this] {
        fl_.mcycle.MAIN_TIMER_Callback(fl_.rec.panelMain, 0, EVENT_TIMER_TICK, nullptr, 0, 0);
        ConnectAttemptsTick();
        if (frontEnd_) frontEnd_->AfterMainTick();
      },
      [this] { fl_.hmi.TXT_TIMER_Callback(fl_.rec.panelMain, 0, EVENT_TIMER_TICK, nullptr, 0, 0); });
  // The two hints have opposite senses: the first is true when nothing is pending (idle sequencer,
  // no data channel, link flag clear, all queue elements free), the second is true while log lines
  // are waiting. New work that depends on the main tick has to be covered by the first condition.
  p.SetTickHints(
      [this] {
        const auto& rec = fl_.rec;
        const auto& q = fl_.cq.cqDataQueue;
        return SequencerIdle() && fl_.cq.ubCqDataChannel == CHANNEL_NONE && !(rec.UserData.ubFlags & UF_LINK_OPEN) &&
               std::all_of(q.begin(), q.end(), [](const CqElement& e) { return e.ubStatus == CQ_STATE_FREE; });
      },
      [this] { return fl_.hmi.uwHiQueueCounter != 0; });
  p.SetAnswerPass([this] { return fl_.mcycle.AnswerPass(); });

  p.DisplayPanel(r.panelMain);
  // Stays dimmed until INTRO_CMD_ACCEPT_Callback lifts it; declining the terms quits the event
  // loop instead.
  p.SetPanelDimmed(r.panelMain, true);
  p.SetPanelTitle(r.panelMain, std::string(kMakerName) + " - Tessarin-II   Rev. " + SoftwareRevision());

  fl_.settings.McycleReadIniFile(fl_.system.ProgramDirectory());

  fl_.hmi.LogDirect("Software Rev. ");
  fl_.hmi.LogDirect(SoftwareRevision());
  fl_.hmi.LogDirect("\n");
  WriteSystemInformation();
  fl_.hmi.LogDirect("\n");

  p.DisplayPanel(r.panelIntro);
  p.AppendText(r.panelIntro, INTRO_TEXT, std::string(kMakerName) + "\n");
  p.AppendText(r.panelIntro, INTRO_TEXT, "Tessarin-II\n");
  p.AppendText(r.panelIntro, INTRO_TEXT, std::string(kMakerName) + ", Werkstrasse 1, 00000 Musterstadt\n");
  p.AppendText(r.panelIntro, INTRO_TEXT, "Software is provided \"as is\".\n");
  p.AppendText(r.panelIntro, INTRO_TEXT, "Press ACCEPT to confirm these terms of use.\n");
  p.AppendText(r.panelIntro, INTRO_TEXT, "Press DO NOT ACCEPT to exit program.\n");

  // There is no link yet, so the three target commands start out inactive.
  fl_.hmi.HmiButtonDeactive(static_cast<std::uint8_t>(r.panelMain), MAIN_CMD_TARGET_A);
  fl_.hmi.HmiButtonDeactive(static_cast<std::uint8_t>(r.panelMain), MAIN_CMD_TARGET_B);
  fl_.hmi.HmiButtonDeactive(static_cast<std::uint8_t>(r.panelMain), MAIN_CMD_TARGET_C);

  fl_.udp.UdpInit();
  // Handed to the state machine directly instead of being queued, so it is processed before
  // Startup returns and the event loop begins.
  fl_.mcycle.McycleStateMachine(SIG_INIT);
  return 0;
}

int Commands::Shutdown() {
  fl_.panel.DiscardPanel(fl_.rec.panelMain);
  return 0;
}

// After a failed start neither the event loop nor LoopEnded nor Shutdown runs.
int Commands::Main(const std::vector<std::string>& args, FrontEnd* frontEnd) {
  if (Startup(args, frontEnd) != 0) return -1;
  return Run();
}

int Commands::Run() {
  fl_.panel.RunUserInterface();
  // Has to come before Shutdown, which discards the main panel and with it the log a front end may
  // still want to read.
  if (frontEnd_) frontEnd_->LoopEnded();
  return Shutdown();
}

void Commands::WriteSystemInformation() {
  const CalendarDate d = fl_.system.Date();
  const ClockTime t = fl_.system.Time();
  char buf[96];
  std::snprintf(buf, sizeof buf, "Date: %04d-%02d-%02d\n", d.year, d.month, d.day);
  fl_.hmi.LogDirect(buf);
  std::snprintf(buf, sizeof buf, "Time: %02d:%02d:%02d\n", t.hours, t.minutes, t.seconds);
  fl_.hmi.LogDirect(buf);
  const int code = fl_.system.PlatformCode();
  const char* os = code == 2 ? "Windows 95/98" : code == 3 ? "Windows 2000/XP" : "unknown";
  fl_.hmi.LogDirect(std::string("Operating system: ") + os + "\n");
}

// The wait cursor doubles as the busy flag. It does not cover a signal that is queued but not yet
// taken up, which is why VerifyAll asks SequencerIdle as well.
bool Commands::Busy() { return fl_.panel.GetWaitCursorState(); }

// The state alone is not enough: right after a command has queued its signal the state can still
// be idle, and only the queue counter shows that a run is coming. A stack pointer of zero or below
// counts as an empty stack.
bool Commands::SequencerIdle() const {
  const auto& rec = fl_.rec;
  return rec.uwMcycleState == MC_STATE_IDLE && rec.swStackPointer <= 0 && rec.ubMcSignalQueueCounter == 0;
}

bool Commands::IsSettled() const {
  return SequencerIdle() && !fl_.panel.GetWaitCursorState() && fl_.hmi.uwHiQueueCounter == 0;
}

void Commands::DimTargetCommands() {
  // The connect logic dims two of the three and keeps its connected flag; a
  // flash, erase or reset given now would run against a closed link.
  const auto pm = static_cast<std::uint8_t>(fl_.rec.panelMain);
  for (int id : {MAIN_CMD_TARGET_A, MAIN_CMD_TARGET_B, MAIN_CMD_TARGET_C})
    fl_.hmi.HmiButtonDeactive(pm, static_cast<std::uint16_t>(id));
}

// The same line goes to the log and into the outcome record. The panel callbacks return 0 even
// when they refuse, so a caller has to learn of the refusal from the record.
void Commands::Refuse(const char* line) {
  fl_.hmi.LogDirect(line);
  fl_.rec.outcome.Refuse(line);
}

// Also the path taken when the operator declines the target reset on exit: what happens here is
// McycleReset, not a queued SIG_RESET.
void Commands::QuitWithReset() {
  fl_.mcycle.McycleReset();
  fl_.panel.QuitUserInterface();
}

// Has no busy check, because the abort key is meant for the time a run is active. It only raises a
// flag; the flash and erase commands clear that flag before they queue their own run.
int Commands::MAIN_Callback(int, int event, void*, int eventData1, int) {
  if (event == EVENT_KEYPRESS && eventData1 == VAL_ESC_VKEY) {
    fl_.rec.ubMcFlag[1] |= MF1_ABORT_REQUEST;
    attempts_.watching = false;  // the abort key also ends the connect attempts
  }
  return 0;
}

// Waits until the watched connect has ended and everything has settled, then either stops watching
// or starts the next attempt. With 3 attempts allowed, a failed attempt 1 logs "attempt 2 of 3"
// and connects again; after attempt 3 fails, 3 >= 3 ends the watch. Waiting for IsSettled also
// means the wait cursor is off, so the ring callback will not turn the repeated click away as
// busy.
void Commands::ConnectAttemptsTick() {
  auto& a = attempts_;
  if (!a.watching) return;
  const auto& r = fl_.rec;
  const ConnectResult& c = r.outcome.connect;
  if (c.seq != a.seq) {  // another connect began meanwhile
    a.watching = false;
    return;
  }
  if (c.state != RunState::Ok && c.state != RunState::Failed) return;
  // Once the last attempt's lines are all in the log, as when a person clicks again.
  if (!IsSettled()) return;
  // A stored value of 0 counts as one attempt, so the first failure is final. The explicit
  // template argument brings the differently typed operands to one type.
  const unsigned allowed = std::clamp<unsigned>(r.connectAttempts, 1, kMaxConnectAttempts);
  // Only a plain failure to reach the target is repeated. A link error, such as an address octet
  // out of range, or an abort ends the watch at once.
  if (c.state == RunState::Ok || c.end != ConnectEnd::CannotConnect || c.aborted || a.attempt >= allowed) {
    a.watching = false;
    return;
  }
  ++a.attempt;
  const int pm = r.panelMain;
  fl_.hmi.LogDirect(a.ring == 100 ? Format("CONNECT UDP: attempt %u of %u\n", a.attempt, allowed)
                                  : Format("CONNECT: COM %d: attempt %u of %u\n", a.ring, a.attempt, allowed));
  // The ring callback reads the link from the control and not from its arguments, so the
  // operator's choice has to be put back before the call.
  fl_.panel.SetCtrlVal(pm, MAIN_RING_CONNECT, a.ring);
  // Tells the callback to keep the attempt count. Without it each repeat would set the count back
  // to 1 and a dead target would be tried without end. The call is synchronous, so the flag covers
  // this one click only.
  retrying_ = true;
  RING_CONNECT_Callback(pm, MAIN_RING_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
  retrying_ = false;
}

int Commands::INTRO_CMD_ACCEPT_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  fl_.panel.DiscardPanel(fl_.rec.panelIntro);
  fl_.panel.SetPanelDimmed(fl_.rec.panelMain, false);
  fl_.panel.SetPanelAttribute(fl_.rec.panelMain, ATTR_ACCEPTED, 1);
  return 0;
}

int Commands::INTRO_CMD_DISCARD_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  fl_.panel.DiscardPanel(fl_.rec.panelIntro);
  fl_.panel.MessagePopup("", "Terms of use not accepted !\nProgram will be terminated.");
  // Only asks the event loop to end; Run then goes on to LoopEnded and Shutdown.
  fl_.panel.QuitUserInterface();
  return 0;
}

int Commands::CMD_EXIT_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  auto& r = fl_.rec;
  // Exit works during a run, unlike the commands that return when busy, and then leaves without a
  // question. Access level 9 and targets already marked as reset skip the question too.
  if (Busy() || r.ubMcAccessLevel == 9 || (r.ubMcFlag[0] & MF0_TARGETS_RESET)) {
    QuitWithReset();
    return 0;
  }
  // A reset needs the link: with the port closed or gone there is nothing to ask.
  if ((r.ubMcFlag[1] & MF1_TARGET_CONNECTED) && fl_.link.Open() && !fl_.link.Lost()) {
    if (fl_.hmi.HmiYesNoMessageBox("Reset", "Reset before Quit?") == 1) {
      r.ubMcCpuNumber = 0;
      // This branch does not quit. The reset still has to run in the event loop, so the wish to
      // quit is left in a flag, set before the signal is queued.
      r.ubMcFlag[1] |= MF1_QUIT_AFTER_RESET;
      fl_.hmi.HmiClrControlTable(8);
      r.outcome.BeginReset();
      fl_.mcycle.McycleSignalQueuePut(SIG_RESET);
    } else {
      QuitWithReset();
    }
    return 0;
  }
  QuitWithReset();
  return 0;
}

// Ring value 0 means disconnect, 1 to 8 a serial port and 100 UDP. The table display is cleared
// and the old link closed before a new one is set up, and SIG_CONNECT is queued only when the
// settings for the new link are complete.
int Commands::RING_CONNECT_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  auto& r = fl_.rec;
  auto& u = r.UserData;
  auto& p = fl_.panel;
  const int pm = r.panelMain;
  if (Busy()) {
    p.SetCtrlVal(pm, MAIN_RING_CONNECT, u.uwComPort);
    return 0;
  }
  fl_.cq.ubCqDataChannel = CHANNEL_NONE;
  const int ring = p.GetCtrlVal(pm, MAIN_RING_CONNECT);
  // Only the low byte is kept, so a parsed value of 300 would become node 44.
  u.ubNode = static_cast<std::uint8_t>(IntToNumber(p.GetCtrlString(pm, MAIN_STR_NODE_NO)) & 0xFF);
  fl_.hmi.HmiButtonDeactive(static_cast<std::uint8_t>(pm), MAIN_CMD_TARGET_A);
  fl_.hmi.HmiButtonDeactive(static_cast<std::uint8_t>(pm), MAIN_CMD_TARGET_B);
  for (int row = 1; row <= 8; ++row) {
    fl_.hmi.HmiSetTableColFwCell(pm, row, HI_CODE_WHITE);
    fl_.hmi.HmiSetTableColBootCell(pm, row, HI_CODE_WHITE);
    fl_.hmi.HmiTableOut("", static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 2, static_cast<std::uint8_t>(row));
    fl_.hmi.HmiTableOut("", static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 1, static_cast<std::uint8_t>(row));
    fl_.hmi.HmiSetTableCellLabel(pm, row, "");
  }
  if (ring != 0 && !(ring >= 1 && ring <= 8) && ring != 100) return 0;
  // Begin must precede the assignment to attempts_, which copies the record's seq;
  // ConnectAttemptsTick compares it to notice that another connect has replaced the watched one.
  // Disconnecting opens no record and sets watching to false, which also ends any running
  // attempts.
  if (ring != 0) r.outcome.connect.Begin();
  // A connect the operator asks for starts the attempts afresh.
  if (!retrying_) attempts_ = {ring != 0, ring, 1, r.outcome.connect.seq};
  else attempts_.seq = r.outcome.connect.seq;

  // Close reports which kind of link it closed, so the log can name it, and nothing is logged when
  // none was open. The port number is zeroed only after its line has been written.
  switch (fl_.link.Close()) {
    case LinkKind::Udp: fl_.hmi.LogDirect("UDP: closed\n"); break;
    case LinkKind::Serial:
      fl_.hmi.LogDirect(Format("COM %d: closed\n", u.uwComPort));
      u.uwComPort = 0;
      break;
    case LinkKind::None: break;
  }

  if (ring == 0) {
    fl_.mcycle.McycleClrConnection();
    // No link, no target: the target commands must not run against a closed link.
    r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_TARGET_CONNECTED);
    fl_.flash.ubM16FlashDataExchangeState = 0;
    fl_.cq.CqComQueueInit();
  } else if (ring >= 1 && ring <= 8) {
    fl_.flash.udM16FlashComTimeoutMs = u.udTime2;
    u.uwComPort = static_cast<std::uint16_t>(ring);
    u.ubChannel = CHANNEL_SERIAL;
    fl_.mcycle.McycleSignalQueuePut(SIG_CONNECT);
  } else {
    fl_.cq.ubCqDataChannel = CHANNEL_UDP;
    int octet[4];
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      octet[i] = p.GetCtrlVal(pm, MAIN_IP_OCTET1 + i);
      if (octet[i] < 0 || octet[i] > 255) valid = false;
    }
    auto& udp = fl_.udp;
    if (valid) {
      // The octets are stored in reverse, the first one at index 3. Entries 1, 2, 3, 4 are kept as
      // {4, 3, 2, 1}, while the text below keeps the entered order and the 32-bit value becomes
      // 0x01020304.
      udp.ubUdpEthDestIp = {static_cast<std::uint8_t>(octet[3]), static_cast<std::uint8_t>(octet[2]),
                            static_cast<std::uint8_t>(octet[1]), static_cast<std::uint8_t>(octet[0])};
      const auto& ip = udp.ubUdpEthDestIp;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", ip[3], ip[2], ip[1], ip[0]);
      udp.chUdpEthDestIpAdress = buf;
      // Widening before the shift matters: a byte would be promoted to int, and a first octet of
      // 128 or more shifted by 24 does not fit a signed 32-bit int.
      udp.udUdpEthDestIp_DWORD = (std::uint32_t{ip[3]} << 24) | (std::uint32_t{ip[2]} << 16) |
                                 (std::uint32_t{ip[1]} << 8) | ip[0];
      // A prefix, not a full address: the first two octets with a trailing dot, so 1 and 2 give
      // "1.2.".
      std::snprintf(buf, sizeof buf, "%d.%d.", ip[3], ip[2]);
      udp.chUdpEthCompIpAdress = buf;
    } else {
      fl_.hmi.Log("CONNECT UDP: gateway address octets must be 0..255\n");
    }
    // With an invalid octet the socket call is skipped, since the address fields were not updated
    // and still hold their earlier contents. A return value of 1 means the socket could not be set
    // up.
    if (!valid || fl_.ether.QzEtherInitSocket(udp.chUdpEthDestIpAdress) == 1) {
      fl_.hmi.Log("CONNECT UDP: channel error\n");
      r.outcome.connect.udpChannelFailed = true;
      r.outcome.connect.End(ConnectEnd::LinkError);
      // The old link is already closed at this point, so the ring goes back to 0 to show that
      // nothing is connected. No signal is queued.
      fl_.hmi.HmiSetRingCom(0);
      fl_.hmi.HmiSetCursor(0);
      return 0;
    }
    u.ubFlags |= UF_LINK_OPEN;
    fl_.hmi.Log("CONNECT UDP: " + udp.chUdpEthDestIpAdress + "\n");
    fl_.flash.udM16FlashComTimeoutMs = u.udTime2;
    u.ubChannel = CHANNEL_UDP;
    fl_.mcycle.McycleSignalQueuePut(SIG_CONNECT);
  }
  return 0;
}

// Reacts to the focus, not to a commit: merely entering the field drops the connection. The node
// number is read only when the ring callback connects, so an edited number must not stand beside a
// link made with the old one.
int Commands::STR_NODE_NO_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_GOT_FOCUS || Busy()) return 0;
  auto& r = fl_.rec;
  auto& u = r.UserData;
  fl_.panel.SetActiveCtrl(r.panelMain, MAIN_STR_NODE_NO);
  fl_.mcycle.McycleClrConnection();
  r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_TARGET_CONNECTED);
  fl_.cq.CqComQueueInit();
  fl_.cq.ubCqDataChannel = CHANNEL_NONE;
  fl_.hmi.HmiSetRingCom(0);
  fl_.hmi.HmiClrControlTable(8);
  switch (fl_.link.Close()) {
    case LinkKind::Udp: fl_.hmi.Log("UDP: closed\n"); break;
    case LinkKind::Serial: fl_.hmi.Log(Format("COM %d: closed\n", u.uwComPort)); break;
    case LinkKind::None: break;
  }
  return 0;
}

// Refills the controls from the record on each opening, so edits left behind when the panel was
// closed without OK are dropped.
int Commands::CMD_SETTINGS_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT || Busy()) return 0;
  auto& u = fl_.rec.UserData;
  auto& p = fl_.panel;
  const int ps = fl_.rec.panelSett;
  const std::uint32_t times[5] = {u.udTime1, u.udTime2, u.udTime3, u.udTime4, u.udTime5};
  // Relies on the five time controls having consecutive ids from SETT_TIME1; CMD_SETT_OK_Callback
  // reads them back the same way.
  for (int i = 0; i < 5; ++i) p.SetCtrlVal(ps, SETT_TIME1 + i, static_cast<int>(times[i]));
  p.SetCtrlVal(ps, SETT_RETRIES, static_cast<int>(u.udRetries));
  p.SetCtrlVal(ps, SETT_BLOCK_MODE, (u.ubFlags & UF_BLOCK_MODE) ? 1 : 0);
  p.SetCtrlVal(ps, SETT_CONNECT_ATTEMPTS, fl_.rec.connectAttempts);
  p.SetCtrlVal(ps, SETT_FAST_STEPPING, u.fastStepping ? 1 : 0);
  // With no speed flag set, the ring keeps the value it had.
  if (u.ubFlags & UF_SPEED_38400) p.SetCtrlVal(ps, SETT_SPEED_RING, 3);
  if (u.ubFlags & UF_SPEED_9600) p.SetCtrlVal(ps, SETT_SPEED_RING, 1);
  if (u.ubFlags & UF_SPEED_19200) p.SetCtrlVal(ps, SETT_SPEED_RING, 2);
  p.DisplayPanel(ps);
  return 0;
}

// Takes the values over into the record in memory; this callback writes no settings file.
int Commands::CMD_SETT_OK_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  auto& u = fl_.rec.UserData;
  auto& p = fl_.panel;
  const int ps = fl_.rec.panelSett;
  // Negative numbers cannot be meant for a time or a retry count; they count as 0.
  auto read = [&](int control) { return static_cast<std::uint32_t>(std::max(0, p.GetCtrlVal(ps, control))); };
  u.udTime1 = read(SETT_TIME1);
  u.udTime2 = read(SETT_TIME1 + 1);
  u.udTime3 = read(SETT_TIME1 + 2);
  u.udTime4 = read(SETT_TIME1 + 3);
  u.udTime5 = read(SETT_TIME1 + 4);
  u.udRetries = read(SETT_RETRIES);
  // A field the panel lacks reads 0: one attempt, as without the setting.
  fl_.rec.connectAttempts = static_cast<std::uint8_t>(
      std::clamp<std::uint32_t>(read(SETT_CONNECT_ATTEMPTS), 1, kMaxConnectAttempts));
  if (p.GetCtrlVal(ps, SETT_BLOCK_MODE) == 0) u.ubFlags = static_cast<std::uint8_t>(u.ubFlags & ~UF_BLOCK_MODE);
  else u.ubFlags |= UF_BLOCK_MODE;
  u.fastStepping = p.GetCtrlVal(ps, SETT_FAST_STEPPING) != 0;
  // All three speed flags are cleared first, so at most one is set afterwards. The numbers must
  // match those CMD_SETTINGS_Callback puts into the ring; another value leaves no speed flag set.
  u.ubFlags = static_cast<std::uint8_t>(u.ubFlags & ~(UF_SPEED_38400 | UF_SPEED_9600 | UF_SPEED_19200));
  switch (p.GetCtrlVal(ps, SETT_SPEED_RING)) {
    case 1: u.ubFlags |= UF_SPEED_9600; break;
    case 2: u.ubFlags |= UF_SPEED_19200; break;
    case 3: u.ubFlags |= UF_SPEED_38400; break;
    default: break;
  }
  p.HidePanel(ps);
  return 0;
}

int Commands::CMD_SETT_HELP_Callback(int, int, int event, void*, int, int) {
  if (event == EVENT_COMMIT) fl_.hmi.HmiOkMessageBox("Help", kHelpText);
  return 0;
}

int Commands::PANEL_SETT_Callback(int, int event, void*, int, int) {
  // Works as a cancel, because no control is read. The panel is hidden and not discarded, since it
  // is loaded only once and CMD_SETTINGS_Callback needs its handle again.
  if (event == EVENT_CLOSE) fl_.panel.HidePanel(fl_.rec.panelSett);
  return 0;
}

int Commands::CMD_TARGET_RESET_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT || Busy()) return 0;
  auto& r = fl_.rec;
  r.ubMcCpuNumber = 0;
  fl_.hmi.HmiClrControlTable(8);
  if (r.ubMcFlag[1] & MF1_TARGET_CONNECTED) {
    // The record is opened before the signal is queued, so the run cannot start without a fresh
    // record to report into.
    r.outcome.BeginReset();
    fl_.mcycle.McycleSignalQueuePut(SIG_RESET);
  } else {
    Refuse("FW FLASH: ERROR, no target connected\n");
  }
  return 0;
}

// Flash and erase queue the same SIG_FLASH and differ only in MF1_ERASE_ONLY. This command
// therefore has to clear that flag, or one left from an earlier erase would turn the flash run
// into an erase.
int Commands::CMD_FLASH_ALL_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT || Busy()) return 0;
  auto& r = fl_.rec;
  if (!(r.ubMcFlag1 & MFX_FIRMWARE_OPEN)) {
    Refuse("FW FLASH: ERROR, no firmware opened\n");
  } else if (!(r.ubMcFlag[1] & MF1_TARGET_CONNECTED)) {
    Refuse("FW FLASH: ERROR, no target connected\n");
  } else {
    // An abort key pressed before this run must not stop it.
    r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~(MF1_ERASE_ONLY | MF1_ABORT_REQUEST));
    r.outcome.BeginFlash();
    fl_.mcycle.McycleSignalQueuePut(SIG_FLASH);
  }
  return 0;
}

// Needs a connected target but no opened firmware, as nothing from an image is programmed in an
// erase-only run.
int Commands::CMD_ERASE_ALL_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT || Busy()) return 0;
  auto& r = fl_.rec;
  if (!(r.ubMcFlag[1] & MF1_TARGET_CONNECTED)) {
    Refuse("FW FLASH: ERROR, no target connected\n");
  } else {
    r.ubMcFlag[1] = static_cast<std::uint8_t>((r.ubMcFlag[1] | MF1_ERASE_ONLY) & ~MF1_ABORT_REQUEST);
    r.outcome.BeginFlash();
    fl_.mcycle.McycleSignalQueuePut(SIG_FLASH);
  }
  return 0;
}

// A busy sequencer gives 1 without a log line or a record, so the record of the run in progress
// stays untouched. The two missing preconditions below are logged and recorded through Refuse.
int Commands::VerifyAll() {
  // A run that is queued but not started yet counts as busy too: its signal
  // would be lost, and this run's record would be cleared under it.
  if (Busy() || !SequencerIdle()) return 1;
  auto& r = fl_.rec;
  if (!(r.ubMcFlag1 & MFX_FIRMWARE_OPEN)) {
    Refuse("VERIFY: ERROR, no firmware opened\n");
    return 1;
  }
  if (!(r.ubMcFlag[1] & MF1_TARGET_CONNECTED)) {
    Refuse("VERIFY: ERROR, no target connected\n");
    return 1;
  }
  r.outcome.BeginVerify();
  fl_.mcycle.McycleSignalQueuePut(SIG_VERIFY);
  return 0;
}

int Commands::CMD_LOG_CLR_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT || Busy()) return 0;
  fl_.panel.ResetTextBox(fl_.rec.panelMain, MAIN_LOG);
  return 0;
}

bool Commands::SaveLog(const std::string& path) {
  // Binary mode keeps each line end a single newline byte on Windows too, and an existing file is
  // replaced.
  std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  const int pm = fl_.rec.panelMain;
  const int lines = fl_.panel.GetNumTextBoxLines(pm, MAIN_LOG);
  for (int i = 0; i < lines; ++i) {
    const std::string line = fl_.panel.GetTextBoxLine(pm, MAIN_LOG, i);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.put('\n');
  }
  // Buffered data may fail only when it is really written, for example on a full disk. Flushing
  // before the stream is tested lets the return value include that failure.
  out.flush();
  return static_cast<bool>(out);
}

int Commands::CMD_LOG_SAVE_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT || Busy()) return 0;
  FileSelectRequest req;
  req.defaultDirectory = "C";
  req.defaultPattern = "*.log";
  req.mode = FileSelectMode::Save;
  req.restrictExtension = true;
  const FileSelectResult sel = fl_.panel.FileSelectPopup(req);
  // A cancelled dialog leaves the previous save record as it was.
  if (sel.result == 0 || sel.path.empty()) return 0;
  auto& saved = fl_.rec.outcome.saveLog;
  // The new number is computed from the old record before the assignment replaces it. The state
  // stays Running until SaveLog has returned.
  saved = {saved.seq + 1, RunState::Running, sel.path};
  const bool written = SaveLog(sel.path);
  saved.state = written ? RunState::Ok : RunState::Failed;
  if (!written) fl_.hmi.HmiOkMessageBox("Save log", "The log file could not be written:\n" + sel.path);
  return 0;
}

// The counter starts at 1 and grows with each press, so the third press inserts a row and labels
// row 3.
int Commands::CMD_TEST_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  const int pm = fl_.rec.panelMain;
  fl_.hmi.HmiInsertTableCell(pm);
  fl_.hmi.HmiSetTableCellLabel(pm, testRowCounter_, "PWM4");
  ++testRowCounter_;
  return 0;
}

}  // namespace fwl
