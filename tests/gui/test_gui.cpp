// The Qt panels driven as an operator would: clicks and keys on the real
// widgets, pop-ups answered from a script or through the real dialogs.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/gui/gui_app.h"
#include "platform/headless/null_links.h"
#include "platform/qt/qt_controls.h"
#include "platform/system_info.h"
#include "sim/fixtures/image_writer.h"

#include "gui_fixture.h"
#include "platform/qt/progress_text.h"

namespace fwl {
namespace {

using guitest::GuiTest;
using guitest::ReadFile;
using guitest::WhenModal;

// ---- start-up ---------------------------------------------------------------

struct StartupCase {
  // The suite's name generator returns this as the test suffix, so it must stay unique among the
  // cases and hold only letters, digits or underscores, as GoogleTest demands.
  const char* name;
  const char* iniText;  // nullptr: no settings file
  // The log lines that depend on the settings file, in order. The closing empty string stands for
  // the blank line that separates them from the fixed block the test appends.
  std::vector<std::string> settingsLines;
  // Must hold four values: the test indexes 0 to 3 without checking the size.
  std::vector<int> octets;
  // GoogleTest finds this friend through argument-dependent lookup and prints the case name in a
  // failure instead of the raw bytes of the struct.
  friend void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the GUI fixture with a parameter source, because TEST_P needs both in one class while the
// plain TEST_F cases use GuiTest alone.
class GuiStartup : public GuiTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(GuiStartup, LogInOrderTitleTermsAndDimming) {
  const StartupCase& c = GetParam();
  // The file has to exist before Start(), which reads it. The stream is a temporary, so it is
  // flushed and closed at the end of its own statement and start-up sees the complete text.
  if (c.iniText) {
    std::ofstream(tmp.filePath("Tessarin.ini").toStdString()) << c.iniText;
  }
  Start();

  std::vector<std::string> expected = c.settingsLines;
  // These lines do not depend on the settings file, so both cases share them. Date, time, revision
  // and operating system are compared literally, so the start-up under test has to run with those
  // fixed values.
  for (const char* l : {"Software Rev. SW0077-03", "Date: 2026-12-15", "Time: 08:30:00", "Operating system: unknown", ""})
    expected.push_back(l);
  EXPECT_EQ(Log(), expected);
  // What the log window shows is exactly that text.
  std::string shown;
  // Log() gives the lines without their line ends, while the widget's text keeps one after each
  // line, the last included.
  for (const auto& l : expected) shown += l + "\n";
  EXPECT_EQ(Ctrl<QPlainTextEdit>(Main(), MAIN_LOG)->toPlainText().toStdString(), shown);

  // Counts on the four octet ids being consecutive: the id of octet i is MAIN_IP_OCTET1 + i.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Ctrl<QSpinBox>(Main(), MAIN_IP_OCTET1 + i)->value(), c.octets[i]);
  EXPECT_EQ(MainWidget()->windowTitle().toStdString(), "QZ Controls - Tessarin-II   Rev. SW0077-03");
  // The main panel must be disabled as long as the terms are open, while the terms panel checked
  // below stays enabled. If both were disabled, the operator could not answer.
  EXPECT_FALSE(MainWidget()->isEnabled());

