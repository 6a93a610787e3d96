#include "app/gui/gui_app.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <set>

#include "app/gui/settings_writer.h"
#include "files/settings_file.h"
#include "platform/qt/qt_controls.h"
#include "platform/system_info.h"

namespace fwl {

const char* const kGuiUsage =
    "usage: fwloader [--level 0|9] [--settings-dir DIR] [--screenshot FILE] [--screenshot-after-terms FILE]\n"
    "  --level 0|9         access level (9 = service level); the first argument\n"
    "                      may also be given as -l0 or -l9; any other first\n"
    "                      argument means level 0, further ones are ignored\n"
    "  --settings-dir DIR  directory that holds Tessarin.ini (default: the program's directory)\n"
    "  --screenshot FILE   render the main window to a PNG file while the terms\n"
    "                      of use show, and end\n"
    "  --screenshot-after-terms FILE\n"
    "                      the same after the terms have been accepted\n"
    "                      (both need no display: QT_QPA_PLATFORM=offscreen is\n"
    "                      used when unset)\n"
    "  --help              this text\n";

namespace {

// Qt's own command-line options, which QApplication takes out of the
// arguments; they are neither ours nor the access level.
bool IsQtOption(const std::string& arg, bool& takesValue) {
  static const std::set<std::string> kWithValue = {
      "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry", "qwindowicon",
      "icon",     "qwindowtitle",       "title",         "display", "name",           "style",    "stylesheet",
      "session"};
  static const std::set<std::string> kFlags = {"reverse", "nograb", "dograb", "sync", "widgetcount", "testability"};
  std::string bare;
  if (arg.rfind("--", 0) == 0) bare = arg.substr(2);
  else if (arg.rfind("-", 0) == 0) bare = arg.substr(1);
  else return false;
  takesValue = false;
  if (kWithValue.count(bare)) {
    takesValue = true;
    return true;
  }
  return kFlags.count(bare) > 0 || bare.rfind("qmljsdebugger=", 0) == 0 || bare.rfind("style=", 0) == 0 ||
         bare.rfind("stylesheet=", 0) == 0;
}

}  // namespace

std::string ParseGuiArgs(const std::vector<std::string>& args, GuiOptions& options) {
  bool levelOption = false;      // --level given
  bool levelArgument = false;    // -l0/-l9 given as the first other argument
  bool firstOtherSeen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    bool qtValue = false;
    if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--level") {
      if (!value(v) || (v != "0" && v != "9")) return "--level takes 0 or 9";
      if (levelOption || levelArgument) return "the access level is given twice";
      levelOption = true;
      options.startArgs = {Commands::AccessLevelArg(v == "9" ? 9 : 0)};
    } else if (a == "--settings-dir") {
      if (!value(v) || v.empty()) return "--settings-dir takes a directory";
      options.settingsDir = v;
    } else if (a == "--screenshot") {
      if (!value(v) || v.empty()) return "--screenshot takes a file name";
      options.screenshot = v;
    } else if (a == "--screenshot-after-terms") {
      if (!value(v) || v.empty()) return "--screenshot-after-terms takes a file name";
      options.screenshotAfterTerms = v;
    } else if (IsQtOption(a, qtValue)) {
      if (qtValue) ++i;
    } else if (!firstOtherSeen) {
      // Start-up's argument: "-l9" selects level 9, anything else level 0.
      firstOtherSeen = true;
      if (Commands::IsAccessLevelArg(a)) {
        if (levelOption) return "the access level is given twice";
        levelArgument = true;
        options.startArgs = {a};
      } else {
        options.ignored.push_back(a);
        if (!levelOption) options.startArgs = {a};
      }
    } else {
      options.ignored.push_back(a);
    }
  }
  return {};
}

GuiApp::GuiApp(SerialPort& serial, SocketApi& sockets, SystemInfo& system)
    : serial_(serial), system_(system), loader(PlatformDeps{panel, serial_, sockets, system}) {
  Wire();
  panel.firmwareFolder = system_.ProgramDirectory() + "/firmware";

  // A port that will not open (or fails later) says why in the status line.
  serial_.onFailure = [this](const std::string&, const std::string& reason) {
    ShowStatus("COM " + std::to_string(loader.rec.UserData.uwComPort) + ": " + reason, true);
  };
  serial_.onOpened = [this](const std::string&) {
    if (StatusText().rfind("COM ", 0) == 0) ShowStatus("", false);
  };

  // The rate on a CPU's progress bar: the bytes the flash run programs into that CPU.
  panel.progressBytes = [this](int row, std::uint64_t& total) {
    const FlashProgress& p = loader.rec.outcome.progress;
    if (p.bytesTotal == 0 || p.cpuIndex + 1 != row) return false;
    total = p.bytesTotal;
    return true;
  };
}

