#pragma once
// The serial devices present on this machine, for the window's COM
// assignment and the command line's --list-ports: the stable names under /dev/serial/by-id/ first, then USB adapters
// (/dev/ttyUSB*, /dev/ttyACM*), then the on-board ports (/dev/ttyS*) that
// have a UART behind them. On Windows (serial_devices_win32.cpp): the COM
// ports the system registers, each with the device manager's name for it as
// its target; the scan roots are not used there. Nothing is opened: an open
// can toggle the modem lines and reset a board hanging on them.

#include <string>
#include <vector>

namespace fwl {

struct SerialDevice {
  std::string path;    // the name to use (a by-id link, or the device itself)
  std::string target;  // for a by-id link: the device it points to; else empty
  bool byId = false;   // a link from the by-id folder
};

// Where the scan looks; tests point these at folders of their own.
struct SerialScanRoots {
  std::string byIdDir = "/dev/serial/by-id";
  std::string devDir = "/dev";
  std::string sysTtyDir = "/sys/class/tty";  // <name>/type: the UART type, 0 = no UART
  // Also every by-id entry whose device is gone or is no character device,
  // with an empty target when it does not resolve (the window leaves them out).
  bool everyByIdLink = false;
};

std::vector<SerialDevice> ScanSerialDevices(const SerialScanRoots& roots = {});

// Whether the kernel knows a UART behind an on-board port name ("ttyS3"); most
// machines carry several /dev/ttyS* nodes without one. Always true on Windows.
bool HasUart(const SerialScanRoots& roots, const std::string& name);

// What a COM entry shows beside its name: the device, and where it leads
// when it is a link ("/dev/serial/by-id/usb-... -> /dev/ttyUSB0").
std::string DescribeDevice(const std::string& path);

}  // namespace fwl