  QWidget* terms = app->panel.PanelWidget(Intro());
  // Has to be an ASSERT, since the next lines dereference the pointer.
  ASSERT_NE(terms, nullptr);
  EXPECT_TRUE(terms->isVisible());
  EXPECT_TRUE(terms->isEnabled());
  const QStringList termLines = Ctrl<QPlainTextEdit>(Intro(), INTRO_TEXT)->toPlainText().split('\n');
  // split() also returns the empty piece behind the last line end, so six terminated lines give
  // seven entries.
  ASSERT_EQ(termLines.size(), 7);  // six lines, each ended by a newline
  EXPECT_EQ(termLines[1], "Tessarin-II");
  EXPECT_EQ(termLines[3], "Software is provided \"as is\".");
  EXPECT_EQ(termLines[5], "Press DO NOT ACCEPT to exit program.");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, GuiStartup,
    ::testing::Values(
        StartupCase{"NoSettingsFile", nullptr,
                    {"File not found: Tessarin.ini", "Using default parameters and settings", ""}, {0, 0, 0, 0}},
        StartupCase{"WithSettingsFile", "[Options]\nip_addr=192.168.1.10\nsub_net_mask=255.255.255.0\n[OptionsEnd]\n",
                    {"Init file: Tessarin.ini", "IP-Address:  192.168.1.10", "Subnet mask: 255.255.255.0", ""},
                    {192, 168, 1, 10}}),
    [](const ::testing::TestParamInfo<StartupCase>& i) { return std::string(i.param.name); });

// ---- terms panel --------------------------------------------------------------

TEST_F(GuiTest, AcceptUndimsMainPanelAndLeavesTargetCommandsDimmed) {
  // Accepting unloads the terms panel instead of hiding it: afterwards its resource maps to no
  // panel (-1) and its old handle yields no widget.
  StartAccepted();
  EXPECT_EQ(app->panel.PanelOfResource(kResIntro), -1);
  EXPECT_EQ(app->panel.PanelWidget(Intro()), nullptr);
  EXPECT_TRUE(MainWidget()->isEnabled());
  for (int id : {MAIN_CMD_FLASH_ALL, MAIN_CMD_ERASE_ALL, MAIN_CMD_TARGET_RESET})
    EXPECT_FALSE(Ctrl(Main(), id)->isEnabled()) << "target command " << id;
  for (int id : {MAIN_RING_CONNECT, MAIN_STR_NODE_NO, MAIN_CMD_SETTINGS, MAIN_CMD_EXIT, MAIN_CMD_LOG_CLR,
                 MAIN_CMD_LOG_SAVE, MAIN_CMD_TEST})
    EXPECT_TRUE(Ctrl(Main(), id)->isEnabled()) << "control " << id;
  // Once connected, the core un-dims them and the buttons follow.
  for (int id : {MAIN_CMD_TARGET_A, MAIN_CMD_TARGET_B, MAIN_CMD_TARGET_C})
    app->loader.hmi.HmiButtonActive(static_cast<std::uint8_t>(Main()), static_cast<std::uint16_t>(id));
  // The un-dimming above names the target ids A, B and C, but the check looks at the flash, erase
  // and reset buttons. It thus pins that activating the former reaches the latter.
  for (int id : {MAIN_CMD_FLASH_ALL, MAIN_CMD_ERASE_ALL, MAIN_CMD_TARGET_RESET}) EXPECT_TRUE(Ctrl(Main(), id)->isEnabled());
}

TEST_F(GuiTest, DeclineShowsTheMessageAndEndsTheEventLoop) {
  Start();
  // A zero timer fires only when an event loop runs, so the click lands inside RunGuarded(). A
  // click made before it would ask a loop to quit that has not started yet.
  QTimer::singleShot(0, [this] { Click(Intro(), INTRO_CMD_DISCARD); });
  EXPECT_TRUE(RunGuarded());
  // Guards the index 0 below: with no recorded pop-up, reading the vector would be undefined.
  ASSERT_EQ(app->panel.popups.size(), 1u);
  EXPECT_EQ(app->panel.popups[0].kind, QtShownPopup::Message);
  EXPECT_EQ(app->panel.popups[0].title, "");
  EXPECT_EQ(app->panel.popups[0].message, "Terms of use not accepted !\nProgram will be terminated.");
  EXPECT_EQ(app->panel.PanelWidget(Main()), nullptr);  // discarded at shutdown
}

TEST_F(GuiTest, DeclineMessageBoxHasATitleAndCanBeClosedOverTheDimmedMainPanel) {
  // Without the script the program opens a real QMessageBox that blocks until someone closes it,
  // so the test has to supply the operator itself.
  Start({}, /*scripted=*/false);
  QString text, title;
  bool enabled = false;
  // Registered before the loop starts, because nothing after the call that opens the box runs
  // until the box is closed. Texts and state are copied while the box exists and are compared only
  // after the loop has ended.
  WhenModal<QMessageBox>([&](QMessageBox* box) {
    text = box->text();
    title = box->windowTitle();
    enabled = box->isEnabled();
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  QTimer::singleShot(0, [this] { Click(Intro(), INTRO_CMD_DISCARD); });
  EXPECT_TRUE(RunGuarded());
  EXPECT_EQ(text, QStringLiteral("Terms of use not accepted !\nProgram will be terminated."));
  EXPECT_EQ(title, QStringLiteral("Tessarin-II"));  // the logic asks for none; the box still says whose it is
  EXPECT_TRUE(enabled);
}

// ---- main panel: abort key, frame close, exit -----------------------------------------

TEST_F(GuiTest, EscapeSetsTheAbortRequestWhereverTheFocusIs) {
  StartAccepted();
  ASSERT_TRUE(QTest::qWaitForWindowActive(MainWidget()));  // accepting the terms hands the focus back
  // A reference into the live record, so each read below sees what the key handler has just
  // written.
  auto& flag = app->loader.rec.ubMcFlag[1];
  for (int id : {0, MAIN_STR_NODE_NO, MAIN_RING_CONNECT, MAIN_IP_OCTET2}) {
    // Cleared on each pass, otherwise the bit set for one control would let the next control pass
    // without any effect of its key. The other bits of the byte are kept.
    flag = static_cast<std::uint8_t>(flag & ~MF1_ABORT_REQUEST);
    // Id 0 stands for the panel itself. The others are a line edit, a combo box and a spin box,
    // which have key handling of their own and could swallow Escape before the panel sees it.
    QWidget* target = id == 0 ? MainWidget() : Ctrl(Main(), id);
    target->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(target, Qt::Key_Escape);
    EXPECT_TRUE(flag & MF1_ABORT_REQUEST) << "focus on control " << id;
  }
  // Other keys are no abort request.
  flag = static_cast<std::uint8_t>(flag & ~MF1_ABORT_REQUEST);
  QTest::keyClick(MainWidget(), Qt::Key_A);
  EXPECT_FALSE(flag & MF1_ABORT_REQUEST);
}

TEST_F(GuiTest, FrameCloseDoesNothingAndTheExitButtonQuits) {
  StartAccepted();
  // Both start with the value opposite to the expected one, so the test also fails if the timer's
  // lambda does not run.
  bool closed = true, visibleAfterClose = false;
  QTimer::singleShot(0, [&] {
    // close() returns false when the widget refuses the close event, which is how a frame close
    // without effect shows itself.
    closed = MainWidget()->close();
    visibleAfterClose = MainWidget()->isVisible();
    // The exit click comes 50 ms later from a second timer, so the loop has to live on after the
    // refused close. The button is then what ends it.
    QTimer::singleShot(50, [this] { Click(Main(), MAIN_CMD_EXIT); });
  });
  EXPECT_TRUE(RunGuarded());
  EXPECT_FALSE(closed);
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_TRUE(app->panel.popups.empty());  // level 0, no target: no question
}

// ---- node field ----------------------------------------------------------------

TEST_F(GuiTest, NodeFieldDropsTheConnectionOnlyWhenTheOperatorEntersIt) {
  StartAccepted();
  ASSERT_TRUE(QTest::qWaitForWindowActive(MainWidget()));
  auto* node = Ctrl<QLineEdit>(Main(), MAIN_STR_NODE_NO);
  auto* ring = Ctrl<QComboBox>(Main(), MAIN_RING_CONNECT);

  // Focus that Qt gives back (window activation, the program itself) is no operator action.
  app->panel.SetCtrlVal(Main(), MAIN_RING_CONNECT, 5);
  // The focus reason is what tells the two cases apart: this one is what Qt uses when a window
  // becomes active again, and it must leave the ring at 5.
  node->setFocus(Qt::ActiveWindowFocusReason);
  EXPECT_EQ(ring->currentData().toInt(), 5);
  // Takes the focus out of the node field again, so that the click below really enters it.
  ring->setFocus(Qt::OtherFocusReason);

  // A click into the field ends the connection: the ring goes back to "no link".
  QTest::mouseClick(node, Qt::LeftButton);
  EXPECT_TRUE(node->hasFocus());
  EXPECT_EQ(ring->currentData().toInt(), 0);

  // The new number takes effect at the next link choice.
  node->setText("0x1A");
  // Writing the text changes nothing in the record by itself. Choosing a link reads the field:
  // 0x1A is 1 * 16 + 10 = 26, stored together with the chosen ring value 3.
  Choose(Main(), MAIN_RING_CONNECT, 3);
  EXPECT_EQ(app->loader.rec.UserData.ubNode, 26);
  EXPECT_EQ(app->loader.rec.UserData.uwComPort, 3);
}

// The field takes a node number 0..255, decimal or 0x...; anything else is
// refused with the command line's words when a link is chosen, and no connect
// starts.
TEST_F(GuiTest, NodeFieldTakesOnlyANodeNumberAndRefusesTheRestBeforeAnyConnect) {
  StartAccepted();
  auto* node = Ctrl<QLineEdit>(Main(), MAIN_STR_NODE_NO);
  auto* ring = Ctrl<QComboBox>(Main(), MAIN_RING_CONNECT);
  auto& r = app->loader.rec;
  struct Case {
    const char* text;
    // The ring value to choose. Values 3 and 100 both occur among the refused texts, so the node
    // check is seen to come before the connect for more than one kind of link.
    int ring;
    const char* refusal;  // nullptr: taken
    // Compared only when the text is taken. The 0 in the refused rows is a filler, since there the
    // earlier node number must survive.
    int node;
  };
  const Case cases[] = {
      {"300", 3, "node 300 is outside 0..255", 0},
      {"0x100", 100, "node 0x100 is outside 0..255", 0},
      {"abc", 3, "'abc' is not a node number (decimal, or hexadecimal as 0x1A)", 0},
      {"-1", 3, "'-1' is not a node number (decimal, or hexadecimal as 0x1A)", 0},
      {"12 ", 3, "'12 ' is not a node number (decimal, or hexadecimal as 0x1A)", 0},
      {"", 3, "a node number 0..255 (decimal, or hexadecimal as 0x1A) is expected", 0},
      {"255", 3, nullptr, 255},
      {"0x1a", 3, nullptr, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("node text '") + c.text + "'");
    // Snapshots from before the choice. A refusal must leave the connect counter, the signal
    // queue, the port and the node as they were, whatever the earlier rows left behind.
    const std::uint32_t connects = r.outcome.connect.seq;
    const auto queued = r.ubMcSignalQueueCounter;
    const auto comPort = r.UserData.uwComPort;
    const auto nodeNo = r.UserData.ubNode;
    // Set by the program and not typed, so the field gets no focus and the entering rule of the
    // node field plays no part here.
    node->setText(c.text);
    Choose(Main(), MAIN_RING_CONNECT, c.ring);
    if (c.refusal) {
      EXPECT_EQ(app->StatusText(), c.refusal);
      EXPECT_EQ(app->StatusTone(), 2);
      // The choice is taken back: the ring must not go on showing a link that was refused.
      EXPECT_EQ(ring->currentData().toInt(), 0);
      EXPECT_EQ(r.outcome.connect.seq, connects) << "no connect began";
      EXPECT_EQ(r.ubMcSignalQueueCounter, queued);
      EXPECT_EQ(r.UserData.uwComPort, comPort);
      EXPECT_EQ(r.UserData.ubNode, nodeNo);
    } else {
      EXPECT_EQ(r.UserData.ubNode, c.node);
      // Both accepted rows choose ring value 3, hence the literal. A row with another ring value
      // would need c.ring here.
      EXPECT_EQ(r.UserData.uwComPort, 3);
      // One more than the snapshot: a single choice begins a single connect. The status text must
      // be empty as well, so an earlier refusal does not stay on display.
      EXPECT_EQ(r.outcome.connect.seq, connects + 1);
      EXPECT_EQ(app->StatusText(), "");
    }
  }
}

TEST_F(GuiTest, NodeFieldIsEnteredByTheClickOrKeyThatBringsItsWindowBack) {
  StartAccepted();
  QWidget* main = MainWidget();
  ASSERT_TRUE(QTest::qWaitForWindowActive(main));
  auto* node = Ctrl<QLineEdit>(Main(), MAIN_STR_NODE_NO);
  auto& u = app->loader.rec.UserData;
  // A second top-level window, needed because the main window has to lose its activation and get
  // it back while its node field keeps the caret.
  QWidget other;
  other.resize(200, 100);
  // The field holds the caret while the operator works in another window.
  node->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(node->hasFocus());
  // Builds the state of an open serial link by hand, in the ring and in the record, without
  // opening a port. It is called again whenever a step may have dropped the link.
  auto linkInUse = [&] {
    app->panel.SetCtrlVal(Main(), MAIN_RING_CONNECT, 5);
    u.uwComPort = 5;
    u.ubChannel = CHANNEL_SERIAL;
    u.ubFlags |= UF_LINK_OPEN;
  };
  // Both signs must hold, the open flag in the record and the ring value 5. A link dropped in just
  // one of the two places counts as lost.
  auto linkKept = [&] { return (u.ubFlags & UF_LINK_OPEN) && app->panel.GetCtrlVal(Main(), MAIN_RING_CONNECT) == 5; };

  for (const char* how : {"click", "key"}) {
    linkInUse();
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    main->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main));
    // Coming back alone is no entering.
    ASSERT_TRUE(node->hasFocus());
    EXPECT_TRUE(linkKept()) << how;
    // The click and the typed key are the two ways of entering under test. Both meet a field that
    // already has the focus, so a focus change alone cannot be the trigger.
    if (std::string(how) == "click") QTest::mouseClick(node, Qt::LeftButton);
    else QTest::keyClick(node, Qt::Key_7);
    EXPECT_FALSE(linkKept()) << how;
    EXPECT_EQ(app->panel.GetCtrlVal(Main(), MAIN_RING_CONNECT), 0) << how;
    // Another click in the field the operator is already in is no new entry.
    linkInUse();
    // The entry above already counted, and the window has not changed since. Moving the caret
    // within the field must therefore leave the link open.
    QTest::mouseClick(node, Qt::LeftButton);
    EXPECT_TRUE(linkKept()) << how;
  }
}

// ---- settings panel ----------------------------------------------------------------

struct SpeedCase {
  int ring;
  // The one speed bit that must be set after OK when this ring value was chosen.
  std::uint8_t bit;
  friend void PrintTo(const SpeedCase& c, std::ostream* os) { *os << "ring " << c.ring; }
};

class GuiSettingsSpeed : public GuiTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(GuiSettingsSpeed, OkSetsExactlyOneSpeedBitAndTakesTheFields) {
  StartAccepted();
  Click(Main(), MAIN_CMD_SETTINGS);
  QWidget* sett = app->panel.PanelWidget(Sett());
  ASSERT_TRUE(sett->isVisible());
  // The panel shows the current settings: the defaults.
  const int defaults[] = {50, 200, 200, 2000, 1000};
  // Relies on the five time fields having consecutive ids from SETT_TIME1 on, in the order of the
  // array.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Ctrl<QSpinBox>(Sett(), SETT_TIME1 + i)->value(), defaults[i]);
  EXPECT_EQ(Ctrl<QSpinBox>(Sett(), SETT_RETRIES)->value(), 5);
  EXPECT_EQ(app->panel.GetCtrlVal(Sett(), SETT_BLOCK_MODE), 1);
  EXPECT_EQ(app->panel.GetCtrlVal(Sett(), SETT_SPEED_RING), 3);
  EXPECT_EQ(Ctrl<QSpinBox>(Sett(), SETT_CONNECT_ATTEMPTS)->value(), 1);

