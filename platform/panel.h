#pragma once
// What the logic needs from a panel run-time: panels, controls addressed by
// number, tables, text boxes, pop-ups, the wait cursor and the event loop.
// Implemented by the Qt front-end and by the in-memory headless panel.

#include <cstdint>
#include <functional>
#include <string>

namespace fwl {

// Resource numbers of the three panels.
inline constexpr int kResIntro = 1;
inline constexpr int kResMain = 2;
inline constexpr int kResSett = 3;

// Events delivered to callbacks.
inline constexpr int EVENT_COMMIT = 1;
inline constexpr int EVENT_KEYPRESS = 7;
inline constexpr int EVENT_GOT_FOCUS = 8;
inline constexpr int EVENT_CLOSE = 11;
inline constexpr int EVENT_TIMER_TICK = 15;
inline constexpr int VAL_ESC_VKEY = 0x0300;

// Main panel controls.
inline constexpr int MAIN_RING_CONNECT = 2;
inline constexpr int MAIN_CMD_TARGET_A = 4;  // target-command buttons, dimmed until connected
inline constexpr int MAIN_CMD_TARGET_B = 7;
inline constexpr int MAIN_CMD_TARGET_C = 8;
inline constexpr int MAIN_IP_OCTET1 = 11;  // first octet of the gateway address
inline constexpr int MAIN_IP_OCTET2 = 12;
inline constexpr int MAIN_IP_OCTET3 = 13;
inline constexpr int MAIN_IP_OCTET4 = 14;
inline constexpr int MAIN_STR_NODE_NO = 15;
inline constexpr int MAIN_FILE_TABLE = 20;
inline constexpr int MAIN_CPU_TABLE = 21;
inline constexpr int MAIN_LOG = 25;

// Settings panel controls.
inline constexpr int SETT_TIME1 = 2;  // Time1..Time5 are 2..6
inline constexpr int SETT_RETRIES = 7;
inline constexpr int SETT_BLOCK_MODE = 9;
inline constexpr int SETT_SPEED_RING = 20;
inline constexpr int SETT_FAST_STEPPING = 28;  // check box: answer-driven stepping
inline constexpr int SETT_CONNECT_ATTEMPTS = 29;  // how often a connect that cannot reach the target is made

// Terms panel controls.
inline constexpr int INTRO_TEXT = 4;

// Panel attribute set on acceptance of the terms; kept for fidelity, no effect.
inline constexpr int ATTR_ACCEPTED = 596;

enum class FileSelectMode { Open, Save };

struct FileSelectRequest {
  std::string defaultDirectory;
  std::string defaultPattern;  // e.g. "*.fct"
  std::string fileTypes;       // further patterns offered, ";"-separated, may be empty
  std::string title;
  FileSelectMode mode = FileSelectMode::Open;
  bool restrictExtension = false;
};

struct FileSelectResult {
  int result = 0;  // 0 cancelled, 1 existing file chosen, 2 new file name chosen
  std::string path;
};

class Panel {
 public:
  virtual ~Panel() = default;

  // Run-time and panels.
  virtual bool InitRuntime() = 0;
  virtual int LoadPanel(int parent, const std::string& panelFile, int resource) = 0;  // < 0 on failure
  virtual void DisplayPanel(int panel) = 0;
  virtual void HidePanel(int panel) = 0;
  virtual void DiscardPanel(int panel) = 0;
  virtual void SetPanelDimmed(int panel, bool dimmed) = 0;
  virtual void SetPanelTitle(int panel, const std::string& title) = 0;
  virtual void SetPanelAttribute(int panel, int attribute, int value) = 0;

  // Controls.
  virtual void SetCtrlVal(int panel, int control, int value) = 0;
  virtual int GetCtrlVal(int panel, int control) = 0;
  virtual void SetCtrlString(int panel, int control, const std::string& text) = 0;
  virtual std::string GetCtrlString(int panel, int control) = 0;
  virtual void SetCtrlDimmed(int panel, int control, bool dimmed) = 0;
  virtual void SetActiveCtrl(int panel, int control) = 0;

  // Text boxes: lines are indexed from 0; appended text is taken as given.
  virtual void AppendText(int panel, int control, const std::string& text) = 0;
  virtual void ResetTextBox(int panel, int control) = 0;
  virtual int GetNumTextBoxLines(int panel, int control) = 0;
  virtual std::string GetTextBoxLine(int panel, int control, int index) = 0;
  virtual void DeleteTextBoxLine(int panel, int control, int index) = 0;

  // Tables: columns and rows from 1.
  virtual void SetTableCellVal(int panel, int control, int column, int row, const std::string& text) = 0;
  virtual void SetTableCellColor(int panel, int control, int column, int row, std::uint32_t rgb) = 0;
  virtual void SetTableRowLabel(int panel, int control, int row, const std::string& label) = 0;
  virtual void InsertTableRows(int panel, int control, int beforeRow, int count) = 0;  // beforeRow -1 = at end

  // Pop-ups (modal).
  virtual int ConfirmPopup(const std::string& title, const std::string& message) = 0;  // 1 = yes
  virtual int MessagePopup(const std::string& title, const std::string& message) = 0;  // 0 ok, < 0 error
  virtual FileSelectResult FileSelectPopup(const FileSelectRequest& request) = 0;

  // Progress of a CPU-table row during a flash, 0..100; negative hides it. Panels
  // without a progress display ignore it.
  virtual void SetCpuProgress(int /*row*/, int /*percent*/) {}

  // Busy indicator.
  virtual void SetWaitCursor(bool on) = 0;
  virtual bool GetWaitCursorState() = 0;

  // Event loop. The two timers call back into the logic between other callbacks.
  virtual void SetTimerCallbacks(std::function<void()> mainTick, std::function<void()> textTick) = 0;
  // What a panel may use to wake less often: `quiet` holds while a main tick
  // would only advance the clock (sequencer idle, no link, no queued request),
  // so missed ticks may run late, back to back; `textWaiting` holds while the
  // display queue has entries for the text tick. Panels may ignore both.
  virtual void SetTickHints(std::function<bool()> /*quiet*/, std::function<bool()> /*textWaiting*/) {}
  // Answer-driven stepping between ticks: `pass` takes in what the link has
  // delivered and runs the steps it makes possible, without moving the clock;
  // it returns whether a sequence is waiting on the link, so that calling it
  // again before the next tick is worth it. Panels may ignore it (the main
  // tick then runs such a pass at its end only).
  virtual void SetAnswerPass(std::function<bool()> /*pass*/) {}
  virtual void RunUserInterface() = 0;
  virtual void QuitUserInterface() = 0;
};

}  // namespace fwl
