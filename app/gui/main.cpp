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

// The platform layer: the comm API and Winsock on Windows, termios and BSD
// sockets elsewhere.
#ifdef _WIN32
#include "platform/win32/win32_serial_port.h"
#include "platform/win32/win32_socket_api.h"
#include "platform/win32/win32_system_info.h"
#include "platform/win32/win32_text.h"
using PlatformSerialPort = fwl::Win32SerialPort;
using PlatformSocketApi = fwl::Win32SocketApi;
using PlatformSystemInfo = fwl::Win32SystemInfo;
#else
#include "platform/posix/posix_serial_port.h"
#include "platform/posix/posix_socket_api.h"
#include "platform/posix/posix_system_info.h"
using PlatformSerialPort = fwl::PosixSerialPort;
using PlatformSocketApi = fwl::PosixSocketApi;
using PlatformSystemInfo = fwl::PosixSystemInfo;
#endif

namespace {

constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  // The arguments first: a usage error is one, with or without a display.
  fwl::GuiOptions options;
#ifdef _WIN32
  // UTF-8 from the wide command line: folder names outside the code page survive.
  const std::string error = fwl::ParseGuiArgs(fwl::win32::CommandLineArguments(), options);
#else
  const std::string error = fwl::ParseGuiArgs(std::vector<std::string>(argv + 1, argv + argc), options);
#endif
  if (!error.empty()) {
    std::fprintf(stderr, "fwloader: %s\n%s", error.c_str(), fwl::kGuiUsage);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(fwl::kGuiUsage, stdout);
    return 0;
  }
  for (const std::string& a : options.ignored) std::fprintf(stderr, "fwloader: argument %s ignored\n", a.c_str());

  const bool screenshot = !options.screenshot.empty() || !options.screenshotAfterTerms.empty();
  // A screenshot needs no display: render off screen unless a platform is chosen.
  if (screenshot && std::getenv("QT_QPA_PLATFORM") == nullptr) qputenv("QT_QPA_PLATFORM", "offscreen");
#ifndef _WIN32
  // Without any display Qt would abort; say what to do instead. (Windows
  // always has its desktop.)
  bool platformArgument = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) platformArgument = true;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr && !platformArgument) {
    std::fputs("fwloader: no display; run fwloader-cli, or set QT_QPA_PLATFORM=offscreen\n", stderr);
    return 1;
  }
#endif

  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);  // the program ends through its exit command only

  // The links to a target.
  PlatformSerialPort serial;
  PlatformSocketApi sockets;
  PlatformSystemInfo system(options.settingsDir);
  fwl::GuiApp gui(serial, sockets, system);

  if (gui.Start(options.startArgs) != 0) return -1;
  if (screenshot) {
    auto render = [&gui](const std::string& file) {
#ifdef _WIN32
      if (gui.Screenshot(QString::fromStdString(file))) return true;  // UTF-8 from the wide command line
#else
      if (gui.Screenshot(QString::fromLocal8Bit(file.c_str()))) return true;
#endif
      std::fprintf(stderr, "fwloader: cannot write %s\n", file.c_str());
      return false;
    };
    if (!options.screenshot.empty() && !render(options.screenshot)) return 1;
    if (!options.screenshotAfterTerms.empty() && (!gui.AcceptTerms() || !render(options.screenshotAfterTerms)))
      return 1;
    return 0;
  }
  return gui.Run();
}
