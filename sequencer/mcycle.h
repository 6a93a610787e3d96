#pragma once
// Main cycle: the tick, the signal queue, the return-state stack, the state
// dispatcher with its idle machine, the clearing operations, and every
// target sequence as one state machine each.

#include <array>
#include <cstdint>

#include "link/cq_element.h"
#include "sequencer/connect_steps.h"
#include "sequencer/flash_sequence_vars.h"
#include "sequencer/machine_steps.h"
#include "sequencer/verify_vars.h"

namespace fwl {

class FirmwareLoader;

inline constexpr std::uint16_t MC_STATE_IDLE = State(IdleStep::Dispatch);
inline constexpr std::uint16_t MC_POP_EMPTY = 255;

// Signals.
inline constexpr std::uint16_t SIG_INIT = 1;
inline constexpr std::uint16_t SIG_CONNECT_COM = 2;
inline constexpr std::uint16_t SIG_CONNECT = 3;
inline constexpr std::uint16_t SIG_FLASH = 5;
inline constexpr std::uint16_t SIG_SWITCH_BOOT = 6;
inline constexpr std::uint16_t SIG_BOOT_UPDATE = 9;
inline constexpr std::uint16_t SIG_RESET = 11;
inline constexpr std::uint16_t SIG_VERIFY = 12;

class Mcycle {
 public:
  explicit Mcycle(FirmwareLoader& fl) : fl_(fl) {}

  int MAIN_TIMER_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  // Answer-driven stepping (UserData.fastStepping; does nothing without it):
  // takes in what the link has delivered, settles answers and sends what
  // waits, and while that or the last step moved the sequence on, runs the
  // next step at once, at most kStepsPerPass of them. The queue clock does not
  // move, so every time-out and retry stays as it is, and a step that counts
  // ticks (a wait counter, the erase blink, the update's dots) or reopens the
  // port is left to the next tick. The main tick runs one pass after its own
  // step; a front-end may run more between ticks. Returns whether a sequence
  // or a request is under way (another pass before the next tick may find an
  // answer).
  bool AnswerPass();
  static constexpr int kStepsPerPass = 32;
  void McycleStateMachine(std::uint16_t signal);
  void McycleBasicStateMachine(std::uint16_t signal);
  void McycleSignalQueuePut(std::uint16_t signal);
  std::uint16_t McycleSignalQueueGet();
  void McyclePush(std::uint16_t state);
  std::uint16_t McyclePop();
  void McycleInit();
  void McycleReset();
  void McycleClrConnection();
  // The CPU index flash control is at (or last was at) in its run.
  std::size_t FlashControlCpu() const { return fseq_.cpuIndex; }
  // A flash or erase run is cut off at once (the front-end closes the link
  // and resets the sequencer next): the run is recorded as failed, and the
  // CPU it was at, unless it had already ended, as Interrupted; when its
  // memory had begun to change, with its application unknown. Nothing is
  // sent. Does nothing when no such run is under way.
  void McycleInterruptRun();
  void McycleDefault();
  void CommandInit();

  // Target sequences, one step per call.
  void McycleConnectComStateMachine(std::uint16_t signal);        // 0x02
  void McycleConnectControlStateMachine(std::uint16_t signal);    // 0x03
  void McycleCrcStateMachine(std::uint16_t signal);               // 0x05
  void McycleWriteBlockStateMachine(std::uint16_t signal);        // 0x06
  void McycleFlashStateMachine(std::uint16_t signal);             // 0x07
  void McycleSwitchBootLoaderStateMachine(std::uint16_t signal);  // 0x08
  void McycleBootloaderUpdateStateMachine(std::uint16_t signal);  // 0x0B
  void McycleResetControlStateMachine(std::uint16_t signal);      // 0x0C
  void McycleEraseStateMachine(std::uint16_t signal);             // 0x0D
  void McycleFlashControlStateMachine(std::uint16_t signal);      // 0x0E
  void McycleConnectUdpStateMachine(std::uint16_t signal);        // 0x0F
  void McycleVerifyStateMachine(std::uint16_t signal);            // 0x10

  std::uint8_t Step() const;  // low byte of the state code
  void SetState(std::uint16_t state);
  // Goes to a step of the machine that owns the step's enumeration.
  template <typename S>
  void Go(S step) {
    SetState(State(step));
  }
  // Runs machine `sub` from its first step; when it ends, the cycle resumes at `resume`.
  void Call(MachineId sub, std::uint16_t resume) {
    McyclePush(resume);
    SetState(State(sub));
  }
  template <typename S>
  void Call(MachineId sub, S resume) {
    Call(sub, State(resume));
  }

 private:
  // Selects the receive format for SDO answers of a switch-to-bootloader variant.
  void SelectSdoFrameMode(std::uint8_t frameMode);
  void ClearSdoFrameModes();

  // What a step can see of the sequence's progress: its state, the return
  // stack, the request exchange and each queue element's type and status as
  // a step tells them apart (free, in flight, done, failed, block sent).
  struct Progress {
    std::uint16_t state = 0;
    std::int16_t stack = 0;
    std::uint8_t exchange = 0;
    std::array<std::uint8_t, kCqElementCount> elements{};
    bool operator==(const Progress&) const = default;
  };
  Progress Seen() const;
  // The step due now counts its calls as ticks, or (re)opens the serial port:
  // it runs only from the main tick.
  bool StepRunsOnTicksOnly() const;
  Progress afterStep_{};     // what the last step left
  bool stepMoved_ = false;   // the last step changed what a step can see

  FirmwareLoader& fl_;
  std::uint16_t expectedBlockCrc_ = 0;  // block write: CRC16 the target's buffer must have
  bool blockDraining_ = false;          // block write: the input is being drained before a retry
  std::uint32_t blockDrainDeadline_ = 0;  // block write: when the drain gives up waiting for silence

  // Connect sequences: what each keeps between ticks.
  ConnectVars comConnect_;
  ConnectVars udpConnect_;
  std::uint8_t connectCpuIndex_ = 0;        // connection control: CPU index under test
  std::uint8_t probeUnclear_ = 0;           // connection control: probes of this index that got an unusable answer
  FlashSequenceVars fseq_;              // flash control, erase, flash, bootloader update, reset control
  VerifyVars verify_;                   // verify
};

}  // namespace fwl
