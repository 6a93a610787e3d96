#pragma once
// The command line of fwloader-cli: what the run is asked to do, read and
// checked before anything starts, so that a usage error never reaches a target.

#include <optional>
#include <string>
#include <vector>

namespace fwl::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Where --list-ports looks; tests point these at a temporary folder.
inline constexpr const char* kEnvById = "FWL_SERIAL_BY_ID_DIR";  // default /dev/serial/by-id
inline constexpr const char* kEnvDevDir = "FWL_SERIAL_DEV_DIR";  // default /dev
inline constexpr const char* kEnvSysTty = "FWL_SERIAL_SYS_DIR";  // default /sys/class/tty

struct CliOptions {
  int level = 0;
  std::string settingsDir;

  // Link: a COM port (with an optional device for this run) or the UDP gateway.
  std::optional<int> com;
  std::string device;
  std::string udp;  // dotted gateway address
  std::optional<int> gatewayPort;
  std::optional<int> localPort;

  std::string node;  // node-number text as typed into the node field ("26", "0x1A")

  // Settings-panel values; unset ones stay as the panel shows them.
  std::optional<int> time[5];
  std::optional<int> retries;
  std::optional<int> baud;
  std::optional<bool> blockMode;
  std::optional<int> connectAttempts;  // 1..10
  bool fast = false;  // the settings panel's answer-driven stepping check box

  std::string openFile;
  bool flash = false;
  bool erase = false;
  bool verify = false;  // compare the targets with the file, write nothing
  bool reset = false;
  // A file image that no connected CPU takes fails the flash (a verify counts it as not current anyway).
  bool requireAllCpus = false;
  std::string saveLog;
  std::string json;    // "-" = stdout (the log then goes to stderr)
  std::string events;  // JSON Lines; "-" = stdout (the log then goes to stderr)
  std::string name = "node";  // the node's name in the document and the events

  // A production line: the nodes, firmware and actions come from this file.
  std::string line;
  std::string logDir;  // one log file per node

  bool listPorts = false;
  bool version = false;
  bool help = false;

  bool HasTargetAction() const { return flash || erase || verify; }
  bool HasLink() const { return com.has_value() || !udp.empty(); }
  bool HasSettings() const {
    for (const auto& t : time)
      if (t) return true;
    return retries || baud || blockMode || connectAttempts || fast;
  }
};

// Reads the arguments (without the program name). Returns an empty text on
// success, else one line saying what is wrong.
std::string ParseCommandLine(const std::vector<std::string>& args, CliOptions& options);

// The --help text: every option, the order of the actions and the exit codes.
std::string HelpText();

}  // namespace fwl::cli
