// What a technician reads off the window against the demo node (one CPU
// current, one older, one with a corrupt application): the state of every CPU
// row, the busy state with its Stop button, the erase question, the progress
// bars and the status line's summary of each job, and a lost port.

// The simulator first: Qt defines "emit" as a macro, a name the simulator uses.
#include "sim/node_sim.h"
// (keep this order)
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <algorithm>
#include <fstream>

#include "gui_fixture.h"
#include "platform/posix/posix_serial_port.h"
#include "sim/fixtures/demo.h"
#include "sim/fixtures/image_writer.h"
#include "sim/node_config.h"

namespace fwl {
namespace {

using guitest::GuiTest;
namespace fx = fixtures;

// The commands the busy check refuses while a sequence runs.
const int kBusyRefused[] = {MAIN_CMD_FLASH_ALL, MAIN_CMD_ERASE_ALL, MAIN_CMD_TARGET_RESET, MAIN_CMD_OPEN_FW,
                            MAIN_CMD_SETTINGS,  MAIN_CMD_LOG_CLR,   MAIN_CMD_LOG_SAVE,     MAIN_RING_CONNECT,
                            MAIN_STR_NODE_NO};

class GuiGlanceTest : public GuiTest {
 protected:
  PosixSerialPort realPort;
  std::unique_ptr<sim::NodeSim> node;
  QString container;

  void SetUp() override {
    GuiTest::SetUp();
    port = &realPort;
  }
  void TearDown() override {
    GuiTest::TearDown();
    if (node) node->stop();
  }

  // The demo node on a pseudo-terminal (paced like a real line when asked) and
  // its container; COM1 leads to the node.
  void StartDemoNode(bool pace) {
    for (const auto& [name, bytes] : fx::DemoFiles())
      ASSERT_TRUE(fx::WriteFile(tmp.filePath(QString::fromStdString(name)).toStdString(), bytes));
    container = tmp.filePath(fx::kDemoContainer);
    sim::SimOptions o;
    std::string error;
    ASSERT_TRUE(sim::loadNodeFile(tmp.filePath(fx::kDemoNodeFile).toStdString(), o.node, error)) << error;
    o.baseDir = tmp.path().toStdString();
    o.pace = pace;
    node = std::make_unique<sim::NodeSim>(o);
    ASSERT_TRUE(node->start(error)) << error;
    std::ofstream(tmp.filePath("Tessarin.ini").toStdString())
        << "[Options]\ncom1=" << node->devicePath() << "\n[OptionsEnd]\n";
  }

  bool LogHas(const std::string& suffix) {
    const auto log = Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  }
  std::string LogText() {
    std::string all;
    for (const auto& l : Log()) all += l + "\n";
    return all;
  }
  // The action has settled and the window has shown its end.
  bool Settled(int timeoutMs) {
    return RunUntil([&] { return app->loader.cmd.IsSettled() && !app->JobPending(); }, timeoutMs);
  }
  void OpenDemo() {
    app->panel.fileAnswers.push_back({1, container.toStdString()});
    Click(Main(), MAIN_CMD_OPEN_FW);
    ASSERT_TRUE(app->loader.rec.ubMcFlag1 & MFX_FIRMWARE_OPEN) << LogText();
  }
  QTableWidget* CpuTable() { return Ctrl<QTableWidget>(Main(), MAIN_CPU_TABLE); }
  QColor StateColour(int row) { return CpuTable()->item(row - 1, CPU_TABLE_STATE_COLUMN - 1)->background().color(); }
  std::string CellText(int row, int column) {
    const QTableWidgetItem* item = CpuTable()->item(row - 1, column - 1);
    return item ? item->text().toStdString() : std::string();
  }
  bool Enabled(int id) { return Ctrl(Main(), id)->isEnabled(); }
};

TEST_F(GuiGlanceTest, EachCpuRowSaysWhatItNeedsAndWhatTheLastJobDid) {
  StartDemoNode(/*pace=*/false);
  StartAccepted();
  // The file first, then the link: the states show once both are there.
  OpenDemo();
  EXPECT_EQ(Ctrl<QLabel>(Main(), MAIN_FW_FILE_INFO)->text().toStdString().rfind("demo.fct", 0), 0u)
      << Ctrl<QLabel>(Main(), MAIN_FW_FILE_INFO)->text().toStdString();
  EXPECT_EQ(app->CpuStateText(1), "");  // nothing connected yet

  Choose(Main(), MAIN_RING_CONNECT, 1);
  // While the scan runs the status line says where it is.
  std::vector<std::string> positions;
  ASSERT_TRUE(RunUntil(
      [&] {
        const std::string s = app->StatusText();
        if (s.rfind("Connecting: position ", 0) == 0 && (positions.empty() || positions.back() != s))
          positions.push_back(s);
        return app->loader.cmd.IsSettled() && !app->JobPending();
      },
      150000));
  ASSERT_TRUE(LogHas("connection succesful !")) << LogText();
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.front(), "Connecting: position 1 of 8");
  EXPECT_EQ(positions.back(), "Connecting: position 8 of 8");
  EXPECT_EQ(app->StatusText(), "");