void GuiApp::Wire() {
  using Member = int (Commands::*)(int, int, int, void*, int, int);
  auto on = [this](int resource, int control, Member m) {
    panel.SetControlCallback(resource, control, [this, m](int p, int c, int e, int d1, int d2) {
      return (loader.cmd.*m)(p, c, e, nullptr, d1, d2);
    });
  };
  on(kResMain, MAIN_CMD_TARGET_RESET, &Commands::CMD_TARGET_RESET_Callback);
  on(kResMain, MAIN_CMD_FLASH_ALL, &Commands::CMD_FLASH_ALL_Callback);
  on(kResMain, MAIN_CMD_ERASE_ALL, &Commands::CMD_ERASE_ALL_Callback);
  on(kResMain, MAIN_CMD_LOG_CLR, &Commands::CMD_LOG_CLR_Callback);
  on(kResMain, MAIN_CMD_LOG_SAVE, &Commands::CMD_LOG_SAVE_Callback);
  on(kResMain, MAIN_CMD_TEST, &Commands::CMD_TEST_Callback);
  on(kResMain, MAIN_CMD_EXIT, &Commands::CMD_EXIT_Callback);
  on(kResSett, SETT_CMD_OK, &Commands::CMD_SETT_OK_Callback);
  on(kResSett, SETT_CMD_HELP, &Commands::CMD_SETT_HELP_Callback);
  on(kResIntro, INTRO_CMD_ACCEPT, &Commands::INTRO_CMD_ACCEPT_Callback);
  on(kResIntro, INTRO_CMD_DISCARD, &Commands::INTRO_CMD_DISCARD_Callback);
  panel.SetControlCallback(kResMain, MAIN_RING_CONNECT, [this](int p, int c, int e, int d1, int d2) {
    const bool acts = e == EVENT_COMMIT && !panel.GetWaitCursorState();
    // A new link choice starts without the note of an earlier one.
    if (acts) ShowStatus("", false);
    const int rc = loader.cmd.RING_CONNECT_Callback(p, c, e, nullptr, d1, d2);
    if (acts) loader.cmd.DimTargetCommands();
    return rc;
  });
  panel.SetControlCallback(kResMain, MAIN_STR_NODE_NO, [this](int p, int c, int e, int d1, int d2) {
    const bool acts = e == EVENT_GOT_FOCUS && !panel.GetWaitCursorState();
    const int rc = loader.cmd.STR_NODE_NO_Callback(p, c, e, nullptr, d1, d2);
    if (acts) loader.cmd.DimTargetCommands();
    return rc;
  });
  panel.SetControlCallback(kResMain, MAIN_CMD_SETTINGS, [this](int p, int c, int e, int d1, int d2) {
    const int rc = loader.cmd.CMD_SETTINGS_Callback(p, c, e, nullptr, d1, d2);
    QWidget* sett = panel.PanelWidget(SettingsPanel());
    if (e == EVENT_COMMIT && sett && sett->isVisible()) {
      ScanDevices();
      const int com = loader.rec.UserData.uwComPort;
      ShowComChoice(com >= 1 && com <= 8 ? com : 1);
    }
    return rc;
  });
  panel.SetControlCallback(kResMain, MAIN_CMD_OPEN_FW, [this](int p, int c, int e, int d1, int d2) {
    return loader.interp.CMD_OPEN_FW_Callback(p, c, e, nullptr, d1, d2);
  });
  panel.SetControlCallback(kResSett, SETT_COM_NUMBER, [this](int, int, int e, int, int) {
    if (e == EVENT_COMMIT) ShowComChoice(panel.GetCtrlVal(SettingsPanel(), SETT_COM_NUMBER));
    return 0;
  });
  panel.SetControlCallback(kResSett, SETT_CMD_SCAN_PORTS, [this](int, int, int e, int, int) {
    if (e != EVENT_COMMIT) return 0;
    ScanDevices();
    SetComStatus(devices_.empty() ? "No serial devices found."
                                  : std::to_string(devices_.size()) + " serial device(s) found.",
                 false);
    return 0;
  });
  panel.SetControlCallback(kResSett, SETT_CMD_ASSIGN_PORT, [this](int, int, int e, int, int) {
    if (e != EVENT_COMMIT) return 0;
    auto* combo = qobject_cast<QComboBox*>(panel.Control(SettingsPanel(), SETT_COM_DEVICE));
    if (!combo) return 0;
    // A device from the list stands for its path; anything else was typed in.
    std::string device = combo->currentText().toStdString();
    const int i = combo->currentIndex();
    if (i >= 0 && combo->itemText(i) == combo->currentText()) device = combo->itemData(i).toString().toStdString();
    AssignComDevice(panel.GetCtrlVal(SettingsPanel(), SETT_COM_NUMBER), device);
    return 0;
  });
  panel.SetPanelCallback(kResMain, [this](int p, int e, int d1, int d2) {
    return loader.cmd.MAIN_Callback(p, e, nullptr, d1, d2);
  });
  panel.SetPanelCallback(kResSett, [this](int p, int e, int d1, int d2) {
    return loader.cmd.PANEL_SETT_Callback(p, e, nullptr, d1, d2);
  });
}

