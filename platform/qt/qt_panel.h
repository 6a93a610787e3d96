#pragma once
// The Panel operations over Qt Widgets: the three panels come from Qt Designer
// forms, controls are found by their "ctrlId" property, two precise timers
// drive the main tick and the text tick, and pop-ups are Qt dialogs (or, for
// tests, answers from a script).

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/panel.h"

class QEventLoop;
class QPlainTextEdit;
class QTableWidget;
class QWidget;

namespace fwl {

// Callback forms of the panel run-time, without the callback-data pointer.
using ControlCallback = std::function<int(int panel, int control, int event, int eventData1, int eventData2)>;
using PanelCallback = std::function<int(int panel, int event, int eventData1, int eventData2)>;

// A pop-up as it was requested, kept for tests.
struct QtShownPopup {
  enum Kind { Confirm, Message, FileSelect } kind;
  std::string title;
  std::string message;
  FileSelectRequest request;
  bool defaultNo = false;  // a question whose Return key means no
};

class QtPanel : public QObject, public Panel {
 public:
  // Main tick every 2 ms. The text timer moves one display entry per tick; at
  // 1 ms it drains two entries per main tick, more than the sequences produce
  // on average, so the 500-entry display queue empties between bursts. With
  // the tick hints set, the text timer runs only while entries wait, and while
  // the logic is quiet the main timer wakes every kIdleWakeMs and runs the
  // ticks missed since then back to back.
  static constexpr int kMainTickMs = 2;
  static constexpr int kTextTickMs = 1;
  static constexpr int kIdleWakeMs = 100;

  QtPanel();
  ~QtPanel() override;
  QtPanel(const QtPanel&) = delete;
  QtPanel& operator=(const QtPanel&) = delete;

  bool InitRuntime() override;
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
  // A yes/no question whose default button is No (what Return or a careless
  // click on the default gives); 1 = yes. Scripted like ConfirmPopup.
  int ConfirmPopupDefaultNo(const std::string& title, const std::string& message);
  int MessagePopup(const std::string& title, const std::string& message) override;
  FileSelectResult FileSelectPopup(const FileSelectRequest& request) override;

  // While the wait cursor shows, the controls named here are dimmed on top of
  // what the logic set for them (SetCtrlDimmed), and `stop` is un-dimmed; once
  // it goes, each control is as the logic left it and `stop` is dimmed.
  void SetBusyControls(int panel, std::vector<int> controls, int stop);

  void SetWaitCursor(bool on) override;
  bool GetWaitCursorState() override { return waitCursor_; }

  void SetTimerCallbacks(std::function<void()> mainTick, std::function<void()> textTick) override;
  void SetTickHints(std::function<bool()> quiet, std::function<bool()> textWaiting) override;
  void RunUserInterface() override;
  void QuitUserInterface() override;

  // Callbacks, by panel resource number so that they can be set before the panels are loaded.
  void SetControlCallback(int resource, int control, ControlCallback callback);
  void SetPanelCallback(int resource, PanelCallback callback);

  // Progress bar of a CPU-table row (from 1) on the main panel during a flash:
  // percent 0..100 shows the bar at that value (clamped), a negative value hides it.
  void SetCpuProgress(int row, int percent) override;
  // The bar's value, or -1 when it is hidden or the row does not exist.
  int CpuProgress(int row) const;
  // The text the bar shows (percent, rate, time left); empty without a bar.
  QString CpuProgressText(int row) const;
  // Marks a row's bar as failed: red, with `text` ("failed at 25 %: port lost")
  // in place of its rate; the next SetCpuProgress of the row starts a plain bar again.
  void FailCpuProgress(int row, const QString& text);
  // Whether a row's bar is marked failed.
  bool CpuProgressFailed(int row) const;
  // The byte count of the run a row's bar shows, for its transfer rate; false when unknown.
  std::function<bool(int row, std::uint64_t& totalBytes)> progressBytes;
  // Milliseconds of a monotonic clock; tests replace it.
  std::function<std::int64_t()> clockMs;