  // Computed from the records: current, older, corrupt; the revision cells keep their own texts.
  EXPECT_EQ(app->CpuStateText(1), "up to date");
  EXPECT_EQ(app->CpuStateText(2), "update P0310-01 \u2192 P0310-02");
  EXPECT_EQ(app->CpuStateText(3), "application corrupt");
  EXPECT_EQ(app->CpuStateText(4), "");
  EXPECT_EQ(StateColour(1), QColor(0x00FF00));
  EXPECT_EQ(StateColour(2), QColor(0xFFBF00));
  EXPECT_EQ(StateColour(3), QColor(0xFF0000));
  EXPECT_EQ(CellText(1, 2), "P0310-02");
  EXPECT_EQ(CellText(3, 2), "");  // an unconfirmed application shows no revision
  EXPECT_TRUE(app->panel.RenderPanel(Main(), QStringLiteral(FWL_BUILD_DIR "/gui_cpu_states.png")));

  // Flash all: what each CPU got, and one summary line in green.
  Click(Main(), MAIN_CMD_FLASH_ALL);
  ASSERT_TRUE(Settled(120000)) << LogText();
  ASSERT_TRUE(LogHas("FW FLASH: FINISHED O.K.")) << LogText();
  EXPECT_EQ(app->CpuStateText(1), "skipped (current)");
  EXPECT_EQ(app->CpuStateText(2), "flashed");
  EXPECT_EQ(app->CpuStateText(3), "flashed");
  const std::string summary = app->StatusText();
  EXPECT_EQ(summary.rfind("2 flashed, 1 up to date, ", 0), 0u) << summary;
  EXPECT_EQ(summary.substr(summary.size() - 2), " s") << summary;
  EXPECT_EQ(app->StatusTone(), 1);
  EXPECT_EQ(app->panel.CpuProgress(2), 100);
  EXPECT_TRUE(app->panel.CpuProgressText(2).contains("kB/s")) << app->panel.CpuProgressText(2).toStdString();

  // The same file opened again: the records say every CPU holds it now.
  OpenDemo();
  for (int row : {1, 2, 3}) EXPECT_EQ(app->CpuStateText(row), "up to date") << row;

  // Erase all asks first, naming the CPUs; "no" erases nothing.
  const std::size_t before = app->panel.popups.size();
  app->panel.confirmAnswers.push_back(0);
  Click(Main(), MAIN_CMD_ERASE_ALL);
  ASSERT_EQ(app->panel.popups.size(), before + 1);
  const QtShownPopup& question = app->panel.popups.back();
  EXPECT_EQ(question.kind, QtShownPopup::Confirm);
  EXPECT_EQ(question.title, "Erase all");
  EXPECT_NE(question.message.find("DXCU-A, DXCU-B, DXCU-C"), std::string::npos) << question.message;
  EXPECT_TRUE(Settled(5000));
  EXPECT_EQ(app->loader.rec.ubMcSignalQueueCounter, 0);
  EXPECT_FALSE(LogHas("FW FLASH: erase CPU: 0"));
  EXPECT_EQ(app->StatusText(), "Erase all: not started, nothing erased");
  EXPECT_EQ(app->CpuStateText(2), "up to date");

  // "yes" erases every CPU.
  app->panel.confirmAnswers.push_back(1);
  Click(Main(), MAIN_CMD_ERASE_ALL);
  ASSERT_TRUE(Settled(60000)) << LogText();
  EXPECT_TRUE(LogHas("FW FLASH: erase CPU: 0"));
  EXPECT_EQ(app->StatusText().rfind("3 erased, ", 0), 0u) << app->StatusText();
  for (int row : {1, 2, 3}) EXPECT_EQ(app->CpuStateText(row), "empty") << row;
  // The bars of the flash are gone at the start of the erase.
  EXPECT_EQ(app->panel.CpuProgress(2), -1);

