#pragma once
// Display queue drained by the text timer into the log window and table cells,
// plus the table, control and message-box operations.

#include <array>
#include <cstdint>
#include <string>

#include "platform/log_sink.h"

namespace fwl {

class Panel;

inline constexpr std::size_t kHiQueueSize = 500;
inline constexpr std::size_t kHiTextSize = 100;

inline constexpr std::uint8_t HI_PRIO_LOG = 4;
inline constexpr std::uint8_t HI_PRIO_ALL = 32;

inline constexpr std::uint32_t HI_COLOR_RED = 0xFF0000;
inline constexpr std::uint32_t HI_COLOR_GREEN = 0x00FF00;
inline constexpr std::uint32_t HI_COLOR_WHITE = 0xFFFFFF;
inline constexpr std::uint32_t HI_COLOR_BLACK = 0x000000;

inline constexpr std::uint8_t HI_CODE_RED = 0;
inline constexpr std::uint8_t HI_CODE_GREEN = 1;
inline constexpr std::uint8_t HI_CODE_WHITE = 2;

struct HiTxtQueueEntry {
  std::array<char, kHiTextSize> text{};
  std::uint8_t priority = 0;
  std::uint16_t panel = 0;
  std::uint16_t control = 0;
  std::uint8_t column = 0;
  std::uint8_t row = 0;
};

class Hmi : public LogSink {
 public:
  // `panelMain` is the handle of the main panel, where the log window and the
  // tables are.
  Hmi(Panel& panel, const int& panelMain) : panel_(panel), panelMain_(panelMain) {}

  void HmiInit();
  void HmiLogWindowOut(const std::string& text, std::uint16_t panel, std::uint8_t priority, std::uint16_t control);
  void HmiTableOut(const std::string& text, std::uint16_t panel, std::uint16_t control, std::uint8_t column,
                   std::uint8_t row);
  void HmiGetQueue();
  int TXT_TIMER_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  void HmiLogWindowBlink(const std::string& text, std::uint8_t panel);
  void HmiDeleteTextBoxLine(std::uint8_t panel, std::uint16_t control);
  // Blanks the log entries holding exactly `text` that still wait in the
  // display queue; true when there was one.
  bool HmiCancelQueuedLog(const std::string& text);
  int HmiYesNoMessageBox(const std::string& title, const std::string& message);
  int HmiOkMessageBox(const std::string& title, const std::string& message);

  // Shorthand for the sequences: queue a log line (priority 4, log window).
  void Log(const std::string& text) override;
  // Appends to the log window at once, bypassing the queue.
  void LogDirect(const std::string& text) override;
  // Queues a log line that must stand on a line of its own: a line left open by
  // a sequence (progress dots, "opened ...") is ended first.
  void LogOwnLine(const std::string& text) override;
  // The last line the queued log texts completed, as the log window shows it
  // (without its newline): a result record quotes it where a line says why.
  const std::string& LastLogLine() const { return lastLogLine_; }

  // Table and control operations.
  void HmiSetTableRevCellColor(int panel, std::uint32_t color, std::int32_t row, std::uint8_t column);
  void HmiSetTableColFwCell(int panel, std::int32_t row, std::uint8_t code);
  void HmiSetTableColBootCell(int panel, std::int32_t row, std::uint8_t code);
  void HmiSetTableCellLabel(int panel, std::int32_t row, const std::string& text);
  void HmiInsertTableCell(int panel);
  void HmiClrControlTable(std::uint8_t rows);
  void HmiClrFileTable(std::uint8_t rows);
  void HmiButtonDeactive(std::uint8_t panel, std::uint16_t control);
  void HmiButtonActive(std::uint8_t panel, std::uint16_t control);
  void HmiSetCursor(std::uint8_t on);
  void HmiSetRingCom(std::uint8_t value);

  static std::uint32_t ColorOfCode(std::uint8_t code);

  // Queue state, visible for tests and for the front-ends' diagnostics.
  std::array<HiTxtQueueEntry, kHiQueueSize> HiTxtQueue{};
  std::uint16_t uwHiQueueCounterIn = 0;
  std::uint16_t uwHiQueueCounterOut = 0;
  std::uint16_t uwHiQueueCounter = 0;
  std::uint8_t ubHiFlag = 0;
  std::uint8_t ubHiTxtBoxPrio = 0;
  std::uint16_t uwHiBlinkCounter = 0;

 private:
  bool Enqueue(const std::string& text, std::uint16_t panel, std::uint8_t priority, std::uint16_t control,
               std::uint8_t column, std::uint8_t row);
  Panel& panel_;
  const int& panelMain_;
  bool logLineOpen_ = false;  // the last log text queued did not end its line
  std::string openLogLine_;   // the queued log text since the last newline
  std::string lastLogLine_;
};

}  // namespace fwl
