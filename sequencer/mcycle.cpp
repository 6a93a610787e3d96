/*
 * Advances the target sequences in small steps from a periodic timer. Each tick takes in link
 * answers, removes at most one signal from a ring queue and runs one step of the machine that the
 * shared state code selects; the code's low byte is the step. A machine that calls another pushes
 * a return state, and the idle machine pops it once the called one has gone back to idle. With
 * fast stepping on, further steps follow within the tick while something still moves. SIG_INIT
 * clears the records, then fills the default settings and the command table.
 */
#include "sequencer/mcycle.h"

#include <algorithm>

#include "platform/panel.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

std::uint8_t Mcycle::Step() const { return static_cast<std::uint8_t>(fl_.rec.uwMcycleState & 0xFF); }

void Mcycle::SetState(std::uint16_t state) { fl_.rec.uwMcycleState = state; }

int Mcycle::MAIN_TIMER_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_TIMER_TICK) return 0;
  fl_.cq.udCqTimerCnt += 2;
  // Answers are read and settled before the step runs, so the step already sees what arrived since
  // the last tick.
  fl_.cq.CqReadData();
  fl_.cq.CqHandler();
  const std::uint16_t signal = McycleSignalQueueGet();
  // Taken after the queue handling, so stepMoved_ reports only what the step itself changed, not
  // what the link did.
  const Progress before = Seen();
  McycleStateMachine(signal);
  afterStep_ = Seen();
  stepMoved_ = afterStep_ != before;
  AnswerPass();
  return 0;
}

Mcycle::Progress Mcycle::Seen() const {
  Progress p;
  p.state = fl_.rec.uwMcycleState;
  p.stack = fl_.rec.swStackPointer;
  p.exchange = fl_.flash.ubM16FlashDataExchangeState;
  for (std::size_t i = 0; i < kCqElementCount; ++i) {
    const CqElement& e = fl_.cq.cqDataQueue[i];
    std::uint8_t status = e.ubStatus;
    // Sending, waiting and answered-but-not-settled all read as "in flight".
    if (status == CQ_STATE_TO_SEND || status == CQ_STATE_WAITING || status == CQ_STATE_ANSWERED) status = CQ_STATE_WAITING;
    // Type in the upper four bits, status in the lower: type 3 with status 1 gives 0x31. Only the
    // low four bits of either survive, so a type of 16 or more would read as a smaller one.
    p.elements[i] = static_cast<std::uint8_t>((e.ubType << 4) | (status & 0x0F));
  }
  return p;
}

// A step that counts its calls would lose its timing in AnswerPass, where up to 32 steps can run
// within one tick. Steps not listed here count as free to run between ticks, so a new step that
// waits by counting must be added.
bool Mcycle::StepRunsOnTicksOnly() const {
  const std::uint16_t s = fl_.rec.uwMcycleState;
  switch (MachineOf(s)) {
    case MachineId::ConnectCom:
    case MachineId::ConnectUdp:
      switch (static_cast<ConnectStep>(Step())) {
        case ConnectStep::SwitchWait:
        case ConnectStep::FirmwareLoadWait:
        case ConnectStep::OpenPort:
        case ConnectStep::OpenAt38400:
        case ConnectStep::OpenAt19200:
        case ConnectStep::OpenAt9600:
        case ConnectStep::ReopenAt9600:
        case ConnectStep::RateAgreed:
        case ConnectStep::RateRefused:
          return true;
        default:
          return false;
      }
    case MachineId::SwitchBoot: return static_cast<SwitchBootStep>(Step()) == SwitchBootStep::Start;
    case MachineId::Erase: return static_cast<EraseStep>(Step()) == EraseStep::Erase;
    case MachineId::BootUpdate: {
      const auto step = static_cast<BootUpdateStep>(Step());
      return BootUpdateStepShowsDots(step) || step == BootUpdateStep::RateReopen;
    }
    default:
      return false;
  }
}