  // Reset: the bars and states of the connection go with it.
  Click(Main(), MAIN_CMD_TARGET_RESET);
  ASSERT_TRUE(Settled(30000)) << LogText();
  EXPECT_EQ(app->loader.rec.outcome.reset, RunState::Ok);
  EXPECT_EQ(app->StatusText().rfind("3 CPUs reset, ", 0), 0u) << app->StatusText();
  for (int row : {1, 2, 3}) EXPECT_EQ(app->CpuStateText(row), "") << row;
}

TEST_F(GuiGlanceTest, WhileAJobRunsTheRefusedCommandsAreDimmedAndStopSaysWhatItDoes) {
  StartDemoNode(/*pace=*/true);
  StartAccepted();
  // Nothing runs: Stop is dimmed, the commands are as the logic left them.
  EXPECT_FALSE(Enabled(MAIN_CMD_STOP));
  EXPECT_TRUE(Enabled(MAIN_CMD_OPEN_FW));
  EXPECT_FALSE(Enabled(MAIN_CMD_FLASH_ALL));

  Choose(Main(), MAIN_RING_CONNECT, 1);
  ASSERT_TRUE(RunUntil([&] { return app->loader.rec.ubMcConnectedCpuCnt >= 2; }, 90000)) << LogText();
  // The scan runs: everything the busy check refuses is dimmed, Stop is live.
  for (int id : kBusyRefused) EXPECT_FALSE(Enabled(id)) << "control " << id;
  EXPECT_TRUE(Enabled(MAIN_CMD_STOP));
  EXPECT_TRUE(Enabled(MAIN_CMD_EXIT));
  // Stop says at once what it does; pressed twice it says the same.
  Click(Main(), MAIN_CMD_STOP);
  EXPECT_EQ(app->StatusText(), "stopping at the next CPU position\u2026");
  Click(Main(), MAIN_CMD_STOP);
  EXPECT_EQ(app->StatusText(), "stopping at the next CPU position\u2026");
  ASSERT_TRUE(Settled(60000)) << LogText();
  const int found = app->loader.rec.outcome.connect.cpusFound;
  ASSERT_GE(found, 2);
  EXPECT_TRUE(app->loader.rec.outcome.connect.aborted);
  EXPECT_EQ(app->StatusText(),
            "Scan stopped: " + std::to_string(found) + (found == 1 ? " CPU" : " CPUs") + " found before the stop");
  // The scan is over: Stop dims again, the commands come back.
  EXPECT_FALSE(Enabled(MAIN_CMD_STOP));
  for (int id : {MAIN_CMD_FLASH_ALL, MAIN_CMD_ERASE_ALL, MAIN_CMD_TARGET_RESET, MAIN_CMD_OPEN_FW, MAIN_CMD_SETTINGS})
    EXPECT_TRUE(Enabled(id)) << "control " << id;

  // A file opened while connected: the states follow at once. The stopped
  // scan left DXCU-C (position 4) out, so the status line says, in amber,
  // that the file's image for it has no CPU.
  ASSERT_EQ(found, 2);
  OpenDemo();
  EXPECT_EQ(app->CpuStateText(1), "up to date");
  const std::string unused = "no connected CPU for the file's image of DXCU-C";
  EXPECT_EQ(app->StatusText(), unused);
  EXPECT_EQ(app->StatusTone(), 3);

  // A flash: the same dimming, the bar moving, Stop live; a click on a dimmed command does nothing.
  Click(Main(), MAIN_CMD_FLASH_ALL);
  bool pictured = false;
  ASSERT_TRUE(RunUntil(
      [&] {
        if (!pictured && app->panel.CpuProgressText(2).contains("left")) {
          pictured = app->panel.RenderPanel(Main(), QStringLiteral(FWL_BUILD_DIR "/gui_flash_busy.png"));
          return true;
        }
        return app->loader.cmd.IsSettled();
      },
      120000))
      << LogText();
  ASSERT_TRUE(pictured) << LogText();
  EXPECT_EQ(app->CpuStateText(1), "skipped (current)");
  EXPECT_EQ(app->CpuStateText(2), "flashing");
  for (int id : kBusyRefused) EXPECT_FALSE(Enabled(id)) << "control " << id;
  EXPECT_TRUE(Enabled(MAIN_CMD_STOP));
  const std::size_t popups = app->panel.popups.size();
  Click(Main(), MAIN_CMD_ERASE_ALL);
  EXPECT_EQ(app->panel.popups.size(), popups);  // no erase question mid-flash
  EXPECT_FALSE(LogHas("FW FLASH: erase CPU: 0"));
  // Stop during a flash ends the run once the CPU it is at is done: a last
  // CPU is finished as the run's end, a further one is not touched.
  Click(Main(), MAIN_CMD_STOP);
  EXPECT_EQ(app->StatusText(), "stopping after CPU DXCU-B\u2026");
  ASSERT_TRUE(Settled(120000)) << LogText();
  EXPECT_EQ(app->CpuStateText(2), "flashed");
  // DXCU-B is the last CPU of this node, so its end is the run's end.
  ASSERT_TRUE(LogHas("FW FLASH: FINISHED O.K.")) << LogText();
  EXPECT_FALSE(Enabled(MAIN_CMD_STOP));
  // The partial node's flash did all it could, yet not the whole file: amber, never green.
  const std::string done = app->StatusText();
  EXPECT_EQ(done.rfind("1 flashed, 1 up to date, ", 0), 0u) << done;
  ASSERT_GT(done.size(), unused.size() + 4) << done;
  EXPECT_EQ(done.substr(done.size() - unused.size() - 4), " s; " + unused) << done;
  EXPECT_EQ(app->StatusTone(), 3) << done;
  EXPECT_TRUE(Ctrl<QLabel>(Main(), MAIN_STATUS_LINE)->styleSheet().contains("#b06000"))
      << Ctrl<QLabel>(Main(), MAIN_STATUS_LINE)->styleSheet().toStdString();
  // Escape with nothing running leaves the summary as it is.
  const std::string summary = app->StatusText();
  QTest::keyClick(MainWidget(), Qt::Key_Escape);
  EXPECT_EQ(app->StatusText(), summary);
}

// During a flash, Exit asks first (No is the default, and the run goes on);
// Stop ends the run after the CPU it is at, the next CPU untouched; Exit
// answered yes quits.
TEST_F(GuiGlanceTest, StopDuringAFlashFinishesTheCpuItIsAtAndExitAsksFirst) {
  StartDemoNode(/*pace=*/true);
  StartAccepted();
  Choose(Main(), MAIN_RING_CONNECT, 1);
  ASSERT_TRUE(Settled(150000)) << LogText();
  ASSERT_EQ(app->loader.rec.ubMcConnectedCpuCnt, 3) << LogText();
  OpenDemo();
  const int thirdAddress = app->loader.rec.outcome.connect.cpus[2].address;

  Click(Main(), MAIN_CMD_FLASH_ALL);
  ASSERT_TRUE(RunUntil([&] { return app->panel.CpuProgressText(2).contains("left"); }, 120000)) << LogText();

  // Exit asks; "no" leaves the run going.
  std::size_t popups = app->panel.popups.size();
  app->panel.confirmAnswers.push_back(0);
  Click(Main(), MAIN_CMD_EXIT);
  ASSERT_EQ(app->panel.popups.size(), popups + 1);
  const QtShownPopup question = app->panel.popups.back();
  EXPECT_EQ(question.kind, QtShownPopup::Confirm);
  EXPECT_EQ(question.title, "Exit");
  EXPECT_TRUE(question.defaultNo);
  EXPECT_NE(question.message.find("CPU DXCU-B"), std::string::npos) << question.message;
  EXPECT_TRUE(app->panel.GetWaitCursorState());
  EXPECT_EQ(app->loader.rec.outcome.flash, RunState::Running);

  Click(Main(), MAIN_CMD_STOP);
  EXPECT_EQ(app->StatusText(), "stopping after CPU DXCU-B\u2026");
  ASSERT_TRUE(Settled(120000)) << LogText();
  EXPECT_EQ(app->loader.rec.outcome.flash, RunState::Stopped);
  EXPECT_TRUE(LogHas("FW FLASH: CRC verification OK")) << LogText();
  EXPECT_TRUE(LogHas("FW FLASH: stopped by the operator after CPU " +
                     std::to_string(app->loader.rec.outcome.connect.cpus[1].address) + " (DXCU-B)"))
      << LogText();
  EXPECT_FALSE(LogHas("FW FLASH: FINISHED O.K.")) << LogText();
  EXPECT_EQ(app->CpuStateText(1), "skipped (current)");
  EXPECT_EQ(app->CpuStateText(2), "flashed");
  EXPECT_EQ(app->CpuStateText(3), "application corrupt");  // as the connect found it
  const std::string status = app->StatusText();
  EXPECT_EQ(status.rfind("Stopped after CPU DXCU-B: 2 done, 1 not touched, ", 0), 0u) << status;
  std::size_t touched = 0;
  for (const auto& e : node->transcript())
    if (e.dir == "in" && e.data && ((*e.data)[0] == 0x20 || (*e.data)[0] == 0x21) && e.cpu == thirdAddress) ++touched;
  EXPECT_EQ(touched, 0u) << "the third CPU was erased or programmed";
  // Nothing runs now: Exit at level 0 with a target connected asks about the reset, not about a run.
  EXPECT_TRUE(Enabled(MAIN_CMD_FLASH_ALL));

  // The next flash writes the third CPU; Exit answered yes quits at once.
  Click(Main(), MAIN_CMD_FLASH_ALL);
  ASSERT_TRUE(RunUntil([&] { return app->panel.CpuProgressText(3).contains("left"); }, 120000)) << LogText();
  popups = app->panel.popups.size();
  app->panel.confirmAnswers.push_back(1);
  Click(Main(), MAIN_CMD_EXIT);
  ASSERT_EQ(app->panel.popups.size(), popups + 1);
  EXPECT_TRUE(app->panel.popups.back().defaultNo);
  EXPECT_TRUE(RunGuarded(2000)) << "the program did not quit";
}

TEST_F(GuiGlanceTest, APortLostMidFlashShowsItsCauseOnTheBarTheRowTheStatusAndTheSavedLog) {
  StartDemoNode(/*pace=*/true);
  StartAccepted();
  Choose(Main(), MAIN_RING_CONNECT, 1);
  // Two CPUs are enough: stop the scan at the next position after the second.
  ASSERT_TRUE(RunUntil([&] { return app->loader.rec.ubMcConnectedCpuCnt >= 2; }, 90000)) << LogText();
  Click(Main(), MAIN_CMD_STOP);
  ASSERT_TRUE(Settled(60000)) << LogText();
  OpenDemo();
  ASSERT_EQ(app->CpuStateText(2), "update P0310-01 \u2192 P0310-02");

  Click(Main(), MAIN_CMD_FLASH_ALL);
  // DXCU-A is current and skipped; DXCU-B's bar runs until the adapter is pulled.
  ASSERT_TRUE(RunUntil([&] { return app->panel.CpuProgress(2) >= 25; }, 120000)) << LogText();
  node->vanish();
  ASSERT_TRUE(Settled(30000)) << LogText();
  ASSERT_TRUE(LogHas("FW FLASH: NOT GOOD, TRY AGAIN !")) << LogText();

  const int stoppedAt = app->panel.CpuProgress(2);
  EXPECT_GE(stoppedAt, 25);
  EXPECT_LT(stoppedAt, 100);
  EXPECT_TRUE(app->panel.CpuProgressFailed(2));
  EXPECT_EQ(app->panel.CpuProgressText(2).toStdString(), "failed at " + std::to_string(stoppedAt) + " %: port lost");
  EXPECT_EQ(app->CpuStateText(1), "skipped (current)");
  EXPECT_EQ(app->CpuStateText(2), "failed: port lost");
  EXPECT_EQ(app->StatusText(), "FAILED: DXCU-B: port lost");
  EXPECT_EQ(app->StatusTone(), 2);
  EXPECT_TRUE(app->panel.RenderPanel(Main(), QStringLiteral(FWL_BUILD_DIR "/gui_flash_failed.png")));

  // The saved log says why: the port's own line, once.
  const QString saved = tmp.filePath("run.log");
  app->panel.fileAnswers.push_back({2, saved.toStdString()});
  Click(Main(), MAIN_CMD_LOG_SAVE);
  const std::string text = guitest::ReadFile(saved);
  const std::string gone = "COM 1: port gone: ";
  const std::size_t at = text.find("\n" + gone);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("\n" + gone, at + 1), std::string::npos) << text;
  EXPECT_LT(at, text.find("FW FLASH: NOT GOOD, TRY AGAIN !"));

