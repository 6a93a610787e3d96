// Switch to bootloader (0x08): probes the application with SDO uploads in the
// frame formats of the known variants and, once one answers, writes that
// variant's switch value; the result is left in ubMcBootSwitchRetError.

#include <algorithm>
#include <cstdio>

#include "sequencer/firmware_loader.h"

namespace fwl {

namespace {
constexpr std::uint32_t kSwitchWaitMs = 5000;
constexpr std::uint8_t kProbeRetries = 1;
constexpr std::uint8_t kSwitchRetries = 2;
constexpr std::uint8_t kSdoUpload = 0x40;
}  // namespace

void Mcycle::ClearSdoFrameModes() {
  auto& r = fl_.rec;
  r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_SDO_FORMAT0);
  r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_SDO_FORMAT2);
  r.ubMcFlag1 = static_cast<std::uint8_t>(r.ubMcFlag1 & ~MFX_SDO_FORMAT1);
}

void Mcycle::SelectSdoFrameMode(std::uint8_t frameMode) {
  ClearSdoFrameModes();
  auto& r = fl_.rec;
  if (frameMode == 1) r.ubMcFlag1 |= MFX_SDO_FORMAT1;
  else if (frameMode == 2) r.ubMcFlag[1] |= MF1_SDO_FORMAT2;
  else r.ubMcFlag[0] |= MF0_SDO_FORMAT0;
}

void Mcycle::McycleSwitchBootLoaderStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& u = r.UserData;
  auto& cq = fl_.cq;
  const std::uint32_t now = cq.CqTimerGetCurrentTime();
  // The variant index never leaves the table, whatever the count says.
  const std::size_t k = r.ubMcCmdCnt < r.cbCmSwitchBoot.size() ? r.ubMcCmdCnt : 0;
  const SwitchBootEntry& v = r.cbCmSwitchBoot[k];
  const std::uint8_t count =
      static_cast<std::uint8_t>(std::min<std::size_t>(r.ubCmCommandAnz, r.cbCmSwitchBoot.size()));
  auto failureSet = [&] { return (r.ubMcFlag[0] & MF0_SWITCH_FAILED) != 0; };
  auto clearFailure = [&] { r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_SWITCH_FAILED); };
  std::uint8_t status = 0;

  switch (Step()) {
    case 0x00:
      if (u.ubChannel == CHANNEL_SERIAL) {
        if (u.ubFlags & UF_LINK_OPEN) fl_.uart.UartCloseCom(u.uwComPort);
        fl_.uart.UartInitCom(u.uwComPort, 9600);
      }
      r.ubMcCmdCnt = 0;
      SetState(0x0807);
      return;
    case 0x07:
      SelectSdoFrameMode(v.frameMode);
      if (cq.CqWriteSDO(0, v.index, u.ubNode, 0, kSdoUpload, r.ubMcCanHandle, v.frameMode, CQ_TYPE_SDO,
                        u.udBootSwitchTime, kProbeRetries, u.uwComPort) == 1) {
        r.ubMcFlag[0] |= MF0_SWITCH_FAILED;  // no element: counts as a failed probe
        SetState(0x0809);
        return;
      }
      SetState(0x0808);
      return;
    case 0x08:
      if (cq.CqElementStatus(r.ubMcCanHandle, status) != 0) status = CQ_STATE_FAILED;
      if (status == CQ_STATE_DONE) {
        cq.CqElementPurge(r.ubMcCanHandle);
        SetState(0x0801);
      } else if (status == CQ_STATE_FAILED) {
        cq.CqElementPurge(r.ubMcCanHandle);
        r.ubMcFlag[0] |= MF0_SWITCH_FAILED;
        SetState(0x0809);
      }
      return;
    case 0x09:
      clearFailure();
      ++r.ubMcCmdCnt;
      if (r.ubMcCmdCnt >= count) {
        r.ubMcCmdCnt = 0;
        SetState(0x0804);
      } else {
        SetState(0x0807);
      }
      return;
    case 0x01:
      SelectSdoFrameMode(v.frameMode);
      if (cq.CqWriteSDO(v.value, v.index, u.ubNode, v.subindex, v.command, r.ubMcCanHandle, v.frameMode,
                        CQ_TYPE_SDO, u.udBootSwitchTime, kSwitchRetries, u.uwComPort) == 1) {
        r.ubMcFlag[0] |= MF0_SWITCH_FAILED;
        SetState(0x0805);
        return;
      }
      SetState(0x0802);
      return;
    case 0x02:
      if (cq.CqElementStatus(r.ubMcCanHandle, status) != 0) status = CQ_STATE_FAILED;
      if (status == CQ_STATE_DONE) {
        cq.CqElementPurge(r.ubMcCanHandle);
        SetState(0x0805);
      } else if (status == CQ_STATE_FAILED) {
        cq.CqElementPurge(r.ubMcCanHandle);
        r.ubMcFlag[0] |= MF0_SWITCH_FAILED;
        SetState(0x0805);
      }
      return;
    case 0x05:
      r.udMcWaitTimer = now + kSwitchWaitMs;
      if (failureSet()) {
        clearFailure();
        ++r.ubMcCmdCnt;
        SetState(r.ubMcCmdCnt >= count ? 0x0804 : 0x0806);
      } else {
        SetState(0x0803);
      }
      return;
    case 0x06:
      if (now > r.udMcWaitTimer) SetState(0x0801);
      return;
    case 0x03:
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
    case 0x04:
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
