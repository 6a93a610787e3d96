// The window's two timers: while the logic is quiet (idle, no link) the main
// timer wakes rarely and makes up the missed ticks, the text timer runs only
// while display entries wait, and work brings back the 2 ms tick.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/gui/gui_app.h"
#include "platform/headless/null_links.h"
#include "platform/qt/qt_controls.h"
#include "platform/system_info.h"

namespace fwl {
namespace {

class GuiTimers : public ::testing::Test {
 protected:
  NullSerialPort serial;
  NullSocketApi sockets;
  FixedSystemInfo system;
  QTemporaryDir tmp;
  std::unique_ptr<GuiApp> app;

  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    system.dir = tmp.path().toStdString();
    app = std::make_unique<GuiApp>(serial, sockets, system);
    app->panel.scriptedPopups = true;
    ASSERT_EQ(app->Start({}), 0);
    Click(app->loader.rec.panelIntro, INTRO_CMD_ACCEPT);
    ASSERT_TRUE(RunUntil([&] { return app->loader.hmi.uwHiQueueCounter == 0; }));
  }
  void TearDown() override {
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void Click(int panel, int id) {
    auto* b = qobject_cast<QAbstractButton*>(app->panel.Control(panel, id));
    ASSERT_NE(b, nullptr) << "control " << id;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // The log-clear button: a harmless operator action that passes through the panel.
  void Poke() { Click(app->MainPanel(), MAIN_CMD_LOG_CLR); }
  static bool RunUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
      if (t.elapsed() > timeoutMs) return false;
      QTest::qWait(5);
    }
    return true;
  }
};

TEST_F(GuiTimers, QuietWindowWakesRarelyAndKeepsTheTickCount) {
  ASSERT_TRUE(app->panel.BatchingQuietTicks());
  EXPECT_FALSE(app->panel.TextTimerActive());
  // An operator action first brings the ticks up to date, so the count at two
  // actions follows the time between them, one tick per 2 ms.
  Poke();
  QElapsedTimer t;
  t.start();
  const long ticks0 = app->panel.mainTicks;
  const long wakes0 = app->panel.mainWakeUps;
  QTest::qWait(600);
  Poke();
  const long elapsedMs = static_cast<long>(t.elapsed());
  const long ticks = app->panel.mainTicks - ticks0;
  EXPECT_GE(ticks, elapsedMs / 2 - 2);
  EXPECT_LE(ticks, elapsedMs / 2 + 2);
  // About one wake-up per 100 ms instead of one per tick.
  EXPECT_LE(app->panel.mainWakeUps - wakes0, elapsedMs / 100 + 3);
  EXPECT_FALSE(app->panel.TextTimerActive());
}

TEST_F(GuiTimers, WaitingTextAndWorkStartTheFastTimers) {
  // Text queued straight into the display queue is shown by the next wake-up at the latest.
  app->loader.hmi.Log("FW FLASH: one line\n");
  ASSERT_TRUE(RunUntil([&] { return app->loader.hmi.uwHiQueueCounter == 0; }, 1000));
  EXPECT_TRUE(RunUntil([&] { return !app->panel.TextTimerActive(); }, 1000));

  // A link open: the main tick runs every 2 ms, waking for each tick.
  app->loader.rec.UserData.ubFlags |= UF_LINK_OPEN;
  Poke();
  EXPECT_FALSE(app->panel.BatchingQuietTicks());
  const long ticks0 = app->panel.mainTicks;
  const long wakes0 = app->panel.mainWakeUps;
  QTest::qWait(200);
  EXPECT_GT(app->panel.mainTicks - ticks0, 0);
  EXPECT_EQ(app->panel.mainWakeUps - wakes0, app->panel.mainTicks - ticks0);  // one tick per wake-up

  // Quiet again: back to rare wake-ups.
  app->loader.rec.UserData.ubFlags = static_cast<std::uint8_t>(app->loader.rec.UserData.ubFlags & ~UF_LINK_OPEN);
  Poke();
  EXPECT_TRUE(app->panel.BatchingQuietTicks());
}

}  // namespace
}  // namespace fwl
