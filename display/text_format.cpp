/*
 * Formats printf-style text into a string of exactly the needed length, and transfer rates on top
 * of that.
 */
#include "display/text_format.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace fwl {

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The measuring pass uses up the argument list it is given, so it gets a copy and the writing
  // pass keeps the original.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  return out;
}

std::string RateText(double bytesPerSecond) {
  if (!std::isfinite(bytesPerSecond) || bytesPerSecond < 0) bytesPerSecond = 0;
  return Format("%.1f kB/s", bytesPerSecond / 1000.0);
}

}  // namespace fwl
