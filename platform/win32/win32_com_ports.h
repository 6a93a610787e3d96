#pragma once
// The COM ports Windows knows: the serial devices registered under
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, with the friendly names the device
// manager shows ("USB Serial Port (COM4)") where the system has them.
// Nothing is opened: an open can toggle the modem lines.

#include <string>
#include <vector>

namespace fwl::win32 {

struct ComPortEntry {
  std::string name;          // "COM4"
  std::string device;        // the kernel device, "\Device\VCP0"
  std::string friendlyName;  // empty when the system has none
};

// In the order of the COM numbers (names that are not COMn last, by name).
std::vector<ComPortEntry> RegisteredComPorts();

// Whether a DOS device of that name ("COM4", "\\.\COM4") exists, registered
// or not (virtual ports and Wine's mapped devices need not be registered).
bool DosDeviceExists(const std::string& name);

}  // namespace fwl::win32
