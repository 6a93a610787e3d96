#include "app/cli/list_ports.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/cli/cli_options.h"
#include "platform/serial_devices.h"

namespace fwl::cli {

namespace {

namespace fs = std::filesystem;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The device a path finally names, or empty when it does not resolve.
std::string Resolve(const fs::path& p) {
  std::error_code ec;
  const fs::path c = fs::canonical(p, ec);
  return ec ? std::string() : c.string();
}

// An on-board port name ("ttyS3"): listed only with a UART behind it.
bool IsOnBoardName(const std::string& name) {
  return name.size() > 4 && name.compare(0, 4, "ttyS") == 0 &&
         std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Listed {
  std::string path;
  std::string target;  // what a link resolves to, when it differs
};

}  // namespace

int ListPorts(const ComMap& map, std::ostream& out) {
  // The shared scan: it never opens a device (an open can toggle the modem
  // lines and reset a board hanging on them).
  SerialScanRoots roots;
  roots.byIdDir = EnvOr(kEnvById, "/dev/serial/by-id");
  roots.devDir = EnvOr(kEnvDevDir, "/dev");
  roots.sysTtyDir = EnvOr(kEnvSysTty, "/sys/class/tty");
  roots.everyByIdLink = true;
  std::vector<Listed> listed;
  for (const SerialDevice& d : ScanSerialDevices(roots)) {
    if (d.byId) {
      listed.push_back({d.path, d.target.empty() ? "(does not resolve)" : d.target});
      continue;
    }
    const std::string target = Resolve(d.path);
    listed.push_back({d.path, target == d.path ? std::string() : target});
  }

  // Which COM ports name each device (by what they finally resolve to).
  std::array<std::string, 8> comTarget;
  for (std::size_t i = 0; i < 8; ++i) comTarget[i] = Resolve(map.device[i]);
  auto comsOf = [&](const Listed& l) {
    const std::string dev = l.target.empty() ? Resolve(l.path) : l.target;
    std::string coms;
    for (std::size_t i = 0; i < 8; ++i)
      if (!dev.empty() && comTarget[i] == dev) coms += (coms.empty() ? "" : ",") + std::string("COM") + std::to_string(i + 1);
    return coms;
  };

  out << "Serial devices:\n";
  if (listed.empty()) out << "  none found\n";
  for (const auto& l : listed) {
    std::string line = "  " + l.path;
    if (!l.target.empty()) line += " -> " + l.target;
    const std::string coms = comsOf(l);
    std::string tail;
    if (!coms.empty()) tail += "  " + coms;
    out << line << tail << "\n";
  }

  out << "COM ports (" << map.settingsFile << (map.settingsFound ? "" : ", not found: defaults") << "):\n";
  for (std::size_t i = 0; i < 8; ++i) {
    std::string line = "  COM" + std::to_string(i + 1) + "  " + map.device[i];
    line += map.fromSettings[i] ? "  (com" + std::to_string(i + 1) + "= in the settings)" : "  (default)";
    const std::string name = fs::path(comTarget[i]).filename().string();
    if (comTarget[i].empty()) line += "  not present";
    else if (IsOnBoardName(name) && !HasUart(roots, name)) line += "  no port behind it";
    else line += "  present";
    out << line << "\n";
  }
  return kExitOk;
}

}  // namespace fwl::cli