  // Where the open box starts when no folder has been used in this run yet.
  std::string firmwareFolder;
  static constexpr int kFileDialogWidth = 920;
  static constexpr int kFileDialogHeight = 560;

  // Widgets, for the front-end and tests; nullptr for unknown handles or ids.
  QWidget* PanelWidget(int panel) const;
  QWidget* Control(int panel, int control) const;
  int PanelOfResource(int resource) const;
  // Renders a panel to a PNG file; false when the panel is unknown or the file cannot be written.
  bool RenderPanel(int panel, const QString& pngPath);

  // Pop-ups answered from a script instead of being shown (tests): confirm
  // answers 0 and file selection cancels once the lists are empty.
  bool scriptedPopups = false;
  std::deque<int> confirmAnswers;
  std::deque<FileSelectResult> fileAnswers;
  std::vector<QtShownPopup> popups;  // every pop-up requested, scripted or shown

  long mainTicks = 0;
  long textTicks = 0;
  long mainWakeUps = 0;  // main timer events, batched or not
  // Whether the main timer now wakes every kIdleWakeMs (quiet) and whether the text timer runs.
  bool BatchingQuietTicks() const { return batching_; }
  bool TextTimerActive() const { return textTimer_.isActive(); }

 private:
  struct PanelRec {
    int resource = 0;
    QWidget* widget = nullptr;
    std::map<int, QWidget*> controls;
    std::map<int, int> attributes;
  };

  struct ProgressRun {
    std::int64_t startMs = 0;
    int startPercent = 0;
    int lastPercent = 0;
    bool stepped = false;  // the bar has moved once: the rate counts from there
  };

  bool eventFilter(QObject* watched, QEvent* event) override;
  void EnterControl(QObject* watched);
  QString StartFolder(const FileSelectRequest& request) const;
  static QString WindowTitle(const std::string& title);
  const PanelRec* Find(int panel) const;
  QTableWidget* Table(int panel, int control) const;
  QPlainTextEdit* TextBox(int panel, int control) const;
  void ConnectControl(int panel, int control, QWidget* widget);
  void DeliverControlEvent(int panel, int control, int event, int data1 = 0, int data2 = 0);
  void DeliverPanelEvent(int panel, int event, int data1 = 0, int data2 = 0);
  void SetupCpuTable(QTableWidget* table);
  void EnsureProgressBar(QTableWidget* table, int rowIndex);
  void Tick(const std::function<void()>& tick, long& counter);
  void OnMainTimer();
  void OnTextTimer();
  // While batching: runs the quiet ticks due by now, back to back.
  void CatchUpQuietTicks();
  // Chooses the main timer's pace and starts the text timer when text waits.
  void Retime();
  QWidget* PopupParent() const;
  void ActivateMainPanel();

  std::map<int, PanelRec> panels_;
  int nextHandle_ = 1;
  std::map<std::pair<int, int>, ControlCallback> controlCallbacks_;
  std::map<int, PanelCallback> panelCallbacks_;
  std::function<void()> mainTick_;
  std::function<void()> textTick_;
  QTimer mainTimer_;
  QTimer textTimer_;
  std::function<bool()> quiet_;
  std::function<bool()> textWaiting_;
  QElapsedTimer clock_;
  qint64 lastTickNs_ = 0;  // when the last main tick was due (batching) or ran
  bool batching_ = false;
  QEventLoop* loop_ = nullptr;
  bool quitRequested_ = false;
  bool waitCursor_ = false;
  int depth_ = 0;  // > 0 while a callback or a tick runs: ticks wait, callbacks do not nest
  QObject* entered_ = nullptr;  // the control the operator is in, compared only, never used
  QString lastOpenFolder_;
  QString lastSaveFolder_;
  QElapsedTimer monotonic_;
  std::map<int, ProgressRun> progressRuns_;
  void ApplyBusyDimming();
  int busyPanel_ = -1;
  std::vector<int> busyControls_;
  int stopControl_ = -1;
  std::map<std::pair<int, int>, bool> logicDimmed_;  // (panel, control) -> dimmed, as the logic set it
};

}  // namespace fwl
