#pragma once
// The text on a CPU's progress bar: percent, transfer rate and time left.

#include <cstdint>
#include <string>

namespace fwl {

struct ProgressFigures {
  int percent = 0;             // 0..100
  double seconds = 0;          // since the bar appeared (or since this pass began)
  int startPercent = 0;        // percent when the bar appeared
  std::uint64_t totalBytes = 0;  // bytes of the whole run; 0 when unknown
};

// "42 %", "42 %  3.2 kB/s  0:37 left", "100 %  3.2 kB/s". The rate and the
// time left need some progress and some time to be meaningful; until then
// only the percent shows; without the byte count there is no rate.
std::string ProgressText(const ProgressFigures& f);

}  // namespace fwl
