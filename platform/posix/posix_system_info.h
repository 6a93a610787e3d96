#pragma once
// Host facts from the C library and /proc.

#include "platform/system_info.h"

namespace fwl {

class PosixSystemInfo : public SystemInfo {
 public:
  // directoryOverride, when not empty, stands in for the program directory.
  explicit PosixSystemInfo(std::string directoryOverride = {}) : override_(std::move(directoryOverride)) {}
  std::string ProgramDirectory() override;
  CalendarDate Date() override;
  ClockTime Time() override;
  int PlatformCode() override { return 0; }  // neither known Windows family: reported as "unknown"
  long long CalendarSeconds() override;

 private:
  std::string override_;
};

}  // namespace fwl
