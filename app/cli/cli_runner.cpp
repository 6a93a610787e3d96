/*
 * Runs the firmware loader without a window by calling the callbacks that a person's clicks would
 * call and judging the outcome records they leave. Run hooks the panel output up and hands itself
 * to the command layer's Main; AfterMainTick then advances a step machine in which StartStep
 * begins an action, waiting_ holds while its sequence runs and FinishStep judges it. Sequence
 * numbers copied into seen_ before a step tell a new outcome from an old one. Results gather in
 * report_ and go out as events through Emit, while Console keeps log lines, failures and the
 * progress line apart.
 */
#include "app/cli/cli_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/cli/cli_system.h"
#include "app/cli/list_ports.h"
#include "display/text_format.h"
#include "files/utf8_path.h"
#include "platform/serial_port.h"
#include "sequencer/cpu_state.h"

namespace fwl::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A sequence that neither changes its state, nor logs, nor moves a block for
// this long has stalled. The longest single wait of a healthy run is an erase
// request (200 s); this bound only keeps a broken run from hanging for good.
constexpr auto kStallLimit = std::chrono::seconds(300);
// Limits the redrawing of the progress line to about ten times a second.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The record fields are fixed character arrays that may be filled to the last byte without a
// terminator, so the length is bounded by the field size.
std::string Text(const char* chars, std::size_t max) { return std::string(chars, strnlen(chars, max)); }

std::string CpuName(const CpuDataRec& c) { return Text(c.chCpuName.data(), 8); }

// Number 12 with index 3 gives "P0012-03".
std::string Rev(std::uint16_t number, std::uint16_t index) { return Format("P%04d-%02d", number, index); }

constexpr auto kEventProgressInterval = std::chrono::milliseconds(200);  // at most 5 a second per CPU

// NoImage shares the word "failed" with a real failure; the cause text tells them apart. The
// return after the switch covers a value outside the enumeration.
const char* ActionName(CpuAction a) {
  switch (a) {
    case CpuAction::None: return "none";
    case CpuAction::Skipped: return "skipped";
    case CpuAction::Flashed: return "flashed";
    case CpuAction::Erased: return "erased";
    case CpuAction::Failed: return "failed";
    case CpuAction::NoImage: return "failed";
    case CpuAction::Interrupted: return "interrupted";
  }
  return "none";
}

// The verify verdicts as the log, the document and the events name them; null: none given.
const char* VerdictName(VerifyVerdict v) {
  switch (v) {
    case VerifyVerdict::None: return nullptr;
    case VerifyVerdict::Current: return "current";
    case VerifyVerdict::Differs: return "differs";
    case VerifyVerdict::AppCorrupt: return "application corrupt";
    case VerifyVerdict::NoImage: return "no image";
  }
  return nullptr;
}

// An absent value still yields an entry, so that the key stays in the event.
EventFields OrNull(const std::optional<std::string>& v) { return v ? EventFields(*v) : EventFields(); }

}  // namespace

// ---- Console ---------------------------------------------------------------