bool Mcycle::AnswerPass() {
  if (!fl_.rec.UserData.fastStepping) return false;
  for (int n = 0; n < kStepsPerPass; ++n) {
    fl_.cq.CqReadData();
    fl_.cq.CqHandlerBetweenTicks();
    const Progress now = Seen();
    // Two things justify another step: the last one moved the sequence, or the link changed a
    // queue element or the exchange state since then. With neither, the step would find the same
    // situation again.
    if (!stepMoved_ && now == afterStep_) break;  // nothing new for the step
    if (StepRunsOnTicksOnly()) break;
    // Signal 0 means no signal: queued ones are taken out only by the timer tick, one each time.
    McycleStateMachine(0);
    afterStep_ = Seen();
    stepMoved_ = afterStep_ != now;
  }
  // A request the last step made leaves now, not at the next tick.
  fl_.cq.CqHandlerBetweenTicks();
  const auto& q = fl_.cq.cqDataQueue;
  return MachineOf(fl_.rec.uwMcycleState) != MachineId::Idle ||
         std::any_of(q.begin(), q.end(), [](const CqElement& e) { return e.ubStatus != CQ_STATE_FREE; });
}

void Mcycle::McycleStateMachine(std::uint16_t signal) {
  // Tested before the dispatch, so it takes effect whatever machine is running. McycleInit has to
  // precede McycleDefault because it empties UserData, which McycleDefault then fills. The idle
  // machine below still receives SIG_INIT but has no case for it.
  if (signal == SIG_INIT) {
    McycleInit();
    fl_.cq.CqComQueueInit();
    CommandInit();
    fl_.hmi.HmiInit();
    McycleDefault();
    fl_.hmi.ubHiTxtBoxPrio = HI_PRIO_LOG;
    fl_.rec.uwMcycleState = MC_STATE_IDLE;
  }
  switch (MachineOf(fl_.rec.uwMcycleState)) {
    case MachineId::Idle: McycleBasicStateMachine(signal); break;
    case MachineId::ConnectCom: McycleConnectComStateMachine(signal); break;
    case MachineId::ConnectControl: McycleConnectControlStateMachine(signal); break;
    case MachineId::Crc: McycleCrcStateMachine(signal); break;
    case MachineId::WriteBlock: McycleWriteBlockStateMachine(signal); break;
    case MachineId::Flash: McycleFlashStateMachine(signal); break;
    case MachineId::SwitchBoot: McycleSwitchBootLoaderStateMachine(signal); break;
    case MachineId::BootUpdate: McycleBootloaderUpdateStateMachine(signal); break;
    case MachineId::ResetControl: McycleResetControlStateMachine(signal); break;
    case MachineId::Erase: McycleEraseStateMachine(signal); break;
    case MachineId::FlashControl: McycleFlashControlStateMachine(signal); break;
    case MachineId::ConnectUdp: McycleConnectUdpStateMachine(signal); break;
    case MachineId::Verify: McycleVerifyStateMachine(signal); break;
    default: break;  // no machine: the state code keeps its value
  }
}

void Mcycle::McycleBasicStateMachine(std::uint16_t signal) {
  if (static_cast<IdleStep>(Step()) != IdleStep::Dispatch) return;
  // A waiting return state goes before any new signal, so a calling sequence is continued before
  // another can start. The resumed step itself runs at the next call. MC_POP_EMPTY (255) marks the
  // empty stack and therefore cannot serve as a return state.
  const std::uint16_t resume = McyclePop();
  if (resume != MC_POP_EMPTY) {
    fl_.rec.uwMcycleState = resume;
    return;
  }
  switch (signal) {
    case SIG_CONNECT_COM: SetState(State(MachineId::ConnectCom)); break;
    case SIG_CONNECT: SetState(State(MachineId::ConnectControl)); break;
    case SIG_FLASH: SetState(State(MachineId::FlashControl)); break;
    case SIG_SWITCH_BOOT: SetState(State(MachineId::SwitchBoot)); break;
    case SIG_BOOT_UPDATE: SetState(State(MachineId::BootUpdate)); break;
    case SIG_RESET: SetState(State(MachineId::ResetControl)); break;
    case SIG_VERIFY: SetState(State(MachineId::Verify)); break;
    default: break;
  }
}

