// Bootloader update (0x0B): after flash control has programmed a bootloader
// update image, brings the serial line to 9600 baud, starts the updater, has the
// loader begin the update, raises the rate again and checks that the bootloader
// now running carries the revision of the image. Dots show that it is alive.

#include "display/text_format.h"
#include "platform/panel.h"
#include "sequencer/firmware_loader.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

namespace {

constexpr std::uint32_t kUpdaterEntry = 0x5000;
constexpr std::uint32_t kSourceRevisionAddress = 0x20410;
constexpr std::uint32_t kUpdateStartTimeoutMs = 5000;
constexpr std::uint8_t kSdoMonitoringTime = 20;

bool StepShowsDots(std::uint8_t step) {
  switch (step) {
    case 0x01: case 0x02: case 0x03: case 0x07: case 0x09: case 0x0C: case 0x13: case 0x15: case 0x16:
      return true;
    default:
      return false;
  }
}

std::string Revision(std::uint16_t number, std::uint16_t index) {
  return Format("P%04d-%02d", static_cast<int>(number), static_cast<int>(index));
}

}  // namespace

void Mcycle::McycleBootloaderUpdateStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& u = r.UserData;
  auto& fm = fl_.flash;
  auto& hmi = fl_.hmi;
  auto& v = fseq_;
  const std::size_t cpuIdx = std::min<std::size_t>(r.CpuSwitch, kCpuRecords - 1);
  CpuDataRec& cpu = r.CpuData[cpuIdx];
  const int pm = r.panelMain;
  const int row = static_cast<int>(cpuIdx) + 1;
  const std::uint8_t retries = RetryCount(r);
  const std::uint32_t now = fl_.cq.CqTimerGetCurrentTime();
  const bool deadlinePassed = static_cast<std::int32_t>(now - r.udMcWaitTimer) > 0;
  std::uint8_t data[4] = {0, 0, 0, 0};
  std::uint8_t res = 0;

  // The outcome is reported beyond the log too: the run counts as failed, and
  // the CPU's bootloader cell turns red when the bootloader itself is in doubt
  // (the update may have begun and the new revision was not confirmed).
  auto markFailed = [&] {
    r.outcome.bootUpdateFailed = true;
    r.outcome.cpu[cpuIdx].bootUpdateFailed = true;
    if (v.bootInDoubt) hmi.HmiSetTableColBootCell(pm, row, HI_CODE_RED);
  };
  // A failure that has no message of its own says why in one line.
  auto failWith = [&](const char* why) {
    hmi.Log(why);
    SetState(0x0B06);
  };
  auto reopen = [&](std::uint16_t baud) {
    fl_.uart.UartCloseCom(u.uwComPort);
    const bool opened = fl_.uart.UartInitCom(u.uwComPort, baud) == 0;
    if (opened) u.ubFlags |= UF_LINK_OPEN;
    else u.ubFlags = static_cast<std::uint8_t>(u.ubFlags & ~UF_LINK_OPEN);
    return opened;
  };

  const std::uint8_t step = Step();
  if (StepShowsDots(step)) {
    ++v.tickCounter;
    if (v.tickCounter % 64 == 0) {
      hmi.Log(".");
      ++v.dotCounter;
      if (v.dotCounter >= 32) {
        v.dotCounter = 0;
        hmi.Log("\n");
        hmi.Log("BOOT UPDATE: .");
      }
    }
  }

  switch (step) {
    case 0x00:
      // The updater leaves the application area behind in another state: the
      // record no longer says what the target holds.
      cpu.appUnknown = true;
      v.bootInDoubt = false;
      hmi.HmiSetCursor(1);
      hmi.Log("\n");
      hmi.Log("Bootloader Update\n");
      hmi.Log("DO NOT DISCONNECT POWER SUPPLY!\n");
      r.udMcWaitTimer = now + 1000;
      SetState(0x0B0A);
      return;
    case 0x0A:
      if (!deadlinePassed) return;
      hmi.Log("BOOT UPDATE: .");
      SetState(0x0B0C);
      return;
    case 0x0C:
      res = fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_BAUD, 0, data, 0);
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        hmi.Log("BOOT UPDATE: Com ERROR!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        SetState(0x0B06);
        return;
      }
      SetState(0x0B09);
      return;
    case 0x09:
      if (!reopen(9600)) {
        hmi.Log("\n");
        hmi.Log("BOOT UPDATE: Com ERROR!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        SetState(0x0B06);
        return;
      }
      SetState(0x0B01);
      return;
    case 0x01:
      res = fm.M16FlashModeAppStart(kUpdaterEntry, cpu.ubCpuAddr, 0);
      if (res == M16_PENDING) return;
      r.udMcWaitTimer = now + 500;
      SetState(0x0B07);
      return;
    case 0x07:
      if (deadlinePassed) SetState(0x0B02);
      return;
    case 0x02:
      data[0] = kSdoMonitoringTime;
      res = fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_SDO_TIME, 0, data, 5);
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        hmi.Log("\n");
        hmi.Log("BOOT UPDATE: set timeout error!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        SetState(0x0B06);
        return;
      }
      SetState(0x0B03);
      return;
    case 0x03:
      v.bootInDoubt = true;
      fm.udM16FlashComTimeoutMs = kUpdateStartTimeoutMs;
      res = fm.M16FlashUpdateStart(cpu.ubCpuAddr, 0);
      fm.udM16FlashComTimeoutMs = u.udTime2;
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        hmi.Log("\n");
        hmi.Log("BOOT UPDATE: start update error!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        SetState(0x0B06);
        return;
      }
      r.udMcWaitTimer = now + 1000;
      SetState(0x0B13);
      return;
    case 0x13:
      if (!deadlinePassed) return;
      SetState(u.ubChannel == CHANNEL_SERIAL ? 0x0B15 : 0x0B0D);
      return;
    case 0x15:
      // Without any speed bit the line stays at 9600, as with the 9600 bit.
      if (u.ubFlags & UF_SPEED_19200) {
        r.ubMcSpeedFuncReq = 1;
        r.uwMcSpeedPcBaud = 19200;
        SetState(0x0B16);
      } else if (u.ubFlags & UF_SPEED_9600) {
        SetState(0x0B0D);
      } else if (u.ubFlags & UF_SPEED_38400) {
        r.ubMcSpeedFuncReq = 2;
        r.uwMcSpeedPcBaud = 38400;
        SetState(0x0B16);
      } else {
        SetState(0x0B0D);
      }
      return;
    case 0x16:
      res = fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_BAUD, r.ubMcSpeedFuncReq, data, retries);
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        failWith("\nBOOT UPDATE: raising the baud rate failed\n");
        return;
      }
      SetState(0x0B17);
      return;
    case 0x17:
      cpu.udCpuFlags |= CPU_RAISED_BAUD;
      if (!reopen(r.uwMcSpeedPcBaud)) {
        hmi.Log("\n");
        failWith("BOOT UPDATE: Com ERROR!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        return;
      }
      hmi.Log("\n");
      hmi.Log(Format(r.uwMcSpeedPcBaud == 19200 ? "BOOT UPDATE: COM %d: connect 19.2 kBaud"
                                                : "BOOT UPDATE: COM %d: connect 38.4 kBaud",
                     u.uwComPort));
      SetState(0x0B0D);
      return;
    case 0x0D:
      res = fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_BOOT_REV, 0, data, 0);
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        failWith("\nBOOT UPDATE: reading the bootloader revision failed\n");
        return;
      }
      cpu.uwBootRevIdx = GetLe16(data);
      cpu.uwBootRevNo = GetLe16(data + 2);
      SetState(0x0B14);
      return;
    case 0x14:
      res = fm.M16FlashRead(cpu.ubCpuAddr, 4, kSourceRevisionAddress, data, retries);
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        failWith("\nBOOT UPDATE: reading the source revision failed\n");
        return;
      }
      v.srcRevNo = GetLe16(data);
      v.srcRevIdx = GetLe16(data + 2);
      hmi.HmiTableOut(Revision(cpu.uwBootRevNo, cpu.uwBootRevIdx), static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 1,
                      static_cast<std::uint8_t>(row));
      hmi.Log("\n");
      hmi.Log("BOOT UPDATE: Current Revision       = " + Revision(cpu.uwBootRevNo, cpu.uwBootRevIdx) + "\n");
      hmi.Log("BOOT UPDATE: Source Revision        = " + Revision(v.srcRevNo, v.srcRevIdx) + "\n");
      if (cpu.uwBootRevNo == v.srcRevNo && cpu.uwBootRevIdx == v.srcRevIdx) {
        hmi.Log("BOOT UPDATE: Update successfully!\n");
        v.bootInDoubt = false;
      } else {
        hmi.Log("BOOT UPDATE: Update ERROR!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        markFailed();
      }
      SetState(0x0B0E);
      return;
    case 0x0E:
      res = fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_APP_REV, 0, data, retries);
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        failWith("BOOT UPDATE: reading the application revision failed\n");
        return;
      }
      cpu.uwAppRevIdx = GetLe16(data);
      cpu.uwAppRevNo = GetLe16(data + 2);
      if (cpu.uwAppRevNo != 0xFFFF) {
        // The updater leaves the application area empty; anything else there
        // means the update did not complete as it should.
        failWith("BOOT UPDATE: application area not empty after the update\n");
        return;
      }
      cpu.udAppCrc32 = 0;
      cpu.udAppLength = 0;
      hmi.HmiTableOut("", static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 2, static_cast<std::uint8_t>(row));
      hmi.HmiSetTableColFwCell(pm, row, HI_CODE_WHITE);
      hmi.Log("\n");
      hmi.Log("BOOT UPDATE: FINISHED O.K.\n");
      SetState(0x0B05);
      return;
    case 0x05:
      v.dotCounter = 0;
      hmi.HmiSetCursor(0);
      SetState(MC_STATE_IDLE);
      return;
    case 0x06:
      markFailed();
      v.dotCounter = 0;
      hmi.HmiSetCursor(0);
      SetState(MC_STATE_IDLE);
      return;
    default:
      return;
  }
}

}  // namespace fwl
