// fwloader-cli: the headless front-end. Runs start-up with the terms accepted,
// performs the actions it is given by calling the same operator callbacks a
// person would click, prints every log-window line as it appears, and exits
// through the exit command.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/headless/headless_panel.h"
#include "platform/posix/posix_serial_port.h"
#include "platform/posix/posix_socket_api.h"
#include "platform/posix/posix_system_info.h"
#include "sequencer/firmware_loader.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: fwloader-cli [--level 0|9] [--settings-dir DIR] [--open FILE] [--save-log FILE]\n"
    "  --level 0|9         access level (9 = service level)\n"
    "  --settings-dir DIR  directory that holds Tessarin.ini (default: the program's directory)\n"
    "  --open FILE         open a firmware file (.fct container; .bin image at level 9 only)\n"
    "  --save-log FILE     save the log window to FILE before leaving\n"
    "  --help              this text\n";

struct Options {
  int level = 0;
  std::string settingsDir;
  std::string openFile;  // empty: no open action
  std::string saveLog;   // empty: the log is not saved
};

// At the normal access level the file-selection pop-up offers container files only.
bool IsContainerName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".fct";
}

// Options of the full command line that this build cannot serve yet.
bool IsPendingOption(const std::string& a) {
  static const char* const pending[] = {"--com", "--device", "--udp", "--gateway-port", "--local-port", "--node",
                                        "--time1", "--time2", "--time3", "--time4", "--time5", "--retries",
                                        "--baud", "--block-mode", "--flash", "--erase", "--reset", "--json"};
  for (const char* p : pending)
    if (a == p) return true;
  return false;
}

int Usage(const std::string& message) {
  std::cerr << "fwloader-cli: " << message << "\n" << kUsage;
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return kExitOk;
    } else if (a == "--level") {
      if (!value(v) || (v != "0" && v != "9")) return Usage("--level takes 0 or 9");
      opt.level = v == "9" ? 9 : 0;
    } else if (a == "--settings-dir") {
      if (!value(v) || v.empty()) return Usage("--settings-dir takes a directory");
      opt.settingsDir = v;
    } else if (a == "--open") {
      if (!value(v) || v.empty()) return Usage("--open takes a file");
      opt.openFile = v;
    } else if (a == "--save-log") {
      if (!value(v) || v.empty()) return Usage("--save-log takes a file");
      opt.saveLog = v;
    } else if (IsPendingOption(a)) {
      return Usage("option " + a + " is not available in this build yet");
    } else {
      return Usage("unknown option " + a);
    }
  }

  if (!opt.openFile.empty() && opt.level != 9 && !IsContainerName(opt.openFile))
    return Usage("at access level 0 only .fct container files can be opened (use --level 9 for image files)");

  fwl::HeadlessPanel panel;
  fwl::PosixSerialPort serial;
  fwl::PosixSocketApi sockets;
  fwl::PosixSystemInfo system(opt.settingsDir);
  fwl::FirmwareLoader loader({panel, serial, sockets, system});

  panel.realTime = true;
  panel.onLine = [&](int p, int control, const std::string& line) {
    if (p == loader.rec.panelMain && control == fwl::MAIN_LOG) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
  };

  std::vector<std::string> startArgs;
  if (opt.level == 9) startArgs.push_back("-l9");
  if (loader.cmd.Startup(startArgs) != 0) {
    std::cerr << "fwloader-cli: the panels could not be set up\n";
    return kExitFailed;
  }
  const int pm = loader.rec.panelMain;
  loader.cmd.INTRO_CMD_ACCEPT_Callback(loader.rec.panelIntro, 0, fwl::EVENT_COMMIT, nullptr, 0, 0);

  // Let the display queue drain, then leave through the exit command; when it
  // queues a reset before quitting, run until reset control requests the quit.
  auto drained = [&] { return loader.hmi.uwHiQueueCounter == 0; };
  panel.RunRealTimeUntil(drained, std::chrono::seconds(5));

  bool failed = false;
  if (!opt.openFile.empty()) {
    // The open-firmware command with its file-selection pop-up answered by FILE;
    // it runs to completion inside the callback.
    panel.fileAnswers.push_back({1, opt.openFile});
    loader.interp.CMD_OPEN_FW_Callback(pm, 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
    panel.fileAnswers.clear();
    if (!(loader.rec.ubMcFlag1 & fwl::MFX_FIRMWARE_OPEN)) failed = true;
    panel.RunRealTimeUntil(drained, std::chrono::seconds(5));
  }

  if (!opt.saveLog.empty()) {
    // The log-save command with its file-selection pop-up answered by FILE; a
    // file that cannot be written shows a message box, which fails the run.
    const std::size_t shown = panel.popups.size();
    panel.fileAnswers.push_back({2, opt.saveLog});
    loader.cmd.CMD_LOG_SAVE_Callback(pm, 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
    panel.fileAnswers.clear();
    for (std::size_t i = shown; i < panel.popups.size(); ++i) {
      if (panel.popups[i].kind == fwl::ShownPopup::Message) {
        std::cerr << "fwloader-cli: " << panel.popups[i].message << "\n";
        failed = true;
      }
    }
  }

  panel.quitRequested = false;
  loader.cmd.CMD_EXIT_Callback(pm, 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
  panel.RunRealTimeUntil([] { return false; }, std::chrono::minutes(10));
  panel.quitRequested = false;
  panel.RunRealTimeUntil(drained, std::chrono::seconds(5));
  loader.cmd.Shutdown();
  return failed ? kExitFailed : kExitOk;
}
