// Reset control (0x0C): resets every connected CPU, from the last one down to
// CPU index 0, so that each leaves its loader and starts its application. Run
// by the target-reset command, and by the exit command, which then quits.

#include "platform/panel.h"
#include "sequencer/firmware_loader.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

namespace {
constexpr std::uint8_t kResetRetries = 2;
}

void Mcycle::McycleResetControlStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& hmi = fl_.hmi;
  auto& v = fseq_;
  auto& out = r.outcome;
  const int pm = r.panelMain;
  auto cpuOf = [&](std::uint8_t remaining) -> CpuDataRec& { return r.CpuData[remaining - 1u]; };
  auto logName = [&](std::uint8_t remaining) { hmi.Log(NameText(cpuOf(remaining).chCpuName) + ": target reset ..."); };

  switch (static_cast<ResetStep>(Step())) {
    case ResetStep::Start:
      out.reset = RunState::Running;
      out.cpusReset = 0;
      for (auto& c : out.cpu) c.reset = false;
      v.remaining = static_cast<std::uint8_t>(std::min<std::size_t>(r.ubMcConnectedCpuCnt, kCpuRecords));
      // With no connected CPU there is nothing to reset: end at once.
      if (v.remaining == 0) {
        Go(ResetStep::Done);
        return;
      }
      // With the link closed or gone no reset can reach a CPU: say so and end
      // now instead of waiting out every request's time-outs.
      if (!fl_.link.Open() || fl_.link.Lost()) {
        hmi.Log("FW FLASH: ERROR, link closed, no target reset\n");
        Go(ResetStep::Failed);
        return;
      }
      logName(v.remaining);
      Go(ResetStep::ResetCpu);
      return;
    case ResetStep::ResetCpu: {
      if (v.remaining == 0) {
        Go(ResetStep::Done);
        return;
      }
      r.ubMcCpuNumber = cpuOf(v.remaining).ubCpuAddr;
      const std::uint8_t res = fl_.flash.M16FlashModeReset(r.ubMcCpuNumber, kResetRetries);
      if (res == M16_PENDING) return;
      if (res == M16_OK) {
        hmi.Log(" Done\n");
        hmi.HmiTableOut("Reset", static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 2,
                        static_cast<std::uint8_t>(v.remaining));
        hmi.HmiButtonDeactive(static_cast<std::uint8_t>(pm), MAIN_CMD_TARGET_A);
        hmi.HmiButtonDeactive(static_cast<std::uint8_t>(pm), MAIN_CMD_TARGET_B);
        hmi.HmiButtonDeactive(static_cast<std::uint8_t>(pm), MAIN_CMD_TARGET_C);
        out.cpu[v.remaining - 1u].reset = true;
        ++out.cpusReset;
        Go(ResetStep::NextCpu);
      } else {
        hmi.Log(" ERROR\n");
        out.resetFailedCpu = v.remaining - 1;
        Go(ResetStep::Failed);
      }
      return;
    }
    case ResetStep::NextCpu:
      if (v.remaining > 0) --v.remaining;
      if (v.remaining == 0) {
        Go(ResetStep::Done);
        return;
      }
      logName(v.remaining);
      Go(ResetStep::ResetCpu);
      return;
    case ResetStep::Done:
      hmi.Log("\n");
      r.ubMcFlag[0] |= MF0_TARGETS_RESET;
      hmi.HmiSetRingCom(0);
      out.reset = RunState::Ok;
      SetState(MC_STATE_IDLE);
      if (r.ubMcFlag[1] & MF1_QUIT_AFTER_RESET) {
        McycleReset();
        fl_.panel.QuitUserInterface();
      }
      return;
    case ResetStep::Failed:
      hmi.HmiSetRingCom(0);
      // The sequencer's reset below ends the connection: the target commands go
      // dim with it, also when the very first reset failed.
      hmi.HmiButtonDeactive(static_cast<std::uint8_t>(r.panelMain), MAIN_CMD_TARGET_A);
      hmi.HmiButtonDeactive(static_cast<std::uint8_t>(r.panelMain), MAIN_CMD_TARGET_B);
      hmi.HmiButtonDeactive(static_cast<std::uint8_t>(r.panelMain), MAIN_CMD_TARGET_C);
      out.reset = RunState::Failed;
      McycleReset();
      SetState(MC_STATE_IDLE);
      return;
    default:
      return;
  }
}

}  // namespace fwl
