// fwloader-cli: the headless front-end for scripts and production lines. The
// core's own start-up, event loop and shutdown run on the headless panel; the
// runner acts as the operator, clicking what the options ask for.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli/cli_options.h"
#include "app/cli/cli_runner.h"
#include "app/cli/cli_system.h"
#include "app/cli/list_ports.h"
#include "app/cli/report.h"
#include "files/utf8_path.h"
#include "platform/headless/headless_panel.h"
#include "platform/headless/null_links.h"
#include "sequencer/firmware_loader.h"

// The platform layer: the comm API and Winsock on Windows, termios and BSD
// sockets elsewhere.
#ifdef _WIN32
#include "platform/win32/win32_serial_port.h"
#include "platform/win32/win32_socket_api.h"
#include "platform/win32/win32_system_info.h"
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

#ifndef FWL_VERSION
#define FWL_VERSION "unknown"
#endif

namespace {

using namespace fwl::cli;

// COM1..COM8 as the settings file maps them: the settings reader reads the
// file, nothing is shown and no link is touched.
ComMap ReadComMap(const CliOptions& opt) {
  fwl::HeadlessPanel panel;
  fwl::NullSerialPort serial;
  fwl::NullSocketApi sockets;
  PlatformSystemInfo system(opt.settingsDir);
  fwl::FirmwareLoader loader({panel, serial, sockets, system});
  ComMap map;
  map.settingsFile = system.ProgramDirectory() + "/" + fwl::kSettingsFileName;
  // The reader notes what it took over in the log window: give it one.
  loader.rec.panelMain = panel.LoadPanel(0, fwl::kPanelFileName, fwl::kResMain);
  map.settingsFound = loader.settings.ReadIniFile(system.ProgramDirectory());
  for (std::size_t i = 0; i < 8; ++i) {
    map.device[i] = loader.rec.host.ComDevice(static_cast<unsigned>(i + 1));
    map.fromSettings[i] = !loader.rec.host.comDevices[i].empty();
  }
  return map;
}

bool WriteJson(const std::string& path, const std::string& text, std::string& error) {
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
  }
  std::ofstream out(fwl::PathFromUtf8(path), std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) error = "the result document could not be written: " + path;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  CliOptions opt;
  const ConsoleSetup consoleSetup;
  const std::string error = ParseCommandLine(Arguments(argc, argv), opt);
  if (!error.empty()) {
    std::fprintf(stderr, "fwloader-cli: %s (see fwloader-cli --help)\n", error.c_str());
    return kExitUsage;
  }
  if (opt.help) {
    std::fputs(HelpText().c_str(), stdout);
    return kExitOk;
  }
  if (opt.version) {
    std::printf("fwloader-cli %s, software revision %s\n", FWL_VERSION, fwl::SoftwareRevision().c_str());
    return kExitOk;
  }
  if (opt.listPorts) return ListPorts(ReadComMap(opt), std::cout);

  // With the result document on stdout, the log goes to stderr.
  const bool jsonToStdout = opt.json == "-";
  Console console(jsonToStdout ? stderr : stdout, consoleSetup.progressLine());
  InstallInterruptHandler();

  CliPanel panel;
  PlatformSerialPort serial;
  PlatformSocketApi sockets;
  PlatformSystemInfo system(opt.settingsDir);
  fwl::FirmwareLoader loader({panel, serial, sockets, system});
  CliRunner runner(opt, panel, loader, serial, console);
  int code = runner.Run();

  if (!opt.json.empty()) {
    RunReport report = runner.report();
    report.version = FWL_VERSION;
    report.softwareRevision = fwl::SoftwareRevision();
    std::string jsonError;
    if (!WriteJson(opt.json, ReportToJson(report), jsonError)) {
      console.Failure(jsonError);
      if (code == kExitOk) code = kExitFailed;
    }
  }
  return code;
}