  // Exit with the link gone: no "Reset before Quit?", the program ends at once.
  const std::size_t popups = app->panel.popups.size();
  Click(Main(), MAIN_CMD_EXIT);
  EXPECT_EQ(app->panel.popups.size(), popups);
  EXPECT_TRUE(RunGuarded(2000)) << "the event loop did not end";
}

// The node goes away while the window is idle and connected: the first CPU is enough.
class GuiNodeGoneTest : public GuiGlanceTest {
 protected:
  void ConnectFirstCpuThenLoseTheNode() {
    StartDemoNode(/*pace=*/false);
    StartAccepted();
    Choose(Main(), MAIN_RING_CONNECT, 1);
    ASSERT_TRUE(RunUntil([&] { return app->loader.rec.ubMcConnectedCpuCnt >= 1; }, 60000)) << LogText();
    Click(Main(), MAIN_CMD_STOP);
    ASSERT_TRUE(Settled(60000)) << LogText();
    ASSERT_TRUE(Enabled(MAIN_CMD_TARGET_RESET));
    node->vanish();
    // The idle ticks notice the hang-up and the log says so in its one line.
    const auto gone = [&] {
      const auto log = Log();
      return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("COM 1: port gone: ", 0) == 0; });
    };
    ASSERT_TRUE(RunUntil([&] { return gone() > 0; }, 5000)) << LogText();
    RunUntil([] { return false; }, 200);
    EXPECT_EQ(gone(), 1) << LogText();
  }
};

