#include "sequencer/results.h"

#include "sequencer/records.h"

namespace fwl {

CrcState CrcStateOf(const CpuDataRec& cpu) {
  if ((cpu.udCpuFlags & CPU_APP_NOT_CONFIRMED) == 0) return CrcState::Ok;
  // Not confirmed: either no application (nothing read, or length 0xFFFFFFFF)
  // or one whose CRC-32 differs from its header's.
  const bool noApp = cpu.udAppCrc32 == 0 && (cpu.udAppLength == 0 || cpu.udAppLength == 0xFFFFFFFFu);
  return noApp ? CrcState::NoApplication : CrcState::Corrupt;
}

ConnectCpuResult ConnectCpuResultOf(const CpuDataRec& cpu, std::uint32_t baud) {
  ConnectCpuResult c;
  c.address = cpu.ubCpuAddr;
  c.name = cpu.chCpuName;
  c.name.back() = '\0';
  c.baud = baud;
  c.blockMode = (cpu.udCpuFlags & CPU_BLOCK_MODE) != 0;
  c.crc = CrcStateOf(cpu);
  c.bootRevNo = cpu.uwBootRevNo;
  c.bootRevIdx = cpu.uwBootRevIdx;
  c.appRevNo = cpu.uwAppRevNo;
  c.appRevIdx = cpu.uwAppRevIdx;
  return c;
}

}  // namespace fwl
