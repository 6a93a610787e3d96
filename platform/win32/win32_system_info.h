#pragma once
// Host facts from the Windows API: the program's folder (as UTF-8), the local
// date and time.

#include <string>

#include "platform/system_info.h"

namespace fwl {

class Win32SystemInfo : public SystemInfo {
 public:
  // directoryOverride, when not empty, stands in for the program directory.
  explicit Win32SystemInfo(std::string directoryOverride = {}) : override_(std::move(directoryOverride)) {}
  std::string ProgramDirectory() override;
  CalendarDate Date() override;
  ClockTime Time() override;
  // Every Windows this program runs on is of the NT family, the later of the
  // two families the start-up log names.
  int PlatformCode() override { return 3; }
  long long CalendarSeconds() override;

 private:
  std::string override_;
};

}  // namespace fwl