// Signals that find the queue full are dropped. Zero is refused because McycleSignalQueueGet
// returns it for an empty queue. The write index runs from 0 to 19 and then wraps to 0.
void Mcycle::McycleSignalQueuePut(std::uint16_t signal) {
  auto& r = fl_.rec;
  if (r.ubMcFlag[0] & MF0_SIGNAL_QUEUE_FULL) return;
  if (signal == 0) return;
  r.uwMcSignalQueue[r.ubMcQueueCounterIn] = signal;
  ++r.ubMcSignalQueueCounter;
  if (r.ubMcSignalQueueCounter >= kSignalQueueSize) r.ubMcFlag[0] |= MF0_SIGNAL_QUEUE_FULL;
  r.ubMcQueueCounterIn =
      static_cast<std::uint8_t>(r.ubMcQueueCounterIn >= kSignalQueueSize - 1 ? 0 : r.ubMcQueueCounterIn + 1);
}

std::uint16_t Mcycle::McycleSignalQueueGet() {
  auto& r = fl_.rec;
  if (r.ubMcSignalQueueCounter == 0) return 0;
  const std::uint16_t signal = r.uwMcSignalQueue[r.ubMcQueueCounterOut];
  r.uwMcSignalQueue[r.ubMcQueueCounterOut] = 0;
  --r.ubMcSignalQueueCounter;
  // One slot has just become free, so the queue cannot be full any more.
  r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_SIGNAL_QUEUE_FULL);
  r.ubMcQueueCounterOut =
      static_cast<std::uint8_t>(r.ubMcQueueCounterOut >= kSignalQueueSize - 1 ? 0 : r.ubMcQueueCounterOut + 1);
  return signal;
}

// The stack pointer is the index of the next free slot: the first push writes slot 0 and leaves 1,
// and McyclePop steps back before it reads.
void Mcycle::McyclePush(std::uint16_t state) {
  auto& r = fl_.rec;
  // A push onto a full stack is dropped instead of writing past its end; no
  // sequence nests deeper than two calls.
  if (r.swStackPointer < 0) r.swStackPointer = 0;
  if (static_cast<std::size_t>(r.swStackPointer) >= kStackSize) return;
  r.uwMcStackMemory[static_cast<std::size_t>(r.swStackPointer)] = state;
  ++r.swStackPointer;
}

std::uint16_t Mcycle::McyclePop() {
  auto& r = fl_.rec;
  if (r.swStackPointer <= 0) return MC_POP_EMPTY;
  --r.swStackPointer;
  const auto i = static_cast<std::size_t>(r.swStackPointer);
  const std::uint16_t state = r.uwMcStackMemory[i];
  r.uwMcStackMemory[i] = 0;
  return state;
}

namespace {

// The caller must clear MF0_SIGNAL_QUEUE_FULL as well, as McycleInit and McycleReset do through
// ubMcFlag. Left set on an empty queue, it would block every put, and a get returns before
// reaching the line that clears it.
void ClearSignalQueueAndStack(Records& r) {
  r.uwMcSignalQueue.fill(0);
  r.ubMcQueueCounterIn = 0;
  r.ubMcQueueCounterOut = 0;
  r.ubMcSignalQueueCounter = 0;
  r.uwMcStackMemory.fill(0);
  r.swStackPointer = 0;
}

void ClearSwitchAndCounters(Records& r) {
  r.ubMcCanHandle = 0;
  r.ubMcGlobalData.clear();
  r.ubMcGlobalData.shrink_to_fit();
  r.udMcWaitTimer = 0;
  r.ubMcCmdCnt = 0;
  r.uwMcImageBlockCnt = 0;
  r.ubMcBootSwitchRetError = 0;
}

void ClearConnectionRecords(Records& r) {
  r.ptrCpuData = nullptr;
  r.CpuData = {};
  r.FlashData = {};
  r.FlashDataNoCrc = {};
  r.EraseData = {};
  r.CrcData = {};
  r.BlockData = {};
  r.cqMcCanData = {};
}

}  // namespace

