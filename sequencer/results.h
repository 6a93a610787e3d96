#pragma once
// What each operator action did, for the front-ends: the CLI's result
// document, failure lines and exit code, the window's rows and progress bars.
// The sequences and the commands write these records; nothing else does, and
// no front-end needs the log's wording to tell how an action ended.
//
// Fresh or old: every action's record carries a sequence number (`seq`,
// `flashSeq`, `resetSeq`, `verifySeq`) counted up by one when the action
// begins, and a state (None, Running, then Ok or Failed). A front-end notes the number when
// it clicks; a record whose number has not moved since is an older action's.
//
// How to read it:
// - `connect`: the last connect (the link ring). `end` says how it ended; per
//   CPU found, the address, name, line rate, block mode, CRC state and
//   revisions as the connect read them.
// - `flash` is Running from the tick flash control starts until it ends, then
//   Ok, Stopped or Failed. Stopped: the operator's stop (Escape, the window's
//   Stop, the CLI's first Ctrl-C) ended the run once the CPU it was at had
//   been finished and verified; the CPUs after it were not touched (action
//   None). Failed covers every failed flash or erase, a CPU without an
//   image, a refused bootloader update image, and a run whose bootloader update
//   logged an error or failed its revision check (when that CPU was the last
//   one, the log of such a run still ends "FW FLASH: FINISHED O.K.";
//   `bootUpdateFailed` tells it apart).
//   `failureLine` is the log line that said why the run failed, as shown.
//   A bootloader update inside a run is followed by the CPUs after it; when
//   the run cannot go on from it (the update failed, or the link is gone),
//   it fails and `cpusNotDone` names the CPUs it did not reach.
//   A run cut off at once (Mcycle::McycleInterruptRun, before the link is
//   closed) is Failed too, with the CPU it was at marked Interrupted.
// - `reset` is Running while reset control runs, then Ok when every connected
//   CPU answered " Done", else Failed; `resetFailedCpu` is the CPU that did not.
// - `verify` is Running from the tick the verify run starts until it ends,
//   then Ok when every connected CPU was compared (whatever the verdicts), or
//   Failed when it could not be: no connected CPU, or a CRC-32 request that got
//   no valid answer (`failureLine` says which CPU). `verifySeq` counts the runs
//   queued; each run clears the verdicts first. Per CPU, `cpu[i].verdict`:
//   Current (the target holds the file's image: revision, application CRC-32
//   and length, and every checked and extended segment), Differs (the image is
//   there but the target holds something else; `verifyDetail` says what),
//   AppCorrupt (the connect found an application whose CRC-32 fails), NoImage
//   (the file has no image for the CPU's name); None: not reached. Images
//   of the file that no connected CPU takes are not a CPU's verdict: the run
//   names them in the log, and ImagesWithoutCpu() (cpu_state.h) lists them.
// - `refusal`: a target command that did not start for want of an open
//   firmware or a connected target, with the line it logged.
// - `saveLog`: the last log-save command.
// - `cpu[i]` belongs to CPU index i (CPU table row i + 1). A flash run clears
//   all of them when it starts; a reset run clears only their `reset` marks,
//   a verify run only their verdicts and details.
// - `progress` follows the CPU being programmed: the block index and count of
//   the current pass and the bytes of both passes; `startMs` is the queue clock
//   (udCqTimerCnt, ms) when its first block began, for bytes/s and time left.
// The open-firmware command keeps its own record (files/open_result.h, held by
// the interpreter), and a serial port that went away is recorded by the UART
// (`Uart::loss`).
// The clearing operations (McycleReset, McycleClrConnection) leave this record
// alone, so it can still be read after a reset run that ends the program.

#include <array>
#include <cstdint>
#include <string>

