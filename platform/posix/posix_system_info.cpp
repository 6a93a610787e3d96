/*
 * Answers date, time and program directory queries from the C library and the /proc link to the
 * running executable, reading the clock afresh for each query.
 */
#include "platform/posix/posix_system_info.h"

#include <ctime>
#include <filesystem>
#include <system_error>

namespace fwl {

std::string PosixSystemInfo::ProgramDirectory() {
  if (!override_.empty()) return override_;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

namespace {
std::tm Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

CalendarDate PosixSystemInfo::Date() {
  const std::tm tm = Now();
  // std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

ClockTime PosixSystemInfo::Time() {
  const std::tm tm = Now();
  return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

long long PosixSystemInfo::CalendarSeconds() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace fwl
