// fwloader: the Qt 6 Widgets window of the firmware loader. Start-up, the
// panels' callbacks and shutdown are the core's; this file reads the command
// line and puts the pieces together.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/gui/gui_app.h"
#include "platform/posix/posix_serial_port.h"
#include "platform/posix/posix_socket_api.h"
#include "platform/posix/posix_system_info.h"

namespace {

constexpr int kExitUsage = 2;

bool HasArgument(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (HasArgument(argc, argv, "--help") || HasArgument(argc, argv, "-h")) {
    std::fputs(fwl::kGuiUsage, stdout);
    return 0;
  }
  // A screenshot needs no display: render off screen unless a platform is chosen.
  if (HasArgument(argc, argv, "--screenshot") && std::getenv("QT_QPA_PLATFORM") == nullptr)
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Without any display Qt would abort; say what to do instead.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr && !HasArgument(argc, argv, "-platform")) {
    std::fputs("fwloader: no display; run fwloader-cli, or set QT_QPA_PLATFORM=offscreen\n", stderr);
    return 1;
  }

  QApplication app(argc, argv);  // takes Qt's own options out of argv
  app.setQuitOnLastWindowClosed(false);  // the program ends through its exit command only

  fwl::GuiOptions options;
  const std::string error = fwl::ParseGuiArgs(std::vector<std::string>(argv + 1, argv + argc), options);
  if (!error.empty()) {
    std::fprintf(stderr, "fwloader: %s\n%s", error.c_str(), fwl::kGuiUsage);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(fwl::kGuiUsage, stdout);
    return 0;
  }

  // The links to a target: none in this build (every open fails cleanly).
  fwl::PosixSerialPort serial;
  fwl::PosixSocketApi sockets;
  fwl::PosixSystemInfo system(options.settingsDir);
  fwl::GuiApp gui(serial, sockets, system);

  if (gui.Start(options.startArgs) != 0) return -1;
  if (!options.screenshot.empty()) {
    if (!gui.Screenshot(QString::fromLocal8Bit(options.screenshot.c_str()))) {
      std::fprintf(stderr, "fwloader: cannot write %s\n", options.screenshot.c_str());
      return 1;
    }
    return 0;
  }
  return gui.Run();
}
