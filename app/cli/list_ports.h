#pragma once
// --list-ports: the serial devices present and the device each COM port maps to.

#include <array>
#include <ostream>
#include <string>

namespace fwl::cli {

// COM1..COM8 as the settings file maps them.
struct ComMap {
  std::array<std::string, 8> device;
  std::array<bool, 8> fromSettings{};
  std::string settingsFile;  // the file that was read
  bool settingsFound = false;
  int udpLocalPort = 49153;  // the settings' local UDP port
};

// Prints the list; returns the exit code.
int ListPorts(const ComMap& map, std::ostream& out);

}  // namespace fwl::cli
