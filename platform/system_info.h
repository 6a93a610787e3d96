#pragma once
// Facts about the host that start-up writes to the log.

#include <string>

namespace fwl {

struct CalendarDate {
  int year = 0, month = 0, day = 0;
};
struct ClockTime {
  int hours = 0, minutes = 0, seconds = 0;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual std::string ProgramDirectory() = 0;  // without a trailing separator
  virtual CalendarDate Date() = 0;
  virtual ClockTime Time() = 0;
  virtual int PlatformCode() = 0;  // 2 and 3 are the two known Windows families; anything else is "unknown"
  virtual long long CalendarSeconds() = 0;  // seconds since the epoch, for programming durations
};

// A fixed answer for tests and reproducible runs.
class FixedSystemInfo : public SystemInfo {
 public:
  std::string dir = ".";
  CalendarDate date{2026, 12, 15};
  ClockTime time{8, 30, 0};
  int platform = 0;
  long long seconds = 0;
  std::string ProgramDirectory() override { return dir; }
  CalendarDate Date() override { return date; }
  ClockTime Time() override { return time; }
  int PlatformCode() override { return platform; }
  long long CalendarSeconds() override { return seconds; }
};

}  // namespace fwl