  const SpeedCase c = GetParam();
  Choose(Sett(), SETT_SPEED_RING, c.ring);
  TypeInto(Ctrl<QSpinBox>(Sett(), SETT_TIME1), "75");
  TypeInto(Ctrl<QSpinBox>(Sett(), SETT_RETRIES), "7");
  TypeInto(Ctrl<QSpinBox>(Sett(), SETT_CONNECT_ATTEMPTS), "3");
  // Block mode was 1 above, so one click turns it off. The flag in the record must then be clear.
  QTest::mouseClick(Ctrl<QAbstractButton>(Sett(), SETT_BLOCK_MODE), Qt::LeftButton);
  Click(Sett(), SETT_CMD_OK);

  const auto& u = app->loader.rec.UserData;
  // Masks all three speed bits and compares with the one expected. A speed bit left over from the
  // default would show here, which testing the single bit would miss.
  EXPECT_EQ(u.ubFlags & (UF_SPEED_9600 | UF_SPEED_19200 | UF_SPEED_38400), c.bit);
  EXPECT_EQ(u.udTime1, 75u);
  // Time2 was not touched, so OK must hand back the value the panel showed.
  EXPECT_EQ(u.udTime2, 200u);
  EXPECT_EQ(u.udRetries, 7u);
  EXPECT_FALSE(u.ubFlags & UF_BLOCK_MODE);
  EXPECT_EQ(app->loader.rec.connectAttempts, 3u);
  // OK hides the panel and does not unload it, so a later opening shows the same widgets again and
  // has to refill them.
  EXPECT_FALSE(sett->isVisible());
  // Opened again, the panel shows the attempts in use; they are held to 1..10.
  Click(Main(), MAIN_CMD_SETTINGS);
  EXPECT_EQ(Ctrl<QSpinBox>(Sett(), SETT_CONNECT_ATTEMPTS)->value(), 3);
  // Set by the program and not typed: 50 lies above the upper limit and comes back as 10.
  app->panel.SetCtrlVal(Sett(), SETT_CONNECT_ATTEMPTS, 50);
  EXPECT_EQ(app->panel.GetCtrlVal(Sett(), SETT_CONNECT_ATTEMPTS), 10);
}

INSTANTIATE_TEST_SUITE_P(Ring, GuiSettingsSpeed,
                         ::testing::Values(SpeedCase{1, UF_SPEED_9600}, SpeedCase{2, UF_SPEED_19200},
                                           SpeedCase{3, UF_SPEED_38400}),
                         [](const ::testing::TestParamInfo<SpeedCase>& i) { return "Ring" + std::to_string(i.param.ring); });

TEST_F(GuiTest, SettingsFieldsLeftEmptyOrOutOfRangeKeepSaneValues) {
  StartAccepted();
  Click(Main(), MAIN_CMD_SETTINGS);
  auto* time2 = Ctrl<QSpinBox>(Sett(), SETT_TIME1 + 1);
  auto* time3 = Ctrl<QSpinBox>(Sett(), SETT_TIME1 + 2);
  auto* retries = Ctrl<QSpinBox>(Sett(), SETT_RETRIES);
  TypeInto(time2, "");  // left empty: the value shown before stays
  TypeInto(time3, "99999999");
  // A minus sign must not slip through into the unsigned field: -3 stored as 32 bits would read
  // 4294967293, which the comparison with the field's maximum further down would catch.
  TypeInto(retries, "-3");
  Click(Sett(), SETT_CMD_OK);
  const auto& u = app->loader.rec.UserData;
  EXPECT_EQ(u.udTime2, 200u);
  // Only the upper limit is checked. How many of the typed digits the spin box accepts is left
  // open, as long as the stored value fits the field.
  EXPECT_LE(u.udTime3, static_cast<std::uint32_t>(time3->maximum()));
  EXPECT_LE(u.udRetries, static_cast<std::uint32_t>(retries->maximum()));
  // Exactly one speed bit still.
  EXPECT_EQ(u.ubFlags & (UF_SPEED_9600 | UF_SPEED_19200 | UF_SPEED_38400), UF_SPEED_38400);
  // Out-of-range values set by the program are held to the field's range.
  app->panel.SetCtrlVal(Sett(), SETT_TIME1, -40);
  EXPECT_EQ(app->panel.GetCtrlVal(Sett(), SETT_TIME1), 0);
  app->panel.SetCtrlVal(Sett(), SETT_RETRIES, 1'000'000);
  EXPECT_EQ(app->panel.GetCtrlVal(Sett(), SETT_RETRIES), 100);  // retries 0..100
  // The first OK has already hidden the panel, so the button is triggered through click(), which
  // does not need a visible widget as an operator's mouse would.
  Ctrl<QAbstractButton>(Sett(), SETT_CMD_OK)->click();
  EXPECT_EQ(app->loader.rec.UserData.udRetries, 100u);
}

TEST_F(GuiTest, ClosingTheSettingsPanelByItsFrameHidesItWithoutTakingValues) {
  StartAccepted();
  Click(Main(), MAIN_CMD_SETTINGS);
  QWidget* sett = app->panel.PanelWidget(Sett());
  // Typed but not confirmed. Together with the ring choice below, these are the edits that closing
  // by the frame must drop.
  TypeInto(Ctrl<QSpinBox>(Sett(), SETT_TIME1), "999");
  Choose(Sett(), SETT_SPEED_RING, 1);
  // False means the close event was refused, so the widget still exists and the pointer stays good
  // for the checks below.
  EXPECT_FALSE(sett->close());  // the panel stays loaded; its callback hides it
  EXPECT_FALSE(sett->isVisible());
  EXPECT_EQ(app->loader.rec.UserData.udTime1, 50u);
  EXPECT_EQ(app->loader.rec.UserData.ubFlags & (UF_SPEED_9600 | UF_SPEED_19200 | UF_SPEED_38400), UF_SPEED_38400);
  // Opening it again shows the settings in force, not the abandoned edits.
  Click(Main(), MAIN_CMD_SETTINGS);
  EXPECT_TRUE(sett->isVisible());
  EXPECT_EQ(Ctrl<QSpinBox>(Sett(), SETT_TIME1)->value(), 50);
}

TEST_F(GuiTest, HelpShowsTheSixLinesWithTheirUmlauts) {
  Start({}, /*scripted=*/false);
  Click(Intro(), INTRO_CMD_ACCEPT);
  Click(Main(), MAIN_CMD_SETTINGS);
  QString title, text;
  // Must be in place before the help click, because that click does not return until this handler
  // has closed the box.
  WhenModal<QMessageBox>([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  Click(Sett(), SETT_CMD_HELP);  // returns when the box is closed
  EXPECT_EQ(title, "Help");
  const QStringList lines = text.split('\n');
  // Six lines, each ended by a line end, give seven pieces, the last one empty.
  ASSERT_EQ(lines.size(), 7);
  EXPECT_TRUE(lines[6].isEmpty());
  // The umlauts are written as escapes in a UTF-8 literal, so the expected text does not depend on
  // how this source is stored or read by the compiler.
  EXPECT_EQ(lines[0], QString::fromUtf8(u8"Time1   = SDO Req vollst\u00e4ndig nach 1. Byte - \u00dcberwachung PCU"));
  EXPECT_EQ(lines[5],
            QString::fromUtf8(u8"Retries = Wiederholungen eines Telegramms bei Fehler - \u00dcberwachung PC"));
  EXPECT_EQ(text.count(QChar(0x00DC)), 6);  // "Ü" once per line
  EXPECT_EQ(text.count(QChar(0x00E4)), 4);  // "ä" in Time1, Time2, Time3, Time5
  // U+FFFD is the character a decoder puts in place of bytes it cannot read, so finding it would
  // mean the text was converted with the wrong encoding.
  EXPECT_FALSE(text.contains(QChar(0xFFFD)));
}

// ---- log window ----------------------------------------------------------------------

TEST_F(GuiTest, LogSaveWritesEveryLineUnchangedPercentIncluded) {
  StartAccepted();
  // The text is full of printf conversions. If any step on the way to the log or the file used it
  // as a format string, it would come out changed, or %n would write to memory.
  app->loader.hmi.LogDirect("FW FLASH: 50% done %d %s %n %%\n");
  app->loader.hmi.LogDirect("CONNECT: COM 1: opened ...");  // an open last line is saved as a line too
  const QString path = tmp.filePath("run.log");
  // Queued before the click, because the scripted box takes its answer while the click is being
  // handled.
  app->panel.fileAnswers.push_back({2, path.toStdString()});
  Click(Main(), MAIN_CMD_LOG_SAVE);

  ASSERT_EQ(app->panel.popups.size(), 1u);
  const FileSelectRequest& req = app->panel.popups[0].request;
  EXPECT_EQ(req.mode, FileSelectMode::Save);
  EXPECT_EQ(req.defaultPattern, "*.log");
  std::string expected;
  // Log() is read after the save, so the comparison also fails if saving itself added a line to
  // the log.
  for (const auto& l : Log()) expected += l + "\n";
  EXPECT_EQ(ReadFile(path), expected);
  // The comparison with Log() alone would accept a line already changed on its way into the log.
  // This checks the original text, and that the open last line got its line end in the file.
  EXPECT_NE(expected.find("FW FLASH: 50% done %d %s %n %%\nCONNECT: COM 1: opened ...\n"), std::string::npos);
}

TEST_F(GuiTest, LogSaveToAPlaceThatCannotBeWrittenSaysSoAndWritesNothing) {
  StartAccepted();
  const std::vector<std::string> before = Log();
  // Gives the second bad path: a folder that already has the wanted name and so cannot be opened
  // as a file. The first path fails for another reason, its parent folder does not exist.
  ASSERT_TRUE(QDir(tmp.path()).mkdir("folder.log"));
  for (const QString& bad : {QStringLiteral("/nonexistent-fwl-dir/run.log"), tmp.filePath("folder.log")}) {
    // Emptied on each pass, so that index 0 is the file box and index 1 the message about the
    // failure.
    app->panel.popups.clear();
    app->panel.fileAnswers.push_back({2, bad.toStdString()});
    Click(Main(), MAIN_CMD_LOG_SAVE);
    ASSERT_EQ(app->panel.popups.size(), 2u) << bad.toStdString();
    EXPECT_EQ(app->panel.popups[1].kind, QtShownPopup::Message);
    EXPECT_NE(app->panel.popups[1].message.find(bad.toStdString()), std::string::npos);
  }
  EXPECT_FALSE(QFile::exists("/nonexistent-fwl-dir/run.log"));
  // A cancelled box writes nothing and shows nothing more.
  app->panel.popups.clear();
  // No answer is queued this time, which the script treats as a cancelled box. The one recorded
  // pop-up is the file box itself.
  Click(Main(), MAIN_CMD_LOG_SAVE);
  EXPECT_EQ(app->panel.popups.size(), 1u);
  EXPECT_EQ(Log(), before);
}

TEST_F(GuiTest, LogSaveThroughTheRealFileBoxAddsTheLogExtension) {
  Start({}, /*scripted=*/false);
  Click(Intro(), INTRO_CMD_ACCEPT);
  const QString base = tmp.filePath("shift1");
  WhenModal<QFileDialog>([&](QFileDialog* box) {
    box->selectFile(base);
    // accept() is protected in QFileDialog, but it is a slot, so it can be called by name through
    // the meta-object.
    QMetaObject::invokeMethod(box, "accept");
  });
  Click(Main(), MAIN_CMD_LOG_SAVE);
  std::string expected;
  for (const auto& l : Log()) expected += l + "\n";
  // The name was given without an extension, and the file must be found under shift1.log.
  EXPECT_EQ(ReadFile(base + ".log"), expected);
}

TEST_F(GuiTest, LogFollowsItsLastLineUnlessScrolledBackAndClears) {
  StartAccepted();
  auto* log = Ctrl<QPlainTextEdit>(Main(), MAIN_LOG);
  QScrollBar* bar = log->verticalScrollBar();
  // Far more lines than the window can show, so that there is something to scroll.
  for (int i = 0; i < 300; ++i) app->loader.hmi.LogDirect("line " + std::to_string(i) + "\n");
  QCoreApplication::processEvents();
  // Without a scroll range both sides of the next comparison would be 0 and it would pass without
  // proving anything.
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // An operator reading back is not pulled down by new lines.
  bar->setValue(0);
  app->loader.hmi.LogDirect("one more\n");
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(Log().back(), "one more");

  Click(Main(), MAIN_CMD_LOG_CLR);
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(log->toPlainText().isEmpty());
}

TEST_F(GuiTest, TextLinesAreAppendedAsGivenAndTheLastLineCanBeDeleted) {
  StartAccepted();
  // Removes the start-up lines, so the exact comparisons below see only the text of this test.
  Click(Main(), MAIN_CMD_LOG_CLR);
  auto& hmi = app->loader.hmi;
  hmi.LogDirect("CONNECT: COM 1: opened ...");
  // The line before had no line end and is still open, so this text continues it. Its own line end
  // then closes the line, and the next text starts a new one.
  hmi.LogDirect(" ok\n");
  hmi.LogDirect("erasing..");
  EXPECT_EQ(Log(), (std::vector<std::string>{"CONNECT: COM 1: opened ... ok", "erasing.."}));
  // Deletes the open line "erasing.." as a whole. The next text therefore begins a line of its own
  // and is not joined to the finished one above.
  hmi.HmiDeleteTextBoxLine(static_cast<std::uint8_t>(Main()), MAIN_LOG);
  hmi.LogDirect(" Done\n");
  EXPECT_EQ(Log(), (std::vector<std::string>{"CONNECT: COM 1: opened ... ok", " Done"}));
  // This time the last line is already closed. Deleting must remove " Done" itself and not just an
  // empty remainder after its line end.
  hmi.HmiDeleteTextBoxLine(static_cast<std::uint8_t>(Main()), MAIN_LOG);
  EXPECT_EQ(Log(), (std::vector<std::string>{"CONNECT: COM 1: opened ... ok"}));
}

TEST_F(GuiTest, TheTextTimerDrainsABurstOfQueuedLinesInOrder) {
  StartAccepted();
  Click(Main(), MAIN_CMD_LOG_CLR);
  // Log() goes through the display queue, unlike LogDirect() in the tests above, which shows its
  // text at once.
  for (int i = 0; i < 450; ++i) app->loader.hmi.Log("FW FLASH: block " + std::to_string(i) + "\n");
  // Checked before any event is processed: each line takes one queue entry, none is lost, and the
  // timer has not yet removed any.
  ASSERT_EQ(app->loader.hmi.uwHiQueueCounter, 450);
  ASSERT_TRUE(RunUntil([&] { return app->loader.hmi.uwHiQueueCounter == 0; }));
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 450u);
  for (int i = 0; i < 450; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], "FW FLASH: block " + std::to_string(i));
  EXPECT_GT(app->panel.mainTicks, 0);
  // With 450 entries and at least as many ticks, this allows no more than one line per tick on
  // average.
  EXPECT_GE(app->panel.textTicks, 450);
}

// ---- busy ------------------------------------------------------------------------------

TEST_F(GuiTest, RapidClicksWhileASequenceRunsChangeNothing) {
  StartAccepted();
  auto& r = app->loader.rec;
  // A connected node and an opened firmware, so that every command would act if it were allowed.
  r.ubMcFlag[1] |= MF1_TARGET_CONNECTED;
  r.ubMcFlag1 |= MFX_FIRMWARE_OPEN;
  // The three commands are un-dimmed by hand, since a disabled button would ignore the clicks and
  // the test would pass without reaching the busy check.
  for (int id : {MAIN_CMD_TARGET_A, MAIN_CMD_TARGET_B, MAIN_CMD_TARGET_C})
    app->loader.hmi.HmiButtonActive(static_cast<std::uint8_t>(Main()), static_cast<std::uint16_t>(id));
  app->loader.hmi.HmiSetCursor(1);  // what a running sequence shows
  const auto logBefore = Log();

  for (int i = 0; i < 60; ++i) {
    for (int id : {MAIN_CMD_FLASH_ALL, MAIN_CMD_ERASE_ALL, MAIN_CMD_TARGET_RESET, MAIN_CMD_LOG_CLR, MAIN_CMD_LOG_SAVE,
                   MAIN_CMD_SETTINGS})
      Click(Main(), id);
    Choose(Main(), MAIN_RING_CONNECT, 3);
    QCoreApplication::processEvents();  // the timers tick between the clicks
  }
  EXPECT_EQ(Log(), logBefore);
  // Nothing may be queued for later either. A signal stored while busy would start a command as
  // soon as the running sequence ended.
  EXPECT_EQ(r.ubMcSignalQueueCounter, 0);
  EXPECT_EQ(r.uwMcycleState, MC_STATE_IDLE);
  EXPECT_TRUE(app->panel.popups.empty());
  EXPECT_FALSE(app->panel.PanelWidget(Sett())->isVisible());
  EXPECT_EQ(app->panel.GetCtrlVal(Main(), MAIN_RING_CONNECT), r.UserData.uwComPort);  // the ring is put back

  // Not busy any more: the same click reaches the sequencer.
  app->loader.hmi.HmiSetCursor(0);
  Click(Main(), MAIN_CMD_FLASH_ALL);
  // The click has arrived whether its signal still waits in the queue or the sequencer has already
  // taken up its state, so both are accepted.
  EXPECT_TRUE(r.ubMcSignalQueueCounter == 1 || r.uwMcycleState == 0x0E00);
}

TEST_F(GuiTest, RapidLinkChoicesWhileIdleEndInTheLastChoice) {
  StartAccepted();
  auto& r = app->loader.rec;
  for (int i = 0; i < 100; ++i) {
    // Cycles through no link, a serial port and UDP. For i = 0, 1, 2 the choices are 0, 2 and 100;
    // for i = 7 it is 1 + 7 % 8 = 8. The serial choices stay within 1 to 8.
    Choose(Main(), MAIN_RING_CONNECT, i % 3 == 0 ? 0 : (i % 3 == 1 ? 1 + i % 8 : 100));
    // Events run only every fifth round, so several choices pile up between timer ticks, as with a
    // very fast operator.
    if (i % 5 == 0) QCoreApplication::processEvents();
  }
  // No gateway can be reached here: every UDP choice fails cleanly and puts the ring back.
  ASSERT_TRUE(RunUntil([&] { return app->loader.hmi.uwHiQueueCounter == 0; }));
  const auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "CONNECT UDP: channel error"), log.end());
  // The last round is i = 99, a multiple of 3, so the final choice is 0 and the ring must show it,
  // whatever the failed connects before it did.
  EXPECT_EQ(app->panel.GetCtrlVal(Main(), MAIN_RING_CONNECT), 0);

