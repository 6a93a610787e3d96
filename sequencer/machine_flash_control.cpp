// Flash control (0x0E): the flash-all and erase-all run over every connected
// CPU. Per CPU it finds the image, skips a CPU that already holds it, else cuts
// the image into erase ranges and blocks and runs the erase and flash machines,
// reads the new revision back and, for a bootloader update image, hands over to
// the bootloader update. An erase-only run erases the first 1024 bytes of each
// CPU's application area.

#include <algorithm>
#include <cstring>

#include "display/text_format.h"
#include "platform/panel.h"
#include "platform/system_info.h"
#include "sequencer/block_cutting.h"
#include "sequencer/firmware_loader.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

namespace {

// A CRC-32 request over a programmed area gets this much more than the normal answer time.
constexpr std::uint32_t kCrcExtraMs = 12000;

std::string Revision(std::uint16_t number, std::uint16_t index) {
  return Format("P%04d-%02d", static_cast<int>(number), static_cast<int>(index));
}

}  // namespace

void Mcycle::McycleFlashControlStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& u = r.UserData;
  auto& hmi = fl_.hmi;
  auto& v = fseq_;
  auto& out = r.outcome;
  const int pm = r.panelMain;
  const bool eraseOnly = (r.ubMcFlag[1] & MF1_ERASE_ONLY) != 0;
  const std::size_t cpuCount = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kCpuRecords);
  const std::size_t imageCount = std::min<std::size_t>(r.ContData.ubImageCount, r.ContData.pImages.size());
  const ImgFileData* image = v.imageIndex < imageCount ? &r.ContData.pImages[v.imageIndex] : nullptr;
  const bool userData = !eraseOnly && image != nullptr && image->ubKind == IMG_KIND_USER;
  const std::size_t cpuIdx = std::min<std::size_t>(v.cpuIndex, kCpuRecords - 1);
  CpuDataRec& cpu = r.CpuData[cpuIdx];
  CpuRunOutcome& cpuOut = out.cpu[cpuIdx];
  const int row = static_cast<int>(cpuIdx) + 1;

  auto fwCellText = [&](const std::string& text) {
    hmi.HmiTableOut(text, static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 2, static_cast<std::uint8_t>(row));
  };
  auto fwCellColour = [&](std::uint8_t code) { hmi.HmiSetTableColFwCell(pm, row, code); };
  auto markError = [&] {
    fwCellColour(HI_CODE_RED);
    fwCellText("ERROR");
  };
  auto finishCursor = [&] {
    r.CpuSwitch = 0;
    v.imageIndex = 0;
    out.progress.active = false;
    // A sub-sequence may leave another answer time in force; later requests
    // (a reset, the next run) get the normal one again.
    fl_.flash.udM16FlashComTimeoutMs = u.udTime2;
    hmi.HmiSetCursor(0);
  };
  // A preparation that cannot give correct blocks fails the CPU before anything is erased.
  auto failPreparation = [&](const std::string& line) {
    hmi.Log(line);
    out.failureLine = hmi.LastLogLine();
    if (!userData) markError();
    cpuOut.action = CpuAction::Failed;
    Go(FlashControlStep::Failed);
  };

  // The CPU already holds the image: the eight skip lines, then the revision read-back.
  auto skip = [&] {
    r.CpuSwitch = static_cast<std::uint8_t>(cpuIdx);
    hmi.Log(Format("FW FLASH: Skip Download Node = %d, CPU = %d\n", u.ubNode, cpu.ubCpuAddr));
    hmi.Log("\n");
    hmi.Log(Format("CRC32 File:      0x%08lX\n", static_cast<unsigned long>(image->udAppCrc)));
    hmi.Log(Format("CRC32 Target:    0x%08lX\n", static_cast<unsigned long>(cpu.udAppCrc32)));
    hmi.Log(Format("Length File:     %d\n", static_cast<int>(image->udAppLength)));
    hmi.Log(Format("Length Target:   %d\n", static_cast<int>(cpu.udAppLength)));
    hmi.Log("Firmware File:   " + Revision(image->uwRevNumber, image->uwRevIndex) + "\n");
    hmi.Log("Firmware Target: " + Revision(cpu.uwAppRevNo, cpu.uwAppRevIdx) + "\n\n");
    if (!userData) fwCellColour(HI_CODE_GREEN);
    cpuOut.action = CpuAction::Skipped;
    Go(FlashControlStep::ReadRevision);
  };

  switch (static_cast<FlashControlStep>(Step())) {
    case FlashControlStep::Start: {
      hmi.HmiSetCursor(1);
      v.cpuIndex = 0;
      v.imageIndex = 0;
      v.extendedData = false;
      v.revisionExpected = false;
      v.udTimeStart = static_cast<std::uint32_t>(fl_.system.CalendarSeconds());
      out.flash = RunState::Running;
      out.eraseOnly = eraseOnly;
      out.bootUpdateFailed = false;
      out.cpusNotDone.clear();
      out.cpu = {};
      out.progress = {};
      for (int rowNo = 1; rowNo <= r.ubMcCpuCounter; ++rowNo) fl_.panel.SetCpuProgress(rowNo, -1);
      if (cpuCount == 0) {
        hmi.Log("FW FLASH: no connected CPU\n");
        out.failureLine = hmi.LastLogLine();
        Go(FlashControlStep::Failed);
        return;
      }
      if (eraseOnly) {
        Go(FlashControlStep::Prepare);
        return;
      }
      // A bootloader update works over RS-232 only; refuse it before anything is sent.
      const bool bootImage = std::any_of(r.ContData.pImages.begin(), r.ContData.pImages.begin() + static_cast<long>(imageCount),
                                         [](const ImgFileData& i) { return i.ubKind == IMG_KIND_BOOT; });
      if (bootImage && u.ubChannel == CHANNEL_UDP) {
        hmi.Log("FW FLASH: bootloader update image was found!\n");
        hmi.Log("FW FLASH: bootloader update only possible with data channel RS232!\n");
        out.bootImageOverUdp = true;
        hmi.Log("FW FLASH: abord!\n");
        hmi.Log("\n");
        hmi.HmiSetCursor(0);
        out.flash = RunState::Failed;
        SetState(MC_STATE_IDLE);
        return;
      }
      Go(FlashControlStep::FindImage);
      return;
    }
    case FlashControlStep::FindImage: {
      for (std::size_t i = 0; i < imageCount; ++i) {
        if (std::strncmp(r.ContData.pImages[i].chCpu.data(), cpu.chCpuName.data(), 8) == 0) {
          v.imageIndex = static_cast<std::uint16_t>(i);
          Go(FlashControlStep::CompareImage);
          return;
        }
      }
      hmi.Log("FW FLASH: no correct image found !\n");
      hmi.Log("FW FLASH: NOT GOOD, TRY AGAIN !\n");
      hmi.Log("\n");
      cpuOut.action = CpuAction::NoImage;
      out.flash = RunState::Failed;
      finishCursor();
      SetState(MC_STATE_IDLE);
      return;
    }
    case FlashControlStep::CompareImage: {
      if (image == nullptr) {
        Go(FlashControlStep::Failed);
        return;
      }
      // A CPU is skipped only when its record describes a valid application
      // that the target holds now. User data carry no application CRC-32 or
      // length to compare, so they are always written and verified.
      const bool recordKnown = !cpu.appUnknown && (cpu.udCpuFlags & CPU_APP_NOT_CONFIRMED) == 0;
      if (!userData && recordKnown && image->uwRevNumber == cpu.uwAppRevNo && image->uwRevIndex == cpu.uwAppRevIdx &&
          image->udAppCrc == cpu.udAppCrc32 && image->udAppLength == cpu.udAppLength) {
        // The application matches; the image's other segments are compared
        // with what the target reports for them before the CPU counts as current.
        v.skipChecks = McycleSegmentChecks(*image, cpu.udAppHeaderAddr);
        v.skipCheckIndex = 0;
        if (v.skipChecks.empty()) skip();
        else Go(FlashControlStep::SkipCheck);
      } else {
        Go(FlashControlStep::Prepare);
      }
      return;
    }
    case FlashControlStep::SkipCheck: {
      if (image == nullptr || v.skipChecks.empty()) {
        Go(FlashControlStep::Failed);
        return;
      }
      const CrcCheck& check = v.skipChecks[std::min(v.skipCheckIndex, v.skipChecks.size() - 1)];
      auto& cd = r.CrcData;
      cd = {};
      cd.ubCpuAddr = cpu.ubCpuAddr;
      cd.udStartAddr = check.udStartAddr;
      cd.udLength = check.udLength;
      cd.udTimeout = kCrcExtraMs;
      cd.ubRetries = RetryCount(r);
      fl_.flash.udM16FlashComTimeoutMs = u.udTime2 + kCrcExtraMs;
      Call(MachineId::Crc, FlashControlStep::SkipCheckDone);
      return;
    }
    case FlashControlStep::SkipCheckDone: {
      fl_.flash.udM16FlashComTimeoutMs = u.udTime2;
      if (image == nullptr || v.skipChecks.empty()) {
        Go(FlashControlStep::Failed);
        return;
      }
      const CrcCheck& check = v.skipChecks[std::min(v.skipCheckIndex, v.skipChecks.size() - 1)];
      if (r.CrcData.ubResult != 0 || r.CrcData.udCrc32 != check.udExpectedCrc) {
        hmi.Log(Format("FW FLASH: segment at 0x%08lX differs from the file\n",
                       static_cast<unsigned long>(check.udStartAddr)));
        v.skipChecks.clear();
        Go(FlashControlStep::Prepare);
        return;
      }
      ++v.skipCheckIndex;
      if (v.skipCheckIndex < v.skipChecks.size()) {
        Go(FlashControlStep::SkipCheck);
      } else {
        v.skipChecks.clear();
        skip();
      }
      return;
    }
    case FlashControlStep::Prepare: {
      r.CpuSwitch = static_cast<std::uint8_t>(cpuIdx);
      const FlashPreparation prep =
          PrepareFlashRun(cpu, image, eraseOnly, Link::MaxBlock(u.ubChannel == CHANNEL_UDP), RetryCount(r),
                          {r.FlashData, r.FlashDataNoCrc, r.EraseData});
      v.extendedData = prep.extendedData;
      const auto& fd = r.FlashData;
      switch (prep.result) {
        case Preparation::Ready: break;
        case Preparation::NoImage: Go(FlashControlStep::Failed); return;
        case Preparation::BlockSizeUnusable:
          failPreparation(Format("FW FLASH: block size %d of CPU %d cannot be used\n", fd.uwBlockSize, cpu.ubCpuAddr));
          return;
        case Preparation::TooManyEraseRanges:
          failPreparation("FW FLASH: more than 255 erase ranges in the image\n");
          return;
        case Preparation::OutOfOrder:
          failPreparation(Format("FW FLASH: image segments out of order or overlapping at 0x%08lX\n",
                                 static_cast<unsigned long>(prep.faultAddress)));
          return;
        case Preparation::DamagedSegment:
          failPreparation(Format("FW FLASH: image segment at 0x%08lX is damaged\n",
                                 static_cast<unsigned long>(prep.faultAddress)));
          return;
        case Preparation::TooLarge:
          failPreparation("FW FLASH: image too large for the block list\n");
          return;
      }
      if (eraseOnly) {
        hmi.Log(Format("FW FLASH: erase CPU: %d\n", cpu.ubCpuAddr));
      } else {
        auto& p = out.progress;
        p = {};
        p.active = true;
        p.cpuIndex = static_cast<std::uint8_t>(cpuIdx);
        p.pass = 1;
        p.blockCount = fd.uwBlockCount;
        p.startMs = fl_.cq.CqTimerGetCurrentTime();
        p.bytesTotal = static_cast<std::uint32_t>(
            (std::uint64_t{fd.uwBlockCount} + r.FlashDataNoCrc.uwBlockCount) * fd.uwBlockSize);
        v.lastPercent = 0;
        fl_.panel.SetCpuProgress(row, 0);
      }
      // The revision read back after programming must be the file's when the
      // pass writes the application header.
      v.revisionExpected = !eraseOnly && !userData &&
                           std::any_of(fd.checks.begin(), fd.checks.end(), [](const CrcCheck& c) { return c.readHeader; });
      // An image without data and without an erase range would end with
      // nothing written and nothing verified: no success to report.
      if (!eraseOnly && fd.pBlocks.empty() && !v.extendedData && r.EraseData.ubRangeCount == 0) {
        failPreparation(Format("FW FLASH: image for CPU %d holds nothing to write or erase\n", cpu.ubCpuAddr));
        return;
      }
      // From here on the target's memory changes: until a pass has been
      // verified, the record no longer says what the target holds.
      cpu.appUnknown = true;
      if (r.EraseData.ubRangeCount == 0) {
        Go(FlashControlStep::Program);
        return;
      }
      if (!eraseOnly && !userData) fwCellText("");
      Call(MachineId::Erase, FlashControlStep::EraseDone);
      return;
    }
    case FlashControlStep::EraseDone:
      if (r.EraseData.ubResult == 1) {
        if (!userData) markError();
        r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_TARGET_CONNECTED);
        cpuOut.action = CpuAction::Failed;
        Go(FlashControlStep::Failed);
      } else if (!eraseOnly && (!r.FlashData.pBlocks.empty() || v.extendedData)) {
        Go(FlashControlStep::Program);
      } else {
        // An erase-only run, or an image that only erases: nothing was
        // written, so there is nothing to verify and the CPU counts as erased.
        cpu.uwAppRevNo = 0;
        cpu.uwAppRevIdx = 0;
        cpu.udAppCrc32 = 0;
        cpu.udAppLength = 0;
        if (!userData) {
          fwCellText("");
          fwCellColour(HI_CODE_WHITE);
        }
        cpuOut.action = CpuAction::Erased;
        Go(FlashControlStep::NextCpu);
      }
      return;
    case FlashControlStep::Program:
      // Only extended data: the application pass has nothing to program or verify.
      if (r.FlashData.pBlocks.empty() && v.extendedData) {
        Go(FlashControlStep::ExtendedPass);
        return;
      }
      out.progress.pass = 1;
      Call(MachineId::Flash, v.extendedData ? FlashControlStep::ExtendedPass : FlashControlStep::ProgramDone);
      return;
    case FlashControlStep::ExtendedPass:
      if (r.FlashData.ubResult == 1) {
        if (!userData) markError();
        cpuOut.action = CpuAction::Failed;
        Go(FlashControlStep::Failed);
        return;
      }
      r.FlashData = std::move(r.FlashDataNoCrc);
      r.FlashDataNoCrc = {};
      out.progress.pass = 2;
      out.progress.blockIndex = 0;
      out.progress.blockCount = r.FlashData.uwBlockCount;
      Call(MachineId::Flash, FlashControlStep::ProgramDone);
      return;
    case FlashControlStep::ProgramDone:
      out.progress.active = false;
      if (r.FlashData.ubResult == 1) {
        if (!userData) markError();
        cpuOut.action = CpuAction::Failed;
        Go(FlashControlStep::Failed);
        return;
      }
      if (!userData) fwCellColour(HI_CODE_GREEN);
      if (!userData) {
        // The verified image's application is what the target holds now.
        cpu.udAppCrc32 = image->udAppCrc;
        cpu.udAppLength = image->udAppLength;
      }
      cpuOut.action = CpuAction::Flashed;
      Go(FlashControlStep::ReadRevision);
      return;
    case FlashControlStep::ReadRevision: {
      const CpuDataRec& target = r.CpuData[std::min<std::size_t>(r.CpuSwitch, kCpuRecords - 1)];
      const Reply a = fl_.link.Request({target.ubCpuAddr, FN_APP_REV, 0, {}, RetryCount(r)});
      if (a.Pending()) return;
      if (!a.Ok()) {
        cpuOut.action = CpuAction::Failed;
        Go(FlashControlStep::Failed);
        return;
      }
      cpu.uwAppRevIdx = a.Le16(0);
      cpu.uwAppRevNo = a.Le16(2);
      // A verified pass is not enough: a target left without an application
      // (P65535-65535) has not taken an application image, and where the pass
      // wrote the application header the revision must be the file's.
      const bool noApplication = cpu.uwAppRevNo == 0xFFFF && cpu.uwAppRevIdx == 0xFFFF;
      const bool otherRevision = v.revisionExpected && image != nullptr &&
                                 (cpu.uwAppRevNo != image->uwRevNumber || cpu.uwAppRevIdx != image->uwRevIndex);
      if (cpuOut.action == CpuAction::Flashed && !userData && (noApplication || otherRevision)) {
        if (noApplication)
          hmi.Log("FW FLASH: no application on the target after programming\n");
        else
          hmi.Log("FW FLASH: target revision " + Revision(cpu.uwAppRevNo, cpu.uwAppRevIdx) + " differs from the file's " +
                  Revision(image->uwRevNumber, image->uwRevIndex) + "\n");
        out.failureLine = hmi.LastLogLine();
        markError();
        cpuOut.action = CpuAction::Failed;
        Go(FlashControlStep::Failed);
        return;
      }
      // An application pass verified and its revision read back: the record
      // describes the target again.
      if (cpuOut.action == CpuAction::Flashed && !userData) {
        cpu.appUnknown = false;
        cpu.udCpuFlags &= ~CPU_APP_NOT_CONFIRMED;
      }
      fwCellText(Revision(cpu.uwAppRevNo, cpu.uwAppRevIdx));
      if (image != nullptr && image->ubKind == IMG_KIND_BOOT) {
        cpuOut.bootUpdate = true;
        Call(MachineId::BootUpdate, FlashControlStep::BootUpdateDone);
      } else {
        Go(FlashControlStep::NextCpu);
      }
      return;
    }
    case FlashControlStep::BootUpdateDone: {
      if (std::size_t{v.cpuIndex} + 1 >= cpuCount) {
        Go(FlashControlStep::Finished);
        return;
      }
      // The CPUs after the updated one still need their images. The run goes
      // on only from an update that ended well on a link that is still there;
      // otherwise it fails and names the CPUs it did not reach.
      if (!cpuOut.bootUpdateFailed && fl_.link.Open() && !fl_.link.Lost()) {
        hmi.HmiSetCursor(1);  // the update's end took it away; the run is not over
        Go(FlashControlStep::NextCpu);
        return;
      }
      std::string notDone;
      for (std::size_t i = v.cpuIndex + 1u; i < cpuCount; ++i) {
        const CpuDataRec& c = r.CpuData[i];
        notDone += Format("%sCPU %d (%s)", notDone.empty() ? "" : ", ", static_cast<int>(c.ubCpuAddr),
                          NameText(c.chCpuName).c_str());
      }
      hmi.Log("FW FLASH: the run cannot go on after the bootloader update; not done: " + notDone + "\n");
      out.failureLine = hmi.LastLogLine();
      out.cpusNotDone = notDone;
      Go(FlashControlStep::Failed);
      return;
    }
    case FlashControlStep::NextCpu:
      ++v.cpuIndex;
      if (v.cpuIndex >= cpuCount) Go(FlashControlStep::Finished);
      // The operator's stop takes effect here, between two CPUs: the one
      // before has been finished and verified, the next is not touched.
      else if (r.ubMcFlag[1] & MF1_ABORT_REQUEST) Go(FlashControlStep::Stopped);
      else Go(eraseOnly ? FlashControlStep::Prepare : FlashControlStep::FindImage);
      return;
    case FlashControlStep::Stopped: {
      r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_ABORT_REQUEST);
      const CpuDataRec& last = r.CpuData[std::min<std::size_t>(v.cpuIndex - 1u, kCpuRecords - 1)];
      hmi.Log(Format("FW FLASH: stopped by the operator after CPU %d (%s)\n", last.ubCpuAddr,
                     std::string(last.chCpuName.data(), strnlen(last.chCpuName.data(), last.chCpuName.size())).c_str()));
      hmi.Log(Format("FW FLASH: NOT COMPLETE, %d CPU(s) not touched\n", static_cast<int>(cpuCount - v.cpuIndex)));
      hmi.Log("\n");
      out.flash = RunState::Stopped;
      finishCursor();
      SetState(MC_STATE_IDLE);
      return;
    }
    case FlashControlStep::Finished:
      v.udTimeDone = static_cast<std::uint32_t>(fl_.system.CalendarSeconds());
      v.udTimeElapsed = v.udTimeDone - v.udTimeStart;
      hmi.Log(Format("FW FLASH: %d seconds\n", static_cast<int>(v.udTimeElapsed)));
      hmi.Log("FW FLASH: FINISHED O.K.\n");
      hmi.Log("\n");
      // A bootloader update that went wrong keeps the log's wording, but the run failed.
      out.flash = out.bootUpdateFailed ? RunState::Failed : RunState::Ok;
      finishCursor();
      SetState(MC_STATE_IDLE);
      return;
    case FlashControlStep::Failed:
      hmi.HmiSetRingCom(0);
      hmi.Log("FW FLASH: NOT GOOD, TRY AGAIN !\n");
      hmi.Log("\n");
      hmi.HmiButtonDeactive(static_cast<std::uint8_t>(pm), MAIN_CMD_TARGET_A);
      hmi.HmiButtonDeactive(static_cast<std::uint8_t>(pm), MAIN_CMD_TARGET_B);
      hmi.HmiButtonDeactive(static_cast<std::uint8_t>(pm), MAIN_CMD_TARGET_C);
      fl_.link.Close();
      out.flash = RunState::Failed;
      finishCursor();
      SetState(MC_STATE_IDLE);
      return;
    default:
      return;
  }
}

}  // namespace fwl
