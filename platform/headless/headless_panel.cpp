/*
 * Keeps panels, controls and text boxes in maps and calls the program's main and text callbacks as
 * its timers would. Display calls store state for the inspection helpers to read back, and pop-ups
 * are recorded and answered from queues. LoadPanel has to come first, since Control throws on a
 * handle that has no entry. The run loops all step through Turn; a quit request ends only
 * RunUserInterface and RunRealTimeUntil, and only after the turn in progress has finished.
 */
#include "platform/headless/headless_panel.h"

#include <algorithm>
#include <thread>

namespace fwl {

HeadlessPanel::HeadlessPanel() = default;

// Handles count up from 1 and are not reused, so the handle of a discarded panel never comes to
// mean another one. A refused resource uses up no handle.
int HeadlessPanel::LoadPanel(int, const std::string&, int resource) {
  if (resource == failLoadResource || resource < kResIntro || resource > kResSett) return -1;
  const int handle = nextHandle_++;
  HeadlessPanelState st;
  st.resource = resource;
  if (resource == kResMain) {
    st.controls[MAIN_STR_NODE_NO].text = "0";
    st.controls[MAIN_CPU_TABLE].rows = 8;
    st.controls[MAIN_FILE_TABLE].rows = 8;
  }
  panels_[handle] = std::move(st);
  return handle;
}

// Searches in handle order: if a resource was loaded twice, the earlier panel is found until it is
// discarded.
int HeadlessPanel::PanelOfResource(int resource) const {
  for (const auto& [h, st] : panels_)
    if (st.resource == resource && !st.discarded) return h;
  return -1;
}

void HeadlessPanel::DisplayPanel(int panel) { panels_[panel].visible = true; }
void HeadlessPanel::HidePanel(int panel) { panels_[panel].visible = false; }
// The entry stays in the map, so State and Control still reach a discarded panel while
// PanelOfResource passes over it.
void HeadlessPanel::DiscardPanel(int panel) {
  auto& st = panels_[panel];
  st.visible = false;
  st.discarded = true;
}
void HeadlessPanel::SetPanelDimmed(int panel, bool dimmed) { panels_[panel].dimmed = dimmed; }
void HeadlessPanel::SetPanelTitle(int panel, const std::string& title) { panels_[panel].title = title; }
void HeadlessPanel::SetPanelAttribute(int panel, int attribute, int value) {
  panels_[panel].attributes[attribute] = value;
}

void HeadlessPanel::SetCtrlVal(int panel, int control, int value) { Control(panel, control).value = value; }
int HeadlessPanel::GetCtrlVal(int panel, int control) { return Control(panel, control).value; }
void HeadlessPanel::SetCtrlString(int panel, int control, const std::string& text) {
  Control(panel, control).text = text;
}
std::string HeadlessPanel::GetCtrlString(int panel, int control) { return Control(panel, control).text; }
void HeadlessPanel::SetCtrlDimmed(int panel, int control, bool dimmed) { Control(panel, control).dimmed = dimmed; }
void HeadlessPanel::SetActiveCtrl(int, int) {}

void HeadlessPanel::AppendText(int panel, int control, const std::string& text) {
  auto& box = Control(panel, control).textBox;
  if (onLine) {
    // Text after the last newline is a line still being built. With "ab" in the box, appending
    // "c\nd" reports "abc"; the "d" is picked up here again by the next append.
    const std::size_t lastNl = box.rfind('\n');
    std::string partial = lastNl == std::string::npos ? box : box.substr(lastNl + 1);
    for (char c : text) {
      if (c == '\n') {
        onLine(panel, control, partial);
        partial.clear();
      } else {
        partial.push_back(c);
      }
    }
  }
  // Added after the callbacks, so onLine sees the box without the new text.
  box += text;
}

void HeadlessPanel::ResetTextBox(int panel, int control) { Control(panel, control).textBox.clear(); }

// A final newline opens no further line: "a\n" gives one line, "a\n\nb" gives three with an empty
// one in the middle, and an empty box gives none.
std::vector<std::string> HeadlessPanel::Lines(int panel, int control) {
  std::vector<std::string> lines;
  const auto& box = Control(panel, control).textBox;
  std::size_t start = 0;
  while (start < box.size()) {
    const std::size_t nl = box.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(box.substr(start));
      break;
    }
    lines.push_back(box.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

int HeadlessPanel::GetNumTextBoxLines(int panel, int control) {
  return static_cast<int>(Lines(panel, control).size());
}

std::string HeadlessPanel::GetTextBoxLine(int panel, int control, int index) {
  const auto lines = Lines(panel, control);
  if (index < 0 || static_cast<std::size_t>(index) >= lines.size()) return {};
  return lines[static_cast<std::size_t>(index)];
}

void HeadlessPanel::DeleteTextBoxLine(int panel, int control, int index) {
  auto lines = Lines(panel, control);
  if (index < 0 || static_cast<std::size_t>(index) >= lines.size()) return;
  auto& box = Control(panel, control).textBox;
  // Has to be read before the box is cleared, because Lines returns the same for "a\nb" and
  // "a\nb\n".
  const bool endsWithNewline = !box.empty() && box.back() == '\n';
  lines.erase(lines.begin() + index);
  box.clear();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    box += lines[i];
    if (i + 1 < lines.size() || endsWithNewline) box += '\n';
  }
  // Deleting a partial last line leaves the cursor at the start of a new line.
  if (!endsWithNewline && !lines.empty()) box += '\n';
}

// A cell comes into being on its first write; column and row are not checked against the row
// count.
void HeadlessPanel::SetTableCellVal(int panel, int control, int column, int row, const std::string& text) {
  Control(panel, control).cells[{column, row}].text = text;
}
void HeadlessPanel::SetTableCellColor(int panel, int control, int column, int row, std::uint32_t rgb) {
  Control(panel, control).cells[{column, row}].color = rgb;
}
void HeadlessPanel::SetTableRowLabel(int panel, int control, int row, const std::string& label) {
  Control(panel, control).rowLabels[row] = label;
}
void HeadlessPanel::InsertTableRows(int panel, int control, int, int count) {
  if (count > 0) Control(panel, control).rows += count;
}

// The pop-up is recorded whether or not an answer is scripted. Answers are used up front to back,
// one per call.
int HeadlessPanel::ConfirmPopup(const std::string& title, const std::string& message) {
  popups.push_back({ShownPopup::Confirm, title, message, {}});
  if (confirmAnswers.empty()) return 0;
  const int a = confirmAnswers.front();
  confirmAnswers.pop_front();
  return a;
}

int HeadlessPanel::MessagePopup(const std::string& title, const std::string& message) {
  popups.push_back({ShownPopup::Message, title, message, {}});
  return 0;
}

FileSelectResult HeadlessPanel::FileSelectPopup(const FileSelectRequest& request) {
  popups.push_back({ShownPopup::FileSelect, request.title, {}, request});
  if (fileAnswers.empty()) return {};
  FileSelectResult a = fileAnswers.front();
  fileAnswers.pop_front();
  return a;
}

void HeadlessPanel::SetTimerCallbacks(std::function<void()> mainTick, std::function<void()> textTick) {
  mainTick_ = std::move(mainTick);
  textTick_ = std::move(textTick);
}

// The count goes up first, so the callbacks see the number of the turn they run in.
void HeadlessPanel::Turn() {
  ++ticks;
  if (mainTick_) mainTick_();
  for (int i = 0; i < textTicksPerMainTick; ++i)
    if (textTick_) textTick_();
}

void HeadlessPanel::RunTicks(long turns) {
  for (long i = 0; i < turns; ++i) Turn();
}

// Tests pred before each turn and once more after the last, so a condition met by the final turn
// still counts.
bool HeadlessPanel::RunUntil(const std::function<bool()>& pred, long maxTurns) {
  for (long i = 0; i < maxTurns; ++i) {
    if (pred()) return true;
    Turn();
  }
  return pred();
}

void HeadlessPanel::SetTickHints(std::function<bool()> quiet, std::function<bool()> textWaiting) {
  quiet_ = std::move(quiet);
  textWaiting_ = std::move(textWaiting);
}

// These text ticks run outside Turn and do not add to ticks.
long HeadlessPanel::DrainText(long maxTicks) {
  long n = 0;
  while (n < maxTicks && textTick_ && textWaiting_ && textWaiting_()) {
    textTick_();
    ++n;
  }
  return n;
}

// Each pass tests pred, then runs a due turn, drains text or sleeps. The timeout is looked at only
// when no turn is due, so a late wake-up still gets its turn before false is returned.
bool HeadlessPanel::RunRealTimeUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  constexpr auto kTick = std::chrono::milliseconds(2);
  constexpr auto kStall = std::chrono::milliseconds(20);
  const auto stop = clockNow() + timeout;
  auto next = clockNow();  // when the next turn is due
  while (!quitRequested) {
    if (pred()) return true;
    const auto now = clockNow();
    if (now >= next) {
      Turn();
      // Counting from the due time, not from now, ties the number of turns to the clock. Example:
      // a turn due at 2 ms with the driver awake at 100 ms moves next to 4; if all stays quiet,
      // the loop below runs 49 more and next ends at 102.
      next += kTick;
      // Quiet turns only advance the clock: the ones missed while asleep run
      // now, back to back, so that every time-out stays where it was.
      while (next <= now && !quitRequested && Quiet() && !pred()) {
        Turn();
        next += kTick;
      }
      // After a stall with work going on, the schedule starts again instead of
      // bursting turns: the target's timers are real.
      const auto after = clockNow();
      // A lag of up to 20 ms is made up turn by turn; beyond that the missed turns are dropped.
      if (after > next + kStall) next = after;
      continue;
    }
    if (now >= stop) return false;
    // Nothing due: show what waits for the text tick, then sleep until the next
    // turn, or while quiet with nothing to show until a batch of turns is due.
    if (DrainText() > 0) continue;
    auto wake = next;
    if (Quiet() && idleWake > kTick) wake = next + (idleWake - kTick);
    // Answer-driven stepping: an answer that arrives before the next turn is
    // taken in within a slice, not at the turn.
    if (answerPass_ && !Quiet() && answerPass_()) wake = std::min(wake, clockNow() + answerSlice);
    ++sleeps;
    // Capped at stop so that a long quiet sleep does not overrun the timeout. With a replacement
    // sleep the clock must still move on, or no turn falls due.
    if (sleepUntil) sleepUntil(std::min(wake, stop));
    else std::this_thread::sleep_until(std::min(wake, stop));
  }
  return pred();
}

// The flag is cleared first, so a quit requested before this call has no effect.
void HeadlessPanel::RunUserInterface() {
  quitRequested = false;
  if (realTime) {
    // The predicate never holds and a year serves as no limit, so in practice a quit ends this
    // run.
    RunRealTimeUntil([] { return false; }, std::chrono::hours(24 * 365));
    return;
  }
  for (long i = 0; i < maxVirtualTicks && !quitRequested; ++i) Turn();
}

}  // namespace fwl
