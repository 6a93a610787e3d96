/*
 * Asks Windows for the program's folder and the local clock afresh on each call, unless a folder
 * was given to the constructor.
 */
#include "platform/win32/win32_system_info.h"

#include <windows.h>

#include <ctime>
#include <vector>

#include "platform/win32/win32_text.h"

namespace fwl {

std::string Win32SystemInfo::ProgramDirectory() {
  if (!override_.empty()) return override_;
  // Long paths: the buffer grows until the whole name fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return ".";
    // A name that does not fit fills the buffer and returns its full size, so only a smaller count
    // is a whole name. The buffer doubles from 260 up to 33280, after which the answer is ".".
    if (n < buffer.size()) {
      std::wstring path(buffer.data(), n);
      const std::size_t sep = path.find_last_of(L"\\/");
      if (sep == std::wstring::npos) return ".";
      path.resize(sep == 2 && path[1] == L':' ? 3 : sep);  // "C:\" keeps its separator
      return win32::Narrow(path);
    }
    if (buffer.size() >= 32768) return ".";
    buffer.resize(buffer.size() * 2);
  }
}

CalendarDate Win32SystemInfo::Date() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay};
}

// Read separately from Date, so a pair of calls around midnight can straddle two days.
ClockTime Win32SystemInfo::Time() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return {t.wHour, t.wMinute, t.wSecond};
}

long long Win32SystemInfo::CalendarSeconds() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace fwl
