/*
 * Drives the Hmi layer of a loader started on a headless panel, and then the panel's own tick
 * driver. Text goes through a queue: the tests put log lines and table texts in, take them out one
 * at a time with HmiGetQueue or all at once with rig.Drain, and read the result back from the
 * panel's controls. Cell colours bypass that queue. The driver tests replace the panel's clock and
 * sleep with a simulated time point, so they can count ticks, sleeps and elapsed time exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "support/loader_fixture.h"

namespace fwl {
namespace {

class HmiTest : public ::testing::Test {
 protected:
  void SetUp() override { fl = &rig.StartAccepted(); }
  Hmi& H() { return fl->hmi; }
  int PM() { return rig.Main(); }
  std::string LogText() { return rig.panel.Control(PM(), MAIN_LOG).textBox; }
  HeadlessCell& Cell(int column, int row) { return rig.panel.Control(PM(), MAIN_CPU_TABLE).cells[{column, row}]; }
  // Only queues the text: nothing reaches the log until HmiGetQueue or a drain runs. The default
  // priority passes the mask the loader starts with, so tests that set no mask see their text.
  void Queue(const std::string& text, std::uint8_t prio = HI_PRIO_LOG) {
    H().HmiLogWindowOut(text, static_cast<std::uint16_t>(PM()), prio, MAIN_LOG);
  }

  test::LoaderRig rig;
  FirmwareLoader* fl = nullptr;
};

// The queue holds 500 entries, shared by log and table texts. When it is full, new entries are
// dropped without moving the counter, and the rest still comes out in order. Taking L0 out frees
// slot 0, where L500 goes, and the drain then completes L0 to L500, 501 lines, with neither
// dropped text among them.
TEST_F(HmiTest, QueueFillsDropsAndReusesFirstFreedSlot) {
  rig.panel.ResetTextBox(PM(), MAIN_LOG);
  for (int i = 0; i < 500; ++i) Queue("L" + std::to_string(i) + "\n");
  EXPECT_EQ(H().uwHiQueueCounter, 500);
  Queue("dropped\n");
  H().HmiTableOut("dropped", static_cast<std::uint16_t>(PM()), MAIN_CPU_TABLE, 1, 1);
  EXPECT_EQ(H().uwHiQueueCounter, 500);
  H().HmiGetQueue();
  Queue("L500\n");
  EXPECT_STREQ(H().HiTxtQueue[0].text.data(), "L500\n");
  rig.Drain();
  const auto lines = rig.LogLines();
  ASSERT_EQ(lines.size(), 501u);
  for (int i = 0; i <= 500; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], "L" + std::to_string(i));
  EXPECT_EQ(Cell(1, 1).text, "");
}

// The 498 put-and-take rounds move both indexes to 498 with the queue empty. Five more entries
// then use slots 498, 499, 0, 1 and 2, which leaves both indexes at 3 after the drain.
TEST_F(HmiTest, IndexesWrapAndOrderIsKept) {
  rig.panel.ResetTextBox(PM(), MAIN_LOG);
  for (int i = 0; i < 498; ++i) {
    Queue("x");
    H().HmiGetQueue();
  }
  rig.panel.ResetTextBox(PM(), MAIN_LOG);
  for (int i = 0; i < 5; ++i) Queue(std::to_string(i));
  EXPECT_EQ(H().uwHiQueueCounterIn, 3);
  rig.Drain();
  EXPECT_EQ(LogText(), "01234");
  EXPECT_EQ(H().uwHiQueueCounterOut, 3);
  H().HmiGetQueue();  // empty queue: nothing changes
  EXPECT_EQ(H().uwHiQueueCounterOut, 3);
  EXPECT_EQ(LogText(), "01234");
}

TEST_F(HmiTest, PriorityMaskAndNewlineRule) {
  struct Case {
    std::uint8_t mask, prio;
    const char* shown;  // what reaches the log
  };
  // A priority passes when it is 0, when it shares a bit with the mask, or when the mask is 32: 6
  // & 4 is 4 and passes, 1 & 4 is 0 and does not. A newline is added unless the priority is 4 or
  // 128.
  const Case cases[] = {
      {4, 4, "a"},        // log lines are appended exactly as queued
      {4, 1, ""},         // fails the mask
      {4, 0, "a\n"},      // priority 0 always passes, and gets a newline
      {32, 1, "a\n"},     // mask 32 lets everything through
      {32, 128, "a"},     // 128 gets no newline either
      {4, 6, "a\n"},      // shares bit 4 with the mask: passes, not 4 or 128: newline
  };
  for (const auto& c : cases) {
    rig.panel.ResetTextBox(PM(), MAIN_LOG);
    H().ubHiTxtBoxPrio = c.mask;
    Queue("a", c.prio);
    rig.Drain();
    EXPECT_EQ(LogText(), c.shown) << "mask " << int(c.mask) << " prio " << int(c.prio);
  }
}

TEST_F(HmiTest, TableTextSetsCellOnly) {
  rig.panel.ResetTextBox(PM(), MAIN_LOG);
  H().HmiTableOut("P0001-02", static_cast<std::uint16_t>(PM()), MAIN_CPU_TABLE, 2, 3);
  H().HmiTableOut("img", static_cast<std::uint16_t>(PM()), MAIN_FILE_TABLE, 1, 2);
  rig.Drain();
  EXPECT_EQ(Cell(2, 3).text, "P0001-02");
  EXPECT_EQ((rig.panel.Control(PM(), MAIN_FILE_TABLE).cells[{1, 2}].text), "img");
  EXPECT_EQ(LogText(), "");
}

TEST_F(HmiTest, LongTextIsCutTo99Characters) {
  rig.panel.ResetTextBox(PM(), MAIN_LOG);
  Queue(std::string(150, 'z'));
  rig.Drain();
  EXPECT_EQ(LogText(), std::string(99, 'z'));
}

// The blink counts its calls: the 200th queues the text, the 400th deletes the line again and sets
// the counter back to 0. The drain after each call matters, because it puts the text in the log
// before the delete comes.
TEST_F(HmiTest, BlinkShowsAtTwoHundredAndDeletesAtFourHundred) {
  rig.panel.ResetTextBox(PM(), MAIN_LOG);
  rig.panel.AppendText(PM(), MAIN_LOG, "FW FLASH: erase\n");
  for (int i = 1; i <= 399; ++i) {
    H().HmiLogWindowBlink("erasing..", static_cast<std::uint8_t>(PM()));
    if (i == 199) {
      EXPECT_EQ(H().uwHiQueueCounter, 0);
    }
    if (i == 200) {
      EXPECT_EQ(H().uwHiQueueCounter, 1);
    }
    rig.Drain();
  }
  EXPECT_EQ(LogText(), "FW FLASH: erase\nerasing..");
  H().HmiLogWindowBlink("erasing..", static_cast<std::uint8_t>(PM()));
  EXPECT_EQ(H().uwHiBlinkCounter, 0);
  EXPECT_EQ(H().uwHiQueueCounter, 0);
  EXPECT_EQ(rig.LogLines(), std::vector<std::string>{"FW FLASH: erase"});
}

// The blink's delete at 400 while its text still waits in the queue takes the
// text back instead of deleting a line logged before the wait.
TEST_F(HmiTest, BlinkDeleteTakesBackTextNotYetShown) {
  rig.panel.ResetTextBox(PM(), MAIN_LOG);
  rig.panel.AppendText(PM(), MAIN_LOG, "FW FLASH: erase\n");
  // No drain runs between the calls, so the text queued at call 200 is still waiting at call 400.
  for (int i = 1; i <= 400; ++i) H().HmiLogWindowBlink("erasing..", static_cast<std::uint8_t>(PM()));
  rig.Drain();
  EXPECT_EQ(rig.LogLines(), std::vector<std::string>{"FW FLASH: erase"});
}

TEST_F(HmiTest, OwnLineTextEndsALineLeftOpen) {
  rig.panel.ResetTextBox(PM(), MAIN_LOG);
  // This text has no newline, so the first LogOwnLine must end the line before writing its own.
  // The second finds the line already ended and adds no blank one.
  H().Log("Block   0: ..");
  H().LogOwnLine("COM 1: port gone: x\n");
  H().LogOwnLine("COM 1: port gone: y\n");
  rig.Drain();
  EXPECT_EQ(rig.LogLines(), (std::vector<std::string>{"Block   0: ..", "COM 1: port gone: x", "COM 1: port gone: y"}));
}

TEST_F(HmiTest, ColourCodesAndTableClearing) {
  struct Case {
    std::uint8_t code;
    std::uint32_t rgb;
  };
  // Codes 0 to 3 give red, green, white and black; a code outside them, such as 200, gives black
  // as well. HmiSetTableColFwCell colours column 2, HmiSetTableColBootCell column 1.
  for (const Case c : {Case{0, 0xFF0000}, Case{1, 0x00FF00}, Case{2, 0xFFFFFF}, Case{3, 0x000000}, Case{200, 0}}) {
    H().HmiSetTableColFwCell(PM(), 4, c.code);
    H().HmiSetTableColBootCell(PM(), 5, c.code);
    EXPECT_EQ(Cell(2, 4).color, c.rgb) << int(c.code);
    EXPECT_EQ(Cell(1, 5).color, c.rgb) << int(c.code);
  }
  // Empties the queue first, so that the counter below shows only what the clear adds; clearing 0
  // rows adds nothing.
  rig.Drain();
  H().HmiClrControlTable(0);
  EXPECT_EQ(H().uwHiQueueCounter, 0);

  for (int r = 1; r <= 8; ++r) {
    H().HmiSetTableColFwCell(PM(), r, HI_CODE_RED);
    H().HmiSetTableColBootCell(PM(), r, HI_CODE_GREEN);
    H().HmiTableOut("X", static_cast<std::uint16_t>(PM()), MAIN_CPU_TABLE, 1, static_cast<std::uint8_t>(r));
    H().HmiSetTableCellLabel(PM(), r, "CPU");
  }
  rig.Drain();
  H().HmiClrControlTable(8);
  // Colours change at once, the texts only when the display queue drains; labels stay.
  EXPECT_EQ(Cell(2, 8).color, HI_COLOR_WHITE);
  EXPECT_EQ(Cell(1, 1).color, HI_COLOR_WHITE);
  EXPECT_EQ(Cell(1, 1).text, "X");
  // Eight rows with two text cells each give 16 queued entries.
  EXPECT_EQ(H().uwHiQueueCounter, 16);
  rig.Drain();
  EXPECT_EQ(Cell(1, 1).text, "");
  EXPECT_EQ(rig.panel.Control(PM(), MAIN_CPU_TABLE).rowLabels[1], "CPU");
}

TEST_F(HmiTest, MessageBoxesAnswerFromThePlatform) {
  rig.panel.confirmAnswers = {1, 0};
  EXPECT_EQ(H().HmiYesNoMessageBox("Reset", "Reset before Quit?"), 1);
  EXPECT_EQ(H().HmiYesNoMessageBox("Reset", "Reset before Quit?"), 0);
  EXPECT_EQ(H().HmiOkMessageBox("Help", "text"), 0);
  ASSERT_EQ(rig.panel.popups.size(), 3u);
  EXPECT_EQ(rig.panel.popups[2].message, "text");
}

// The headless tick driver in real time, over a simulated clock: sleeping
// moves the clock to the wake-up time, so runs are exact and take no time.
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// Both functions capture t by reference, so t must outlive the panel's use of them. Taking the
// maximum keeps a wake-up time already past from moving the clock backwards.
void SimulateClock(HeadlessPanel& panel, Clock::time_point& t) {
  panel.clockNow = [&t] { return t; };
  panel.sleepUntil = [&t](Clock::time_point to) { t = std::max(t, to); };
}

class TickDriverTest : public HmiTest {
 protected:
  void SetUp() override {
    HmiTest::SetUp();
    rig.Drain();
    SimulateClock(rig.panel, now);
  }
  Clock::time_point now{};
};

TEST_F(TickDriverTest, QuietOnlyWhileAMainTickWouldJustAdvanceTheClock) {
  EXPECT_TRUE(rig.panel.Quiet());
  struct Case {
    const char* name;
    std::function<void(FirmwareLoader&)> change;
  };
  const Case cases[] = {
      {"signal queued", [](FirmwareLoader& f) { f.mcycle.McycleSignalQueuePut(SIG_CONNECT); }},
      {"sequence running", [](FirmwareLoader& f) { f.rec.uwMcycleState = 0x0300; }},
      {"return state pushed", [](FirmwareLoader& f) { f.mcycle.McyclePush(0x0304); }},
      {"serial channel", [](FirmwareLoader& f) { f.cq.ubCqDataChannel = CHANNEL_SERIAL; }},
      {"UDP channel", [](FirmwareLoader& f) { f.cq.ubCqDataChannel = CHANNEL_UDP; }},
      {"link open", [](FirmwareLoader& f) { f.rec.UserData.ubFlags |= UF_LINK_OPEN; }},
      {"request queued", [](FirmwareLoader& f) { f.cq.cqDataQueue[9].ubStatus = CQ_STATE_WAITING; }},
  };
  // Each change goes to a fresh loader, so a case stops being quiet only because of its own
  // change; the ASSERT proves the loader was quiet before it.
  for (const auto& c : cases) {
    test::LoaderRig other;
    auto& f = other.StartAccepted();
    ASSERT_TRUE(other.panel.Quiet()) << c.name;
    c.change(f);
    EXPECT_FALSE(other.panel.Quiet()) << c.name;
  }
}

TEST_F(TickDriverTest, QuietRunsWakeRarelyButKeepTheTickCount) {
  struct Case {
    bool quiet;
    long sleeps;
  };
  // One second: 501 main ticks either way (one at the start, one per 2 ms);
  // quiet, one wake-up per 100 ms instead of one per tick.
  for (const Case c : {Case{true, 10}, Case{false, 500}}) {
    test::LoaderRig r;
    auto& f = r.StartAccepted();
    Clock::time_point t{};
    SimulateClock(r.panel, t);
    if (!c.quiet) f.rec.UserData.ubFlags |= UF_LINK_OPEN;
    const std::uint32_t clock0 = f.cq.udCqTimerCnt;
    EXPECT_FALSE(r.panel.RunRealTimeUntil([] { return false; }, ms(1000))) << c.quiet;
    EXPECT_EQ(r.panel.ticks, 501) << c.quiet;
    // The loader's timer moves by 2 per main tick, so 501 ticks add 1002, whether or not the
    // driver slept through some of them.
    EXPECT_EQ(f.cq.udCqTimerCnt - clock0, 2u * 501u) << c.quiet;
    EXPECT_EQ(r.panel.sleeps, c.sleeps) << c.quiet;
  }
}

TEST_F(TickDriverTest, AfterAStallOnlyQuietTicksCatchUp) {
  // 60 ms lost once (the process was not scheduled): quiet ticks are made up;
  // with a link open the schedule starts again instead of bursting 30 ticks.
  for (const bool quiet : {true, false}) {
    test::LoaderRig r;
    auto& f = r.StartAccepted();
    Clock::time_point t{};
    SimulateClock(r.panel, t);
    if (!quiet) f.rec.UserData.ubFlags |= UF_LINK_OPEN;
    bool stalled = false;
    auto pred = [&] {
      // The predicate runs inside the driver's loop, so moving t here looks to the driver like
      // lost time. Without a stall, 400 ms give 201 ticks.
      if (!stalled && t >= Clock::time_point{} + ms(200)) {
        stalled = true;
        t += ms(60);
      }
      return false;
    };
    r.panel.RunRealTimeUntil(pred, ms(400));
    EXPECT_TRUE(stalled);
    if (quiet) {
      EXPECT_EQ(r.panel.ticks, 201);
    } else {
      // 60 ms are 30 ticks of 2 ms; the bounds, 170 to 176, leave room for the point where the
      // schedule starts again.
      EXPECT_LE(r.panel.ticks, 201 - 25);
      EXPECT_GE(r.panel.ticks, 201 - 31);
    }
  }
}

TEST_F(TickDriverTest, QueuedTextIsShownWithoutATickPerEntry) {
  for (int i = 0; i < 300; ++i) Queue("L" + std::to_string(i) + "\n");
  rig.panel.ResetTextBox(PM(), MAIN_LOG);
  // Directly: text ticks back to back, no main tick.
  EXPECT_EQ(rig.panel.DrainText(100), 100);
  EXPECT_EQ(rig.panel.DrainText(), 200);
  EXPECT_EQ(rig.panel.DrainText(), 0);
  EXPECT_EQ(rig.panel.ticks, 0);
  EXPECT_EQ(rig.LogLines().size(), 300u);
  EXPECT_EQ(rig.LogLines().back(), "L299");

  // In real time: the driver shows waiting text before it sleeps, so draining
  // 300 entries takes no more than the first turn.
  for (int i = 0; i < 300; ++i) Queue("M" + std::to_string(i) + "\n");
  EXPECT_TRUE(rig.panel.RunRealTimeUntil([this] { return H().uwHiQueueCounter == 0; }, ms(5000)));
  EXPECT_LE(rig.panel.ticks, 1);
  EXPECT_LE(now - Clock::time_point{}, ms(2));
  EXPECT_EQ(rig.LogLines().back(), "M299");
}

}  // namespace
}  // namespace fwl
