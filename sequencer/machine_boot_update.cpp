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
// Replaces the usual answer time for the update-start request alone.
constexpr std::uint32_t kUpdateStartTimeoutMs = 5000;
constexpr std::uint8_t kSdoMonitoringTime = 20;

// Number 123 with index 4 gives "P0123-04"; the widths are minimums, so a number above 9999 takes
// five digits.
std::string Revision(std::uint16_t number, std::uint16_t index) {
  return Format("P%04d-%02d", static_cast<int>(number), static_cast<int>(index));
}

}  // namespace

// The steps that run while the dot line is open, from the request for 9600 baud up to the request
// for the raised rate. A step that writes lines of its own must stay out, or dots would land in
// its text.
bool BootUpdateStepShowsDots(BootUpdateStep step) {
  switch (step) {
    case BootUpdateStep::StartUpdater: case BootUpdateStep::SdoTime: case BootUpdateStep::UpdateStart:
    case BootUpdateStep::UpdaterWait: case BootUpdateStep::ReopenAt9600: case BootUpdateStep::BaudDown:
    case BootUpdateStep::UpdateWait: case BootUpdateStep::RateChoice: case BootUpdateStep::RateRequest:
      return true;
    default:
      return false;
  }
}

// Runs one step per call and returns, so whatever must outlast a tick is kept in fseq_ or the
// shared records, not in locals. A pending request leaves the step unchanged and is issued again
// with the same arguments on the next call. Failing steps lead to Failed, except a revision
// mismatch, which is marked on the spot and lets the sequence go on.
void Mcycle::McycleBootloaderUpdateStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& u = r.UserData;
  auto& fm = fl_.flash;
  auto& hmi = fl_.hmi;
  auto& v = fseq_;
  // A CpuSwitch beyond the table falls back to the last record instead of indexing past the end.
  const std::size_t cpuIdx = std::min<std::size_t>(r.CpuSwitch, kCpuRecords - 1);
  CpuDataRec& cpu = r.CpuData[cpuIdx];
  const int pm = r.panelMain;
  const int row = static_cast<int>(cpuIdx) + 1;
  const std::uint8_t retries = RetryCount(r);
  const std::uint32_t now = fl_.cq.CqTimerGetCurrentTime();
  // The signed difference keeps working when the clock wraps. With now at 0xFFFFFFF0 a wait of
  // 1000 ms ends at 0x3D8; the difference starts at -1000 and turns positive only after the wait,
  // whereas a plain comparison would report it over at once.
  const bool deadlinePassed = static_cast<std::int32_t>(now - r.udMcWaitTimer) > 0;
  auto& link = fl_.link;
  Reply a;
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
    Go(BootUpdateStep::Failed);
  };

  const auto step = static_cast<BootUpdateStep>(Step());
  if (BootUpdateStepShowsDots(step)) {
    ++v.tickCounter;
    // The 8-bit counter wraps at 256, a multiple of 64, so the spacing stays even although it is
    // never reset. A line break follows 32 counted dots, that is 2048 ticks; the dot that opens
    // the new line is not counted.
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
    case BootUpdateStep::Start:
      // The updater leaves the application area behind in another state: the
      // record no longer says what the target holds.
      cpu.appUnknown = true;
      // The variables outlive a run, so doubt left by an earlier update must not colour a failure
      // that happens before this one begins.
      v.bootInDoubt = false;
      hmi.HmiSetCursor(1);
      hmi.Log("\n");
      hmi.Log("Bootloader Update\n");
      hmi.Log("DO NOT DISCONNECT POWER SUPPLY!\n");
      r.udMcWaitTimer = now + 1000;
      Go(BootUpdateStep::Announce);
      return;
    case BootUpdateStep::Announce:
      if (!deadlinePassed) return;
      hmi.Log("BOOT UPDATE: .");
      Go(BootUpdateStep::BaudDown);
      return;
    case BootUpdateStep::BaudDown:
      // Parameter 0 asks for 9600 baud, as 1 and 2 ask for 19200 and 38400 below. The request
      // still travels at the old rate, so the port may be reopened only after the target has
      // agreed.
      a = link.Request({cpu.ubCpuAddr, FN_BAUD, 0, {}, 0});
      if (a.Pending()) return;
      if (!a.Ok()) {
        hmi.Log("BOOT UPDATE: Com ERROR!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        Go(BootUpdateStep::Failed);
        return;
      }
      Go(BootUpdateStep::ReopenAt9600);
      return;
    case BootUpdateStep::ReopenAt9600:
      if (!link.OpenSerial(9600)) {
        hmi.Log("\n");
        hmi.Log("BOOT UPDATE: Com ERROR!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        Go(BootUpdateStep::Failed);
        return;
      }
      Go(BootUpdateStep::StartUpdater);
      return;
    case BootUpdateStep::StartUpdater:
      res = fm.M16FlashModeAppStart(kUpdaterEntry, cpu.ubCpuAddr, 0);
      // Any final result, a failure included, leads on to the 500 ms wait; the request in SdoTime
      // is the next one that can end the sequence.
      if (res == M16_PENDING) return;
      r.udMcWaitTimer = now + 500;
      Go(BootUpdateStep::UpdaterWait);
      return;
    case BootUpdateStep::UpdaterWait:
      if (deadlinePassed) Go(BootUpdateStep::SdoTime);
      return;
    case BootUpdateStep::SdoTime:
      a = link.Request({cpu.ubCpuAddr, FN_SDO_TIME, 0, {kSdoMonitoringTime, 0, 0, 0}, 5});
      if (a.Pending()) return;
      if (!a.Ok()) {
        hmi.Log("\n");
        hmi.Log("BOOT UPDATE: set timeout error!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        Go(BootUpdateStep::Failed);
        return;
      }
      Go(BootUpdateStep::UpdateStart);
      return;
    case BootUpdateStep::UpdateStart:
      // Set before the request goes out, because even one that is never answered may have started
      // the update. From here a failure turns the bootloader cell red, until SourceRevision finds
      // matching revisions.
      v.bootInDoubt = true;
      fm.udM16FlashComTimeoutMs = kUpdateStartTimeoutMs;
      res = fm.M16FlashUpdateStart(cpu.ubCpuAddr, 0);
      // Put back on every pass, before the pending check, so no other request inherits the 5000
      // ms.
      fm.udM16FlashComTimeoutMs = u.udTime2;
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        hmi.Log("\n");
        hmi.Log("BOOT UPDATE: start update error!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        Go(BootUpdateStep::Failed);
        return;
      }
      r.udMcWaitTimer = now + 1000;
      Go(BootUpdateStep::UpdateWait);
      return;
    case BootUpdateStep::UpdateWait:
      if (!deadlinePassed) return;
      // Only a serial link has a line rate to raise again; otherwise the revisions are read
      // straight away.
      Go(u.ubChannel == CHANNEL_SERIAL ? BootUpdateStep::RateChoice : BootUpdateStep::BootRevision);
      return;
    case BootUpdateStep::RateChoice:
      // Without any speed bit the line stays at 9600, as with the 9600 bit.
      if (u.ubFlags & UF_SPEED_19200) {
        r.ubMcSpeedFuncReq = 1;
        r.uwMcSpeedPcBaud = 19200;
        Go(BootUpdateStep::RateRequest);
      } else if (u.ubFlags & UF_SPEED_9600) {
        Go(BootUpdateStep::BootRevision);
      } else if (u.ubFlags & UF_SPEED_38400) {
        r.ubMcSpeedFuncReq = 2;
        r.uwMcSpeedPcBaud = 38400;
        Go(BootUpdateStep::RateRequest);
      } else {
        Go(BootUpdateStep::BootRevision);
      }
      return;
    case BootUpdateStep::RateRequest:
      a = link.Request({cpu.ubCpuAddr, FN_BAUD, r.ubMcSpeedFuncReq, {}, retries});
      if (a.Pending()) return;
      if (!a.Ok()) {
        failWith("\nBOOT UPDATE: raising the baud rate failed\n");
        return;
      }
      Go(BootUpdateStep::RateReopen);
      return;
    case BootUpdateStep::RateReopen:
      // Set before the port is reopened, since the target has already accepted the new rate even
      // if the PC's port then fails to open.
      cpu.udCpuFlags |= CPU_RAISED_BAUD;
      if (!link.OpenSerial(r.uwMcSpeedPcBaud)) {
        hmi.Log("\n");
        failWith("BOOT UPDATE: Com ERROR!\n");
        // Read after failWith, because the line to keep is the one it has just logged.
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        return;
      }
      hmi.Log("\n");
      hmi.Log(Format(r.uwMcSpeedPcBaud == 19200 ? "BOOT UPDATE: COM %d: connect 19.2 kBaud"
                                                : "BOOT UPDATE: COM %d: connect 38.4 kBaud",
                     u.uwComPort));
      Go(BootUpdateStep::BootRevision);
      return;
    case BootUpdateStep::BootRevision:
      a = link.Request({cpu.ubCpuAddr, FN_BOOT_REV, 0, {}, 0});
      if (a.Pending()) return;
      if (!a.Ok()) {
        failWith("\nBOOT UPDATE: reading the bootloader revision failed\n");
        return;
      }
      // The index comes in the low half and the number in the high half: bytes 04 00 7B 00 mean
      // index 4 and number 123.
      cpu.uwBootRevIdx = a.Le16(0);
      cpu.uwBootRevNo = a.Le16(2);
      Go(BootUpdateStep::SourceRevision);
      return;
    case BootUpdateStep::SourceRevision:
      a = link.Read(cpu.ubCpuAddr, kSourceRevisionAddress, retries);
      if (a.Pending()) return;
      if (!a.Ok()) {
        failWith("\nBOOT UPDATE: reading the source revision failed\n");
        return;
      }
      // Here the halves are the other way round, number first: the same revision reads 7B 00 04
      // 00.
      v.srcRevNo = a.Le16(0);
      v.srcRevIdx = a.Le16(2);
      hmi.HmiTableOut(Revision(cpu.uwBootRevNo, cpu.uwBootRevIdx), static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 1,
                      static_cast<std::uint8_t>(row));
      hmi.Log("\n");
      hmi.Log("BOOT UPDATE: Current Revision       = " + Revision(cpu.uwBootRevNo, cpu.uwBootRevIdx) + "\n");
      hmi.Log("BOOT UPDATE: Source Revision        = " + Revision(v.srcRevNo, v.srcRevIdx) + "\n");
      // Number and index must both match. Otherwise bootInDoubt stays set, so markFailed also
      // colours the cell, and the run remains failed even if the steps after this one succeed.
      if (cpu.uwBootRevNo == v.srcRevNo && cpu.uwBootRevIdx == v.srcRevIdx) {
        hmi.Log("BOOT UPDATE: Update successfully!\n");
        v.bootInDoubt = false;
      } else {
        hmi.Log("BOOT UPDATE: Update ERROR!\n");
        r.outcome.bootUpdateErrorLine = hmi.LastLogLine();
        markFailed();
      }
      Go(BootUpdateStep::AppRevision);
      return;
    case BootUpdateStep::AppRevision:
      a = link.Request({cpu.ubCpuAddr, FN_APP_REV, 0, {}, retries});
      if (a.Pending()) return;
      if (!a.Ok()) {
        failWith("BOOT UPDATE: reading the application revision failed\n");
        return;
      }
      cpu.uwAppRevIdx = a.Le16(0);
      cpu.uwAppRevNo = a.Le16(2);
      // If the revisions matched but this check fails, the run counts as failed while the
      // bootloader cell is not turned red, since the doubt is already cleared.
      if (cpu.uwAppRevNo != 0xFFFF) {
        // The updater leaves the application area empty; anything else there
        // means the update did not complete as it should.
        failWith("BOOT UPDATE: application area not empty after the update\n");
        return;
      }
      // The application area is now known to be empty, so the old checksum, length and table entry
      // must not linger.
      cpu.udAppCrc32 = 0;
      cpu.udAppLength = 0;
      hmi.HmiTableOut("", static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 2, static_cast<std::uint8_t>(row));
      hmi.HmiSetTableColFwCell(pm, row, HI_CODE_WHITE);
      hmi.Log("\n");
      hmi.Log("BOOT UPDATE: FINISHED O.K.\n");
      Go(BootUpdateStep::Finished);
      return;
    case BootUpdateStep::Finished:
      // The next run starts a fresh dot line, so its count has to begin at zero.
      v.dotCounter = 0;
      hmi.HmiSetCursor(0);
      SetState(MC_STATE_IDLE);
      return;
    case BootUpdateStep::Failed:
      // Steps that fail only log and come here, so the outcome is marked in one place, with
      // bootInDoubt telling whether the update had been requested.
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
