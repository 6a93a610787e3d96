#pragma once
// The command-line runner: the core's start-up and event loop on the headless
// panel, with this class as the operator. Between ticks it clicks what the
// options ask for, in a fixed order, each once the previous action's sequence
// is idle again, and judges each action by what its sequence produced.

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/cli/cli_options.h"
#include "app/cli/events.h"
#include "app/cli/report.h"
#include "platform/headless/headless_panel.h"
#include "sequencer/firmware_loader.h"

namespace fwl {
class SerialPort;
}

namespace fwl::cli {

// The headless panel that also tells the runner when a CPU row's progress changes.
class CliPanel : public HeadlessPanel {
 public:
  void SetCpuProgress(int row, int percent) override {
    HeadlessPanel::SetCpuProgress(row, percent);
    if (onProgress) onProgress(row, percent);
  }
  std::function<void(int, int)> onProgress;
};

// Where a person sees things: the log (stdout, or stderr with --json -), the
// failure lines and the progress line (stderr, the latter on a terminal only).
// A node of a line run has a console of its own (its log file and its line
// on the display).
class Console {
 public:
  Console(std::FILE* log, bool progressAllowed) : log_(log), progress_(progressAllowed) {}
  virtual ~Console() = default;
  virtual void LogLine(const std::string& line);
  virtual void Failure(const std::string& text);
  // A line for the person at the console that is no failure.
  virtual void Note(const std::string& text);
  virtual void Progress(const std::string& text);  // empty: remove the line
  bool progressShown() const { return shown_; }

 private:
  void Clear();
  std::FILE* log_;
  bool progress_;
  bool shown_ = false;
  std::string last_;
};

class CliRunner : public FrontEnd {
 public:
  CliRunner(const CliOptions& options, CliPanel& panel, FirmwareLoader& loader, SerialPort& serial,
            Console& console);

  // Start-up, the actions, the exit; returns the exit code.
  int Run();
  const RunReport& report() const { return report_; }
  RunReport& report() { return report_; }

  // Events go to this sink (none: no events), under the node's name.
  void SetEvents(EventSink* sink) { events_ = sink; }
  // The last event, once the run's exit code is final.
  void EmitRunEnd(int exitCode);

  void AfterMainTick() override;
  void LoopEnded() override;

 private:
  enum class Step { Accept, Settings, Open, Node, Connect, Target, Reset, SaveLog, Exit, Leaving };
  // The result records' sequence numbers when the step began: a record whose
  // number moved since belongs to this step's action.
  struct Seen {
    std::uint32_t connect = 0;
    std::uint32_t flash = 0;
    std::uint32_t reset = 0;
    std::uint32_t refusal = 0;
    std::uint32_t losses = 0;  // ports found gone
    std::uint32_t verify = 0;
  };

  void StartStep();
  void FinishStep();
  void NextStep();
  void Fail(const std::string& action, const std::string& cause);
  // The action ended at the operator's request (Ctrl-C), with why.
  void Interrupted(const std::string& action, const std::string& cause);
  // The run's result as the document and the events give it, for an exit code.
  std::string ResultFor(int exitCode) const;
  // Each CPU's action, revision after, bytes and time from the flash or erase run's records.
  void NoteCpuOutcomes();
  void Ok(const std::string& action);
  void HardStop(int exitCode);
  void CloseLink();
  void CheckWatchdog();

  void DoSettings();
  void DoOpen();
  void DoConnect();
  void JudgeConnect();
  // After a connect that left CPUs connected: the file's images that none of
  // them takes, kept for the document and named on stderr.
  void NoteImagesWithoutCpu();
  // "fw.fct holds an image for CPU DXCU-C, which no connected CPU has".
  std::string ImagesWithoutCpuText() const;
  void JudgeTarget();
  void JudgeReset();
  void JudgeVerify();
  void DoSaveLog();
  void DoExit();

  void Emit(const std::string& type, EventFields fields);
  EventFields LinkFields() const;
  void WatchConnect();  // link opened, CPUs found
  void CpuStarted(int index);
  void CpuDone(int index);
  std::string VerifyCause(const std::string& name, const CpuRunOutcome& o) const;
  void NoteFirmware();
  void NoteSettings();
  void FillExpected(CpuReport& cpu) const;
  const char* TargetAction() const { return opt_.flash ? "flash" : opt_.erase ? "erase" : "verify"; }

  void SnapshotCpus(std::size_t count);  // the connected CPUs as the connect found them
  void TrackFlash();
  void OnProgress(int row, int percent);
  // "COM n: port gone: <why>" when the port's device went away during the step.
  std::string LostPortSince() const;
  std::string LinkName() const;

  const CliOptions& opt_;
  CliPanel& panel_;
  FirmwareLoader& fl_;
  SerialPort& serial_;
  Console& console_;
  RunReport report_;

  Step step_ = Step::Accept;
  bool waiting_ = false;     // the step's sequence runs; judge it once settled
  bool stopTargets_ = false; // a failure or Ctrl-C: no further target actions
  bool failed_ = false;
  bool interrupted_ = false;
  int handledInterrupts_ = 0;
  int exitClicks_ = 0;
  int exitCode_ = -1;  // set by a hard stop

  std::size_t lineCount_ = 0;  // log lines shown so far
  Seen seen_;
  std::chrono::steady_clock::time_point stepStart_;
  std::chrono::steady_clock::time_point lastChange_;
  std::uint16_t lastState_ = 0;
  std::size_t lastLineCount_ = 0;
  std::uint16_t lastBlockIndex_ = 0;

  // Time spent on each CPU in the flash or erase run, by CPU index.
  std::map<int, double> seconds_;
  int workIndex_ = -1;  // the CPU flash control works on
  std::chrono::steady_clock::time_point workSince_;
  std::chrono::steady_clock::time_point progressDrawn_;

  EventSink* events_ = nullptr;
  std::chrono::steady_clock::time_point runStart_;
  bool linkOpenedSent_ = false;
  std::size_t cpusFoundSent_ = 0;
  std::uint32_t connectSeqSeen_ = 0;
  std::map<int, bool> cpuDoneSent_;  // by CPU index: started (false), done (true)
  std::map<int, std::chrono::steady_clock::time_point> progressSent_;
};

}  // namespace fwl::cli
