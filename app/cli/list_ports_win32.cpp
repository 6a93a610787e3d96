// --list-ports on Windows: the COM ports the system registers, then what
// COM1..COM8 of the settings stand for.

#include <algorithm>
#include <cctype>

#include "app/cli/cli_options.h"
#include "app/cli/list_ports.h"
#include "platform/serial_devices.h"
#include "platform/win32/win32_com_ports.h"

namespace fwl::cli {

namespace {

// The DOS device name a COM setting names: "\\.\com4" and "com4" both give "COM4".
std::string DosName(const std::string& device) {
  std::string name = device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

int ListPorts(const ComMap& map, std::ostream& out) {
  // The shared scan: the registered COM ports, each with the device manager's
  // name for it (or its device) as the target; nothing is opened.
  const std::vector<SerialDevice> ports = ScanSerialDevices();

  out << "Serial ports registered with Windows:\n";
  if (ports.empty()) out << "  none found\n";
  for (const auto& p : ports) {
    std::string line = "  " + p.path + "  " + p.target;
    std::string coms;
    for (std::size_t i = 0; i < 8; ++i)
      if (DosName(map.device[i]) == p.path) coms += (coms.empty() ? "" : ",") + std::string("COM") + std::to_string(i + 1);
    if (!coms.empty()) line += "  " + coms;
    out << line << "\n";
  }

  std::string settingsFile = map.settingsFile;
  std::replace(settingsFile.begin(), settingsFile.end(), '/', '\\');
  out << "COM ports (" << settingsFile << (map.settingsFound ? "" : ", not found: defaults") << "):\n";
  for (std::size_t i = 0; i < 8; ++i) {
    std::string line = "  COM" + std::to_string(i + 1) + "  " + map.device[i];
    line += map.fromSettings[i] ? "  (com" + std::to_string(i + 1) + "= in the settings)" : "  (default)";
    const std::string name = DosName(map.device[i]);
    const bool registered =
        std::any_of(ports.begin(), ports.end(), [&](const SerialDevice& p) { return p.path == name; });
    line += registered || win32::DosDeviceExists(map.device[i]) ? "  present" : "  not present";
    out << line << "\n";
  }
  return kExitOk;
}

}  // namespace fwl::cli
