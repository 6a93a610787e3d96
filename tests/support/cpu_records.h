#pragma once
// CPU records as a connect leaves them, for tests that start after the connect.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sequencer/firmware_loader.h"

namespace fwl::test {

// A connected CPU at `address` named `name` (at most 8 characters kept), in
// block mode if asked; every other field as a fresh record has it.
inline CpuDataRec ConnectedCpu(std::uint8_t address, const std::string& name, bool blockMode = false) {
  CpuDataRec d{};
  d.ubCpuAddr = address;
  std::copy_n(name.begin(), std::min<std::size_t>(8, name.size()), d.chCpuName.begin());
  d.udCpuFlags = CPU_CONNECTED | (blockMode ? CPU_BLOCK_MODE : 0);
  return d;
}

// The node is connected with these CPU records, in this order.
inline void SetConnected(Records& r, const std::vector<CpuDataRec>& cpus) {
  r.ubMcConnectedCpuCnt = static_cast<std::uint8_t>(cpus.size());
  std::copy(cpus.begin(), cpus.end(), r.CpuData.begin());
  r.ubMcFlag[1] |= MF1_TARGET_CONNECTED;
}

}  // namespace fwl::test
