#include "app/cli/cli_runner.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/cli/cli_system.h"
#include "app/cli/list_ports.h"
#include "display/text_format.h"
#include "files/utf8_path.h"
#include "platform/serial_port.h"

namespace fwl::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A sequence that neither changes its state, nor logs, nor moves a block for
// this long has stalled. The longest single wait of a healthy run is an erase
// request (200 s); this bound only keeps a broken run from hanging for good.
constexpr auto kStallLimit = std::chrono::seconds(300);
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::string Text(const char* chars, std::size_t max) { return std::string(chars, strnlen(chars, max)); }

std::string CpuName(const CpuDataRec& c) { return Text(c.chCpuName.data(), 8); }

std::string Rev(std::uint16_t number, std::uint16_t index) { return Format("P%04d-%02d", number, index); }

}  // namespace

// ---- Console ---------------------------------------------------------------

void Console::Clear() {
  if (!shown_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

void Console::LogLine(const std::string& line) {
  const bool redraw = shown_;
  Clear();
  std::fwrite(line.data(), 1, line.size(), log_);
  std::fputc('\n', log_);
  std::fflush(log_);
  if (redraw) Progress(last_);
}

void Console::Failure(const std::string& text) {
  Clear();
  last_.clear();
  std::fprintf(stderr, "fwloader-cli: %s\n", text.c_str());
  std::fflush(stderr);
}

void Console::Progress(const std::string& text) {
  if (!progress_) return;
  if (text.empty()) {
    Clear();
    last_.clear();
    return;
  }
  std::fputs("\r\x1b[K", stderr);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
  last_ = text;
}

// ---- Runner ----------------------------------------------------------------

CliRunner::CliRunner(const CliOptions& options, CliPanel& panel, FirmwareLoader& loader, SerialPort& serial,
                     Console& console)
    : opt_(options), panel_(panel), fl_(loader), serial_(serial), console_(console) {}

int CliRunner::Run() {
  panel_.realTime = true;
  panel_.onLine = [this](int p, int control, const std::string& line) {
    if (p != fl_.rec.panelMain || control != MAIN_LOG) return;
    ++lineCount_;
    console_.LogLine(line);
  };
  panel_.onProgress = [this](int row, int percent) { OnProgress(row, percent); };

  report_.linkKind = "none";
  report_.firmwareFile = opt_.openFile;
  std::vector<std::string> startArgs;
  if (opt_.level == 9) startArgs.push_back(Commands::AccessLevelArg(9));

  if (fl_.cmd.Main(startArgs, this) != 0) {
    console_.Failure("the panels could not be set up");
    failed_ = true;
  }

  int code = exitCode_;
  if (code < 0) code = interrupted_ ? kExitInterrupted : failed_ ? kExitFailed : kExitOk;
  report_.exitCode = code;
  report_.result = code == kExitOk ? "ok" : code == kExitInterrupted ? "interrupted" : "failed";
  return code;
}

void CliRunner::AfterMainTick() {
  const int interrupts = InterruptCount();
  if (interrupts > handledInterrupts_) {
    handledInterrupts_ = interrupts;
    if (interrupts >= 2) {
      console_.Failure("interrupted: the link is closed");
      HardStop(kExitInterrupted);
      return;
    }
    // Ctrl-C is the operator's Escape key on the main window.
    interrupted_ = true;
    stopTargets_ = true;
    fl_.cmd.MAIN_Callback(fl_.rec.panelMain, EVENT_KEYPRESS, nullptr, VAL_ESC_VKEY, 0);
  }
  if (step_ == Step::Leaving) return;
  if (waiting_) {
    TrackFlash();
    if (!fl_.cmd.IsSettled()) {
      CheckWatchdog();
      return;
    }
    waiting_ = false;
    const Step judged = step_;
    FinishStep();
    if (judged != Step::Exit && step_ != Step::Leaving) NextStep();
    return;  // one action per tick; the next once the display has caught up
  }
  if (fl_.cmd.IsSettled()) StartStep();
}

void CliRunner::NextStep() {
  if (step_ != Step::Leaving) step_ = static_cast<Step>(static_cast<int>(step_) + 1);
}

void CliRunner::Ok(const std::string& action) { report_.actions.push_back({action, "ok", {}}); }

void CliRunner::Fail(const std::string& action, const std::string& cause) {
  report_.actions.push_back({action, interrupted_ ? "interrupted" : "failed", cause});
  if (!cause.empty()) {
    console_.Failure(cause);
    report_.errors.push_back(cause);
  }
  if (!interrupted_) failed_ = true;
  stopTargets_ = true;
}

void CliRunner::StartStep() {
  const int pm = fl_.rec.panelMain;
  const RunOutcome& out = fl_.rec.outcome;
  seen_ = {out.connect.seq, out.flashSeq, out.resetSeq, out.refusal.seq, fl_.uart.loss().count};
  stepStart_ = lastChange_ = Clock::now();
  for (;;) {
    switch (step_) {
      case Step::Accept:
        fl_.cmd.INTRO_CMD_ACCEPT_Callback(fl_.rec.panelIntro, 0, EVENT_COMMIT, nullptr, 0, 0);
        NextStep();
        return;
      case Step::Settings:
        if (!opt_.HasSettings()) break;
        DoSettings();
        NextStep();
        return;
      case Step::Open:
        if (opt_.openFile.empty()) break;
        if (stopTargets_) {
          report_.actions.push_back({"open", interrupted_ ? "interrupted" : "not-run", {}});
          break;
        }
        DoOpen();
        NextStep();
        return;
      case Step::Node:
        if (opt_.node.empty() || stopTargets_) break;
        // Entering the node field drops any connection; the typed text is read
        // by the connect ring.
        fl_.cmd.STR_NODE_NO_Callback(pm, MAIN_STR_NODE_NO, EVENT_GOT_FOCUS, nullptr, 0, 0);
        panel_.SetCtrlString(pm, MAIN_STR_NODE_NO, opt_.node);
        NextStep();
        return;
      case Step::Connect:
        if (!opt_.HasLink()) break;
        if (stopTargets_) {
          report_.actions.push_back({"connect", interrupted_ ? "interrupted" : "not-run", {}});
          break;
        }
        DoConnect();
        waiting_ = true;
        return;
      case Step::Target:
        if (!opt_.flash && !opt_.erase) break;
        if (stopTargets_) {
          report_.actions.push_back({opt_.flash ? "flash" : "erase", interrupted_ ? "interrupted" : "not-run", {}});
          break;
        }
        seconds_.clear();
        workIndex_ = -1;
        if (opt_.flash) fl_.cmd.CMD_FLASH_ALL_Callback(pm, MAIN_CMD_TARGET_B, EVENT_COMMIT, nullptr, 0, 0);
        else fl_.cmd.CMD_ERASE_ALL_Callback(pm, MAIN_CMD_TARGET_C, EVENT_COMMIT, nullptr, 0, 0);
        waiting_ = true;
        return;
      case Step::Reset:
        if (!opt_.reset) break;
        if (stopTargets_) {
          report_.actions.push_back({"reset", interrupted_ ? "interrupted" : "not-run", {}});
          break;
        }
        fl_.cmd.CMD_TARGET_RESET_Callback(pm, MAIN_CMD_TARGET_A, EVENT_COMMIT, nullptr, 0, 0);
        waiting_ = true;
        return;
      case Step::SaveLog:
        if (opt_.saveLog.empty()) break;
        DoSaveLog();
        NextStep();
        return;
      case Step::Exit:
        DoExit();
        return;
      case Step::Leaving:
        return;
    }
    NextStep();
  }
}

void CliRunner::FinishStep() {
  switch (step_) {
    case Step::Connect: JudgeConnect(); break;
    case Step::Target: JudgeTarget(); break;
    case Step::Reset: JudgeReset(); break;
    case Step::Exit:
      // The exit queued a reset that did not end the program (a reset
      // failed): leave through the exit command once more.
      step_ = Step::Exit;
      DoExit();
      break;
    default: break;
  }
}

void CliRunner::DoSettings() {
  const int ps = fl_.rec.panelSett;
  const int pm = fl_.rec.panelMain;
  // As an operator does it: open the panel (it shows the values in use),
  // change the fields asked for, press OK.
  fl_.cmd.CMD_SETTINGS_Callback(pm, 0, EVENT_COMMIT, nullptr, 0, 0);
  for (int i = 0; i < 5; ++i)
    if (opt_.time[i]) panel_.SetCtrlVal(ps, SETT_TIME1 + i, *opt_.time[i]);
  if (opt_.retries) panel_.SetCtrlVal(ps, SETT_RETRIES, *opt_.retries);
  if (opt_.blockMode) panel_.SetCtrlVal(ps, SETT_BLOCK_MODE, *opt_.blockMode ? 1 : 0);
  if (opt_.fast) panel_.SetCtrlVal(ps, SETT_FAST_STEPPING, 1);
  if (opt_.baud) panel_.SetCtrlVal(ps, SETT_SPEED_RING, *opt_.baud == 9600 ? 1 : *opt_.baud == 19200 ? 2 : 3);
  fl_.cmd.CMD_SETT_OK_Callback(ps, 0, EVENT_COMMIT, nullptr, 0, 0);
}

void CliRunner::DoOpen() {
  // The open-firmware command with its file-selection pop-up answered by the
  // file; it runs to completion inside the callback.
  const OpenResult& opened = fl_.interp.lastOpen;
  const std::uint32_t before = opened.seq;
  panel_.fileAnswers.assign(1, {1, opt_.openFile});
  fl_.interp.CMD_OPEN_FW_Callback(fl_.rec.panelMain, 0, EVENT_COMMIT, nullptr, 0, 0);
  panel_.fileAnswers.clear();
  const bool fresh = opened.seq != before;
  if (fresh && opened.end == OpenEnd::Opened) {
    Ok("open");
    return;
  }
  const std::string why = WhyNotReadable(opt_.openFile);
  if (!why.empty()) {
    Fail("open", "cannot open firmware file " + opt_.openFile + ": " + why);
    return;
  }
  const std::string reason = fresh ? OpenEndReason(opened.end) : "";
  Fail("open", "firmware file " + opt_.openFile + " rejected: " + (reason.empty() ? "not a firmware file" : reason));
}

std::string CliRunner::LinkName() const {
  if (opt_.com) return "COM " + std::to_string(*opt_.com) + " (" + fl_.rec.host.ComDevice(static_cast<unsigned>(*opt_.com)) + ")";
  return "the gateway " + opt_.udp + ":" + std::to_string(fl_.rec.host.udpGatewayPort);
}

void CliRunner::DoConnect() {
  const int pm = fl_.rec.panelMain;
  auto& host = fl_.rec.host;
  int ring = 0;
  if (opt_.com) {
    ring = *opt_.com;
    // The device of this COM port for this run, as a comN= line would name it.
    if (!opt_.device.empty()) host.comDevices[static_cast<std::size_t>(ring - 1)] = opt_.device;
    report_.linkKind = "serial";
    report_.com = ring;
    report_.device = host.ComDevice(static_cast<unsigned>(ring));
  } else {
    ring = 100;
    if (opt_.gatewayPort) host.udpGatewayPort = static_cast<std::uint16_t>(*opt_.gatewayPort);
    if (opt_.localPort) host.udpLocalPort = static_cast<std::uint16_t>(*opt_.localPort);
    // The four octet fields, first octet in the first field, as typed.
    int octet[4] = {0, 0, 0, 0};
    std::sscanf(opt_.udp.c_str(), "%d.%d.%d.%d", &octet[0], &octet[1], &octet[2], &octet[3]);
    for (int i = 0; i < 4; ++i) panel_.SetCtrlVal(pm, MAIN_IP_OCTET1 + i, octet[i]);
    report_.linkKind = "udp";
    report_.gateway = opt_.udp;
    report_.gatewayPort = host.udpGatewayPort;
    report_.localPort = host.udpLocalPort;
  }
  report_.node = IntToNumber(panel_.GetCtrlString(pm, MAIN_STR_NODE_NO)) & 0xFF;
  panel_.SetCtrlVal(pm, MAIN_RING_CONNECT, ring);
  fl_.cmd.RING_CONNECT_Callback(pm, MAIN_RING_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
}

void CliRunner::JudgeConnect() {
  const ConnectResult& c = fl_.rec.outcome.connect;
  const bool fresh = c.seq != seen_.connect;
  const bool connected = (fl_.rec.ubMcFlag[1] & MF1_TARGET_CONNECTED) != 0;
  if (connected) SnapshotCpus(fresh ? c.cpusFound : 0);
  if (interrupted_ || (fresh && c.aborted)) {
    // The operator's abort ends the scan with the CPUs found so far.
    interrupted_ = true;
    Fail("connect", "interrupted: the connect stopped at the operator's request with " +
                        std::to_string(connected ? fl_.rec.ubMcConnectedCpuCnt : 0) + " CPU(s) connected");
    return;
  }
  if (connected && fresh && c.end == ConnectEnd::Connected) {
    Ok("connect");
    return;
  }
  std::string cause;
  if (const std::string gone = LostPortSince(); !gone.empty()) {
    cause = gone;
  } else if (fresh && c.openFailed) {
    std::string why = serial_.LastError();
    if (why.empty()) why = report_.device + ": " + WhyNotAPort(report_.device);
    cause = "COM " + std::to_string(report_.com) + ": " + why;
  } else if (fresh && c.udpChannelFailed) {
    cause = "UDP: no local endpoint for the gateway " + opt_.udp + " (local port " +
            std::to_string(fl_.rec.host.udpLocalPort) + " in use, or no network interface in " +
            fl_.udp.chUdpEthCompIpAdress + "x.x)";
  } else {
    const bool located = fresh && c.located;
    const bool answered = fresh && c.answered;
    cause = "cannot connect to Target over " + LinkName() +
            (located ? Format(" (node %d, CPU %d)", c.node, c.cpuAddress) : std::string()) +
            (answered ? ": a step of the connect failed (see the log)"
                      : ": no answer; check the cable, the target's power, the node number and the line rate");
  }
  Fail("connect", cause);
}

void CliRunner::TrackFlash() {
  if (step_ != Step::Target) return;
  // Flash control works through the CPUs in table order; it sets the CPU under
  // work back to 0 only at its end. The time spent on each is taken here.
  const int index = fl_.rec.CpuSwitch;
  const auto now = Clock::now();
  if (index > workIndex_) {
    if (workIndex_ >= 0) seconds_[workIndex_] += std::chrono::duration<double>(now - workSince_).count();
    workIndex_ = index;
    workSince_ = now;
  }
}

void CliRunner::SnapshotCpus(std::size_t count) {
  const ConnectResult& found = fl_.rec.outcome.connect;
  report_.cpus.clear();
  for (std::size_t i = 0; i < std::min(count, found.cpus.size()); ++i) {
    const ConnectCpuResult& c = found.cpus[i];
    CpuReport cpu;
    cpu.index = static_cast<int>(i);
    cpu.address = c.address;
    cpu.name = Text(c.name.data(), 8);
    cpu.bootloader = Rev(c.bootRevNo, c.bootRevIdx);
    const bool noApp = c.crc == CrcState::NoApplication;
    cpu.crc = c.crc == CrcState::Ok ? "ok" : noApp ? "no-application" : "corrupt";
    if (!noApp) cpu.applicationBefore = Rev(c.appRevNo, c.appRevIdx);
    cpu.applicationAfter = cpu.applicationBefore;
    cpu.action = "none";
    report_.cpus.push_back(cpu);
  }
}

void CliRunner::JudgeTarget() {
  const char* action = opt_.flash ? "flash" : "erase";
  const auto& r = fl_.rec;
  const RunOutcome& out = r.outcome;
  if (workIndex_ >= 0) seconds_[workIndex_] += std::chrono::duration<double>(Clock::now() - workSince_).count();
  workIndex_ = -1;

  const CpuReport* noImage = nullptr;
  const CpuReport* failedCpu = nullptr;
  const CpuReport* bootFailed = nullptr;
  for (auto& cpu : report_.cpus) {
    const CpuRunOutcome& o = out.cpu[static_cast<std::size_t>(cpu.index) % kOutcomeCpus];
    const auto& c = r.CpuData[static_cast<std::size_t>(cpu.index) % kCpuRecords];
    switch (o.action) {
      case CpuAction::None: cpu.action = "none"; break;
      case CpuAction::Skipped: cpu.action = "skipped"; break;
      case CpuAction::Flashed: cpu.action = "flashed"; break;
      case CpuAction::Erased: cpu.action = "erased"; break;
      case CpuAction::Failed: cpu.action = "failed"; break;
      case CpuAction::NoImage: cpu.action = "failed"; break;
    }
    if (o.action == CpuAction::NoImage && !noImage) noImage = &cpu;
    if (o.action == CpuAction::Failed && !failedCpu) failedCpu = &cpu;
    if (o.bootUpdateFailed) {
      cpu.action = "failed";
      if (!bootFailed) bootFailed = &cpu;
    }
    if (o.action == CpuAction::Skipped || o.action == CpuAction::Flashed) cpu.applicationAfter = Rev(c.uwAppRevNo, c.uwAppRevIdx);
    else if (o.action == CpuAction::Erased || o.action == CpuAction::Failed) cpu.applicationAfter.reset();
    if (o.bootUpdate) cpu.bootloader = Rev(c.uwBootRevNo, c.uwBootRevIdx);  // the new loader
    cpu.bytes = o.bytesProgrammed;
    if (const auto t = seconds_.find(cpu.index); t != seconds_.end()) cpu.seconds = t->second;
  }

  const bool fresh = out.flashSeq != seen_.flash;
  if (fresh && out.flash == RunState::Ok && !out.bootUpdateFailed) {
    Ok(action);
    return;
  }

  std::string cause;
  if (out.flash == RunState::None || out.flash == RunState::Running) {
    if (out.refusal.seq != seen_.refusal) cause = out.refusal.line;  // refused by the command itself
    if (cause.empty()) cause = std::string("the ") + action + " run did not end";
  } else if (fresh && out.bootImageOverUdp) {
    cause = "a bootloader update image needs the COM port link (--com), not UDP; nothing was sent";
  } else if (noImage) {
    cause = "no image for CPU " + noImage->name + " in " + Utf8FromPath(PathFromUtf8(opt_.openFile).filename());
  } else if (bootFailed) {
    const std::string line = fresh ? out.bootUpdateErrorLine : std::string();
    cause = "bootloader update of CPU " + bootFailed->name + " failed" + (line.empty() ? "" : ": " + line);
  } else {
    // The line that said what went wrong.
    std::string last = fresh ? out.failureLine : std::string();
    // A port that went away is the cause a person can act on.
    if (const std::string gone = LostPortSince(); !gone.empty()) last = gone;
    if (last.empty() && failedCpu) last = "the revision could not be read back";
    cause = std::string(opt_.flash ? "flashing" : "erasing") + " failed" +
            (failedCpu ? " at CPU " + failedCpu->name + " (address " + std::to_string(failedCpu->address) + ")"
                       : std::string()) +
            (last.empty() ? std::string() : ": " + last) + "; the link is closed";
  }
  Fail(action, cause);
}

void CliRunner::JudgeReset() {
  const RunOutcome& out = fl_.rec.outcome;
  const bool fresh = out.resetSeq != seen_.reset;
  // A port that went away during the reset broke the CPU's reset line: the
  // failure is then not put down to that CPU.
  std::string failedName;
  if (fresh && out.resetFailedCpu >= 0 && fl_.uart.loss().count == seen_.losses)
    failedName = CpuName(fl_.rec.CpuData[static_cast<std::size_t>(out.resetFailedCpu) % kCpuRecords]);
  for (auto& cpu : report_.cpus) {
    const bool done = out.cpu[static_cast<std::size_t>(cpu.index) % kOutcomeCpus].reset;
    cpu.reset = done ? "done" : "failed";
    if (cpu.action == "none") cpu.action = done ? "reset" : "failed";
  }
  if (fresh && out.reset == RunState::Ok && out.cpusReset > 0 && failedName.empty()) {
    Ok("reset");
    return;
  }
  std::string cause;
  if (out.reset == RunState::None && out.refusal.seq != seen_.refusal) cause = out.refusal.line;
  if (cause.empty() && !failedName.empty()) cause = "reset of CPU " + failedName + " failed: no valid answer";
  if (cause.empty()) cause = "the targets were not reset";
  Fail("reset", cause);
}

void CliRunner::DoSaveLog() {
  // The log-save command with its file-selection pop-up answered by the file;
  // a file that cannot be written shows a message box.
  const SaveLogResult& saved = fl_.rec.outcome.saveLog;
  const std::uint32_t before = saved.seq;
  panel_.fileAnswers.assign(1, {2, opt_.saveLog});
  fl_.cmd.CMD_LOG_SAVE_Callback(fl_.rec.panelMain, 0, EVENT_COMMIT, nullptr, 0, 0);
  panel_.fileAnswers.clear();
  if (saved.seq != before && saved.state == RunState::Failed) {
    const std::string why = WhyNotWritten(opt_.saveLog);
    // Saving the log is no target action: the run's other results stand.
    report_.actions.push_back({"save-log", "failed", {}});
    const std::string cause = "the log file could not be written: " + opt_.saveLog + (why.empty() ? "" : ": " + why);
    console_.Failure(cause);
    report_.errors.push_back(cause);
    failed_ = true;
    return;
  }
  Ok("save-log");
}

void CliRunner::DoExit() {
  if (++exitClicks_ > 3) {
    HardStop(failed_ || interrupted_ ? (interrupted_ ? kExitInterrupted : kExitFailed) : kExitOk);
    return;
  }
  // "Reset before Quit?": the targets are reset only when asked for; with
  // --reset that has happened already and the question does not come.
  panel_.confirmAnswers.assign(1, opt_.reset && !stopTargets_ ? 1 : 0);
  fl_.cmd.CMD_EXIT_Callback(fl_.rec.panelMain, 0, EVENT_COMMIT, nullptr, 0, 0);
  panel_.confirmAnswers.clear();
  if (panel_.quitRequested) step_ = Step::Leaving;
  else waiting_ = true;  // a reset before quitting runs; it ends the program
}

void CliRunner::CloseLink() {
  fl_.link.Close();
  if (serial_.IsOpen()) serial_.Close();
  fl_.cq.ubCqDataChannel = CHANNEL_NONE;
}

void CliRunner::HardStop(int exitCode) {
  exitCode_ = exitCode;
  if (waiting_ && step_ != Step::Exit) {
    const char* names[] = {"accept", "settings", "open", "node", "connect", "", "reset", "save-log", "exit", ""};
    std::string name = names[static_cast<int>(step_)];
    if (step_ == Step::Target) name = opt_.flash ? "flash" : "erase";
    report_.actions.push_back({name, exitCode == kExitInterrupted ? "interrupted" : "failed", {}});
  }
  waiting_ = false;
  CloseLink();
  fl_.mcycle.McycleReset();
  panel_.waitCursor = false;
  step_ = Step::Leaving;
  panel_.QuitUserInterface();
}

void CliRunner::CheckWatchdog() {
  const auto now = Clock::now();
  const auto& r = fl_.rec;
  if (r.uwMcycleState != lastState_ || lineCount_ != lastLineCount_ || r.FlashData.uwBlockIndex != lastBlockIndex_) {
    lastState_ = r.uwMcycleState;
    lastLineCount_ = lineCount_;
    lastBlockIndex_ = r.FlashData.uwBlockIndex;
    lastChange_ = now;
    return;
  }
  if (now - lastChange_ < kStallLimit) return;
  const std::string cause = Format("the sequence stopped making progress (state 0x%04X for %d s); the link is closed",
                                   r.uwMcycleState, static_cast<int>(kStallLimit.count()));
  console_.Failure(cause);
  report_.errors.push_back(cause);
  failed_ = true;
  HardStop(kExitFailed);
}

void CliRunner::OnProgress(int row, int percent) {
  if (percent < 0) {
    console_.Progress("");
    return;
  }
  const auto now = Clock::now();
  if (now - progressDrawn_ < kProgressInterval && percent < 100) return;
  progressDrawn_ = now;
  const auto& r = fl_.rec;
  const FlashProgress& p = r.outcome.progress;
  std::string name = "CPU " + std::to_string(row);
  if (row >= 1 && row <= static_cast<int>(kCpuRecords)) {
    const std::string n = CpuName(r.CpuData[static_cast<std::size_t>(row - 1)]);
    if (!n.empty()) name = n;
  }
  // Bytes per second over the queue clock since the CPU's first block.
  const double seconds = static_cast<double>(fl_.cq.CqTimerGetCurrentTime() - p.startMs) / 1000.0;
  const double rate = seconds > 0.2 ? p.bytesDone / seconds : 0.0;
  std::string left = "--:--";
  if (rate > 0 && p.bytesTotal >= p.bytesDone) {
    const auto s = static_cast<long>((p.bytesTotal - p.bytesDone) / rate + 0.5);
    left = Format("%ld:%02ld", s / 60, s % 60);
  }
  const std::string pass = p.pass == 2 ? " (extended)" : "";
  console_.Progress(Format("%s%s  block %u/%u  %3d%%  %.0f B/s  %s left", name.c_str(), pass.c_str(),
                           std::min<unsigned>(p.blockIndex + 1u, p.blockCount), p.blockCount,
                           std::clamp(percent, 0, 100), rate, left.c_str()));
}

std::string CliRunner::LostPortSince() const {
  const auto& loss = fl_.uart.loss();
  return loss.count != seen_.losses ? loss.line : std::string();
}

void CliRunner::LoopEnded() {
  // Lines still queued for the log window are shown before the window goes.
  for (int guard = 0; fl_.hmi.uwHiQueueCounter != 0 && guard < static_cast<int>(kHiQueueSize); ++guard)
    fl_.hmi.HmiGetQueue();
  // A line left open (a hard stop in the middle of a sequence) is shown too.
  const int pm = fl_.rec.panelMain;
  const std::string& box = panel_.Control(pm, MAIN_LOG).textBox;
  if (!box.empty() && box.back() != '\n') {
    const std::size_t nl = box.rfind('\n');
    console_.LogLine(nl == std::string::npos ? box : box.substr(nl + 1));
  }
  console_.Progress("");
}

}  // namespace fwl::cli
