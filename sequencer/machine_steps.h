#pragma once
// The state code of the main cycle is machine (high byte) and step (low byte).
// Every machine names its steps here; the values are the codes the dispatcher,
// the return-state stack and the tests see, so they never change. Enumerators
// are listed in the order the machine normally runs through them.

#include <cstdint>

namespace fwl {

enum class MachineId : std::uint8_t {
  Idle = 0x01,
  ConnectCom = 0x02,
  ConnectControl = 0x03,
  Crc = 0x05,
  WriteBlock = 0x06,
  Flash = 0x07,
  SwitchBoot = 0x08,
  BootUpdate = 0x0B,
  ResetControl = 0x0C,
  Erase = 0x0D,
  FlashControl = 0x0E,
  ConnectUdp = 0x0F,
  Verify = 0x10,
};

enum class IdleStep : std::uint8_t {
  Dispatch = 0x01,  // pops a pushed continuation, else starts the machine of a signal
};

// Connection control (0x03).
enum class ConnectControlStep : std::uint8_t {
  Start = 0x00,
  NextIndex = 0x01,   // logs the CPU about to be connected, or ends the scan
  Probe = 0x02,       // does a CPU answer at this index?
  ConnectCpu = 0x03,  // runs the serial or UDP connect for the CPU
  CpuDone = 0x04,     // fills the CPU's table row, or ends the scan
  Succeeded = 0x14,
  Failed = 0x15,
};

// Serial connect (0x02) and UDP connect (0x0F) share their step codes; the
// steps that only the serial machine has are marked.
enum class ConnectStep : std::uint8_t {
  Start = 0x00,
  OpenPort = 0x24,          // serial: opens the port at 9600 for the bootloader switch
  SwitchBoot = 0x02,        // runs the switch to bootloader unless the probe found the loader
  SwitchDone = 0x03,
  SwitchWait = 0x26,        // one tick when no switch variant answered
  OpenAt38400 = 0x23,       // serial: the rate search
  OpenAt19200 = 0x04,       // serial
  OpenAt9600 = 0x01,        // serial
  LoaderProbe = 0x08,
  FirmwareLoad = 0x25,      // firmware-load mode
  FirmwareLoadWait = 0x06,  // 2000 ticks for the loader to restart
  ReopenAt9600 = 0x07,      // serial: firmware-load mode talks at 9600
  BootRevision = 0x27,
  BlockTimes = 0x0C,
  SdoTime = 0x0D,
  BlockTimesCpu0 = 0x0E,    // a CPU reached through CPU 0 hands CPU 0 the block times too
  HeaderAddress = 0x0F,
  InfoAddress = 0x10,
  NameFirst = 0x11,
  NameSecond = 0x12,
  AppTag = 0x13,
  AppRevision = 0x14,
  AppLength = 0x15,
  CrcCheck = 0x16,
  CrcDone = 0x17,
  HeaderCrc = 0x18,
  BlockSize = 0x19,
  RateChoice = 0x1A,        // serial: the rate change the settings ask for
  RateRequest = 0x1B,       // serial
  RateAgreed = 0x1C,        // serial
  RateRefused = 0x1D,       // serial
  BlockModeChoice = 0x1E,
  BlockTest = 0x1F,
  BlockTestDone = 0x20,
  StillAnswers = 0x28,      // serial: one request after a doubtful rate change
  Connected = 0x21,
  Failed = 0x22,
};

// CRC check (0x05).
enum class CrcStep : std::uint8_t {
  Start = 0x00,  // sends the start address
  Step = 0x01,
  Calculate = 0x02,
  Done = 0x04,
  Failed = 0x05,
};

// Block write (0x06).
enum class WriteBlockStep : std::uint8_t {
  Start = 0x00,      // checks the block and clears the target's buffer
  Announce = 0x09,   // block-transfer request, then the block on the link
  Sending = 0x02,
  Sent = 0x03,
  CheckCrc = 0x04,
  Done = 0x05,
  Retry = 0x06,
};

// Flash (0x07).
enum class FlashStep : std::uint8_t {
  Start = 0x00,
  NextBlock = 0x07,
  ChooseTransfer = 0x1A,
  BlockTransfer = 0x08,  // block mode
  BufferClear = 0x0A,    // buffer mode
  BufferWrite = 0x1B,
  Program = 0x0B,
  Drain = 0x0C,
  BlockDone = 0x0D,
  ProgramDone = 0x0E,
  CheckArea = 0x0F,
  CheckDone = 0x10,
  HeaderRead = 0x12,  // reads the application header's tag and CRC-32 field back
  Finished = 0x11,
  Failed = 0x13,
};

// Switch to bootloader (0x08).
enum class SwitchBootStep : std::uint8_t {
  Start = 0x00,
  Probe = 0x07,
  ProbeWait = 0x08,
  NextVariant = 0x09,
  Switch = 0x01,
  SwitchWait = 0x02,
  SwitchDone = 0x05,
  RetryWait = 0x06,
  Succeeded = 0x03,
  Failed = 0x04,
};

// Bootloader update (0x0B).
enum class BootUpdateStep : std::uint8_t {
  Start = 0x00,
  Announce = 0x0A,
  BaudDown = 0x0C,
  ReopenAt9600 = 0x09,
  StartUpdater = 0x01,
  UpdaterWait = 0x07,
  SdoTime = 0x02,
  UpdateStart = 0x03,
  UpdateWait = 0x13,
  RateChoice = 0x15,
  RateRequest = 0x16,
  RateReopen = 0x17,
  BootRevision = 0x0D,
  SourceRevision = 0x14,
  AppRevision = 0x0E,
  Finished = 0x05,
  Failed = 0x06,
};

// The update steps that show its dots, one dot per 64 calls: each call counts as a tick.
bool BootUpdateStepShowsDots(BootUpdateStep step);

// Reset control (0x0C).
enum class ResetStep : std::uint8_t {
  Start = 0x00,
  ResetCpu = 0x01,
  NextCpu = 0x02,
  Done = 0x03,
  Failed = 0x04,
};

// Erase (0x0D).
enum class EraseStep : std::uint8_t {
  Start = 0x00,
  EraseLength = 0x01,
  Erase = 0x02,
  NextRange = 0x03,
  Done = 0x04,
  Failed = 0x05,
};

// Flash control (0x0E).
enum class FlashControlStep : std::uint8_t {
  Start = 0x00,
  FindImage = 0x01,
  CompareImage = 0x0B,
  SkipCheck = 0x0C,
  SkipCheckDone = 0x0D,
  Prepare = 0x03,
  EraseDone = 0x04,
  Program = 0x05,
  ExtendedPass = 0x09,
  ProgramDone = 0x06,
  ReadRevision = 0x0A,
  BootUpdateDone = 0x0E,  // a bootloader update has ended: go on with the CPUs after it, or stop
  NextCpu = 0x02,
  Finished = 0x07,
  Failed = 0x08,
  Stopped = 0x0F,  // the operator's stop: the run ends between two CPUs
};

// Verify (0x10): compares every connected CPU with the opened file and writes nothing.
enum class VerifyStep : std::uint8_t {
  Start = 0x00,
  FindImage = 0x01,         // the CPU's verdict when its application is corrupt or the file has no image for it
  CompareRecord = 0x02,     // revision, application CRC-32 and length against the image
  SegmentCheck = 0x03,      // a CRC-32 request over one checked or extended segment
  SegmentCheckDone = 0x04,
  NextCpu = 0x05,
  Finished = 0x06,
  Failed = 0x07,            // a request got no valid answer
};

// The machine whose steps an enumeration names.
template <typename Step>
struct StepsOf;
template <> struct StepsOf<IdleStep> { static constexpr MachineId machine = MachineId::Idle; };
template <> struct StepsOf<ConnectControlStep> { static constexpr MachineId machine = MachineId::ConnectControl; };
template <> struct StepsOf<CrcStep> { static constexpr MachineId machine = MachineId::Crc; };
template <> struct StepsOf<WriteBlockStep> { static constexpr MachineId machine = MachineId::WriteBlock; };
template <> struct StepsOf<FlashStep> { static constexpr MachineId machine = MachineId::Flash; };
template <> struct StepsOf<SwitchBootStep> { static constexpr MachineId machine = MachineId::SwitchBoot; };
template <> struct StepsOf<BootUpdateStep> { static constexpr MachineId machine = MachineId::BootUpdate; };
template <> struct StepsOf<ResetStep> { static constexpr MachineId machine = MachineId::ResetControl; };
template <> struct StepsOf<EraseStep> { static constexpr MachineId machine = MachineId::Erase; };
template <> struct StepsOf<FlashControlStep> { static constexpr MachineId machine = MachineId::FlashControl; };
template <> struct StepsOf<VerifyStep> { static constexpr MachineId machine = MachineId::Verify; };

// State code of a machine's step; a machine is started at its step 0x00.
template <typename Step = std::uint8_t>
constexpr std::uint16_t State(MachineId machine, Step step = Step{}) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(machine) << 8) | static_cast<unsigned>(step));
}

// State code of a step of the one machine that owns the enumeration.
template <typename Step, MachineId M = StepsOf<Step>::machine>
constexpr std::uint16_t State(Step step) {
  return State(M, step);
}

inline constexpr MachineId MachineOf(std::uint16_t state) { return static_cast<MachineId>(state >> 8); }

static_assert(State(IdleStep::Dispatch) == 0x0101);
static_assert(State(MachineId::ConnectUdp, ConnectStep::LoaderProbe) == 0x0F08);
static_assert(State(MachineId::Crc) == 0x0500);

}  // namespace fwl
