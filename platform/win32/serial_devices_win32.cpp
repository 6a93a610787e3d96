// The serial devices on Windows: the COM ports the system registers, with the
// names the device manager gives them. Nothing is opened.

#include <cctype>

#include "platform/serial_devices.h"
#include "platform/win32/win32_com_ports.h"

namespace fwl {

std::vector<SerialDevice> ScanSerialDevices(const SerialScanRoots&) {
  std::vector<SerialDevice> out;
  for (const auto& p : win32::RegisteredComPorts())
    out.push_back({p.name, p.friendlyName.empty() ? p.device : p.friendlyName});
  return out;
}

bool HasUart(const SerialScanRoots&, const std::string&) { return true; }

std::string DescribeDevice(const std::string& path) {
  std::string name = path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& p : win32::RegisteredComPorts())
    if (p.name == name && !p.friendlyName.empty()) return path + " (" + p.friendlyName + ")";
  if (!win32::DosDeviceExists(path)) return path + " (missing)";
  return path;
}

}  // namespace fwl
