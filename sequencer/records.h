#pragma once
// The records shared by the sequences: settings and link choice, per-CPU data,
// the opened firmware file, the parameter records of the sub-sequences, the
// flag bytes and the sequencer's counters. One instance lives in
// FirmwareLoader; a default-constructed record is the cleared (all-zero) state.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "files/image_record.h"
#include "link/cq_element.h"
#include "link/link_records.h"
#include "sequencer/run_outcome.h"

namespace fwl {

// CpuDataRec.udCpuFlags
inline constexpr std::uint32_t CPU_CONNECTED = 0x01;
inline constexpr std::uint32_t CPU_BLOCK_MODE = 0x02;
inline constexpr std::uint32_t CPU_RAISED_BAUD = 0x04;
inline constexpr std::uint32_t CPU_APP_NOT_CONFIRMED = 0x08;
inline constexpr std::uint32_t CPU_PROBE_ANSWERED = 0x40;

inline constexpr std::size_t kCpuRecords = 10;
static_assert(kOutcomeCpus == kCpuRecords);

struct CpuDataRec {
  std::uint8_t ubCpuAddr = 0;
  std::uint16_t uwBootRevNo = 0;
  std::uint16_t uwBootRevIdx = 0;
  std::uint32_t udAppHeaderAddr = 0;
  std::uint32_t udBootInfoAddr = 0;
  std::uint16_t uwAppRevNo = 0;
  std::uint16_t uwAppRevIdx = 0;
  std::uint32_t udAppLength = 0;
  std::uint32_t udAppCrc32 = 0;
  std::array<char, 9> chCpuName{};
  std::uint16_t uwBlockSize = 0;
  std::uint32_t udCpuFlags = 0;
  // Set while the application fields above may not describe what the target
  // holds (after an erase, a failed or unfinished pass, a bootloader update):
  // the skip test never matches such a record. A connect reads them afresh.
  bool appUnknown = false;
};

struct CrcDataRec {
  std::uint8_t ubCpuAddr = 0;
  std::uint32_t udStartAddr = 0;
  std::uint8_t ubResult = 0;
  std::uint32_t udCrc32 = 0;
  std::uint32_t udLength = 0;
  std::uint32_t udTimeout = 0;
  std::uint8_t ubRetries = 0;
};

struct BlockDataRec {
  std::uint8_t ubCpuAddr = 0;
  std::uint8_t ubResult = 0;
  std::uint32_t udTimeout = 0;
  std::uint16_t uwDataLength = 0;
  const std::uint8_t* pBlockBuffer = nullptr;  // owned by the caller
  std::uint16_t uwBlockNo = 0;
  std::uint8_t ubRetries = 0;
  std::uint16_t uwBlockSize = 0;
};

// One area whose CRC-32 the target computes after programming, compared with
// the value the image gives for it.
struct CrcCheck {
  std::uint32_t udStartAddr = 0;
  std::uint32_t udLength = 0;
  std::uint32_t udExpectedCrc = 0;
  // An area the file states no CRC-32 for (application data outside the
  // header's area, the stored CRC-32 of user data), checked with the CRC-32
  // the tool computes: it shows in the log only when it fails.
  bool silent = false;
  // The application header's check: after the CRC-32 the target reads back
  // the header's first 8 bytes (tag and CRC-32 field), which the CRC-32 area
  // behind them leaves out, and they must equal the file's.
  bool readHeader = false;
  std::uint32_t udHeaderAddr = 0;
  std::array<std::uint8_t, 8> header{};
};

struct FlashBlock {
  std::vector<std::uint8_t> pBlockData;  // block-size bytes, 0xFF where the image has none
  std::uint32_t udBlockAddress = 0;
  std::uint32_t udBlockLength = 0;
};

// FlashDataRec.udFlags
inline constexpr std::uint32_t FD_EXTENDED_DATA = 0x10;
inline constexpr std::uint32_t FD_SEGMENT_CRC = 0x20;

struct FlashDataRec {
  std::uint8_t ubCpuAddr = 0;
  std::array<char, 8> chCpuName{};
  std::uint32_t udStartAddr = 0;
  std::uint32_t udTargetCrc = 0;
  std::uint16_t uwBlockCount = 0;
  std::uint16_t uwBlockIndex = 0;
  std::uint8_t ubResult = 0;
  std::uint16_t uwBlockSize = 0;
  std::uint32_t udFlags = 0;
  std::vector<FlashBlock> pBlocks;
  std::uint32_t udExpectedCrc = 0;
  std::uint32_t udCheckLength = 0;
  // Every area checked after programming, in order: the application header's
  // area, then each checked (type-3) or extended (type-2) segment. Empty: the
  // single area described by udStartAddr, udCheckLength and udExpectedCrc.
  std::vector<CrcCheck> checks;
  std::uint16_t uwCheckIndex = 0;
  std::uint32_t udProgStart = 0;
  std::uint32_t udProgEnd = 0;
  std::uint32_t udProgSeconds = 0;
};

struct EraseDataRec {
  std::uint8_t ubCpuAddr = 0;
  std::uint8_t ubResult = 0;
  std::uint32_t udTimeout = 0;
  std::uint8_t ubRangeCount = 0;
  std::uint8_t ubRetries = 0;
  std::vector<std::uint32_t> pSizes;
  std::vector<std::uint32_t> pAddresses;
};

struct SwitchBootEntry {
  std::uint32_t value = 0;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::uint8_t command = 0;
  std::uint8_t frameMode = 0;
};

inline constexpr std::size_t kSignalQueueSize = 20;
inline constexpr std::size_t kStackSize = 20;

// Connect attempts the settings panel allows (not stored, like the times).
inline constexpr unsigned kMaxConnectAttempts = 10;

struct Records {
  // How many times a connect that ends in "cannot connect to Target" is made
  // in all (1..kMaxConnectAttempts); from the settings panel, not stored.
  std::uint8_t connectAttempts = 1;

