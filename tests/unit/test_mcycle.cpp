/*
 * Drives the loader's sequencer, `mcycle`, and checks what it leaves in the shared Records block.
 * Tests prepare the state code, signal queue or return stack, advance the machine by a timer tick
 * or a direct call, and read the same records back. The fixture has already made one SIG_INIT
 * call, so its tests begin idle with an empty queue and stack. The clearing operations are
 * compared against a table that says which records each one wipes and which it must leave alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/loader_fixture.h"

namespace fwl {
namespace {

class McycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fl = &rig.Make();
    // This call belongs to the setup of every fixture test. The rig holds the loader, so fl is
    // only borrowed and is never deleted here.
    fl->mcycle.McycleStateMachine(SIG_INIT);
  }
  // One main tick as the timer delivers it.
  void Tick() { fl->mcycle.MAIN_TIMER_Callback(0, 0, EVENT_TIMER_TICK, nullptr, 0, 0); }
  Records& R() { return fl->rec; }

  test::LoaderRig rig;
  FirmwareLoader* fl = nullptr;
};

// The body triggers nothing itself; the values it reads are the ones left by the SIG_INIT call in
// SetUp.
TEST_F(McycleTest, FirstCallSetsDefaultsAndIdle) {
  EXPECT_EQ(R().uwMcycleState, MC_STATE_IDLE);
  EXPECT_EQ(R().ubMcSignalQueueCounter, 0);
  EXPECT_EQ(R().swStackPointer, 0);
  EXPECT_EQ(fl->hmi.ubHiTxtBoxPrio, 4);
  const auto& u = R().UserData;
  EXPECT_EQ(u.udTime1, 50u);
  EXPECT_EQ(u.udTime2, 200u);
  EXPECT_EQ(u.udTime3, 200u);
  EXPECT_EQ(u.udTime4, 2000u);
  EXPECT_EQ(u.udTime5, 1000u);
  EXPECT_EQ(u.udBootSwitchTime, 500u);
  EXPECT_EQ(u.udRetries, 5u);
  EXPECT_EQ(u.ubFlags, 0x11);
  EXPECT_EQ(u.ubNode, 0);
  EXPECT_EQ(R().ubCmCommandAnz, 4);
  const auto& t = R().cbCmSwitchBoot;
  EXPECT_EQ(t[0].frameMode, 2);
  EXPECT_EQ(t[0].command, 0x2B);
  EXPECT_EQ(t[0].value, 0xA0u);
  EXPECT_EQ(t[1].index, 0x2100);
  EXPECT_EQ(t[1].value, 0x000A0000u);
  EXPECT_EQ(t[3].frameMode, 1);
}

TEST_F(McycleTest, TickAdvancesTimeByTwoAndIgnoresOtherEvents) {
  const auto t0 = fl->cq.udCqTimerCnt;
  Tick();
  EXPECT_EQ(fl->cq.udCqTimerCnt, t0 + 2);
  // Same callback, different event: the counter must depend on EVENT_TIMER_TICK, not on the
  // callback being entered.
  fl->mcycle.MAIN_TIMER_Callback(0, 0, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(fl->cq.udCqTimerCnt, t0 + 2);
}

TEST_F(McycleTest, SignalQueueFillsDropsAndRecovers) {
  auto& m = fl->mcycle;
  // Stores 101 to 120, which fills all twenty slots; the full flag is already set by the twentieth
  // put, before anything is dropped.
  for (std::uint16_t i = 1; i <= 20; ++i) m.McycleSignalQueuePut(static_cast<std::uint16_t>(100 + i));
  EXPECT_EQ(R().ubMcSignalQueueCounter, 20);
  EXPECT_TRUE(R().ubMcFlag[0] & MF0_SIGNAL_QUEUE_FULL);
  m.McycleSignalQueuePut(999);  // dropped
  EXPECT_EQ(m.McycleSignalQueueGet(), 101);
  EXPECT_FALSE(R().ubMcFlag[0] & MF0_SIGNAL_QUEUE_FULL);
  // After twenty puts the write index has wrapped to 0, and the one get released slot 0, so 121
  // goes there.
  m.McycleSignalQueuePut(121);  // accepted again, lands in the slot freed first
  EXPECT_EQ(R().uwMcSignalQueue[0], 121);
  // Expects 102 to 121 without a gap, which also proves that 999 was never stored.
  for (std::uint16_t i = 102; i <= 121; ++i) EXPECT_EQ(m.McycleSignalQueueGet(), i);
  EXPECT_EQ(m.McycleSignalQueueGet(), 0);  // empty
  EXPECT_EQ(R().ubMcSignalQueueCounter, 0);
}

TEST_F(McycleTest, SignalQueueKeepsOrderAcrossWrapAndIgnoresZero) {
  auto& m = fl->mcycle;
  // Each put and get pair moves both indexes on by one, so they stand at 15 with the queue empty.
  for (int i = 0; i < 15; ++i) {
    m.McycleSignalQueuePut(7);
    m.McycleSignalQueueGet();
  }
  // Zero is what a get returns for an empty queue, so it cannot be queued as a signal.
  m.McycleSignalQueuePut(0);
  EXPECT_EQ(R().ubMcSignalQueueCounter, 0);
  for (std::uint16_t s = 1; s <= 10; ++s) m.McycleSignalQueuePut(s);  // indexes 15..19, then 0..4
  // Ten puts from index 15 give 25, which wraps at 20 to 5. The read index has to end at the same
  // place once the queue is drained.
  EXPECT_EQ(R().ubMcQueueCounterIn, 5);
  for (std::uint16_t s = 1; s <= 10; ++s) EXPECT_EQ(m.McycleSignalQueueGet(), s);
  EXPECT_EQ(R().ubMcQueueCounterOut, 5);
}

// Pairs a signal handed to the idle machine with the state code expected right after that single
// call.
struct SignalCase {
  std::uint16_t signal;
  std::uint16_t state;
};

class IdleSignalTest : public McycleTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(IdleSignalTest, IdleMachineStartsSequenceOfSignal) {
  // The state machines that the signals start only leave their start state on a
  // later tick, so after exactly one tick the state code is the start state.
  fl->mcycle.McycleBasicStateMachine(GetParam().signal);
  EXPECT_EQ(R().uwMcycleState, GetParam().state);
}

// Signals 1, 4, 7, 13 and 0xFFFF start no sequence and stay at 0x0101. The generated names use the
// decimal signal number, so each signal may appear only once in the list.
INSTANTIATE_TEST_SUITE_P(Signals, IdleSignalTest,
                         ::testing::Values(SignalCase{2, 0x0200}, SignalCase{3, 0x0300}, SignalCase{5, 0x0E00},
                                           SignalCase{6, 0x0800}, SignalCase{9, 0x0B00}, SignalCase{11, 0x0C00}, SignalCase{12, 0x1000},
                                           SignalCase{1, 0x0101}, SignalCase{4, 0x0101}, SignalCase{7, 0x0101},
                                           SignalCase{13, 0x0101}, SignalCase{0xFFFF, 0x0101}),
                         [](const auto& p) { return "Signal" + std::to_string(p.param.signal); });

TEST_F(McycleTest, QueuedSignalStartsSequenceOnNextTick) {
  fl->mcycle.McycleSignalQueuePut(SIG_CONNECT);
  Tick();
  EXPECT_EQ(R().uwMcycleState, 0x0300);
}

TEST_F(McycleTest, PushedReturnStateWinsOverSignalWhichIsLost) {
  auto& m = fl->mcycle;
  m.McyclePush(0x0E04);
  m.McycleSignalQueuePut(SIG_CONNECT);
  // One tick uses up both entries: the popped 0x0E04 becomes the state, and the signal leaves the
  // queue without taking effect.
  Tick();
  EXPECT_EQ(R().uwMcycleState, 0x0E04);
  EXPECT_EQ(R().ubMcSignalQueueCounter, 0);
  EXPECT_EQ(R().swStackPointer, 0);
}

// The signal is passed in directly, so the unchanged state comes from the step 0x0102 and not from
// an empty queue.
TEST_F(McycleTest, IdleMachineDoesNothingOnOtherStep) {
  R().uwMcycleState = 0x0102;
  fl->mcycle.McycleBasicStateMachine(SIG_CONNECT);
  EXPECT_EQ(R().uwMcycleState, 0x0102);
}

TEST_F(McycleTest, UnknownMachineCodesStopTheSequencer) {
  // None of these high bytes belongs to a state that the signal table above expects, and the code
  // must survive the ticks unchanged.
  for (int s : {0x0000, 0x0400, 0x0900, 0x0A07, 0x1100, 0xFF01}) {
    const auto state = static_cast<std::uint16_t>(s);
    R().uwMcycleState = state;
    // At most six signals pile up over the rounds, so the queue cannot fill even if none is taken
    // out.
    fl->mcycle.McycleSignalQueuePut(SIG_CONNECT);
    for (int i = 0; i < 5; ++i) Tick();
    EXPECT_EQ(R().uwMcycleState, state);
  }
}

TEST_F(McycleTest, StackPopEmptyAndFullPush) {
  auto& m = fl->mcycle;
  // Popping an empty stack returns a marker value and leaves the pointer at 0 instead of letting
  // it go negative.
  EXPECT_EQ(m.McyclePop(), MC_POP_EMPTY);
  EXPECT_EQ(R().swStackPointer, 0);
  m.McyclePush(0x0203);
  m.McyclePush(0x0304);
  EXPECT_EQ(m.McyclePop(), 0x0304);
  EXPECT_EQ(m.McyclePop(), 0x0203);
  // A pop also zeroes the slot it frees, not just the pointer.
  EXPECT_EQ(R().uwMcStackMemory[0], 0);
  // A push onto a full stack is refused instead of writing past the end.
  for (int i = 0; i < 25; ++i) m.McyclePush(static_cast<std::uint16_t>(0x0200 + i));
  EXPECT_EQ(R().swStackPointer, 20);
  // Of the values 0x0200 to 0x0218 only the first twenty fit, so the top is 0x0200 + 19 = 0x0213.
  EXPECT_EQ(m.McyclePop(), 0x0213);
}

// Fills every record and counter the clearing operations deal with.
void Dirty(Records& r) {
  // Each record the table below looks at needs a non-clear value here, because a kKept row fails
  // if its record already looks cleared.
  r.uwMcSignalQueue[3] = 5;
  r.ubMcQueueCounterIn = 4;
  r.ubMcQueueCounterOut = 3;
  r.ubMcSignalQueueCounter = 1;
  r.uwMcStackMemory[0] = 0x0E04;
  r.swStackPointer = 1;
  r.ubMcFlag = {0xFF, 0xFF};
  r.ubMcFlag1 = 0xFF;
  r.ubMcCanHandle = 3;
  r.ubMcGlobalData.assign(16, 0xAA);
  r.udMcWaitTimer = 1234;
  r.ubMcCmdCnt = 2;
  r.uwMcImageBlockCnt = 9;
  r.ubMcBootSwitchRetError = 1;
  r.ubMcConnectedCpuCnt = 3;
  r.CpuSwitch = 2;
  // Points into the record's own array, so an operation that wipes CpuData has this pointer to
  // reset too.
  r.ptrCpuData = &r.CpuData[1];
  for (auto& c : r.CpuData) c.ubCpuAddr = 7;
  r.UserData.ubNode = 9;
  r.UserData.udTime1 = 77;
  r.ContData.ubImageCount = 1;
  r.ContData.pImages.resize(1);
  r.ImgFileData.ubKind = 1;
  r.FlashData.pBlocks.resize(2);
  r.FlashData.ubResult = 1;
  r.FlashDataNoCrc.pBlocks.resize(1);
  r.EraseData.pSizes = {1, 2};
  r.EraseData.pAddresses = {3, 4};
  r.CrcData.udCrc32 = 5;
  r.BlockData.uwBlockSize = 512;
  r.cqMcCanData.ubStatus = 4;
  // Differs from both end states expected below, so an operation that forgets to set the state is
  // noticed.
  r.uwMcycleState = 0x0E05;
}

// McycleInit clears every row. McycleReset spares UserData, the connected count with CpuSwitch,
// and the ubMcFlag1 bits other than firmware open. McycleClrConnection clears only bit 7 of flag
// byte 0 and the CPU, flash, erase, CRC, block and CAN records.
TEST_F(McycleTest, ClearingOperationsClearKeepAndFree) {
  enum What { kCleared, kKept };
  // One record group with its expected fate under each operation. The predicate is true only when
  // all fields of the group are clear.
  struct Row {
    const char* what;
    std::function<bool(const Records&)> isCleared;
    What init, reset, clr;
  };
  const std::vector<Row> table = {
      {"signal queue", [](const Records& r) { return r.ubMcSignalQueueCounter == 0 && r.uwMcSignalQueue[3] == 0 &&
                                                     r.ubMcQueueCounterIn == 0 && r.ubMcQueueCounterOut == 0; },
       kCleared, kCleared, kKept},
      {"stack", [](const Records& r) { return r.swStackPointer == 0 && r.uwMcStackMemory[0] == 0; }, kCleared,
       kCleared, kKept},
      {"flag byte 0 except bit 7", [](const Records& r) { return (r.ubMcFlag[0] & 0x7F) == 0; }, kCleared, kCleared,
       kKept},
      {"flag byte 0 bit 7", [](const Records& r) { return (r.ubMcFlag[0] & 0x80) == 0; }, kCleared, kCleared,
       kCleared},
      {"flag byte 1", [](const Records& r) { return r.ubMcFlag[1] == 0; }, kCleared, kCleared, kKept},
      {"ubMcFlag1 except firmware open", [](const Records& r) { return (r.ubMcFlag1 & ~MFX_FIRMWARE_OPEN) == 0; },
       kCleared, kKept, kKept},
      {"firmware open", [](const Records& r) { return (r.ubMcFlag1 & MFX_FIRMWARE_OPEN) == 0; }, kCleared, kCleared,
       kKept},
      {"switch counters", [](const Records& r) { return r.ubMcCanHandle == 0 && r.ubMcGlobalData.empty() &&
                                                        r.udMcWaitTimer == 0 && r.ubMcCmdCnt == 0 &&
                                                        r.uwMcImageBlockCnt == 0 && r.ubMcBootSwitchRetError == 0; },
       kCleared, kCleared, kKept},
      {"connected count and CpuSwitch",
       [](const Records& r) { return r.ubMcConnectedCpuCnt == 0 && r.CpuSwitch == 0; }, kCleared, kKept, kKept},
      {"ptrCpuData", [](const Records& r) { return r.ptrCpuData == nullptr; }, kCleared, kCleared, kCleared},
      {"CpuData", [](const Records& r) { return r.CpuData[0].ubCpuAddr == 0 && r.CpuData[9].ubCpuAddr == 0; },
       kCleared, kCleared, kCleared},
      {"UserData", [](const Records& r) { return r.UserData.ubNode == 0; }, kCleared, kKept, kKept},
      {"ContData", [](const Records& r) { return r.ContData.ubImageCount == 0 && r.ContData.pImages.empty(); },
       kCleared, kCleared, kKept},
      {"ImgFileData", [](const Records& r) { return r.ImgFileData.ubKind == 0; }, kCleared, kCleared, kKept},
      {"FlashData", [](const Records& r) { return r.FlashData.pBlocks.empty() && r.FlashData.ubResult == 0 &&
                                                  r.FlashDataNoCrc.pBlocks.empty(); },
       kCleared, kCleared, kCleared},
      {"EraseData", [](const Records& r) { return r.EraseData.pSizes.empty() && r.EraseData.pAddresses.empty(); },
       kCleared, kCleared, kCleared},
      {"CrcData BlockData", [](const Records& r) { return r.CrcData.udCrc32 == 0 && r.BlockData.uwBlockSize == 0; },
       kCleared, kCleared, kCleared},
      {"cqMcCanData", [](const Records& r) { return r.cqMcCanData.ubStatus == 0; }, kCleared, kCleared, kCleared},
  };
  struct Op {
    const char* name;
    std::function<void(Mcycle&)> run;
    // Pointer to the Row member that holds this operation's expectations, so one loop can serve
    // all three columns.
    What Row::*column;
    std::uint16_t stateAfter;
  };
  const Op ops[] = {{"McycleInit", [](Mcycle& m) { m.McycleInit(); }, &Row::init, 0},
                    {"McycleReset", [](Mcycle& m) { m.McycleReset(); }, &Row::reset, MC_STATE_IDLE},
                    {"McycleClrConnection", [](Mcycle& m) { m.McycleClrConnection(); }, &Row::clr, MC_STATE_IDLE}};
  for (const auto& op : ops) {
    // Refilled before each operation, since the previous one has already wiped part of the
    // records.
    Dirty(R());
    op.run(fl->mcycle);
    for (const auto& row : table) {
      EXPECT_EQ(row.isCleared(R()), row.*(op.column) == kCleared) << op.name << ": " << row.what;
    }
    EXPECT_EQ(R().uwMcycleState, op.stateAfter) << op.name;
  }
}

// Uses its own rig instead of the fixture because it needs the accepted main panel. Labels and
// cells are filled by hand, as no file is opened here.
TEST(McycleResetTest, EmptiesTheFileTableWithTheImages) {
  test::LoaderRig rig;
  auto& fl = rig.StartAccepted();
  auto& table = rig.panel.Control(rig.Main(), MAIN_FILE_TABLE);
  for (int row = 1; row <= 2; ++row) {
    rig.panel.SetTableRowLabel(rig.Main(), MAIN_FILE_TABLE, row, "DXCU-A");
    rig.panel.SetTableCellVal(rig.Main(), MAIN_FILE_TABLE, 1, row, "P0100-01");
  }
  fl.rec.ContData.pImages.resize(2);
  fl.rec.ubMcFlag1 |= MFX_FIRMWARE_OPEN;
  fl.mcycle.McycleReset();
  rig.Drain();
  EXPECT_EQ(fl.rec.ubMcFlag1 & MFX_FIRMWARE_OPEN, 0);
  for (int row = 1; row <= 2; ++row) {
    EXPECT_EQ(table.rowLabels[row], "") << row;
    // The extra parentheses are required: the comma inside the braces would otherwise split the
    // macro argument.
    EXPECT_EQ((table.cells[{1, row}].text), "") << row;
  }
}

}  // namespace
}  // namespace fwl
