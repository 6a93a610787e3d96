/*
 * Collects log texts and table cell values in a ring of 500 entries and passes them to the panel
 * one per timer tick, in the order they were queued. Colours, row labels, pop-ups, dimming and
 * LogDirect skip the ring and reach the panel at once, so they can overtake text queued before
 * them. The in and out positions, the entry count and the full flag describe the ring together and
 * must change together. Log also follows line ends, so that LogOwnLine knows whether a line is
 * still open.
 */
#include "display/hmi.h"

#include <algorithm>
#include <cstring>

#include "platform/panel.h"

namespace fwl {

namespace {
constexpr std::uint8_t kHiFlagFull = 0x01;
}

// Empties the queue and restarts the blink cycle. The priority filter and the record of open and
// last log lines keep their values.
void Hmi::HmiInit() {
  ubHiFlag = 0;
  uwHiQueueCounterIn = 0;
  uwHiQueueCounterOut = 0;
  uwHiQueueCounter = 0;
  uwHiBlinkCounter = 0;
  for (auto& e : HiTxtQueue) {
    e.text.fill(0);
    e.priority = 0;
    e.panel = 0;
  }
}

// Callers must check the full flag first: with 500 entries waiting, the in position is back at the
// oldest one, which would be overwritten. The flag is set as the 500th entry goes in.
bool Hmi::Enqueue(const std::string& text, std::uint16_t panel, std::uint8_t priority, std::uint16_t control,
                  std::uint8_t column, std::uint8_t row) {
  auto& e = HiTxtQueue[uwHiQueueCounterIn];
  // An entry holds at most 99 characters and its terminator; longer texts are cut.
  const std::size_t n = std::min(text.size(), kHiTextSize - 1);
  e.text.fill(0);
  std::memcpy(e.text.data(), text.data(), n);
  e.priority = priority;
  e.panel = panel;
  e.control = control;
  e.column = column;
  e.row = row;
  ++uwHiQueueCounter;
  if (uwHiQueueCounter == kHiQueueSize) ubHiFlag |= kHiFlagFull;
  uwHiQueueCounterIn = static_cast<std::uint16_t>(uwHiQueueCounterIn == kHiQueueSize - 1 ? 0 : uwHiQueueCounterIn + 1);
  return true;
}

// Drops the text when the queue is full or the filter rejects it. Priority 0 passes every filter,
// and HI_PRIO_ALL lets every priority through; otherwise the two must share a bit, so filter 4
// passes priority 4 and drops 2.
void Hmi::HmiLogWindowOut(const std::string& text, std::uint16_t panel, std::uint8_t priority,
                          std::uint16_t control) {
  if (ubHiFlag & kHiFlagFull) return;
  if (ubHiTxtBoxPrio != HI_PRIO_ALL && priority != 0 && (priority & ubHiTxtBoxPrio) == 0) return;
  Enqueue(text, panel, priority, control, 0, 0);
}

void Hmi::HmiTableOut(const std::string& text, std::uint16_t panel, std::uint16_t control, std::uint8_t column,
                      std::uint8_t row) {
  if (ubHiFlag & kHiFlagFull) return;
  Enqueue(text, panel, 0, control, column, row);
}

// Shows the oldest entry. It is copied and its slot released before the panel is called, so the
// queue is already consistent if the panel call leads back here.
void Hmi::HmiGetQueue() {
  if (uwHiQueueCounter == 0) return;
  auto& e = HiTxtQueue[uwHiQueueCounterOut];
  const std::string text(e.text.data(), strnlen(e.text.data(), e.text.size()));
  const std::uint8_t priority = e.priority;
  const int panel = e.panel;
  const int control = e.control;
  const int column = e.column;
  const int row = e.row;
  e.text.fill(0);
  e.priority = 0;
  e.panel = 0;
  --uwHiQueueCounter;
  ubHiFlag = static_cast<std::uint8_t>(ubHiFlag & ~kHiFlagFull);
  uwHiQueueCounterOut =
      static_cast<std::uint16_t>(uwHiQueueCounterOut == kHiQueueSize - 1 ? 0 : uwHiQueueCounterOut + 1);

  if (control == MAIN_CPU_TABLE || control == MAIN_FILE_TABLE) {
    panel_.SetTableCellVal(panel, control, column, row, text);
  } else {
    panel_.AppendText(panel, control, text);
    // Texts of priority 4 and 128 bring their own line breaks; the others get one here.
    if (priority != 4 && priority != 128) panel_.AppendText(panel, control, "\n");
  }
}

int Hmi::TXT_TIMER_Callback(int, int, int event, void*, int, int) {
  if (event == EVENT_TIMER_TICK) HmiGetQueue();
  return 0;
}

// Time is counted in calls, and all callers share the counter: the text is queued on the 200th
// call and taken away on the 400th, when the cycle starts again.
void Hmi::HmiLogWindowBlink(const std::string& text, std::uint8_t panel) {
  ++uwHiBlinkCounter;
  if (uwHiBlinkCounter == 200) HmiLogWindowOut(text, panel, HI_PRIO_LOG, MAIN_LOG);
  if (uwHiBlinkCounter == 400) {
    uwHiBlinkCounter = 0;
    // While the text still waits in the queue, the last line shown is another one.
    if (!HmiCancelQueuedLog(text)) HmiDeleteTextBoxLine(panel, MAIN_LOG);
  }
}

bool Hmi::HmiCancelQueuedLog(const std::string& text) {
  bool found = false;
  std::uint16_t at = uwHiQueueCounterOut;
  // Walks only the waiting entries, from the oldest on, and wraps at the end of the ring. Blanked
  // entries stay in place, so positions and count remain valid and each still uses up a tick.
  for (std::uint16_t n = 0; n < uwHiQueueCounter; ++n) {
    auto& e = HiTxtQueue[at];
    const std::string queued(e.text.data(), strnlen(e.text.data(), e.text.size()));
    if (e.control == MAIN_LOG && e.priority == HI_PRIO_LOG && queued == text) {
      // An empty log entry shows nothing (log entries get no line break).
      e.text.fill(0);
      found = true;
    }
    at = static_cast<std::uint16_t>(at == kHiQueueSize - 1 ? 0 : at + 1);
  }
  return found;
}

void Hmi::HmiDeleteTextBoxLine(std::uint8_t panel, std::uint16_t control) {
  const int count = panel_.GetNumTextBoxLines(panel, control);
  if (count > 0) panel_.DeleteTextBoxLine(panel, control, count - 1);
}

int Hmi::HmiYesNoMessageBox(const std::string& title, const std::string& message) {
  return panel_.ConfirmPopup(title, message) == 1 ? 1 : 0;
}

// Returns 1 only if the panel reports a negative result, otherwise 0.
int Hmi::HmiOkMessageBox(const std::string& title, const std::string& message) {
  return panel_.MessagePopup(title, message) < 0 ? 1 : 0;
}

// Queues the text and splits it at newlines: "a\nb" makes "a" the last line and leaves "b" open.
// An empty text does not change whether a line counts as open.
void Hmi::Log(const std::string& text) {
  HmiLogWindowOut(text, static_cast<std::uint16_t>(panelMain_), HI_PRIO_LOG, MAIN_LOG);
  if (!text.empty()) logLineOpen_ = text.back() != '\n';
  for (const char c : text) {
    if (c != '\n') {
      openLogLine_ += c;
      continue;
    }
    lastLogLine_.swap(openLogLine_);
    openLogLine_.clear();
  }
}

void Hmi::LogOwnLine(const std::string& text) { Log(logLineOpen_ ? "\n" + text : text); }

void Hmi::LogDirect(const std::string& text) { panel_.AppendText(panelMain_, MAIN_LOG, text); }

std::uint32_t Hmi::ColorOfCode(std::uint8_t code) {
  switch (code) {
    case HI_CODE_RED: return HI_COLOR_RED;
    case HI_CODE_GREEN: return HI_COLOR_GREEN;
    case HI_CODE_WHITE: return HI_COLOR_WHITE;
    default: return HI_COLOR_BLACK;
  }
}

void Hmi::HmiSetTableRevCellColor(int panel, std::uint32_t color, std::int32_t row, std::uint8_t column) {
  panel_.SetTableCellColor(panel, MAIN_CPU_TABLE, column, row, color);
}

void Hmi::HmiSetTableColFwCell(int panel, std::int32_t row, std::uint8_t code) {
  HmiSetTableRevCellColor(panel, ColorOfCode(code), row, 2);
}

void Hmi::HmiSetTableColBootCell(int panel, std::int32_t row, std::uint8_t code) {
  HmiSetTableRevCellColor(panel, ColorOfCode(code), row, 1);
}

void Hmi::HmiSetTableCellLabel(int panel, std::int32_t row, const std::string& text) {
  panel_.SetTableRowLabel(panel, MAIN_CPU_TABLE, row, text);
}

void Hmi::HmiInsertTableCell(int panel) { panel_.InsertTableRows(panel, MAIN_CPU_TABLE, -1, 1); }

// Rows count from 1. The colours change at once, while the blank texts take two queue entries per
// row: ten rows need twenty ticks to clear.
void Hmi::HmiClrControlTable(std::uint8_t rows) {
  const int p = panelMain_;
  for (int r = 1; r <= rows; ++r) {
    HmiSetTableColFwCell(p, r, HI_CODE_WHITE);
    HmiSetTableColBootCell(p, r, HI_CODE_WHITE);
    HmiTableOut("", static_cast<std::uint16_t>(p), MAIN_CPU_TABLE, 2, static_cast<std::uint8_t>(r));
    HmiTableOut("", static_cast<std::uint16_t>(p), MAIN_CPU_TABLE, 1, static_cast<std::uint8_t>(r));
  }
}

void Hmi::HmiClrFileTable(std::uint8_t rows) {
  const int p = panelMain_;
  for (int r = 1; r <= rows; ++r) {
    HmiTableOut("", static_cast<std::uint16_t>(p), MAIN_FILE_TABLE, 1, static_cast<std::uint8_t>(r));
    panel_.SetTableRowLabel(p, MAIN_FILE_TABLE, r, "");
  }
}

void Hmi::HmiButtonDeactive(std::uint8_t panel, std::uint16_t control) { panel_.SetCtrlDimmed(panel, control, true); }

void Hmi::HmiButtonActive(std::uint8_t panel, std::uint16_t control) { panel_.SetCtrlDimmed(panel, control, false); }

void Hmi::HmiSetCursor(std::uint8_t on) { panel_.SetWaitCursor(on != 0); }

void Hmi::HmiSetRingCom(std::uint8_t value) { panel_.SetCtrlVal(panelMain_, MAIN_RING_CONNECT, value); }

}  // namespace fwl