int GuiApp::Start(const std::vector<std::string>& startArgs) {
  if (loader.cmd.Startup(startArgs) != 0) return -1;
  RefreshRingLabels();  // the settings file may have named devices
  return 0;
}

int GuiApp::Run() { return loader.cmd.Run(); }

bool GuiApp::Screenshot(const QString& pngPath) {
  // Run the event loop briefly: the layout settles and the timers move any
  // queued display entries onto the panel.
  QEventLoop settle;
  QTimer::singleShot(200, &settle, &QEventLoop::quit);
  settle.exec();
  return panel.RenderPanel(MainPanel(), pngPath);
}

bool GuiApp::AcceptTerms() {
  auto* accept = qobject_cast<QAbstractButton*>(panel.Control(loader.rec.panelIntro, INTRO_CMD_ACCEPT));
  if (!accept || !accept->isVisible()) return false;
  accept->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

std::string GuiApp::SettingsPath() const { return system_.ProgramDirectory() + "/" + kSettingsFileName; }

void GuiApp::RefreshRingLabels() {
  auto* ring = qobject_cast<QComboBox*>(panel.Control(MainPanel(), MAIN_RING_CONNECT));
  if (!ring) return;
  for (int i = 0; i < ring->count(); ++i) {
    const int value = ring->itemData(i).toInt();
    if (value < 1 || value > 8) continue;
    const std::string device = DescribeDevice(loader.rec.host.ComDevice(static_cast<unsigned>(value)));
    ring->setItemText(i, QStringLiteral("COM%1   %2").arg(value).arg(QString::fromStdString(device)));
    ring->setItemData(i, QString::fromStdString(device), Qt::ToolTipRole);
  }
  // The closed ring stays compact; its list is as wide as its longest entry.
  ring->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  ring->setMinimumContentsLength(18);
  ring->view()->setMinimumWidth(ring->view()->sizeHintForColumn(0) + 32);
}

void GuiApp::ScanDevices() {
  devices_ = ScanSerialDevices(scanRoots);
  auto* combo = qobject_cast<QComboBox*>(panel.Control(SettingsPanel(), SETT_COM_DEVICE));
  if (!combo) return;
  const QString typed = combo->currentText();
  combo->clear();
  for (const SerialDevice& d : devices_) {
    const std::string shown = d.target.empty() ? d.path : d.path + " -> " + d.target;
    combo->addItem(QString::fromStdString(shown), QString::fromStdString(d.path));
  }
  combo->setCurrentIndex(-1);
  combo->setEditText(typed);
  combo->view()->setMinimumWidth(combo->view()->sizeHintForColumn(0) + 32);
}

void GuiApp::ShowComChoice(int com) {
  if (com < 1 || com > 8) return;
  panel.SetCtrlVal(SettingsPanel(), SETT_COM_NUMBER, com);
  const auto& configured = loader.rec.host.comDevices[static_cast<std::size_t>(com - 1)];
  const std::string device = loader.rec.host.ComDevice(static_cast<unsigned>(com));
  if (auto* combo = qobject_cast<QComboBox*>(panel.Control(SettingsPanel(), SETT_COM_DEVICE))) {
    combo->setCurrentIndex(-1);
    combo->setEditText(QString::fromStdString(device));
  }
  SetComStatus("COM" + std::to_string(com) + " uses " + device + (configured.empty() ? " (default)" : ""), false);
}

bool GuiApp::AssignComDevice(int com, const std::string& device) {
  auto& r = loader.rec;
  const ComAssignment a = fwl::AssignComDevice(
      com, device, SettingsPath(), panel.GetWaitCursorState(), r.UserData, r.host, loader.hmi,
      [&](const std::string& path, std::string& error) { return WriteComSetting(path, com, device, error); });
  if (a.assigned) RefreshRingLabels();
  SetComStatus(a.status, !a.assigned);
  return a.assigned;
}

void GuiApp::SetComStatus(const std::string& text, bool problem) {
  if (auto* label = qobject_cast<QLabel*>(panel.Control(SettingsPanel(), SETT_COM_STATUS))) {
    label->setText(QString::fromStdString(text));
    label->setStyleSheet(problem ? QStringLiteral("color: #b00000;") : QString());
  }
}

void GuiApp::ShowStatus(const std::string& text, bool problem) {
  auto* label = qobject_cast<QLabel*>(panel.Control(MainPanel(), MAIN_STATUS_LINE));
  if (!label) return;
  const QString t = QString::fromStdString(text);
  if (label->text() == t) return;
  label->setText(t);
  label->setStyleSheet(problem ? QStringLiteral("color: #b00000;") : QString());
}

std::string GuiApp::StatusText() const {
  auto* label = qobject_cast<QLabel*>(panel.Control(MainPanel(), MAIN_STATUS_LINE));
  return label ? label->text().toStdString() : std::string();
}

}  // namespace fwl