  // Sequencer state.
  std::uint16_t uwMcycleState = 0;
  std::array<std::uint16_t, kSignalQueueSize> uwMcSignalQueue{};
  std::uint8_t ubMcQueueCounterIn = 0;
  std::uint8_t ubMcQueueCounterOut = 0;
  std::uint8_t ubMcSignalQueueCounter = 0;
  std::array<std::uint16_t, kStackSize> uwMcStackMemory{};
  std::int16_t swStackPointer = 0;

  std::array<std::uint8_t, 2> ubMcFlag{};
  std::uint8_t ubMcFlag1 = 0;

  std::uint8_t ubMcAccessLevel = 0;
  std::uint8_t ubMcCpuCounter = 8;
  std::uint8_t ubMcConnectedCpuCnt = 0;
  std::uint8_t ubMcCpuNumber = 0;
  std::uint8_t CpuSwitch = 0;
  CpuDataRec* ptrCpuData = nullptr;
  std::vector<std::uint8_t> ubMcGlobalData;
  std::uint8_t ubMcCanHandle = 0;
  std::uint32_t udMcWaitTimer = 0;
  std::uint8_t ubMcCmdCnt = 0;
  std::uint8_t ubMcBootSwitchRetError = 0;
  std::uint16_t uwMcImageBlockCnt = 0;
  std::uint8_t ubMcSpeedFuncReq = 0;
  std::uint16_t uwMcSpeedPcBaud = 0;
  CqElement cqMcCanData{};

  UserDataRec UserData{};
  std::array<CpuDataRec, kCpuRecords> CpuData{};
  ContDataRec ContData{};
  ::fwl::ImgFileData ImgFileData{};
  CrcDataRec CrcData{};
  BlockDataRec BlockData{};
  FlashDataRec FlashData{};
  FlashDataRec FlashDataNoCrc{};
  EraseDataRec EraseData{};

  std::array<SwitchBootEntry, 4> cbCmSwitchBoot{};
  std::uint8_t ubCmCommandAnz = 0;

  HostSettings host{};

  // Outcome of the last flash and reset runs, for the front-ends.
  RunOutcome outcome{};

  // Panel handles of the three loaded panels.
  int panelMain = 0;
  int panelSett = 0;
  int panelIntro = 0;
};

}  // namespace fwl
