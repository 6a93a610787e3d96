// Switch to bootloader (0x08): probes the application with SDO uploads in the
// frame formats of the known variants and, once one answers, writes that
// variant's switch value; the result is left in ubMcBootSwitchRetError.

#include <algorithm>
#include <cstdio>

#include "sequencer/firmware_loader.h"

namespace fwl {

namespace {
// SwitchDone adds this to the queue timer's current time; Succeeded and RetryWait both hold the
// machine until that moment has passed.
constexpr std::uint32_t kSwitchWaitMs = 5000;
constexpr std::uint8_t kProbeRetries = 1;
constexpr std::uint8_t kSwitchRetries = 2;
constexpr std::uint8_t kSdoUpload = 0x40;
}  // namespace

// The three format bits sit in three different bytes, and ubMcFlag1 is a separate field from
// ubMcFlag[1]. Clearing them together lets SelectSdoFrameMode leave exactly one set.
void Mcycle::ClearSdoFrameModes() {
  auto& r = fl_.rec;
  r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_SDO_FORMAT0);
  r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_SDO_FORMAT2);
  r.ubMcFlag1 = static_cast<std::uint8_t>(r.ubMcFlag1 & ~MFX_SDO_FORMAT1);
}

// Modes 1 and 2 have their own bits; any other value, not just 0, selects format 0.
void Mcycle::SelectSdoFrameMode(std::uint8_t frameMode) {
  ClearSdoFrameModes();
  auto& r = fl_.rec;
  if (frameMode == 1) r.ubMcFlag1 |= MFX_SDO_FORMAT1;
  else if (frameMode == 2) r.ubMcFlag[1] |= MF1_SDO_FORMAT2;
  else r.ubMcFlag[0] |= MF0_SDO_FORMAT0;
}

