#pragma once
// Private variables of the verify machine; it sets them before it uses them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sequencer/records.h"

namespace fwl {

struct VerifyVars {
  std::uint16_t cpuIndex = 0;
  std::uint16_t imageIndex = 0;
  std::vector<CrcCheck> checks;  // the segment areas of the current CPU's image still to compare
  std::size_t checkIndex = 0;
  int current = 0;   // CPUs found holding the file's firmware
  int toUpdate = 0;  // CPUs found not holding it
};

}  // namespace fwl
