#pragma once
// The settings file next to the program: gateway address, subnet mask, and the
// host additions (COM device paths, UDP ports).

#include <istream>
#include <string>
#include <vector>

namespace fwl {

class FirmwareLoader;

inline constexpr const char* kSettingsFileName = "Tessarin.ini";

class SettingsFile {
 public:
  explicit SettingsFile(FirmwareLoader& fl) : fl_(fl) {}

  // Reads <directory>/Tessarin.ini; writes its messages straight into the log window.
  void McycleReadIniFile(const std::string& directory);
  // Reads <directory>/Tessarin.ini without the messages of a missing file:
  // false, with the defaults left as they are, when it is missing or unreadable.
  bool ReadIniFile(const std::string& directory);
  // The same over an already opened stream (used by the reader above and by the
  // fuzz target). False, with nothing taken over and nothing logged, when the
  // stream fails before the end of what is read.
  bool ReadSettings(std::istream& in);

 private:
  static bool CollectLines(std::istream& in, std::vector<std::string>& lines);
  void HandleLine(const std::string& line);
  FirmwareLoader& fl_;
};

// Reads a number the way the C text-to-integer conversion does (leading blanks,
// optional sign, decimal digits, stop at the first other character, no digits
// give 0), saturating instead of overflowing.
long long TextToInteger(const char* text, std::size_t length);

}  // namespace fwl
