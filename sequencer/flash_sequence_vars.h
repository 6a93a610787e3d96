#pragma once
// Private variables of the flash-control, erase, flash, bootloader-update and
// reset-control machines; each machine sets its own before it uses them.

#include <array>
#include <cstdint>
#include <vector>

#include "sequencer/records.h"

namespace fwl {

struct FlashSequenceVars {
  // Flash control (0x0E).
  std::uint16_t cpuIndex = 0;
  std::uint16_t imageIndex = 0;
  bool extendedData = false;
  std::uint32_t udTimeStart = 0;  // calendar seconds
  std::uint32_t udTimeDone = 0;
  std::uint32_t udTimeElapsed = 0;
  std::vector<CrcCheck> skipChecks;  // segment areas a skip must find intact on the target
  std::size_t skipCheckIndex = 0;
  bool revisionExpected = false;  // the CPU's pass writes an application header: the file's revision must read back

  // Erase (0x0D).
  std::uint8_t rangeIndex = 0;
  bool eraseWaiting = false;  // an erase request of the current range is in flight
  std::uint32_t eraseWaitLeft = 0;  // ms the CPU's erase requests may still wait for answers, in all
  std::uint32_t eraseSentAt = 0;    // queue clock when the erase request in flight was issued

  // Flash (0x07).
  std::uint16_t bufferOffset = 0;
  std::uint8_t progRetry = 0;
  bool draining = false;           // step 0x0C has started draining the input
  std::uint32_t drainDeadline = 0;  // queue clock, ms
  int lastPercent = -1;            // last value given to the progress hook
  bool dotLineOpen = false;        // a "Block %3d: " line waits for its line break
  std::array<std::uint8_t, 8> headerBytes{};  // the application header's first bytes as the target holds them
  std::uint8_t headerRead = 0;     // bytes of them read back so far

  // Bootloader update (0x0B).
  std::uint16_t srcRevNo = 0;
  std::uint16_t srcRevIdx = 0;
  std::uint8_t tickCounter = 0;  // never reset
  std::uint8_t dotCounter = 0;
  bool bootInDoubt = false;  // the update may have begun and its result is not confirmed

  // Reset control (0x0C).
  std::uint8_t remaining = 0;
};

}  // namespace fwl
