#pragma once
// An in-memory panel: the three panels and their controls by number, with
// scripted pop-up answers and a tick driver in virtual or real time. The
// headless front-end and the tests run the logic on it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/panel.h"

namespace fwl {

struct HeadlessCell {
  std::string text;
  std::uint32_t color = 0xFFFFFF;
};

struct HeadlessControl {
  int value = 0;
  std::string text;       // string controls
  std::string textBox;    // text box contents, lines separated by '\n'
  bool dimmed = false;
  std::map<std::pair<int, int>, HeadlessCell> cells;  // (column, row)
  std::map<int, std::string> rowLabels;
  int rows = 0;
};

struct HeadlessPanelState {
  int resource = 0;
  bool visible = false;
  bool dimmed = false;
  bool discarded = false;
  std::string title;
  std::map<int, int> attributes;
  std::map<int, HeadlessControl> controls;
};

// A pop-up that was shown, for tests to inspect.
struct ShownPopup {
  enum Kind { Confirm, Message, FileSelect } kind;
  std::string title;
  std::string message;
  FileSelectRequest request;
};

class HeadlessPanel : public Panel {
 public:
  HeadlessPanel();

  bool InitRuntime() override { return !failRuntime; }
  int LoadPanel(int parent, const std::string& panelFile, int resource) override;
  void DisplayPanel(int panel) override;
  void HidePanel(int panel) override;
  void DiscardPanel(int panel) override;
  void SetPanelDimmed(int panel, bool dimmed) override;
  void SetPanelTitle(int panel, const std::string& title) override;
  void SetPanelAttribute(int panel, int attribute, int value) override;

  void SetCtrlVal(int panel, int control, int value) override;
  int GetCtrlVal(int panel, int control) override;
  void SetCtrlString(int panel, int control, const std::string& text) override;
  std::string GetCtrlString(int panel, int control) override;
  void SetCtrlDimmed(int panel, int control, bool dimmed) override;
  void SetActiveCtrl(int panel, int control) override;

  void AppendText(int panel, int control, const std::string& text) override;
  void ResetTextBox(int panel, int control) override;
  int GetNumTextBoxLines(int panel, int control) override;
  std::string GetTextBoxLine(int panel, int control, int index) override;
  void DeleteTextBoxLine(int panel, int control, int index) override;

  void SetTableCellVal(int panel, int control, int column, int row, const std::string& text) override;
  void SetTableCellColor(int panel, int control, int column, int row, std::uint32_t rgb) override;
  void SetTableRowLabel(int panel, int control, int row, const std::string& label) override;
  void InsertTableRows(int panel, int control, int beforeRow, int count) override;

  int ConfirmPopup(const std::string& title, const std::string& message) override;
  int MessagePopup(const std::string& title, const std::string& message) override;
  FileSelectResult FileSelectPopup(const FileSelectRequest& request) override;

  void SetCpuProgress(int row, int percent) override { cpuProgress[row] = percent; }
  void SetWaitCursor(bool on) override { waitCursor = on; }
  bool GetWaitCursorState() override { return waitCursor; }

  void SetTimerCallbacks(std::function<void()> mainTick, std::function<void()> textTick) override;
  void SetTickHints(std::function<bool()> quiet, std::function<bool()> textWaiting) override;
  void SetAnswerPass(std::function<bool()> pass) override { answerPass_ = std::move(pass); }
  // Runs ticks until a quit is requested: in real time (paced every 2 ms) or,
  // in virtual time, as fast as possible up to maxVirtualTicks.
  void RunUserInterface() override;
  void QuitUserInterface() override { quitRequested = true; }

  // Tick driver. One turn = one main tick followed by textTicksPerMainTick text ticks.
  void RunTicks(long turns);
  // Virtual-time turns until pred() holds or maxTurns pass; returns whether pred() held.
  bool RunUntil(const std::function<bool()>& pred, long maxTurns);
  // Real-time turns, one per 2 ms, until pred() holds, a quit is requested, or
  // the timeout passes. While the logic is quiet (see SetTickHints) the driver
  // sleeps idleWake at a time and then runs the turns it missed back to back, so
  // the number of turns still follows the clock; otherwise it wakes for every
  // turn. Whenever it would sleep, queued display entries are shown first
  // (DrainText). Without hints every turn is paced. Between turns, while the
  // answer pass (see SetAnswerPass) says a sequence waits on the link, the
  // driver runs it every answerSlice instead of sleeping to the next turn.
  bool RunRealTimeUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  void Turn();
  // Text ticks back to back while the display queue holds entries (by the
  // textWaiting hint), at most maxTicks; returns how many ran. Lets a caller
  // show every queued line at once, e.g. before the program ends.
  long DrainText(long maxTicks = 500);
  // Whether the quiet hint holds (false without hints).
  bool Quiet() const { return quiet_ && quiet_(); }

  // Inspection helpers.
  HeadlessPanelState& State(int panel) { return panels_.at(panel); }
  HeadlessControl& Control(int panel, int control) { return panels_.at(panel).controls[control]; }
  std::vector<std::string> Lines(int panel, int control);
  int PanelOfResource(int resource) const;

  // Scripted answers; when empty, confirm answers 0 (no) and file selection cancels.
  std::deque<int> confirmAnswers;
  std::deque<FileSelectResult> fileAnswers;
  std::vector<ShownPopup> popups;
  std::map<int, int> cpuProgress;  // row -> last percent set

  // Called with every complete line appended to a text box (panel, control, line without '\n').
  std::function<void(int, int, const std::string&)> onLine;

  bool failRuntime = false;
  int failLoadResource = 0;  // a resource number whose load fails
  bool waitCursor = false;
  bool quitRequested = false;
  bool realTime = false;
  long maxVirtualTicks = 10'000'000;
  int textTicksPerMainTick = 2;
  long ticks = 0;
  // Real-time pacing: the sleep between wake-ups while quiet, and the number of
  // sleeps so far (a measure of wake-ups).
  std::chrono::milliseconds idleWake{100};
  std::chrono::microseconds answerSlice{50};
  long sleeps = 0;
  // The real-time driver's clock and sleep; tests put a simulated clock here.
  std::function<std::chrono::steady_clock::time_point()> clockNow = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;

 private:
  std::map<int, HeadlessPanelState> panels_;
  int nextHandle_ = 1;
  std::function<void()> mainTick_;
  std::function<void()> textTick_;
  std::function<bool()> quiet_;
  std::function<bool()> textWaiting_;
  std::function<bool()> answerPass_;
};

}  // namespace fwl
