#pragma once
// The Qt panels driven as an operator would: the fixture every GUI test
// builds on (a fresh window per test, pop-ups answered from a script or
// through the real dialogs).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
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

namespace fwl::guitest {

// A port that is not there and says why, as a real one would.
class ReasonSerialPort : public NullSerialPort {
 public:
  std::string reason;
  std::string LastError() const override { return reason; }
};

// Calls fn with the modal dialog of type T as soon as one shows.
template <class T>
void WhenModal(std::function<void(T*)> fn) {
  auto* timer = new QTimer();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, fn] {
    if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      fn(w);
    }
  });
  timer->start();
}

inline std::string ReadFile(const QString& path) {
  std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GuiTest : public ::testing::Test {
 protected:
  ReasonSerialPort serial;
  NullSocketApi sockets;
  SerialPort* port = &serial;  // the port the window gets; a test may point it elsewhere before Start
  SocketApi* socketApi = &sockets;  // likewise the sockets
  FixedSystemInfo system;
  QTemporaryDir tmp;
  std::unique_ptr<GuiApp> app;

  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    system.dir = tmp.path().toStdString();  // no settings file unless a test writes one
  }
  void TearDown() override {
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  GuiApp& Start(const std::vector<std::string>& args = {}, bool scripted = true) {
    app = std::make_unique<GuiApp>(*port, *socketApi, system);
    app->panel.scriptedPopups = scripted;
    EXPECT_EQ(app->Start(args), 0);
    return *app;
  }
  GuiApp& StartAccepted() {
    Start();
    Click(Intro(), INTRO_CMD_ACCEPT);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return *app;
  }

  int Main() const { return app->MainPanel(); }
  int Sett() const { return app->loader.rec.panelSett; }
  int Intro() const { return app->loader.rec.panelIntro; }
  QWidget* MainWidget() const { return app->panel.PanelWidget(Main()); }
  template <class T = QWidget>
  T* Ctrl(int panel, int id) const {
    return qobject_cast<T*>(app->panel.Control(panel, id));
  }
  void Click(int panel, int id) {
    auto* b = Ctrl<QAbstractButton>(panel, id);
    ASSERT_NE(b, nullptr) << "control " << id;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // An operator's choice on a ring: the item with that value, as a user selection.
  void Choose(int panel, int id, int value) {
    auto* combo = Ctrl<QComboBox>(panel, id);
    ASSERT_NE(combo, nullptr);
    const int i = combo->findData(value);
    ASSERT_GE(i, 0) << "ring value " << value;
    combo->setCurrentIndex(i);
    emit combo->activated(i);
  }
  void TypeInto(QAbstractSpinBox* spin, const QString& text) {
    spin->setFocus();
    spin->selectAll();
    QTest::keyClick(spin, Qt::Key_Delete);
    QTest::keyClicks(spin, text);
  }
  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    const int n = app->panel.GetNumTextBoxLines(Main(), MAIN_LOG);
    for (int i = 0; i < n; ++i) lines.push_back(app->panel.GetTextBoxLine(Main(), MAIN_LOG, i));
    return lines;
  }
  // Runs the event loop (and with it both timers) until pred holds or the time is up.
  static bool RunUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
      if (t.elapsed() > timeoutMs) return false;
      QTest::qWait(5);
    }
    return true;
  }
  // Runs the program's event loop with a guard that ends it after timeoutMs; false if the guard fired.
  bool RunGuarded(int timeoutMs = 10000) {
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timedOut = true;
      app->panel.QuitUserInterface();
    });
    guard.start(timeoutMs);
    app->Run();
    return !timedOut;
  }
};

}  // namespace fwl::guitest