// Each call runs one step and returns. What must outlive a call, namely variant index, queue
// handle, wait deadline and failure bit, is kept in the record.
void Mcycle::McycleSwitchBootLoaderStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& u = r.UserData;
  auto& cq = fl_.cq;
  const std::uint32_t now = cq.CqTimerGetCurrentTime();
  // The variant index never leaves the table, whatever the count says.
  const std::size_t k = r.ubMcCmdCnt < r.cbCmSwitchBoot.size() ? r.ubMcCmdCnt : 0;
  // Bound anew on each call, so a step that raises ubMcCmdCnt still holds the old variant; the
  // next call sees the new one.
  const SwitchBootEntry& v = r.cbCmSwitchBoot[k];
  // A count of 0 still probes entry 0 once: NextVariant then raises the index to 1, and 1 >= 0
  // ends in Failed.
  const std::uint8_t count =
      static_cast<std::uint8_t>(std::min<std::size_t>(r.ubCmCommandAnz, r.cbCmSwitchBoot.size()));
  auto failureSet = [&] { return (r.ubMcFlag[0] & MF0_SWITCH_FAILED) != 0; };
  auto clearFailure = [&] { r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_SWITCH_FAILED); };
  std::uint8_t status = 0;

  switch (static_cast<SwitchBootStep>(Step())) {
    case SwitchBootStep::Start:
      // The applications listen at 9600.
      if (u.ubChannel == CHANNEL_SERIAL) fl_.link.OpenSerial(9600);
      r.ubMcCmdCnt = 0;
      Go(SwitchBootStep::Probe);
      return;
    case SwitchBootStep::Probe:
      SelectSdoFrameMode(v.frameMode);
      // A read of the variant's index at subindex 0; it only finds out whether this frame format
      // gets an answer. A return of 1 leaves no element to wait for or purge.
      if (cq.CqWriteSDO(0, v.index, u.ubNode, 0, kSdoUpload, r.ubMcCanHandle, v.frameMode, CQ_TYPE_SDO,
                        u.udBootSwitchTime, kProbeRetries, u.uwComPort) == 1) {
        r.ubMcFlag[0] |= MF0_SWITCH_FAILED;  // no element: counts as a failed probe
        Go(SwitchBootStep::NextVariant);
        return;
      }
      Go(SwitchBootStep::ProbeWait);
      return;
    case SwitchBootStep::ProbeWait:
      // A handle the queue can't report on counts as failed, otherwise this step would wait on it
      // forever. Any other status stays here until the next call.
      if (cq.CqElementStatus(r.ubMcCanHandle, status) != 0) status = CQ_STATE_FAILED;
      if (status == CQ_STATE_DONE) {
        cq.CqElementPurge(r.ubMcCanHandle);
        Go(SwitchBootStep::Switch);
      } else if (status == CQ_STATE_FAILED) {
        cq.CqElementPurge(r.ubMcCanHandle);
        r.ubMcFlag[0] |= MF0_SWITCH_FAILED;
        Go(SwitchBootStep::NextVariant);
      }
      return;
    case SwitchBootStep::NextVariant:
      // The bit must not outlive the probe: SwitchDone would take it for a failed switch write.
      clearFailure();
      ++r.ubMcCmdCnt;
      if (r.ubMcCmdCnt >= count) {
        r.ubMcCmdCnt = 0;
        Go(SwitchBootStep::Failed);
      } else {
        Go(SwitchBootStep::Probe);
      }
      return;
    case SwitchBootStep::Switch:
      // Needed again although Probe selected a format: after RetryWait the index has moved on and
      // the new variant is written without a probe.
      SelectSdoFrameMode(v.frameMode);
      if (cq.CqWriteSDO(v.value, v.index, u.ubNode, v.subindex, v.command, r.ubMcCanHandle, v.frameMode,
                        CQ_TYPE_SDO, u.udBootSwitchTime, kSwitchRetries, u.uwComPort) == 1) {
        r.ubMcFlag[0] |= MF0_SWITCH_FAILED;
        Go(SwitchBootStep::SwitchDone);
        return;
      }
      Go(SwitchBootStep::SwitchWait);
      return;
    case SwitchBootStep::SwitchWait:
      if (cq.CqElementStatus(r.ubMcCanHandle, status) != 0) status = CQ_STATE_FAILED;
      if (status == CQ_STATE_DONE) {
        cq.CqElementPurge(r.ubMcCanHandle);
        Go(SwitchBootStep::SwitchDone);
      } else if (status == CQ_STATE_FAILED) {
        cq.CqElementPurge(r.ubMcCanHandle);
        r.ubMcFlag[0] |= MF0_SWITCH_FAILED;
        Go(SwitchBootStep::SwitchDone);
      }
      return;
    case SwitchBootStep::SwitchDone:
      r.udMcWaitTimer = now + kSwitchWaitMs;
      if (failureSet()) {
        clearFailure();
        ++r.ubMcCmdCnt;
        // With a count of 3, a failure at index 1 waits and then tries index 2; a failure there
        // gives 3 >= 3 and ends without waiting.
        Go(r.ubMcCmdCnt >= count ? SwitchBootStep::Failed : SwitchBootStep::RetryWait);
      } else {
        Go(SwitchBootStep::Succeeded);
      }
      return;
    case SwitchBootStep::RetryWait:
      if (now > r.udMcWaitTimer) Go(SwitchBootStep::Switch);
      return;
    case SwitchBootStep::Succeeded:
      // The success result is stored only after the wait, so whatever runs next finds the target
      // past its switch time. A deadline of 6000 passes at 6001.
      if (now <= r.udMcWaitTimer) return;
      if (u.ubChannel == CHANNEL_UDP) {
        fl_.hmi.Log("CONNECT UDP: bootloader command ok\n");
      } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "CONNECT: COM %d: bootloader command ok\n", u.uwComPort);
        fl_.hmi.Log(buf);
      }
      clearFailure();
      r.ubMcCmdCnt = 0;
      r.ubMcBootSwitchRetError = 0;
      ClearSdoFrameModes();
      SetState(MC_STATE_IDLE);
      return;
    case SwitchBootStep::Failed:
      // Both ways in have already cleared the failure bit, so only the index, the result and the
      // format bits are left to set.
      r.ubMcCmdCnt = 0;
      r.ubMcBootSwitchRetError = 1;
      ClearSdoFrameModes();
      SetState(MC_STATE_IDLE);
      return;
    default:
      return;
  }
}

}  // namespace fwl
