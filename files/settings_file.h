#pragma once
// The settings file next to the program: gateway address, subnet mask, and the
// host additions (COM device paths, UDP ports).

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "link/link_records.h"

namespace fwl {

class LogSink;
class Panel;

inline constexpr const char* kSettingsFileName = "Tessarin.ini";

class SettingsFile {
 public:
  // The gateway address goes into the controls of the main panel (`panelMain`),
  // the host additions into `host`, the messages into the log window.
  SettingsFile(Panel& panel, LogSink& log, HostSettings& host, const int& panelMain)
      : panel_(panel), log_(log), host_(host), panelMain_(panelMain) {}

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
  Panel& panel_;
  LogSink& log_;
  HostSettings& host_;
  const int& panelMain_;
};

// Reads a number the way the C text-to-integer conversion does (leading blanks,
// optional sign, decimal digits, stop at the first other character, no digits
// give 0), saturating instead of overflowing.
long long TextToInteger(const char* text, std::size_t length);

// Reads "0x" and hexadecimal digits, or an optional sign and decimal digits,
// up to the first other character; wraps modulo 2^32.
std::int32_t IntToNumber(const std::string& text);

}  // namespace fwl