TEST_F(GuiNodeGoneTest, AResetThatCannotReachTheNodeEndsAtOnceAndSaysSo) {
  ConnectFirstCpuThenLoseTheNode();
  QElapsedTimer t;
  t.start();
  Click(Main(), MAIN_CMD_TARGET_RESET);
  ASSERT_TRUE(Settled(10000)) << LogText();
  EXPECT_LT(t.elapsed(), 2000) << "the reset waited for time-outs";
  EXPECT_TRUE(LogHas("FW FLASH: ERROR, link closed, no target reset")) << LogText();
  EXPECT_EQ(app->loader.rec.outcome.reset, RunState::Failed);
  EXPECT_EQ(app->StatusText(), "FAILED: reset: no link to the target");
  EXPECT_EQ(app->StatusTone(), 2);
}

TEST_F(GuiNodeGoneTest, ExitDoesNotOfferAResetOverALostPort) {
  ConnectFirstCpuThenLoseTheNode();
  const std::size_t popups = app->panel.popups.size();
  Click(Main(), MAIN_CMD_EXIT);
  EXPECT_EQ(app->panel.popups.size(), popups) << app->panel.popups.back().message;
  EXPECT_TRUE(RunGuarded(2000)) << "the event loop did not end";
}

TEST_F(GuiGlanceTest, ANewConnectClearsTheBarsOfTheLastRun) {
  std::ofstream(tmp.filePath("Tessarin.ini").toStdString())
      << "[Options]\ncom4=" << tmp.filePath("no-such-tty").toStdString() << "\n[OptionsEnd]\n";
  StartAccepted();
  app->panel.SetCpuProgress(1, 40);
  app->panel.FailCpuProgress(1, QStringLiteral("failed at 40 %: port lost"));
  app->panel.SetCpuProgress(2, 100);
  // A link that cannot open: the connect fails, but nothing of the last run stays.
  Choose(Main(), MAIN_RING_CONNECT, 4);
  EXPECT_EQ(app->panel.CpuProgress(1), -1);
  EXPECT_EQ(app->panel.CpuProgress(2), -1);
  EXPECT_FALSE(app->panel.CpuProgressFailed(1));
  // A bar marked failed starts plain again with the next run's first step.
  app->panel.FailCpuProgress(3, QStringLiteral("failed at 10 %: Block trans ERROR"));
  app->panel.SetCpuProgress(3, 5);
  EXPECT_FALSE(app->panel.CpuProgressFailed(3));
  EXPECT_EQ(app->panel.CpuProgressText(3), "5 %");
}

TEST_F(GuiGlanceTest, EachTimeFieldSaysInEnglishWhatItLimits) {
  StartAccepted();
  for (int i = 0; i < 5; ++i) {
    const QString tip = Ctrl(Sett(), SETT_TIME1 + i)->toolTip();
    EXPECT_TRUE(tip.startsWith(QStringLiteral("Time%1 limits how long ").arg(i + 1))) << tip.toStdString();
    EXPECT_TRUE(tip.contains("Milliseconds")) << tip.toStdString();
  }
  EXPECT_TRUE(Ctrl(Sett(), SETT_RETRIES)->toolTip().startsWith("Retries limits how often"));
}

}  // namespace
}  // namespace fwl
