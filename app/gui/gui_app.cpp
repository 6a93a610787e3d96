#include "app/gui/gui_app.h"

#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include "platform/qt/qt_controls.h"

namespace fwl {

const char* const kGuiUsage =
    "usage: fwloader [--level 0|9] [--settings-dir DIR] [--screenshot FILE]\n"
    "  --level 0|9         access level (9 = service level); the first argument\n"
    "                      may also be given as -l0 or -l9\n"
    "  --settings-dir DIR  directory that holds Tessarin.ini (default: the program's directory)\n"
    "  --screenshot FILE   render the main window to a PNG file after start-up and end\n"
    "                      (needs no display: QT_QPA_PLATFORM=offscreen is used when unset)\n"
    "  --help              this text\n";

std::string ParseGuiArgs(const std::vector<std::string>& args, GuiOptions& options) {
  bool levelSeen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--level") {
      if (!value(v) || (v != "0" && v != "9")) return "--level takes 0 or 9";
      if (levelSeen) return "the access level is given twice";
      levelSeen = true;
      options.startArgs = {v == "9" ? "-l9" : "-l0"};
    } else if (i == 0 && a.size() >= 2 && a[0] == '-' && (a[1] == 'l' || a[1] == 'L')) {
      // The access level as the first argument, as the tool has always taken
      // it; start-up reads it itself ("-l9", "-L9", "-l95" select level 9).
      levelSeen = true;
      options.startArgs = {a};
    } else if (a == "--settings-dir") {
      if (!value(v) || v.empty()) return "--settings-dir takes a directory";
      options.settingsDir = v;
    } else if (a == "--screenshot") {
      if (!value(v) || v.empty()) return "--screenshot takes a file name";
      options.screenshot = v;
    } else {
      return "unknown option " + a;
    }
  }
  return {};
}

GuiApp::GuiApp(SerialPort& serial, SocketApi& sockets, SystemInfo& system)
    : loader(PlatformDeps{panel, serial, sockets, system}) {
  Wire();
}

void GuiApp::Wire() {
  using Member = int (Commands::*)(int, int, int, void*, int, int);
  auto on = [this](int resource, int control, Member m) {
    panel.SetControlCallback(resource, control, [this, m](int p, int c, int e, int d1, int d2) {
      return (loader.cmd.*m)(p, c, e, nullptr, d1, d2);
    });
  };
  on(kResMain, MAIN_RING_CONNECT, &Commands::RING_CONNECT_Callback);
  on(kResMain, MAIN_STR_NODE_NO, &Commands::STR_NODE_NO_Callback);
  on(kResMain, MAIN_CMD_SETTINGS, &Commands::CMD_SETTINGS_Callback);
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
  panel.SetControlCallback(kResMain, MAIN_CMD_OPEN_FW, [this](int p, int c, int e, int d1, int d2) {
    return loader.interp.CMD_OPEN_FW_Callback(p, c, e, nullptr, d1, d2);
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

}  // namespace fwl