  // After all the failures a single serial choice must still be taken over in full: port, channel
  // and ring agree.
  Choose(Main(), MAIN_RING_CONNECT, 2);
  EXPECT_EQ(r.UserData.uwComPort, 2);
  EXPECT_EQ(r.UserData.ubChannel, CHANNEL_SERIAL);
  EXPECT_EQ(app->panel.GetCtrlVal(Main(), MAIN_RING_CONNECT), 2);
}

// ---- tables ------------------------------------------------------------------------------

TEST_F(GuiTest, TestRowAppendsARowAndLabelsTheNextRow) {
  StartAccepted();
  auto* cpu = Ctrl<QTableWidget>(Main(), MAIN_CPU_TABLE);
  Click(Main(), MAIN_CMD_TEST);
  Click(Main(), MAIN_CMD_TEST);
  EXPECT_EQ(cpu->rowCount(), 10);
  // Two clicks label two rows. The row after them must have a header with empty text, not a
  // missing header, since it is dereferenced below.
  EXPECT_EQ(cpu->verticalHeaderItem(0)->text(), "PWM4");
  EXPECT_EQ(cpu->verticalHeaderItem(1)->text(), "PWM4");
  EXPECT_EQ(cpu->verticalHeaderItem(2)->text(), "");
}

TEST_F(GuiTest, CpuTableShowsNamesRevisionsColoursAndProgress) {
  StartAccepted();
  auto& hmi = app->loader.hmi;
  const int pm = Main();
  auto* cpu = Ctrl<QTableWidget>(pm, MAIN_CPU_TABLE);
  const char* names[] = {"DXCU-A", "DXCU-B", "DXCU-C"};
  // The display calls count rows and columns from 1, while Qt's items count from 0: row 2, column
  // 2 is item(1, 1).
  for (int row = 1; row <= 3; ++row) {
    hmi.HmiSetTableCellLabel(pm, row, names[row - 1]);
    hmi.HmiTableOut("P0012-03", static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 1, static_cast<std::uint8_t>(row));
    hmi.HmiTableOut(row == 3 ? "" : "P0345-07", static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 2,
                    static_cast<std::uint8_t>(row));
  }
  // Colours the second column, so row 1 is item(0, 1). The boot call below colours the first
  // column, which makes its row 3 item(2, 0).
  hmi.HmiSetTableColFwCell(pm, 1, HI_CODE_GREEN);
  hmi.HmiSetTableColFwCell(pm, 2, HI_CODE_RED);
  hmi.HmiSetTableColBootCell(pm, 3, 3);  // any other code: black
  // A second text for a cell whose first one, P0012-03, is still queued. The queue must keep the
  // order so that ERROR is what remains.
  hmi.HmiTableOut("ERROR", static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 1, 3);
  // Cell texts come through the display queue; colours and labels at once.
  EXPECT_EQ(cpu->item(1, 1)->background().color(), QColor(0xFF0000));
  ASSERT_TRUE(RunUntil([&] { return hmi.uwHiQueueCounter == 0; }));
  EXPECT_EQ(cpu->verticalHeaderItem(1)->text(), "DXCU-B");
  EXPECT_EQ(cpu->item(0, 1)->text(), "P0345-07");
  EXPECT_EQ(cpu->item(2, 0)->text(), "ERROR");
  EXPECT_EQ(cpu->item(0, 1)->background().color(), QColor(0x00FF00));
  EXPECT_EQ(cpu->item(2, 0)->background().color(), QColor(Qt::black));
  EXPECT_EQ(cpu->item(2, 0)->foreground().color(), QColor(Qt::white));  // readable on black

  app->panel.SetCpuProgress(1, 40);
  // Values above 100 are held to 100, while a row that was given no progress reports -1, as row 3
  // does below.
  app->panel.SetCpuProgress(2, 150);
  EXPECT_EQ(app->panel.CpuProgress(1), 40);
  EXPECT_EQ(app->panel.CpuProgress(2), 100);
  EXPECT_EQ(app->panel.CpuProgress(3), -1);
  app->panel.SetCpuProgress(0, 50);  // rows that do not exist are ignored
  app->panel.SetCpuProgress(99, 50);
  app->panel.SetTableCellVal(pm, MAIN_CPU_TABLE, 7, 1, "x");
  app->panel.SetTableCellColor(pm, MAIN_CPU_TABLE, 1, 0, 0);
  QCoreApplication::processEvents();
  EXPECT_TRUE(app->panel.RenderPanel(pm, QStringLiteral(FWL_BUILD_DIR "/gui_main_panel_cpu_table.png")));
  // A negative value takes the bar away, and the row then reports -1 like one that never had a
  // bar.
  app->panel.SetCpuProgress(2, -1);
  EXPECT_EQ(app->panel.CpuProgress(2), -1);

  // Clearing the table whitens the cells at once; the texts follow through the queue.
  hmi.HmiClrControlTable(8);
  EXPECT_EQ(cpu->item(0, 1)->background().color(), QColor(0xFFFFFF));
  ASSERT_TRUE(RunUntil([&] { return hmi.uwHiQueueCounter == 0; }));
  EXPECT_EQ(cpu->item(0, 1)->text(), "");
}

struct ProgressCase {
  // In order: percent, seconds elapsed, the percent at which counting began, and total bytes. The
  // third matters in {60, 30.0, 20, 0}: 40 points in 30 s leave 40 points, so 0:30.
  ProgressFigures f;
  const char* text;
};

// The rate is the share gained times the total bytes, with 1000 bytes to the kB; the time left
// scales the elapsed time. For {50, 10.0, 0, 20000}, 10000 bytes in 10 s give 1.0 kB/s and the
// other half needs 0:10. For {1, 40.0, 0, 0}, 99 points at 40 s each are 3960 s, or 1:06:00.
TEST(ProgressText, PercentRateAndTimeLeft) {
  const ProgressCase cases[] = {
      {{0, 0.0, 0, 20000}, "0 %"},
      {{30, 0.2, 0, 20000}, "30 %"},                          // too early for a rate
      {{50, 10.0, 0, 20000}, "50 %  1.0 kB/s  0:10 left"},
      {{25, 5.0, 0, 2000}, "25 %  0.1 kB/s  0:15 left"},
      {{60, 30.0, 20, 0}, "60 %  0:30 left"},                 // no byte count: no rate
      {{100, 20.0, 0, 4000000}, "100 %  200.0 kB/s"},
      {{10, 60.0, 0, 100}, "10 %  0.0 kB/s  9:00 left"},
      {{1, 40.0, 0, 0}, "1 %  1:06:00 left"},
      {{150, 10.0, 0, 0}, "100 %"},
      {{40, 10.0, 40, 20000}, "40 %"},                        // nothing gained since the bar appeared
  };
  for (const ProgressCase& c : cases)
    EXPECT_EQ(ProgressText(c.f), c.text) << c.f.percent << "% after " << c.f.seconds << " s";
}

TEST_F(GuiTest, ProgressBarCountsItsRateFromItsFirstStepAndRestartsOnANewPass) {
  StartAccepted();
  std::int64_t now = 1000;
  // Replaces the panel's clock by a variable the test moves by hand, so rates and times come out
  // exact without waiting.
  app->panel.clockMs = [&] { return now; };
  // The return value says whether the row has a byte count. The total is written for each row, but
  // only row 2 returns true, so row 1 must show a time and no rate.
  app->panel.progressBytes = [](int row, std::uint64_t& total) {
    total = 40000;
    return row == 2;
  };
  app->panel.SetCpuProgress(2, 0);
  EXPECT_EQ(app->panel.CpuProgressText(2), "0 %");
  now += 30000;  // the erase before the first block says nothing about the rate
  // The first step away from 0 becomes the starting point, here 10 % at this moment, so there is
  // nothing gained yet to compute a rate from.
  app->panel.SetCpuProgress(2, 10);
  EXPECT_EQ(app->panel.CpuProgressText(2), "10 %");
  now += 8000;
  app->panel.SetCpuProgress(2, 50);
  // From 10 to 50 % of 40000 bytes is 16000 bytes in 8 s, or 2.0 kB/s. At 5 points a second the
  // remaining 50 points take 10 s.
  EXPECT_EQ(app->panel.CpuProgressText(2), "50 %  2.0 kB/s  0:10 left");
  now += 1000;
  app->panel.SetCpuProgress(1, 0);  // a row without a byte count
  app->panel.SetCpuProgress(1, 5);
  now += 4000;
  app->panel.SetCpuProgress(1, 25);
  // Counted from 5 %: 20 points in 4 s leave 75 points, or 15 s. The two rows keep separate
  // starting points although they share the clock.
  EXPECT_EQ(app->panel.CpuProgressText(1), "25 %  0:15 left");
  now += 1000;
  app->panel.SetCpuProgress(2, 100);
  // The 14 s are 8 + 1 + 4 + 1 since the first step, and 36000 / 14 is about 2571 bytes a second.
  // At 100 % no time left is shown.
  EXPECT_EQ(app->panel.CpuProgressText(2), "100 %  2.6 kB/s");  // 36000 bytes in 14 s
  // A value going back is a new pass: its rate starts afresh.
  app->panel.SetCpuProgress(2, 0);
  app->panel.SetCpuProgress(2, 5);
  now += 2000;
  app->panel.SetCpuProgress(2, 10);
  // The new pass counts from 5 %: 5 points are 2000 bytes in 2 s, or 1.0 kB/s, and 90 points at
  // 2.5 a second take 36 s.
  EXPECT_EQ(app->panel.CpuProgressText(2), "10 %  1.0 kB/s  0:36 left");
  app->panel.SetCpuProgress(2, -1);
  EXPECT_EQ(app->panel.CpuProgressText(2), "");
  // Removing the bar also forgets its starting point. The 70 % is a first value again and shows no
  // rate.
  app->panel.SetCpuProgress(2, 70);
  EXPECT_EQ(app->panel.CpuProgressText(2), "70 %");
}

// ---- command line and screenshot -----------------------------------------------------------

struct ArgsCase {
  std::vector<std::string> args;
  int level;  // the access level start-up takes from what the parser hands it; -1: usage error
  // The arguments the parser passed over and reports, in the order given. In a usage error row
  // this list is not compared.
  std::vector<std::string> ignored;
};

TEST(GuiArgs, StartUpsRuleForTheFirstArgumentOurOptionsAndUsageErrors) {
  const ArgsCase cases[] = {
      {{}, 0, {}},
      {{"--level", "9"}, 9, {}},
      {{"--level", "0"}, 0, {}},
      {{"-L9"}, 9, {}},
      {{"-l95", "--settings-dir", "/tmp"}, 9, {}},
      // Any other first argument means level 0; later ones are passed over.
      {{"-x"}, 0, {"-x"}},
      {{"-x", "-l9", "extra"}, 0, {"-x", "-l9", "extra"}},
      {{"-l9", "-x"}, 9, {"-x"}},
      // Our options and Qt's are not the first argument start-up looks at.
      {{"--settings-dir", "/d", "--screenshot", "a.png", "-l9"}, 9, {}},
      {{"-platform", "offscreen", "-l9"}, 9, {}},
      {{"--bogus", "--level", "9"}, 9, {"--bogus"}},
      // Our own options must be given right.
      {{"--level", "5"}, -1, {}},
      {{"--level"}, -1, {}},
      {{"--level", "9", "-l0"}, -1, {}},
      {{"-l0", "--level", "9"}, -1, {}},
      {{"--screenshot"}, -1, {}},
      {{"--screenshot-after-terms"}, -1, {}},
      {{"--settings-dir"}, -1, {}},
  };
  for (const auto& c : cases) {
    // A fresh object for each row, so options from one row cannot leak into the next.
    GuiOptions o;
    const std::string err = ParseGuiArgs(c.args, o);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // An empty string means success. The rows with level -1 must therefore return a text, the
    // others must not.
    EXPECT_EQ(err.empty(), c.level >= 0) << joined << err;
    if (c.level >= 0) {
      // Runs the parser's result through start-up's own rule instead of reading a level from the
      // parser. This shows that both spellings, --level 9 and -l9, end in the same level.
      EXPECT_EQ(Commands::AccessLevelFromArgs(o.startArgs), c.level) << joined;
      EXPECT_EQ(o.ignored, c.ignored) << joined;
    }
  }
  GuiOptions o;
  ASSERT_EQ(ParseGuiArgs({"--settings-dir", "/d", "--screenshot", "a.png", "--screenshot-after-terms", "b.png"}, o), "");
  EXPECT_EQ(o.settingsDir, "/d");
  EXPECT_EQ(o.screenshot, "a.png");
  EXPECT_EQ(o.screenshotAfterTerms, "b.png");
}

TEST_F(GuiTest, LevelNineFromTheCommandLineReachesStartUp) {
  GuiOptions o;
  ASSERT_EQ(ParseGuiArgs({"--level", "9"}, o), "");
  Start(o.startArgs);
  EXPECT_EQ(app->loader.rec.ubMcAccessLevel, 9);
}

// Runs the program with the environment given; returns its exit code (-1 when it did not end).
int RunProgram(const QProcessEnvironment& env, const QStringList& args, QString* err = nullptr) {
  QProcess proc;
  proc.setProcessEnvironment(env);
  proc.start(QStringLiteral(FWL_GUI_EXE), args);
  // Also -1 after a crash, so a crash cannot be taken for an ordinary exit code. A program still
  // running after 60 s is killed when proc is destroyed on return.
  if (!proc.waitForFinished(60000) || proc.exitStatus() != QProcess::NormalExit) return -1;
  if (err) *err = QString::fromLocal8Bit(proc.readAllStandardError());
  return proc.exitCode();
}

QImage Picture(const QString& png) {
  QImage img(png);
  EXPECT_FALSE(img.isNull()) << png.toStdString();
  // Returns the empty image, since the size and colour checks would only repeat the failure
  // already recorded.
  if (img.isNull()) return img;
  EXPECT_GE(img.width(), 800);
  EXPECT_GE(img.height(), 500);
  // Not a blank picture: the log text and the frames leave many colours behind.
  QSet<QRgb> colours;
  // Looks at every fourth pixel in both directions, one in sixteen, which is plenty to tell a
  // drawn panel from a blank one.
  for (int y = 0; y < img.height(); y += 4)
    for (int x = 0; x < img.width(); x += 4) colours.insert(img.pixel(x, y));
  EXPECT_GT(colours.size(), 5);
  return img;
}

TEST_F(GuiTest, ProgramRendersTheMainPanelBeforeAndAfterTheTermsWithoutADisplay) {
  const QString before = QStringLiteral(FWL_BUILD_DIR "/gui_main_panel.png");
  const QString after = QStringLiteral(FWL_BUILD_DIR "/gui_main_panel_after_terms.png");
  // Both names lie in the build folder and survive a run. Without removing them, pictures from an
  // earlier run could satisfy the checks when the program writes none.
  QFile::remove(before);
  QFile::remove(after);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");  // the option alone must be enough
  QString err;
  // An unknown first argument is level 0, not a usage error.
  ASSERT_EQ(RunProgram(env, {"-x", "--screenshot", before, "--screenshot-after-terms", after, "--settings-dir",
                             tmp.path()},
                       &err),
            0)
      << err.toStdString();
  const QImage a = Picture(before);
  const QImage b = Picture(after);
  // Before: the whole window dimmed under the terms; after: usable.
  EXPECT_NE(a, b);

  // Usage errors end with 2 and say so, whether a display is there or not.
  for (bool display : {false, true}) {
    // The environment was stripped of its display settings above, so the first pass has none and
    // the second gets the offscreen platform. The usage error has to come out in both.
    if (display) env.insert("QT_QPA_PLATFORM", "offscreen");
    EXPECT_EQ(RunProgram(env, {"--level", "7"}, &err), 2) << "display " << display;
    EXPECT_TRUE(err.contains("--level takes 0 or 9")) << err.toStdString();
  }
}

TEST_F(GuiTest, AcceptedMainPanelRendersForTheRecord) {
  StartAccepted();
  // Checks only that the picture could be written; what it shows is left to whoever opens it in
  // the build folder.
  EXPECT_TRUE(app->panel.RenderPanel(Main(), QStringLiteral(FWL_BUILD_DIR "/gui_main_panel_accepted.png")));
  Click(Main(), MAIN_CMD_SETTINGS);
  EXPECT_TRUE(app->panel.RenderPanel(Sett(), QStringLiteral(FWL_BUILD_DIR "/gui_settings_panel.png")));
}

}  // namespace
}  // namespace fwl

