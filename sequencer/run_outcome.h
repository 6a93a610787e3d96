#pragma once
// What the last flash (or erase) run and the last reset run did, for the
// front-ends: the CLI's result document and exit code, the window's rows and
// progress bars. The sequences write it; nothing else does.
//
// How to read it:
// - `flash` is Running from the tick flash control starts until it ends, then
//   Ok or Failed. Failed covers every failed flash or erase, a CPU without an
//   image, a refused bootloader update image, and a run whose bootloader update
//   logged an error or failed its revision check (the log of such a run still
//   ends "FW FLASH: FINISHED O.K."; `bootUpdateFailed` tells it apart).
// - `reset` is Running while reset control runs, then Ok when every connected
//   CPU answered " Done", else Failed.
// - `cpu[i]` belongs to CPU index i (CPU table row i + 1). A flash run clears
//   all of them when it starts; a reset run clears only their `reset` marks.
// - `progress` follows the CPU being programmed: the block index and count of
//   the current pass and the bytes of both passes; `startMs` is the queue clock
//   (udCqTimerCnt, ms) when its first block began, for bytes/s and time left.
// The clearing operations (McycleReset, McycleClrConnection) leave this record
// alone, so it can still be read after a reset run that ends the program.

#include <array>
#include <cstdint>

namespace fwl {

enum class RunState : std::uint8_t { None, Running, Ok, Failed };

enum class CpuAction : std::uint8_t {
  None,     // not reached in this run
  Skipped,  // already held this firmware
  Flashed,  // erased, programmed and verified
  Erased,   // erase-only run
  Failed,   // preparation, erase, programming, verification or revision read-back failed
  NoImage,  // the opened file has no image for this CPU
};

struct CpuRunOutcome {
  CpuAction action = CpuAction::None;
  std::uint32_t bytesProgrammed = 0;  // block bytes programmed in both passes
  bool bootUpdate = false;            // a bootloader update ran for this CPU
  bool bootUpdateFailed = false;      // it logged an error or its revision check failed
  bool reset = false;                 // the last reset run reset this CPU
};

struct FlashProgress {
  bool active = false;         // a CPU is being programmed
  std::uint8_t cpuIndex = 0;   // CPU table row cpuIndex + 1
  std::uint8_t pass = 0;       // 1 application data, 2 extended data
  std::uint16_t blockIndex = 0;
  std::uint16_t blockCount = 0;
  std::uint32_t bytesDone = 0;
  std::uint32_t bytesTotal = 0;  // both passes
  std::uint32_t startMs = 0;
};

inline constexpr std::size_t kOutcomeCpus = 10;  // one per CpuData record

struct RunOutcome {
  RunState flash = RunState::None;
  bool eraseOnly = false;
  bool bootUpdateFailed = false;
  RunState reset = RunState::None;
  std::uint8_t cpusReset = 0;
  std::array<CpuRunOutcome, kOutcomeCpus> cpu{};
  FlashProgress progress{};
};

}  // namespace fwl
