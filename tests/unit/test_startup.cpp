/*
 * Drives the loader from its command line through the terms of use and the main loop to its exit,
 * on a rig whose system, panels and user answers are simulated. Callbacks are called directly with
 * an event code, as a click would cause, and the results are read back from the panel state and
 * the shared record. Faults, dates and scripted answers have to be set on the rig before the call
 * that meets them. The exit paths are a parameter table, since they depend on several conditions
 * at once.
 */
#include <gtest/gtest.h>

#include "support/loader_fixture.h"

namespace fwl {
namespace {

TEST(Startup, AccessLevelFromCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int level;
  };
  // The edge cases fix the parsing: "-l95" gives 9 and not 95, a missing digit or missing dash
  // gives 0, and "-l0" followed by "-l9" stays at 0.
  const Case cases[] = {{{}, 0},         {{"-l9"}, 9},        {{"-L9"}, 9},   {{"-l95"}, 9},
                        {{"-l0"}, 0},    {{"-x"}, 0},         {{"-l"}, 0},    {{""}, 0},
                        {{"-l0", "-l9"}, 0}, {{"-l9", "junk"}, 9}, {{"l9"}, 0}};
  for (const auto& c : cases) {
    test::LoaderRig rig;
    auto& fl = rig.Start(c.args);
    // The label must not touch args[0] when the list is empty, as that would read past the end of
    // the vector.
    EXPECT_EQ(fl.rec.ubMcAccessLevel, c.level) << (c.args.empty() ? "<none>" : c.args[0]);
    EXPECT_EQ(fl.rec.ubMcCpuCounter, 8);
  }
}

TEST(Startup, LogWindowInExactOrder) {
  test::LoaderRig rig;
  // A directory that does not exist makes the settings file unfindable, which brings up the two
  // lines about defaults.
  rig.system.dir = "/nonexistent-fwl-dir";
  rig.system.date = {2026, 3, 4};
  rig.system.time = {5, 6, 7};
  rig.Start();
  // Comparing the whole vector catches extra, missing and reordered lines, the blank ones
  // included. The one-digit month, day and time values show the padding: 5, 6, 7 becomes 05:06:07.
  EXPECT_EQ(rig.LogLines(), (std::vector<std::string>{"File not found: Tessarin.ini",
                                                      "Using default parameters and settings", "",
                                                      "Software Rev. SW0077-03", "Date: 2026-03-04", "Time: 05:06:07",
                                                      "Operating system: unknown", ""}));
}

TEST(Startup, OperatingSystemNames) {
  // Codes 0 and 4 lie on either side of the two known ones, so both must fall back to "unknown".
  for (const auto& [code, name] : std::vector<std::pair<int, std::string>>{
           {2, "Windows 95/98"}, {3, "Windows 2000/XP"}, {0, "unknown"}, {4, "unknown"}}) {
    test::LoaderRig rig;
    rig.system.platform = code;
    rig.Start();
    const auto lines = rig.LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Operating system: " + name), lines.end()) << code;
  }
}

TEST(Startup, PanelsTitleTermsAndDimming) {
  test::LoaderRig rig;
  auto& fl = rig.Start();
  auto& p = rig.panel;
  const int pm = rig.Main();
  EXPECT_EQ(p.State(pm).title, "QZ Controls - Tessarin-II   Rev. SW0077-03");
  EXPECT_TRUE(p.State(pm).visible);
  EXPECT_TRUE(p.State(pm).dimmed);
  EXPECT_TRUE(p.State(fl.rec.panelIntro).visible);
  for (int c : {MAIN_CMD_TARGET_A, MAIN_CMD_TARGET_B, MAIN_CMD_TARGET_C}) EXPECT_TRUE(p.Control(pm, c).dimmed);
  const auto terms = p.Lines(fl.rec.panelIntro, INTRO_TEXT);
  // Must be fatal: the lines below index up to terms[5], which a shorter list does not have.
  ASSERT_EQ(terms.size(), 6u);
  EXPECT_EQ(terms[1], "Tessarin-II");
  EXPECT_EQ(terms[3], "Software is provided \"as is\".");
  EXPECT_EQ(terms[4], "Press ACCEPT to confirm these terms of use.");
  EXPECT_EQ(terms[5], "Press DO NOT ACCEPT to exit program.");
  EXPECT_EQ(fl.rec.uwMcycleState, MC_STATE_IDLE);
}

TEST(Startup, FailuresReturnMinusOne) {
  {
    test::LoaderRig rig;
    rig.panel.failRuntime = true;
    rig.Make();
    EXPECT_EQ(rig.loader->cmd.Main({}), -1);
  }
  // A new rig for each resource keeps the failures apart, so each panel load is shown to end Main
  // with -1 by itself.
  for (int res : {kResIntro, kResMain, kResSett}) {
    test::LoaderRig rig;
    rig.panel.failLoadResource = res;
    rig.Make();
    EXPECT_EQ(rig.loader->cmd.Main({}), -1) << res;
  }
}

TEST(Startup, AcceptUndimsAndDeclineQuitsWithMessage) {
  {
    test::LoaderRig rig;
    auto& fl = rig.StartAccepted();
    EXPECT_FALSE(rig.panel.State(rig.Main()).dimmed);
    EXPECT_TRUE(rig.panel.State(fl.rec.panelIntro).discarded);
    EXPECT_EQ(rig.panel.State(rig.Main()).attributes[ATTR_ACCEPTED], 1);
    EXPECT_FALSE(rig.panel.quitRequested);
  }
  {
    test::LoaderRig rig;
    auto& fl = rig.Start();
    // Declining is tested on a loader that was started but not accepted, because the intro panel
    // has to be there still.
    fl.cmd.INTRO_CMD_DISCARD_Callback(fl.rec.panelIntro, 0, EVENT_COMMIT, nullptr, 0, 0);
    EXPECT_TRUE(rig.panel.quitRequested);
    EXPECT_TRUE(rig.panel.State(fl.rec.panelIntro).discarded);
    ASSERT_EQ(rig.panel.popups.size(), 1u);
    EXPECT_EQ(rig.panel.popups[0].title, "");
    EXPECT_EQ(rig.panel.popups[0].message, "Terms of use not accepted !\nProgram will be terminated.");
  }
}

TEST(Startup, MainRunsEventLoopThenDiscardsMainPanel) {
  test::LoaderRig rig;
  rig.Make();
  // Without this limit the loop would have no end here, as no callback asks to quit.
  rig.panel.maxVirtualTicks = 100;
  // Nothing answers the terms: the loop runs its virtual ticks and returns.
  EXPECT_EQ(rig.loader->cmd.Main({}), 0);
  EXPECT_TRUE(rig.panel.State(rig.Main()).discarded);
  EXPECT_EQ(rig.panel.ticks, 100);
}

// A front-end without a person (the command-line runner) acts between ticks on
// the same path: it is called after every main tick until the exit command
// ends the loop, and once more before the main panel goes.
TEST(Startup, FrontEndActsBetweenTicksUntilTheExitCommand) {
  // Plays the user from inside the loop: it accepts the terms after the first tick and presses
  // exit after the fifth. Main does not return in between, so a hook like this is how the test can
  // act while it runs.
  struct Operator : FrontEnd {
    test::LoaderRig* rig = nullptr;
    long calls = 0;
    bool panelThereAtEnd = false;
    void AfterMainTick() override {
      auto& fl = *rig->loader;
      // Counted before the comparisons, so the first call is number 1. The exit on call 5 stops
      // the loop at once, which is why calls and ticks both end at 5.
      ++calls;
      if (calls == 1) fl.cmd.INTRO_CMD_ACCEPT_Callback(fl.rec.panelIntro, 0, EVENT_COMMIT, nullptr, 0, 0);
      if (calls == 5) fl.cmd.CMD_EXIT_Callback(rig->Main(), 0, EVENT_COMMIT, nullptr, 0, 0);
    }
    // The panel state has to be sampled here; once Main has returned, the panel is discarded and
    // the order could no longer be seen.
    void LoopEnded() override { panelThereAtEnd = !rig->panel.State(rig->Main()).discarded; }
  };
  test::LoaderRig rig;
  rig.Make();
  Operator op;
  // Needed before Main, since the hooks dereference this pointer from the first tick on.
  op.rig = &rig;
  EXPECT_EQ(rig.loader->cmd.Main({}, &op), 0);
  EXPECT_EQ(op.calls, 5);
  EXPECT_EQ(rig.panel.ticks, 5);
  EXPECT_TRUE(rig.panel.State(rig.loader->rec.panelIntro).discarded);
  EXPECT_TRUE(op.panelThereAtEnd);
  EXPECT_TRUE(rig.panel.State(rig.Main()).discarded);
}

TEST(Startup, EscapeSetsAbortRequestOnly) {
  test::LoaderRig rig;
  auto& fl = rig.StartAccepted();
  // Two near misses come first, the right event with another key and the right key code with
  // another event. Neither may set the flag, so both have to match.
  fl.cmd.MAIN_Callback(rig.Main(), EVENT_KEYPRESS, nullptr, 'a', 0);
  fl.cmd.MAIN_Callback(rig.Main(), EVENT_CLOSE, nullptr, VAL_ESC_VKEY, 0);
  EXPECT_EQ(fl.rec.ubMcFlag[1] & MF1_ABORT_REQUEST, 0);
  EXPECT_FALSE(rig.panel.quitRequested);  // closing by the frame does nothing
  fl.cmd.MAIN_Callback(rig.Main(), EVENT_KEYPRESS, nullptr, VAL_ESC_VKEY, 0);
  EXPECT_EQ(fl.rec.ubMcFlag[1] & MF1_ABORT_REQUEST, MF1_ABORT_REQUEST);
}

// One exit situation and its expected outcome. The two flag bytes are copied to ubMcFlag[0] and
// ubMcFlag[1] before the exit callback runs.
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  bool busy;
  std::uint8_t flag0, flag1;
  // Replies for the confirm popup, 1 for yes and 0 for no; empty where no question is expected.
  std::deque<int> answers;
  bool asks;
  bool quits;
  bool linkOpen = true;  // the link the reset would use is open
};

class ExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitTest, Paths) {
  const auto& c = GetParam();
  test::LoaderRig rig;
  auto& fl = rig.StartAccepted(c.args);
  rig.panel.waitCursor = c.busy;
  fl.rec.ubMcFlag[0] = c.flag0;
  fl.rec.ubMcFlag[1] = c.flag1;
  // A non-zero start value, so that the 0 expected on the reset path proves it was written.
  fl.rec.ubMcCpuNumber = 5;
  // The busy case starts away from idle, so it is the one that shows the state really going back
  // to idle.
  fl.rec.uwMcycleState = c.busy ? 0x0E05 : MC_STATE_IDLE;
  rig.panel.confirmAnswers = c.answers;
  if (c.linkOpen) fl.rec.UserData.ubFlags |= UF_LINK_OPEN;
  fl.cmd.CMD_EXIT_Callback(rig.Main(), 0, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(!rig.panel.popups.empty(), c.asks);
  if (c.asks) {
    EXPECT_EQ(rig.panel.popups[0].title, "Reset");
    EXPECT_EQ(rig.panel.popups[0].message, "Reset before Quit?");
  }
  EXPECT_EQ(rig.panel.quitRequested, c.quits);
  if (c.quits) {
    // McycleReset ran: idle, flags cleared.
    EXPECT_EQ(fl.rec.uwMcycleState, MC_STATE_IDLE);
    EXPECT_EQ(fl.rec.ubMcFlag[1], 0);
  } else {
    // Reset before quitting: reset control is queued with the quit-after-reset bit.
    EXPECT_EQ(fl.rec.ubMcCpuNumber, 0);
    EXPECT_TRUE(fl.rec.ubMcFlag[1] & MF1_QUIT_AFTER_RESET);
    EXPECT_EQ(fl.rec.ubMcSignalQueueCounter, 1);
    EXPECT_EQ(fl.rec.uwMcSignalQueue[0], SIG_RESET);
  }
}

// ConnectedYes is the reference: connected, link open, not busy, no service level and not yet
// reset, so the question appears, and the answer 1 queues SIG_RESET instead of quitting. Busy,
// ServiceLevel, AlreadyReset, NotConnected and ConnectedLinkClosed each change one of these
// conditions, and then the program quits unasked. ConnectedLinkClosed still supplies a yes, so a
// question asked by mistake would also show up as a missing quit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitTest,
    ::testing::Values(ExitCase{"Busy", {}, true, 0, MF1_TARGET_CONNECTED, {}, false, true},
                      ExitCase{"ServiceLevel", {"-l9"}, false, 0, MF1_TARGET_CONNECTED, {}, false, true},
                      ExitCase{"AlreadyReset", {}, false, MF0_TARGETS_RESET, MF1_TARGET_CONNECTED, {}, false, true},
                      ExitCase{"ConnectedYes", {}, false, 0, MF1_TARGET_CONNECTED, {1}, true, false},
                      ExitCase{"ConnectedNo", {}, false, 0, MF1_TARGET_CONNECTED, {0}, true, true},
                      ExitCase{"NotConnected", {}, false, 0, 0, {}, false, true},
                      // A failed run closed the link: no reset could reach the node, so nothing is asked.
                      ExitCase{"ConnectedLinkClosed", {}, false, 0, MF1_TARGET_CONNECTED, {1}, false, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Startup, ExitIgnoresEventsOtherThanCommit) {
  test::LoaderRig rig;
  auto& fl = rig.StartAccepted();
  fl.cmd.CMD_EXIT_Callback(rig.Main(), 0, EVENT_GOT_FOCUS, nullptr, 0, 0);
  EXPECT_FALSE(rig.panel.quitRequested);
}

}  // namespace
}  // namespace fwl