namespace fwl {
namespace {

TEST_F(GuiTest, OpenFirmwareFillsTheFileTableAndLog) {
  StartAccepted();
  namespace fx = fixtures;
  fx::ContainerLayout layout;
  // The numbers become the revision texts checked below: 12 and 3 are padded to P0012-03, 45 and 6
  // to P0045-06. The order of the images is the order of the table rows.
  layout.images = {fx::Entry("DXCU-B", fx::BuildImage(fx::ApplicationImage("DXCU-B", 12, 3))),
                   fx::Entry("DXCU-C", fx::BuildImage(fx::ApplicationImage("DXCU-C", 45, 6)))};
  const QString path = tmp.filePath("two.fct");
  ASSERT_TRUE(fx::WriteFile(path.toStdString(), fx::BuildContainer(layout)));
  app->panel.fileAnswers.push_back({1, path.toStdString()});
  Click(Main(), MAIN_CMD_OPEN_FW);
  // The table texts and log lines pass through the display queue, so they can be compared only
  // when it is empty.
  ASSERT_TRUE(RunUntil([&] { return app->loader.hmi.uwHiQueueCounter == 0; }));
  auto* files = Ctrl<QTableWidget>(Main(), MAIN_FILE_TABLE);
  EXPECT_EQ(files->verticalHeaderItem(0)->text(), "DXCU-B");
  EXPECT_EQ(files->item(0, 0)->text(), "P0012-03");
  EXPECT_EQ(files->item(1, 0)->text(), "P0045-06");
  const auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "FW OPEN: ready to flash !"), log.end());
  EXPECT_TRUE(app->loader.rec.ubMcFlag1 & MFX_FIRMWARE_OPEN);
}

}  // namespace
}  // namespace fwl