void Mcycle::McycleInit() {
  auto& r = fl_.rec;
  ClearSignalQueueAndStack(r);
  r.ubMcFlag = {};
  r.ubMcFlag1 = 0;
  ClearSwitchAndCounters(r);
  r.ubMcConnectedCpuCnt = 0;
  r.CpuSwitch = 0;
  ClearConnectionRecords(r);
  r.UserData = {};
  r.ContData = {};
  r.ImgFileData = {};
  r.uwMcycleState = 0;
}

// Unlike McycleInit, this keeps the settings in UserData and the other bits of ubMcFlag1.
void Mcycle::McycleReset() {
  auto& r = fl_.rec;
  ClearSignalQueueAndStack(r);
  r.ubMcFlag = {};
  ClearSwitchAndCounters(r);
  ClearConnectionRecords(r);
  r.ContData = {};
  r.ImgFileData = {};
  // With the image tables gone the firmware no longer counts as open, so no
  // later flash can start on an empty table, and the file table stops showing it.
  r.ubMcFlag1 = static_cast<std::uint8_t>(r.ubMcFlag1 & ~MFX_FIRMWARE_OPEN);
  if (r.panelMain != 0) fl_.hmi.HmiClrFileTable(r.ubMcCpuCounter);  // 0: no panel loaded yet
  r.uwMcycleState = MC_STATE_IDLE;
}

// Has to run before McycleReset or McycleClrConnection, since both wipe the appUnknown mark copied
// here.
void Mcycle::McycleInterruptRun() {
  auto& r = fl_.rec;
  auto& out = r.outcome;
  if (out.flash != RunState::Running) return;
  const std::size_t cpus = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kCpuRecords);
  const std::size_t index = std::min<std::size_t>(fseq_.cpuIndex, kCpuRecords - 1);
  // An index past the connected CPUs marks none: with three connected and the index at 3, only the
  // run as a whole is set to failed. An action already recorded is kept.
  if (index < cpus && out.cpu[index].action == CpuAction::None) {
    out.cpu[index].action = CpuAction::Interrupted;
    // Set from the preparation on, until a verified pass clears it.
    out.cpu[index].applicationUnknown = r.CpuData[index].appUnknown;
  }
  out.flash = RunState::Failed;
  out.progress.active = false;
}

// Drops what was learned from the target but keeps the opened file, the settings and the queued
// signals.
void Mcycle::McycleClrConnection() {
  auto& r = fl_.rec;
  r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_TARGETS_RESET);
  ClearConnectionRecords(r);
  r.uwMcycleState = MC_STATE_IDLE;
}

void Mcycle::McycleDefault() {
  auto& u = fl_.rec.UserData;
  u.udTime1 = 50;
  // Also the base of the answer time in verify, which waits 200 + 12000 = 12200 ms for a segment
  // CRC-32 and then returns to 200.
  u.udTime2 = 200;
  u.udTime3 = 200;
  u.udTime4 = 2000;
  u.udTime5 = 1000;
  u.udBootSwitchTime = 500;
  u.udRetries = 5;
  // Added with OR, so flags already set stay set.
  u.ubFlags = static_cast<std::uint8_t>(u.ubFlags | UF_SPEED_38400 | UF_BLOCK_MODE);
}

// The last two rows make the same request and differ only in frameMode. The count below must match
// the rows filled, and the array has room for four.
void Mcycle::CommandInit() {
  auto& t = fl_.rec.cbCmSwitchBoot;
  t[0] = {0x000000A0, 0x2000, 0, 0x2B, 2};
  t[1] = {0x000A0000, 0x2100, 0, 0x23, 0};
  t[2] = {0x000A0000, 0x2000, 0, 0x23, 0};
  t[3] = {0x000A0000, 0x2000, 0, 0x23, 1};
  fl_.rec.ubCmCommandAnz = 4;
}

}  // namespace fwl