void Console::Clear() {
  // Only Progress sets shown_, and only when progress output is enabled. This test therefore keeps
  // the escape sequence out of a redirected stderr. The text in last_ survives, so that a caller
  // can draw the line again.
  if (!shown_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

void Console::LogLine(const std::string& line) {
  // Has to be read before Clear, which resets shown_. The progress line is taken away, the log
  // line written and the progress line put back, so the two do not run into each other on a
  // terminal.
  const bool redraw = shown_;
  Clear();
  std::fwrite(line.data(), 1, line.size(), log_);
  std::fputc('\n', log_);
  std::fflush(log_);
  if (redraw) Progress(last_);
}

// Forgets the progress text as well, so a later log line does not bring back the bar of a run that
// has failed. Note differs in just this point and redraws it.
void Console::Failure(const std::string& text) {
  Clear();
  last_.clear();
  std::fprintf(stderr, "fwloader-cli: %s\n", text.c_str());
  std::fflush(stderr);
}

void Console::Note(const std::string& text) {
  Clear();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (!last_.empty()) Progress(last_);
}

// An empty text removes the line and forgets it; any other text replaces what is shown. Without
// progress output both do nothing.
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

// Carries out the whole run and returns the process exit code. The hooks are set before Main is
// entered, so that lines logged during start-up reach the console too.
int CliRunner::Run() {
  panel_.realTime = true;
  panel_.onLine = [this](int p, int control, const std::string& line) {
    // Other text controls are ignored; only the log box of the main panel counts as the log. The
    // line count also serves CheckWatchdog as a sign of life.
    if (p != fl_.rec.panelMain || control != MAIN_LOG) return;
    ++lineCount_;
    console_.LogLine(line);
  };
  panel_.onProgress = [this](int row, int percent) { OnProgress(row, percent); };

  // Stays "none" unless DoConnect is reached, so a run that only opens a file reports no link.
  report_.linkKind = "none";
  report_.name = opt_.name;
  report_.firmwareFile = opt_.openFile;
  report_.startedAt = UtcTimestamp();
  runStart_ = Clock::now();
  {
    EventFields actions = EventFields::array();
    // Lists what was asked for, in the order in which StartStep will take it. Accept, settings and
    // node entry are internal steps and do not appear.
    if (!opt_.openFile.empty()) actions.push_back("open");
    if (opt_.HasLink()) actions.push_back("connect");
    if (opt_.HasTargetAction()) actions.push_back(TargetAction());
    if (opt_.reset) actions.push_back("reset");
    if (!opt_.saveLog.empty()) actions.push_back("save-log");
    Emit("run_start", {{"firmware_file", opt_.openFile.empty() ? EventFields() : EventFields(opt_.openFile)},
                       {"actions", std::move(actions)}});
  }
  std::vector<std::string> startArgs;
  if (opt_.level == 9) startArgs.push_back(Commands::AccessLevelArg(9));

  if (fl_.cmd.Main(startArgs, this) != 0) {
    console_.Failure("the panels could not be set up");
    failed_ = true;
  }
  // Read after the loop has ended, so the report names the values in use at the end, whether they
  // came from the settings file or the command line.
  NoteSettings();

  // A negative exitCode_ means that no hard stop has fixed the code. An interrupt then outranks a
  // failure: a run with both ends with 130, although ResultFor calls it "failed".
  int code = exitCode_;
  if (code < 0) code = interrupted_ ? kExitInterrupted : failed_ ? kExitFailed : kExitOk;
  report_.exitCode = code;
  report_.result = ResultFor(code);
  report_.endedAt = UtcTimestamp();
  report_.durationSeconds = std::chrono::duration<double>(Clock::now() - runStart_).count();
  return code;
}

std::string CliRunner::ResultFor(int exitCode) const {
  // An action that failed stays a failure when Ctrl-C came as well.
  if (exitCode == kExitOk) return "ok";
  if (failed_ || exitCode != kExitInterrupted) return "failed";
  return "interrupted";
}

void CliRunner::EmitRunEnd(int exitCode) {
  Emit("run_end", {{"result", ResultFor(exitCode)},
                   {"exit_code", exitCode},
                   {"errors", report_.errors}});
}

// Does nothing when no event writer is attached, so callers need not test for one.
void CliRunner::Emit(const std::string& type, EventFields fields) {
  if (events_) events_->Emit(opt_.name, type, fields);
}

EventFields CliRunner::LinkFields() const {
  EventFields link = {{"kind", report_.linkKind}};
  if (report_.linkKind == "serial") {
    link["com"] = report_.com;
    link["device"] = report_.device;
  } else if (report_.linkKind == "udp") {
    link["gateway"] = report_.gateway;
    link["gateway_port"] = report_.gatewayPort;
    link["local_port"] = report_.localPort;
  }
  return link;
}

void CliRunner::NoteSettings() {
  const auto& u = fl_.rec.UserData;
  SettingsUsed& s = report_.settings;
  // There is no flag for 38400; it is the rate when neither of the two others is set.
  s.baud = (u.ubFlags & UF_SPEED_9600) ? 9600 : (u.ubFlags & UF_SPEED_19200) ? 19200 : 38400;
  s.blockMode = (u.ubFlags & UF_BLOCK_MODE) != 0;
  const std::uint32_t times[5] = {u.udTime1, u.udTime2, u.udTime3, u.udTime4, u.udTime5};
  for (int i = 0; i < 5; ++i) s.time[i] = static_cast<int>(times[i]);
  s.retries = static_cast<int>(u.udRetries);
  s.connectAttempts = fl_.rec.connectAttempts;
  s.answerDriven = u.fastStepping;
  s.requireAllCpus = opt_.requireAllCpus;
}

// Expects at least one name in the list: one gives the singular wording, any other count the
// plural.
std::string CliRunner::ImagesWithoutCpuText() const {
  const auto& names = report_.imagesWithoutCpu;
  const std::string file = Utf8FromPath(PathFromUtf8(opt_.openFile).filename());
  return file + (names.size() == 1 ? " holds an image for CPU " : " holds images for CPUs ") + NameList(names) +
         ", which no connected CPU has";
}

// Tells the operator without marking the run as failed. Whether such an image matters is decided
// later, by JudgeTarget or JudgeVerify.
void CliRunner::NoteImagesWithoutCpu() {
  report_.imagesWithoutCpu = ImagesWithoutCpu(fl_.rec);
  if (!report_.imagesWithoutCpu.empty()) console_.Failure(ImagesWithoutCpuText());
}

// Called after a successful open, when the container data belongs to this file. A size that cannot
// be read is reported as 0, and an empty hash or version goes into the event as an empty value.
void CliRunner::NoteFirmware() {
  FirmwareInfo f;
  f.path = opt_.openFile;
  f.name = Utf8FromPath(PathFromUtf8(opt_.openFile).filename());
  std::error_code ec;
  const auto size = fs::file_size(PathFromUtf8(opt_.openFile), ec);
  f.size = ec ? 0 : static_cast<unsigned long long>(size);
  f.sha256 = Sha256OfFile(opt_.openFile);
  const auto& cont = fl_.rec.ContData;
  f.containerVersion = Text(cont.chVersion.data(), cont.chVersion.size());
  EventFields images = EventFields::array();
  // The count comes from the container data, so it is capped at the number of entries the array
  // really has.
  const std::size_t count = std::min<std::size_t>(cont.ubImageCount, cont.pImages.size());
  for (std::size_t i = 0; i < count; ++i) {
    const ImgFileData& img = cont.pImages[i];
    const char* kind = img.ubKind == IMG_KIND_USER ? "user-data" : img.ubKind == IMG_KIND_BOOT ? "bootloader-update" : "application";
    images.push_back({{"cpu", Text(img.chCpu.data(), 8)}, {"kind", kind}, {"revision", Rev(img.uwRevNumber, img.uwRevIndex)}});
  }
  Emit("file_opened", {{"file", f.path},
                       {"name", f.name},
                       {"size", f.size},
                       {"sha256", f.sha256.empty() ? EventFields() : EventFields(f.sha256)},
                       {"container_version", f.containerVersion.empty() ? EventFields() : EventFields(f.containerVersion)},
                       {"images", std::move(images)}});
  report_.firmware = std::move(f);
}

// Takes the first image whose CPU name matches and stops there. Without an open file or a matching
// image the expected values stay unset, which is different from an expected value of zero.
void CliRunner::FillExpected(CpuReport& cpu) const {
  const auto& r = fl_.rec;
  if (!(r.ubMcFlag1 & MFX_FIRMWARE_OPEN)) return;
  const std::size_t count = std::min<std::size_t>(r.ContData.ubImageCount, r.ContData.pImages.size());
  for (std::size_t i = 0; i < count; ++i) {
    const ImgFileData& img = r.ContData.pImages[i];
    if (Text(img.chCpu.data(), 8) != cpu.name) continue;
    cpu.expectedApplication = Rev(img.uwRevNumber, img.uwRevIndex);
    // A user-data image is no application, so its checksum must not be compared with the one of
    // the application on the target.
    if (img.ubKind != IMG_KIND_USER) cpu.crcFile = img.udAppCrc;
    return;
  }
}

// Turns the growing connect result into events while the connect still runs. It is called on every
// tick of that step and once more by JudgeConnect, so that CPUs found in the last tick are not
// missed.
void CliRunner::WatchConnect() {
  const bool open = report_.linkKind == "serial" ? serial_.IsOpen() : fl_.cq.ubCqDataChannel != CHANNEL_NONE && fl_.udp.ready;
  if (!linkOpenedSent_ && open) {
    linkOpenedSent_ = true;
    Emit("link_opened", {{"link", LinkFields()}});
  }
  const ConnectResult& c = fl_.rec.outcome.connect;
  // The number is still the one from before the step, so the record describes an earlier connect.
  if (c.seq == seen_.connect) return;
  if (c.seq != connectSeqSeen_) {  // another attempt: its CPUs are found anew
    connectSeqSeen_ = c.seq;
    cpusFoundSent_ = 0;
  }
  // cpusFoundSent_ remembers how far the list has been reported. If two CPUs were sent and the
  // result now holds four, only rows 3 and 4 go out.
  for (; cpusFoundSent_ < std::min<std::size_t>(c.cpusFound, c.cpus.size()); ++cpusFoundSent_) {
    const ConnectCpuResult& cpu = c.cpus[cpusFoundSent_];
    const bool noApp = cpu.crc == CrcState::NoApplication;
    Emit("cpu_found", {{"table_row", cpusFoundSent_ + 1},
                       {"address", cpu.address},
                       {"name", Text(cpu.name.data(), 8)},
                       {"bootloader", Rev(cpu.bootRevNo, cpu.bootRevIdx)},
                       {"application", noApp ? EventFields() : EventFields(Rev(cpu.appRevNo, cpu.appRevIdx))},
                       {"crc", cpu.crc == CrcState::Ok ? "ok" : noApp ? "no-application" : "corrupt"}});
  }
}

// The map cpuDoneSent_ carries two facts: an entry means that the start event was handled, and its
// value tells whether the end event has gone out. Later calls for the same CPU find the entry and
// return.
void CliRunner::CpuStarted(int index) {
  if (cpuDoneSent_.count(index)) return;
  cpuDoneSent_[index] = false;
  const auto& c = fl_.rec.CpuData[static_cast<std::size_t>(index) % kCpuRecords];
  Emit("cpu_started", {{"table_row", index + 1},
                       {"address", c.ubCpuAddr},
                       {"name", CpuName(c)},
                       {"action", TargetAction()}});
}

// Gives an empty text when there is no verdict or the CPU is current, as neither has anything to
// explain. Otherwise the verdict comes first and the detail, if there is one, after a colon.
std::string CliRunner::VerifyCause(const std::string& name, const CpuRunOutcome& o) const {
  const char* verdict = VerdictName(o.verdict);
  if (!verdict || o.verdict == VerifyVerdict::Current) return {};
  if (o.verdict == VerifyVerdict::NoImage)
    return "no image for CPU " + name + " in " + Utf8FromPath(PathFromUtf8(opt_.openFile).filename());
  return o.verifyDetail.empty() ? std::string(verdict) : std::string(verdict) + ": " + o.verifyDetail;
}

// Sends the end event of a CPU at most once. TrackFlash calls it as soon as the run moves on to
// the next CPU, the judges for those still open, and the flag in the map keeps the two from
// doubling.
void CliRunner::CpuDone(int index) {
  const auto it = cpuDoneSent_.find(index);
  if (it != cpuDoneSent_.end() && it->second) return;
  cpuDoneSent_[index] = true;
  const auto& c = fl_.rec.CpuData[static_cast<std::size_t>(index) % kCpuRecords];
  const CpuRunOutcome& o = fl_.rec.outcome.cpu[static_cast<std::size_t>(index) % kOutcomeCpus];
  EventFields f = {{"table_row", index + 1}, {"address", c.ubCpuAddr}, {"name", CpuName(c)}};
  const CpuReport* reported = nullptr;
  for (const auto& cpu : report_.cpus)
    if (cpu.index == index) reported = &cpu;
  // The recorded cause is preferred. During a verify run the report is not filled yet when
  // TrackFlash calls, so the cause is then derived from the outcome record.
  std::string cause = reported ? reported->cause : std::string();
  if (opt_.verify) {
    const char* verdict = VerdictName(o.verdict);
    f["result"] = verdict ? "verified" : "failed";
    f["verdict"] = verdict ? EventFields(verdict) : EventFields();
    if (cause.empty()) cause = VerifyCause(CpuName(c), o);
  } else {
    f["result"] = o.bootUpdateFailed ? "failed" : ActionName(o.action);
  }
  f["cause"] = cause.empty() ? EventFields() : EventFields(cause);
  Emit("cpu_done", std::move(f));
}

// The heartbeat of the runner: handles interrupts first, then either watches the action in
// progress or starts the next one. Interrupts come first so that a second Ctrl-C works even while
// a sequence does not settle.
void CliRunner::AfterMainTick() {
  const int interrupts = InterruptCount();
  // Compares a running count, so each press is handled once. Two presses between two ticks raise
  // it to 2 directly and lead straight to the hard stop.
  if (interrupts > handledInterrupts_) {
    handledInterrupts_ = interrupts;
    if (interrupts >= 2) {
      console_.Failure("interrupted: the link is closed");
      HardStop(kExitInterrupted);
      return;
    }
    // Ctrl-C is the operator's Escape key on the main window. A flash or
    // erase run takes it between two CPUs: the one it is at is finished and
    // verified first, which a person should know before pressing it again.
    interrupted_ = true;
    stopTargets_ = true;
    fl_.cmd.MAIN_Callback(fl_.rec.panelMain, EVENT_KEYPRESS, nullptr, VAL_ESC_VKEY, 0);
    // Shown for flash and erase only, where a second Ctrl-C cuts a CPU off in the middle of a
    // change. Verify writes nothing, so the warning would not apply.
    if (waiting_ && step_ == Step::Target && !opt_.verify) {
      const auto& c = fl_.rec.CpuData[std::min<std::size_t>(fl_.mcycle.FlashControlCpu(), kCpuRecords - 1)];
      console_.Note("stopping after CPU " + CpuName(c) +
                    " (Ctrl-C again aborts now and leaves it without an application)");
    }
  }
  if (step_ == Step::Leaving) return;
  if (waiting_) {
    // The watchers run before the settled test, so what happened in the final tick is still
    // recorded before the step is judged.
    if (step_ == Step::Connect) WatchConnect();
    TrackFlash();
    if (!fl_.cmd.IsSettled()) {
      CheckWatchdog();
      return;
    }
    waiting_ = false;
    // Remembered because FinishStep can change step_. The exit step does not advance here: DoExit
    // either has set Leaving or has set waiting_ again for another round.
    const Step judged = step_;
    FinishStep();
    if (judged != Step::Exit && step_ != Step::Leaving) NextStep();
    return;  // one action per tick; the next once the display has caught up
  }
  if (fl_.cmd.IsSettled()) StartStep();
}

// Steps are advanced by number, so the order of the Step enumeration is the order of the run.
// Leaving is the last one and is not passed.
void CliRunner::NextStep() {
  if (step_ != Step::Leaving) step_ = static_cast<Step>(static_cast<int>(step_) + 1);
}

void CliRunner::Ok(const std::string& action) { report_.actions.push_back({action, "ok", {}}); }

// Records the failure and blocks the later target actions through stopTargets_. Saving the log and
// the exit do not look at that flag and still take place.
void CliRunner::Fail(const std::string& action, const std::string& cause) {
  report_.actions.push_back({action, "failed", cause});
  if (!cause.empty()) {
    console_.Failure(cause);
    report_.errors.push_back(cause);
  }
  failed_ = true;
  stopTargets_ = true;
}

// Unlike Fail it leaves failed_ alone, so a run that was only interrupted can be told from one
// that went wrong.
void CliRunner::Interrupted(const std::string& action, const std::string& cause) {
  report_.actions.push_back({action, "interrupted", cause});
  console_.Failure(cause);
  report_.errors.push_back(cause);
  interrupted_ = true;
  stopTargets_ = true;
}

// Starts at most one action per call. Steps that were not asked for, or are blocked, leave the
// switch with break and the loop goes on to the next; a step that did something returns, so the
// display can catch up before the following one.
void CliRunner::StartStep() {
  const int pm = fl_.rec.panelMain;
  const RunOutcome& out = fl_.rec.outcome;
  // Taken before any callback of the step runs, since the callbacks may already raise these
  // numbers. The judges call an outcome fresh when its number differs from the one stored here.
  seen_ = {out.connect.seq, out.flashSeq, out.resetSeq, out.refusal.seq, fl_.uart.loss().count, out.verifySeq};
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
        // A blocked action is still listed, as "not-run", so the report accounts for everything
        // that was requested.
        if (stopTargets_) {
          report_.actions.push_back({"open", "not-run", {}});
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
          report_.actions.push_back({"connect", "not-run", {}});
          break;
        }
        DoConnect();
        // The step number is not advanced here. AfterMainTick waits until the sequence has
        // settled, judges this step and only then moves on.
        waiting_ = true;
        return;
      case Step::Target:
        if (!opt_.HasTargetAction()) break;
        if (stopTargets_) {
          report_.actions.push_back({TargetAction(), "not-run", {}});
          break;
        }
        // The books of the previous run are emptied. workIndex_ starts at -1 so that CPU index 0
        // already counts as a move forward in TrackFlash.
        seconds_.clear();
        workIndex_ = -1;
        cpuDoneSent_.clear();
        progressSent_.clear();
        if (opt_.flash) fl_.cmd.CMD_FLASH_ALL_Callback(pm, MAIN_CMD_TARGET_B, EVENT_COMMIT, nullptr, 0, 0);
        else if (opt_.erase) fl_.cmd.CMD_ERASE_ALL_Callback(pm, MAIN_CMD_TARGET_C, EVENT_COMMIT, nullptr, 0, 0);
        else fl_.cmd.VerifyAll();
        waiting_ = true;
        return;
      case Step::Reset:
        if (!opt_.reset) break;
        if (stopTargets_) {
          report_.actions.push_back({"reset", "not-run", {}});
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

// Only steps that set waiting_ get here with something to judge; the others have finished inside
// StartStep.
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
  // Relies on the five time controls having consecutive numbers from SETT_TIME1 on. Values that
  // were not given are left as the panel shows them.
  for (int i = 0; i < 5; ++i)
    if (opt_.time[i]) panel_.SetCtrlVal(ps, SETT_TIME1 + i, *opt_.time[i]);
  if (opt_.retries) panel_.SetCtrlVal(ps, SETT_RETRIES, *opt_.retries);
  if (opt_.connectAttempts) panel_.SetCtrlVal(ps, SETT_CONNECT_ATTEMPTS, *opt_.connectAttempts);
  if (opt_.blockMode) panel_.SetCtrlVal(ps, SETT_BLOCK_MODE, *opt_.blockMode ? 1 : 0);
  if (opt_.fast) panel_.SetCtrlVal(ps, SETT_FAST_STEPPING, 1);
  // The ring takes positions, not rates: 9600 is 1, 19200 is 2 and 38400 is 3.
  if (opt_.baud) panel_.SetCtrlVal(ps, SETT_SPEED_RING, *opt_.baud == 9600 ? 1 : *opt_.baud == 19200 ? 2 : 3);
  fl_.cmd.CMD_SETT_OK_Callback(ps, 0, EVENT_COMMIT, nullptr, 0, 0);
}

void CliRunner::DoOpen() {
  // The open-firmware command with its file-selection pop-up answered by the
  // file; it runs to completion inside the callback.
  const OpenResult& opened = fl_.interp.lastOpen;
  // opened is a reference to the live record, so the number has to be copied before the callback
  // changes it.
  const std::uint32_t before = opened.seq;
  panel_.fileAnswers.assign(1, {1, opt_.openFile});
  fl_.interp.CMD_OPEN_FW_Callback(fl_.rec.panelMain, 0, EVENT_COMMIT, nullptr, 0, 0);
  // An answer that was not used must not be left for a later file pop-up.
  panel_.fileAnswers.clear();
  const bool fresh = opened.seq != before;
  if (fresh && opened.end == OpenEnd::Opened) {
    NoteFirmware();
    Ok("open");
    return;
  }
  // A reason from the file system goes first, as it explains more than a complaint about the
  // format. The reason of the open result is used only when this call produced that result.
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

// Applies the link options to the host settings, fills the report and then commits the connect
// ring. The commit has to be last, as it starts the connect with the values set before it.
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
    // Ring values 1 to 8 are the COM ports; 100 selects the gateway.
    ring = 100;
    if (opt_.gatewayPort) host.udpGatewayPort = static_cast<std::uint16_t>(*opt_.gatewayPort);
    if (opt_.localPort) host.udpLocalPort = static_cast<std::uint16_t>(*opt_.localPort);
    // The four octet fields, first octet in the first field, as typed.
    int octet[4] = {0, 0, 0, 0};
    // The parser has accepted only complete dotted addresses, so four numbers from 0 to 255 are
    // found here.
    std::sscanf(opt_.udp.c_str(), "%d.%d.%d.%d", &octet[0], &octet[1], &octet[2], &octet[3]);
    for (int i = 0; i < 4; ++i) panel_.SetCtrlVal(pm, MAIN_IP_OCTET1 + i, octet[i]);
    report_.linkKind = "udp";
    report_.gateway = opt_.udp;
    report_.gatewayPort = host.udpGatewayPort;
    report_.localPort = host.udpLocalPort;
  }
  // Read back from the field instead of from --node, so the report also holds the right number
  // when the option is absent. Only the low eight bits count.
  report_.node = IntToNumber(panel_.GetCtrlString(pm, MAIN_STR_NODE_NO)) & 0xFF;
  linkOpenedSent_ = false;
  cpusFoundSent_ = 0;
  panel_.SetCtrlVal(pm, MAIN_RING_CONNECT, ring);
  fl_.cmd.RING_CONNECT_Callback(pm, MAIN_RING_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
}

// Decides between interrupted, connected and failed, in that order, and for a failure picks the
// most specific cause known. The CPU list is taken over first, because a scan that was cut short
// may still have found some.
void CliRunner::JudgeConnect() {
  WatchConnect();
  const ConnectResult& c = fl_.rec.outcome.connect;
  const bool fresh = c.seq != seen_.connect;
  const bool connected = (fl_.rec.ubMcFlag[1] & MF1_TARGET_CONNECTED) != 0;
  // Without a new result the old one says nothing about this connection, so the count is 0 and the
  // list is emptied.
  if (connected) SnapshotCpus(fresh ? c.cpusFound : 0);
  // A partial node (a scan the operator stopped) counts as the node it is.
  // An erase does not use the file's images.
  if (connected && fresh && !opt_.erase) NoteImagesWithoutCpu();
  // A connect that failed on its own is a failure, Ctrl-C or not.
  const bool failedItself = fresh && (c.end == ConnectEnd::CannotConnect || c.end == ConnectEnd::LinkError);
  if ((fresh && c.aborted) || (interrupted_ && !failedItself)) {
    // The operator's abort ends the scan with the CPUs found so far.
    Interrupted("connect", "interrupted: the connect stopped at the operator's request with " +
                               std::to_string(connected ? fl_.rec.ubMcConnectedCpuCnt : 0) + " CPU(s) connected");
    return;
  }
  if (connected && fresh && c.end == ConnectEnd::Connected) {
    Ok("connect");
    return;
  }
  std::string cause;
  // The causes run from the most concrete to the most general: a port that vanished, a port that
  // did not open, no local UDP endpoint, and only then a target that did not answer properly.
  if (const std::string gone = LostPortSince(); !gone.empty()) {
    cause = gone;
  } else if (fresh && c.openFailed) {
    std::string why = serial_.LastError();
    // The serial port may have no text for the failure; the device path is then examined directly.
    if (why.empty()) why = report_.device + ": " + WhyNotAPort(report_.device);
    cause = "COM " + std::to_string(report_.com) + ": " + why;
  } else if (fresh && c.udpChannelFailed) {
    cause = "UDP: no local endpoint for the gateway " + opt_.udp + " (local port " +
            std::to_string(fl_.rec.host.udpLocalPort) + " in use, or no network interface in " +
            fl_.udp.chUdpEthCompIpAdress + "x.x)";
  } else {
    // How far the connect came shapes the message. Only a located CPU is named, unreadable answers
    // point to noise on the line, a clean answer to a later step, and silence to cable, power,
    // node number or rate.
    const bool located = fresh && c.located;
    const bool answered = fresh && c.answered;
    cause = "cannot connect to Target over " + LinkName() +
            (located ? Format(" (node %d, CPU %d)", c.node, c.cpuAddress) : std::string()) +
            (fresh && c.unclearProbe
                 ? ": something answered the probe there, but never with a frame that could be read; check the "
                   "cable and the line for noise"
             : answered ? ": a step of the connect failed (see the log)"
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
  // Only a higher index counts as a move, so the return to 0 at the end is ignored. With the
  // sequence 0, 1, 2, 0 the times of CPUs 0 and 1 are closed here, and that of CPU 2 stays open
  // until the run is judged or stopped.
  if (index > workIndex_) {
    if (workIndex_ >= 0) {
      seconds_[workIndex_] += std::chrono::duration<double>(now - workSince_).count();
      CpuDone(workIndex_);
    }
    workIndex_ = index;
    workSince_ = now;
    CpuStarted(index);
  }
}

// Rebuilds the CPU list of the report from the connect result; a count of 0 just empties it. The
// index kept in each entry is the table row that later links it to CpuData and to the outcome
// records.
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
    // Holds until an outcome says otherwise, so a CPU the run never reached reports the same
    // revision before and after.
    cpu.applicationAfter = cpu.applicationBefore;
    // Without an application the checksum field means nothing and stays unset.
    if (!noApp) cpu.crcTarget = fl_.rec.CpuData[i % kCpuRecords].udAppCrc32;
    FillExpected(cpu);
    cpu.action = "none";
    report_.cpus.push_back(cpu);
  }
}

// Copies what the run did with each CPU into the report. Used when a run is judged and also after
// a hard stop, when only part of the CPUs have been worked on.
void CliRunner::NoteCpuOutcomes() {
  const auto& r = fl_.rec;
  const RunOutcome& out = r.outcome;
  for (auto& cpu : report_.cpus) {
    const CpuRunOutcome& o = out.cpu[static_cast<std::size_t>(cpu.index) % kOutcomeCpus];
    const auto& c = r.CpuData[static_cast<std::size_t>(cpu.index) % kCpuRecords];
    cpu.action = o.bootUpdateFailed ? "failed" : ActionName(o.action);
    // After a skip or a flash the record holds the revision on the target. After an erase or a
    // failure no application can be claimed, so the value is removed. Other outcomes keep the
    // revision found at connect.
    if (o.action == CpuAction::Skipped || o.action == CpuAction::Flashed) cpu.applicationAfter = Rev(c.uwAppRevNo, c.uwAppRevIdx);
    else if (o.action == CpuAction::Erased || o.action == CpuAction::Failed) cpu.applicationAfter.reset();
    if (o.action == CpuAction::Interrupted && o.applicationUnknown) {
      // Half-written: no revision can be claimed for it.
      cpu.applicationAfter.reset();
      cpu.applicationState = "unknown";
      cpu.cause = std::string("interrupted while ") + (opt_.erase ? "erasing" : "flashing") +
                  " it: what it holds is unknown; run the " + TargetAction() + " again";
    } else if (o.action == CpuAction::Interrupted) {
      cpu.cause = "interrupted before its memory was changed";
    }
    if (o.bootUpdate) cpu.bootloader = Rev(c.uwBootRevNo, c.uwBootRevIdx);  // the new loader
    cpu.bytes = o.bytesProgrammed;
    if (const auto t = seconds_.find(cpu.index); t != seconds_.end()) cpu.seconds = t->second;
  }
}

// Judges a flash or erase run and passes verify on to JudgeVerify. The causes are worked out
// before the end events go out, because CpuDone takes its text from the report.
void CliRunner::JudgeTarget() {
  if (opt_.verify) {
    JudgeVerify();
    return;
  }
  const char* action = TargetAction();
  const auto& r = fl_.rec;
  const RunOutcome& out = r.outcome;
  // TrackFlash closes a CPU's time only when the next one begins, so the last one is closed here.
  // Setting workIndex_ to -1 afterwards keeps the span from being added twice.
  if (workIndex_ >= 0) seconds_[workIndex_] += std::chrono::duration<double>(Clock::now() - workSince_).count();
  workIndex_ = -1;

  // Each of these points at the first CPU of its kind in report_.cpus. The list must not grow or
  // shrink while they are in use.
  CpuReport* noImage = nullptr;
  CpuReport* failedCpu = nullptr;
  CpuReport* bootFailed = nullptr;
  NoteCpuOutcomes();
  for (auto& cpu : report_.cpus) {
    const CpuRunOutcome& o = out.cpu[static_cast<std::size_t>(cpu.index) % kOutcomeCpus];
    if (o.action == CpuAction::NoImage && !noImage) noImage = &cpu;
    if (o.action == CpuAction::Failed && !failedCpu) failedCpu = &cpu;
    if (o.bootUpdateFailed && !bootFailed) bootFailed = &cpu;
  }

  const bool fresh = out.flashSeq != seen_.flash;
  // Every CPU the run reached gets its end event, in table order, once the
  // causes are known.
  auto cpusDone = [&] {
    for (const auto& cpu : report_.cpus) {
      const CpuRunOutcome& o = out.cpu[static_cast<std::size_t>(cpu.index) % kOutcomeCpus];
      if (fresh && (o.action != CpuAction::None || cpuDoneSent_.count(cpu.index))) CpuDone(cpu.index);
    }
  };
  // A container may serve several variants of a node, so an image no CPU
  // took fails the flash only when every CPU is required.
  const bool allRequired = opt_.flash && opt_.requireAllCpus && !report_.imagesWithoutCpu.empty();
  if (fresh && out.flash == RunState::Ok && !out.bootUpdateFailed && !allRequired) {
    cpusDone();
    Ok(action);
    return;
  }
  if (fresh && out.flash == RunState::Stopped) {
    // Ctrl-C: the run ended after the CPU it was at; the rest are untouched.
    const CpuReport* last = nullptr;
    int untouched = 0;
    for (const auto& cpu : report_.cpus) {
      const CpuAction a = out.cpu[static_cast<std::size_t>(cpu.index) % kOutcomeCpus].action;
      if (a == CpuAction::None) ++untouched;
      else last = &cpu;
    }
    cpusDone();
    Interrupted(action, std::string("interrupted: the ") + action + " stopped at the operator's request" +
                            (last ? " after CPU " + last->name : std::string()) + "; " + std::to_string(untouched) +
                            " CPU(s) not touched");
    return;
  }

  std::string cause;
  // No run has finished here, so the command probably turned it down. Its refusal line is used
  // only if it appeared during this step.
  if (out.flash == RunState::None || out.flash == RunState::Running) {
    if (out.refusal.seq != seen_.refusal) cause = out.refusal.line;  // refused by the command itself
    if (cause.empty()) cause = std::string("the ") + action + " run did not end";
  } else if (fresh && out.bootImageOverUdp) {
    cause = "a bootloader update image needs the COM port link (--com), not UDP; nothing was sent";
  } else if (fresh && out.flash == RunState::Ok && !out.bootUpdateFailed) {
    cause = ImagesWithoutCpuText() + " (all CPUs required)";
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
  // A run that stopped after a bootloader update names the CPUs it did not reach.
  if (fresh && !out.cpusNotDone.empty()) cause += "; not done: " + out.cpusNotDone;
  // The CPU the run failed at carries the cause too.
  CpuReport* at = noImage ? noImage : bootFailed ? bootFailed : failedCpu;
  // Has to precede cpusDone, otherwise the end event of the CPU at fault would go out without its
  // cause.
  if (at) at->cause = cause;
  cpusDone();
  Fail(action, cause);
}

// Judges a verify run, where success means that every CPU is current and every image in the file
// has found a CPU. The second condition holds without --require-all-cpus.
void CliRunner::JudgeVerify() {
  const auto& r = fl_.rec;
  const RunOutcome& out = r.outcome;
  if (workIndex_ >= 0) seconds_[workIndex_] += std::chrono::duration<double>(Clock::now() - workSince_).count();
  workIndex_ = -1;
  const bool fresh = out.verifySeq != seen_.verify;
  int notCurrent = 0;
  std::string firstOff;
  for (auto& cpu : report_.cpus) {
    const CpuRunOutcome& o = out.cpu[static_cast<std::size_t>(cpu.index) % kOutcomeCpus];
    // Verdicts of an earlier run are not taken over; such a CPU keeps its entry as it was.
    const char* verdict = fresh ? VerdictName(o.verdict) : nullptr;
    if (!verdict) continue;
    cpu.verdict = verdict;
    cpu.action = "verified";
    if (o.verdict != VerifyVerdict::Current) {
      cpu.cause = VerifyCause(cpu.name, o);
      // Only the first CPU that is off is quoted in the summary, for example "2 of 3 CPU(s) do not
      // hold the file's firmware (first: CPU A: differs)". The others keep their causes in their
      // own entries.
      if (notCurrent++ == 0) firstOff = "CPU " + cpu.name + ": " + cpu.cause;
    }
    if (const auto t = seconds_.find(cpu.index); t != seconds_.end()) cpu.seconds = t->second;
  }
  for (const auto& cpu : report_.cpus) {
    const CpuRunOutcome& o = out.cpu[static_cast<std::size_t>(cpu.index) % kOutcomeCpus];
    if (fresh && (o.verdict != VerifyVerdict::None || cpuDoneSent_.count(cpu.index))) CpuDone(cpu.index);
  }
  // An image no connected CPU took is not current on this node either.
  const std::size_t unused = report_.imagesWithoutCpu.size();
  if (fresh && out.verify == RunState::Ok && notCurrent == 0 && unused == 0) {
    Ok("verify");
    return;
  }
  std::string cause;
  if (out.verify == RunState::None || out.verify == RunState::Running) {
    if (out.refusal.seq != seen_.refusal) cause = out.refusal.line;
    if (cause.empty()) cause = "the verify run did not end";
  } else if (out.verify == RunState::Failed) {
    cause = (fresh ? out.failureLine : std::string());
    if (const std::string gone = LostPortSince(); !gone.empty()) cause = gone;
    cause = "verifying failed" + (cause.empty() ? std::string() : ": " + cause);
  } else if (notCurrent == 0) {
    cause = ImagesWithoutCpuText();
  } else {
    cause = std::to_string(notCurrent) + " of " + std::to_string(report_.cpus.size()) +
            " CPU(s) do not hold the file's firmware (first: " + firstOff + ")";
    if (unused > 0) cause += "; " + ImagesWithoutCpuText();
  }
  Fail("verify", cause);
}

// Judges the reset and notes its result for each CPU, also when the reset as a whole has failed.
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
    // A CPU that was flashed, erased or verified before keeps that action; only one with nothing
    // to report yet is listed under its reset.
    if (cpu.action == "none") cpu.action = done ? "reset" : "failed";
  }
  {
    EventFields cpus = EventFields::array();
    for (const auto& cpu : report_.cpus)
      cpus.push_back({{"table_row", cpu.index + 1}, {"name", cpu.name}, {"result", OrNull(cpu.reset)}});
    // At least one CPU must have been reset, so a run that finished without reaching any does not
    // count as a success.
    const bool ok = fresh && out.reset == RunState::Ok && out.cpusReset > 0 && failedName.empty();
    Emit("reset", {{"result", ok ? "ok" : "failed"}, {"cpus", std::move(cpus)}});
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
  // Copied before the callback, since saved refers to the live record.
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
    // Set directly instead of through Fail, which would also block target actions.
    failed_ = true;
    return;
  }
  if (report_.logFile.empty()) report_.logFile = opt_.saveLog;
  Ok("save-log");
}

// Presses the exit command and sees whether the program really quits. If a reset runs first,
// waiting_ is set and FinishStep comes back here once it has settled.
void CliRunner::DoExit() {
  // Three attempts are allowed; the fourth call ends the run by force, so an exit that keeps
  // returning cannot loop forever.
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

// The channel is marked as unused along with the closing, so the command queue no longer regards
// the link as present.
void CliRunner::CloseLink() {
  fl_.link.Close();
  if (serial_.IsOpen()) serial_.Close();
  fl_.cq.ubCqDataChannel = CHANNEL_NONE;
}

// Ends the run at once, whatever step it is in: completes the report, closes the link, saves the
// log and leaves the loop. The given code is stored first and outranks the one Run would work out,
// even if saving the log fails afterwards.
void CliRunner::HardStop(int exitCode) {
  exitCode_ = exitCode;
  const bool running = waiting_ && step_ != Step::Exit && step_ != Step::Leaving;
  if (running) {
    // Indexed by the number of the step. The empty places are Target, whose name depends on the
    // options and is filled in below, and Leaving.
    const char* names[] = {"accept", "settings", "open", "node", "connect", "", "reset", "save-log", "exit", ""};
    std::string name = names[static_cast<int>(step_)];
    if (step_ == Step::Target) name = TargetAction();
    report_.actions.push_back({name, exitCode == kExitInterrupted ? "interrupted" : "failed", {}});
    if (step_ == Step::Target && !opt_.verify) {
      // The CPUs the run has done keep what it did; the one it was at is cut off.
      if (workIndex_ >= 0) seconds_[workIndex_] += std::chrono::duration<double>(Clock::now() - workSince_).count();
      workIndex_ = -1;
      // Has to come before NoteCpuOutcomes, which copies the outcome records into the report.
      fl_.mcycle.McycleInterruptRun();
      NoteCpuOutcomes();
    }
  }
  // Every action asked for after this one is listed as not run.
  const int from = static_cast<int>(step_) + (running ? 1 : 0);
  for (int s = from; s < static_cast<int>(Step::SaveLog); ++s) {
    switch (static_cast<Step>(s)) {
      case Step::Open:
        if (!opt_.openFile.empty()) report_.actions.push_back({"open", "not-run", {}});
        break;
      case Step::Connect:
        if (opt_.HasLink()) report_.actions.push_back({"connect", "not-run", {}});
        break;
      case Step::Target:
        if (opt_.HasTargetAction()) report_.actions.push_back({TargetAction(), "not-run", {}});
        break;
      case Step::Reset:
        if (opt_.reset) report_.actions.push_back({"reset", "not-run", {}});
        break;
      default: break;
    }
  }
  waiting_ = false;
  CloseLink();
  fl_.mcycle.McycleReset();
  panel_.waitCursor = false;
  // The log is saved all the same, with every line the run wrote.
  if (from <= static_cast<int>(Step::SaveLog) && !opt_.saveLog.empty()) {
    // Moves the lines still waiting into the log box before it is saved. The guard ends the loop
    // after one full queue, should the counter not reach zero.
    for (int guard = 0; fl_.hmi.uwHiQueueCounter != 0 && guard < static_cast<int>(kHiQueueSize); ++guard)
      fl_.hmi.HmiGetQueue();
    DoSaveLog();
  }
  step_ = Step::Leaving;
  panel_.QuitUserInterface();
}

// Called while an action is unsettled. A new state, another log line or another block each restart
// the clock, so a slow run is left alone and only one with none of the three for 300 s is ended.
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
  // Written out here instead of calling Fail, because HardStop adds the entry for the action and a
  // second one would appear.
  console_.Failure(cause);
  report_.errors.push_back(cause);
  failed_ = true;
  HardStop(kExitFailed);
}

// Serves the console line and the progress events, each with its own rate limit, and returns early
// when neither is due. A negative percentage means that the bar has gone.
void CliRunner::OnProgress(int row, int percent) {
  if (percent < 0) {
    console_.Progress("");
    return;
  }
  // The CPU the bar belongs to has started before its first progress event.
  TrackFlash();
  const auto now = Clock::now();
  // At 100 percent the line is drawn regardless of the interval, so the display does not stop just
  // short of the end.
  const bool draw = !(now - progressDrawn_ < kProgressInterval && percent < 100);
  auto sent = progressSent_.find(row);
  // The interval is kept for each row, so the first progress of a new CPU is reported at once.
  const bool event = events_ && (sent == progressSent_.end() || now - sent->second >= kEventProgressInterval);
  if (!draw && !event) return;
  const auto& r = fl_.rec;
  const FlashProgress& p = r.outcome.progress;
  std::string name = "CPU " + std::to_string(row);
  // Rows count from 1 and records from 0. A row outside the table, or a CPU without a name, is
  // shown by its number.
  if (row >= 1 && row <= static_cast<int>(kCpuRecords)) {
    const std::string n = CpuName(r.CpuData[static_cast<std::size_t>(row - 1)]);
    if (!n.empty()) name = n;
  }
  // Bytes per second over the queue clock since the CPU's first block.
  const double seconds = static_cast<double>(fl_.cq.CqTimerGetCurrentTime() - p.startMs) / 1000.0;
  // In the first 0.2 s the figure would be wild, so the rate stays 0 and the time left shows as
  // "--:--". With 30000 of 90000 bytes done after 10 s the rate is 3000 bytes per second and 20 s
  // remain, shown as "0:20".
  const double rate = seconds > 0.2 ? p.bytesDone / seconds : 0.0;
  std::string left = "--:--";
  if (rate > 0 && p.bytesTotal >= p.bytesDone) {
    const auto s = static_cast<long>((p.bytesTotal - p.bytesDone) / rate + 0.5);
    left = Format("%ld:%02ld", s / 60, s % 60);
  }
  if (event) {
    progressSent_[row] = now;
    Emit("progress", {{"table_row", row},
                      {"name", name},
                      {"pass", p.pass == 2 ? "extended" : "application"},
                      {"block", std::min<unsigned>(p.blockIndex + 1u, p.blockCount)},
                      {"blocks", p.blockCount},
                      {"percent", std::clamp(percent, 0, 100)},
                      {"bytes_done", p.bytesDone},
                      {"bytes_total", p.bytesTotal},
                      {"bytes_per_second", std::round(rate)},
                      {"seconds_left", rate > 0 && p.bytesTotal >= p.bytesDone
                                           ? EventFields(std::round((p.bytesTotal - p.bytesDone) / rate))
                                           : EventFields()}});
  }
  if (!draw) return;
  progressDrawn_ = now;
  const std::string pass = p.pass == 2 ? " (extended)" : "";
  console_.Progress(Format("%s%s  block %u/%u  %3d%%  %s  %s left", name.c_str(), pass.c_str(),
                           std::min<unsigned>(p.blockIndex + 1u, p.blockCount), p.blockCount,
                           std::clamp(percent, 0, 100), RateText(rate).c_str(), left.c_str()));
}

// Gives the line about a port lost since the current step began, else an empty text. A loss from
// an earlier step is already in seen_ and is not blamed on this one.
std::string CliRunner::LostPortSince() const {
  const auto& loss = fl_.uart.loss();
  return loss.count != seen_.losses ? loss.line : std::string();
}

// Brings the output to a clean end: queued lines first, then an unfinished one, then the removal
// of the progress line.
void CliRunner::LoopEnded() {
  // Lines still queued for the log window are shown before the window goes.
  for (int guard = 0; fl_.hmi.uwHiQueueCounter != 0 && guard < static_cast<int>(kHiQueueSize); ++guard)
    fl_.hmi.HmiGetQueue();
  // A line left open (a hard stop in the middle of a sequence) is shown too.
  const int pm = fl_.rec.panelMain;
  const std::string& box = panel_.Control(pm, MAIN_LOG).textBox;
  // Completed lines have gone out through onLine, so only the part behind the last line break is
  // written: a box ending in "done\nwait" adds just "wait".
  if (!box.empty() && box.back() != '\n') {
    const std::size_t nl = box.rfind('\n');
    console_.LogLine(nl == std::string::npos ? box : box.substr(nl + 1));
  }
  console_.Progress("");
}

}  // namespace fwl::cli
