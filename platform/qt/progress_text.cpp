#include "platform/qt/progress_text.h"

#include "display/text_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace fwl {

namespace {

// The first half second says little about the rate.
constexpr double kMinSeconds = 0.5;

std::string Duration(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace

std::string ProgressText(const ProgressFigures& f) {
  const int percent = std::clamp(f.percent, 0, 100);
  std::string text = std::to_string(percent) + " %";
  const int gained = percent - std::clamp(f.startPercent, 0, 100);
  if (f.seconds < kMinSeconds || gained <= 0) return text;

  if (f.totalBytes > 0) text += "  " + RateText(static_cast<double>(f.totalBytes) * gained / 100.0 / f.seconds);
  // At the rate so far, the rest takes this long.
  if (percent < 100) text += "  " + Duration(f.seconds * static_cast<double>(100 - percent) / gained) + " left";
  return text;
}

}  // namespace fwl
