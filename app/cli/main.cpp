// fwloader-cli: the headless front-end for scripts and production lines. The
// core's own start-up, event loop and shutdown run on the headless panel; the
// runner acts as the operator, clicking what the options ask for.

#include <cstdio>
#include <fstream>
#include <memory>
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

#include "app/cli/events.h"
#include "app/cli/line_config.h"
#include "app/cli/line_runner.h"
#include "app/cli/platform_types.h"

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
  map.udpLocalPort = loader.rec.host.udpLocalPort;
  for (std::size_t i = 0; i < 8; ++i) {
    map.device[i] = loader.rec.host.ComDevice(static_cast<unsigned>(i + 1));
    map.fromSettings[i] = !loader.rec.host.comDevices[i].empty();
  }
  return map;
}

// The events' destination: a file, or stdout for "-"; null when none is asked for.
struct EventsOut {
  std::FILE* file = nullptr;
  bool owned = false;
  std::unique_ptr<EventWriter> writer;
  ~EventsOut() {
    if (owned && file) std::fclose(file);
  }
};

bool OpenEvents(const std::string& path, EventsOut& out) {
  if (path.empty()) return true;
  if (path == "-") {
    out.file = stdout;
  } else {
#ifdef _WIN32
    out.file = _wfopen(fwl::PathFromUtf8(path).c_str(), L"wb");
#else
    out.file = std::fopen(path.c_str(), "wb");
#endif
    out.owned = out.file != nullptr;
  }
  if (!out.file) return false;
  out.writer = std::make_unique<EventWriter>(out.file);
  return true;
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

// A production-line run: the line file checked whole, then every node at once.
int RunLineFile(const CliOptions& opt, EventSink* events, bool stdoutTaken) {
  const ComMap map = ReadComMap(opt);
  LinkDefaults defaults;
  defaults.comDevice = map.device;
  defaults.udpLocalPort = map.udpLocalPort;
  LineConfig line;
  const std::string error = ReadLineFile(opt.line, opt, defaults, line);
  if (!error.empty()) {
    std::fprintf(stderr, "fwloader-cli: %s\n", error.c_str());
    return kExitUsage;
  }
  InstallInterruptHandler();
  LineOutputs out;
  out.lineFile = opt.line;
  out.logDir = opt.logDir;
  out.events = events;
  out.display = stdoutTaken ? stderr : stdout;
  out.liveDisplay = IsTerminal(out.display);
  LineReport report;
  report.version = FWL_VERSION;
  report.softwareRevision = fwl::SoftwareRevision();
  int code = RunLine(line, out, report);
  if (code == kExitUsage) return code;
  for (auto& n : report.nodes) {
    n.version = report.version;
    n.softwareRevision = report.softwareRevision;
  }
  if (!opt.json.empty()) {
    std::string jsonError;
    if (!WriteJson(opt.json, LineReportToJson(report), jsonError)) {
      std::fprintf(stderr, "fwloader-cli: %s\n", jsonError.c_str());
      if (code == kExitOk) code = kExitFailed;
    }
  }
  return code;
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

  // With the result document or the events on stdout, the log goes to stderr.
  const bool stdoutTaken = opt.json == "-" || opt.events == "-";
  EventsOut events;
  if (!OpenEvents(opt.events, events)) {
    std::fprintf(stderr, "fwloader-cli: the event file %s cannot be written (see fwloader-cli --help)\n", opt.events.c_str());
    return kExitUsage;
  }

  if (!opt.line.empty()) return RunLineFile(opt, events.writer.get(), stdoutTaken);

  Console console(stdoutTaken ? stderr : stdout, consoleSetup.progressLine());
  InstallInterruptHandler();

  CliPanel panel;
  PlatformSerialPort serial;
  PlatformSocketApi sockets;
  PlatformSystemInfo system(opt.settingsDir);
  fwl::FirmwareLoader loader({panel, serial, sockets, system});
  CliRunner runner(opt, panel, loader, serial, console);
  runner.SetEvents(events.writer.get());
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
  runner.EmitRunEnd(code);
  return code;
}