namespace fwl {

struct CpuDataRec;

enum class RunState : std::uint8_t {
  None,
  Running,
  Ok,
  Failed,
  Stopped,  // flash or erase run: ended at the operator's request between two CPUs
};

enum class CpuAction : std::uint8_t {
  None,     // not reached in this run
  Skipped,  // already held this firmware
  Flashed,  // erased, programmed and verified
  Erased,   // erase-only run
  Failed,   // preparation, erase, programming, verification or revision read-back failed
  NoImage,  // the opened file has no image for this CPU
  Interrupted,  // the run was cut off while at this CPU (see applicationUnknown)
};

// What a verify run found for one CPU.
enum class VerifyVerdict : std::uint8_t { None, Current, Differs, AppCorrupt, NoImage };

struct CpuRunOutcome {
  CpuAction action = CpuAction::None;
  std::uint32_t bytesProgrammed = 0;  // block bytes programmed in both passes
  bool bootUpdate = false;            // a bootloader update ran for this CPU
  bool bootUpdateFailed = false;      // it logged an error or its revision check failed
  bool reset = false;                 // the last reset run reset this CPU
  // The run was cut off after this CPU's memory began to change and before it
  // was verified: what it holds now is unknown (at worst no application).
  bool applicationUnknown = false;
  VerifyVerdict verdict = VerifyVerdict::None;  // the last verify run's verdict
  std::string verifyDetail;                     // what differs, for VerifyVerdict::Differs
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

enum class ConnectEnd : std::uint8_t {
  None,           // the connect has not ended (or never began)
  Connected,      // the scan ended with the CPUs found, all connected
  CannotConnect,  // a CPU did not connect
  Aborted,        // the operator's abort ended the scan with the CPUs found so far
  LinkError,      // the link did not open, or it went away during the scan
};

// The application a CPU holds, as its header's CRC-32 says.
enum class CrcState : std::uint8_t {
  Ok,             // confirmed
  NoApplication,  // nothing read, or a length of 0 or 0xFFFFFFFF and no CRC
  Corrupt,        // an application whose CRC-32 differs from its header's
};

struct ConnectCpuResult {
  std::uint8_t address = 0;
  std::array<char, 9> name{};  // NUL-terminated
  std::uint32_t baud = 0;      // the serial line rate it answered at; 0 over UDP
  bool blockMode = false;
  CrcState crc = CrcState::NoApplication;
  std::uint16_t bootRevNo = 0;
  std::uint16_t bootRevIdx = 0;
  std::uint16_t appRevNo = 0;
  std::uint16_t appRevIdx = 0;
};

// The CRC state of a connected CPU's record.
CrcState CrcStateOf(const CpuDataRec& cpu);
// A connected CPU as the connect found it; `baud` 0 over UDP.
ConnectCpuResult ConnectCpuResultOf(const CpuDataRec& cpu, std::uint32_t baud);

struct ConnectResult {
  std::uint32_t seq = 0;
  RunState state = RunState::None;
  ConnectEnd end = ConnectEnd::None;
  bool openFailed = false;        // the serial port did not open
  bool udpChannelFailed = false;  // no local UDP endpoint for the gateway
  bool located = false;           // the scan tried a position: node and CPU below
  int node = 0;
  int cpuAddress = 0;             // node + index as the scan names it (may pass 255)
  bool answered = false;          // a CPU gave its name
  bool aborted = false;           // the operator's abort request ended the scan
  bool unclearProbe = false;      // something answered the probe at cpuAddress, but never usably
  std::uint8_t cpusFound = 0;
  std::array<ConnectCpuResult, kOutcomeCpus> cpus{};

  void Begin() {
    const std::uint32_t next = seq + 1;
    *this = ConnectResult{};
    seq = next;
    state = RunState::Running;
  }
  void End(ConnectEnd how) {
    end = how;
    state = how == ConnectEnd::Connected ? RunState::Ok : RunState::Failed;
  }
  void At(int nodeNo, int address) {
    located = true;
    node = nodeNo;
    cpuAddress = address;
  }
  void Found(const ConnectCpuResult& cpu) {
    if (cpusFound < cpus.size()) cpus[cpusFound++] = cpu;
  }
};

// A target command refused before any sequence ran (no firmware open, no
// target connected): `line` is what it logged.
struct Refusal {
  std::uint32_t seq = 0;
  std::string line;
};

struct SaveLogResult {
  std::uint32_t seq = 0;
  RunState state = RunState::None;
  std::string path;
};

struct RunOutcome {
  ConnectResult connect{};

  std::uint32_t flashSeq = 0;  // counted up when a flash or erase run is queued
  RunState flash = RunState::None;
  bool eraseOnly = false;
  bool bootUpdateFailed = false;
  bool bootImageOverUdp = false;    // refused: a bootloader update image needs the serial link
  std::string failureLine;          // the last log line that said why the run failed
  std::string bootUpdateErrorLine;  // the last error line of a bootloader update, as shown
  std::string cpusNotDone;          // the run stopped after a bootloader update: "CPU 5 (DXCU-C), ..."

  std::uint32_t resetSeq = 0;  // counted up when a reset run is queued
  RunState reset = RunState::None;
  std::uint8_t cpusReset = 0;
  int resetFailedCpu = -1;  // the CPU index whose reset got no valid answer

  std::uint32_t verifySeq = 0;  // counted up when a verify run is queued
  RunState verify = RunState::None;

  Refusal refusal{};
  SaveLogResult saveLog{};

  std::array<CpuRunOutcome, kOutcomeCpus> cpu{};
  FlashProgress progress{};

  void BeginFlash() {
    ++flashSeq;
    bootImageOverUdp = false;
    failureLine.clear();
    bootUpdateErrorLine.clear();
    cpusNotDone.clear();
  }
  void BeginReset() {
    ++resetSeq;
    resetFailedCpu = -1;
  }
  void BeginVerify() {
    ++verifySeq;
    failureLine.clear();
    ClearVerdicts();
  }
  void ClearVerdicts() {
    for (CpuRunOutcome& c : cpu) {
      c.verdict = VerifyVerdict::None;
      c.verifyDetail.clear();
    }
  }
  void Refuse(const std::string& text) {
    ++refusal.seq;
    refusal.line = text.substr(0, text.find('\n'));
  }
};

}  // namespace fwl
