// Flash (0x07): programs every block of FlashData, each first placed in the
// target's block buffer (one block transfer in block mode, four bytes per
// request in buffer mode) and then programmed with one program request, and
// finally has the target check the CRC-32 of every checked area: the
// application header's (its tag and CRC-32 field read back as well), each
// checked or extended segment's, and, without a line in the log unless they
// fail, the written data the file states no CRC-32 for.

#include <algorithm>

#include "display/text_format.h"
#include "platform/panel.h"
#include "platform/system_info.h"
#include "sequencer/firmware_loader.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

namespace {
constexpr std::uint8_t kProgramRepeats = 8;  // a program request is tried at most 1 + 8 times
constexpr std::uint32_t kCrcExtraMs = 12000;
}  // namespace

void Mcycle::McycleFlashStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& fd = r.FlashData;
  auto& fm = fl_.flash;
  auto& hmi = fl_.hmi;
  auto& v = fseq_;
  auto& progress = r.outcome.progress;
  const std::uint8_t retries = RetryCount(r);
  const bool blockMode = (fd.udFlags & CPU_BLOCK_MODE) != 0;
  const std::size_t blocks = std::min<std::size_t>(fd.uwBlockCount, fd.pBlocks.size());
  const std::uint32_t now = fl_.cq.CqTimerGetCurrentTime();

  // After an area that passed: the next one, or the end of the pass.
  auto nextCheck = [&] {
    ++fd.uwCheckIndex;
    if (fd.uwCheckIndex < fd.checks.size()) {
      // The next area gets the same extra answer time as the first.
      fm.udM16FlashComTimeoutMs = r.UserData.udTime2 + kCrcExtraMs;
      Go(FlashStep::CheckArea);
    } else {
      Go(FlashStep::Finished);
    }
  };

  // Feeds the CPU row's progress bar when its percentage changes.
  auto showProgress = [&] {
    if (progress.bytesTotal == 0) return;
    const int percent = static_cast<int>(std::uint64_t{progress.bytesDone} * 100 / progress.bytesTotal);
    if (percent == v.lastPercent) return;
    v.lastPercent = percent;
    fl_.panel.SetCpuProgress(progress.cpuIndex + 1, percent);
  };

  // Compares the checked area (and the header bytes read back) with the file
  // and goes on with the next area, or fails the pass.
  auto checkVerdict = [&] {
    const bool listed = fd.uwCheckIndex < fd.checks.size();
    CrcCheck single{fd.udStartAddr, fd.udCheckLength, fd.udExpectedCrc};
    if (!listed) {
      single.udStartAddr = r.CrcData.udStartAddr;
      single.udLength = r.CrcData.udLength;
    }
    const CrcCheck& check = listed ? fd.checks[fd.uwCheckIndex] : single;
    // A CRC request that failed proves nothing, even when the expected value
    // is 0, and neither does a CRC-32 over no bytes at all.
    const bool crcOk = r.CrcData.ubResult == 0 && check.udLength != 0 && fd.udTargetCrc == check.udExpectedCrc;
    const bool headerHeld = v.headerRead >= v.headerBytes.size();
    const bool headerOk = !check.readHeader || (headerHeld && v.headerBytes == check.header);
    if (check.silent) {
      if (crcOk) {
        nextCheck();
        return;
      }
      const std::uint64_t last = std::uint64_t{check.udStartAddr} + check.udLength - (check.udLength != 0 ? 1 : 0);
      hmi.Log(Format("FW FLASH: data written at 0x%08lX..0x%08lX not verified\n",
                     static_cast<unsigned long>(check.udStartAddr), static_cast<unsigned long>(last)));
    } else {
      // The header line shows the CRC-32 the target's header holds where it was read back.
      const std::uint32_t headerCrc =
          !check.readHeader ? check.udExpectedCrc : headerHeld ? GetLe32(v.headerBytes.data() + 4) : 0;
      hmi.Log(Format("FW FLASH: Target CRC32 = 0x%08lX\n", static_cast<unsigned long>(fd.udTargetCrc)));
      hmi.Log(Format("FW FLASH: Header CRC32 = 0x%08lX\n", static_cast<unsigned long>(headerCrc)));
      if (crcOk && headerOk) {
        hmi.Log("FW FLASH: CRC verification OK\n");
        nextCheck();
        return;
      }
      if (r.CrcData.ubResult == 0 && check.udLength == 0) hmi.Log("FW FLASH: the checked area holds no bytes\n");
      if (check.readHeader && headerHeld && !std::equal(check.header.begin(), check.header.begin() + 4, v.headerBytes.begin()))
        hmi.Log("FW FLASH: application header tag on the target differs from the file\n");
    }
    hmi.Log("FW FLASH: CRC verification ERROR\n");
    r.outcome.failureLine = hmi.LastLogLine();
    Go(FlashStep::Failed);
  };

  switch (static_cast<FlashStep>(Step())) {
    case FlashStep::Start:
      fd.ubResult = 0;
      fd.udProgStart = static_cast<std::uint32_t>(fl_.system.CalendarSeconds());
      fm.udM16FlashComTimeoutMs = r.UserData.udTime2;
      v.progRetry = 0;
      v.draining = false;
      v.dotLineOpen = false;
      hmi.Log(Format("FW FLASH: Target CPU = %s\n", NameText(fd.chCpuName).c_str()));
      progress.blockCount = fd.uwBlockCount;
      progress.blockIndex = fd.uwBlockIndex;
      // A record without blocks has nothing to program: straight to the check.
      Go(fd.uwBlockIndex < blocks ? FlashStep::NextBlock : FlashStep::ProgramDone);
      return;
    case FlashStep::NextBlock:
      if (fd.uwBlockIndex % 32 == 0) hmi.Log(Format("Block %3d: ", fd.uwBlockIndex));
      hmi.Log(".");
      v.dotLineOpen = true;
      progress.blockIndex = fd.uwBlockIndex;
      showProgress();
      Go(FlashStep::ChooseTransfer);
      return;
    case FlashStep::ChooseTransfer:
      if (blockMode) {
        Go(FlashStep::BlockTransfer);
      } else {
        v.bufferOffset = 0;
        Go(FlashStep::BufferClear);
      }
      return;
    case FlashStep::BlockTransfer: {
      const FlashBlock& b = fd.pBlocks[fd.uwBlockIndex];
      auto& bd = r.BlockData;
      bd.ubCpuAddr = fd.ubCpuAddr;
      bd.udTimeout = r.UserData.udTime5;
      // The block holds exactly one block size of bytes; never send more than it has.
      bd.uwDataLength = static_cast<std::uint16_t>(
          std::min<std::size_t>(b.udBlockLength & 0xFFFF, b.pBlockData.size()));
      bd.pBlockBuffer = b.pBlockData.data();
      bd.uwBlockNo = 0;
      bd.ubRetries = retries;
      bd.uwBlockSize = fd.uwBlockSize;
      Call(MachineId::WriteBlock, FlashStep::Drain);
      return;
    }
    case FlashStep::BufferClear: {
      const std::uint8_t res = fm.M16FlashBufferClear(fd.ubCpuAddr, retries);
      if (res == M16_PENDING) return;
      Go(res == M16_OK ? FlashStep::BufferWrite : FlashStep::Failed);
      return;
    }
    case FlashStep::BufferWrite: {
      const auto& data = fd.pBlocks[fd.uwBlockIndex].pBlockData;
      std::uint8_t four[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      for (std::size_t i = 0; i < 4 && v.bufferOffset + i < data.size(); ++i) four[i] = data[v.bufferOffset + i];
      const std::uint8_t res = fm.M16FlashBufferWrite(fd.ubCpuAddr, static_cast<std::uint8_t>(v.bufferOffset & 0xFF),
                                                      static_cast<std::uint8_t>(v.bufferOffset >> 8), four, retries);
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        Go(FlashStep::Failed);
        return;
      }
      v.bufferOffset = static_cast<std::uint16_t>(v.bufferOffset + 4);
      if (v.bufferOffset >= fd.uwBlockSize || v.bufferOffset < 4) Go(FlashStep::Program);
      return;
    }
    case FlashStep::Program: {
      const FlashBlock& b = fd.pBlocks[fd.uwBlockIndex];
      const std::uint8_t res =
          fm.M16FlashProg(fd.ubCpuAddr, static_cast<std::uint16_t>(b.udBlockLength & 0xFFFF), b.udBlockAddress, retries);
      if (res == M16_PENDING) return;
      if (res == M16_OK) {
        v.progRetry = 0;
        Go(FlashStep::BlockDone);
      } else if (v.progRetry >= kProgramRepeats) {
        v.progRetry = 0;
        Go(FlashStep::Failed);
      } else {
        ++v.progRetry;
        v.draining = false;
        Go(FlashStep::Drain);
      }
      return;
    }
    case FlashStep::Drain: {
      if (blockMode && r.BlockData.ubResult == 1) {
        v.draining = false;
        Go(FlashStep::Failed);
        return;
      }
      // Drain what the target sent before programming (again). The drain is
      // bounded by the answer time-out: a line that never falls silent counts
      // as one more failed program attempt per time-out.
      if (!v.draining) {
        v.draining = true;
        v.drainDeadline = now + fm.udM16FlashComTimeoutMs;
      }
      const std::uint8_t input = fl_.cq.CqInputBufferEmpty();
      if (input == CQ_INPUT_EMPTY) {
        v.draining = false;
        Go(FlashStep::Program);
        return;
      }
      if (input == CQ_INPUT_LINK_DOWN) {  // closed or lost: no attempt can reach the target
        v.progRetry = 0;
        v.draining = false;
        Go(FlashStep::Failed);
        return;
      }
      if (static_cast<std::int32_t>(now - v.drainDeadline) < 0) return;
      if (v.progRetry >= kProgramRepeats) {
        v.progRetry = 0;
        v.draining = false;
        Go(FlashStep::Failed);
        return;
      }
      ++v.progRetry;
      v.drainDeadline = now + fm.udM16FlashComTimeoutMs;
      return;
    }
    case FlashStep::BlockDone: {
      const FlashBlock& b = fd.pBlocks[fd.uwBlockIndex];
      progress.bytesDone += b.udBlockLength;
      r.outcome.cpu[progress.cpuIndex % kOutcomeCpus].bytesProgrammed += b.udBlockLength;
      showProgress();
      if (fd.uwBlockIndex % 32 == 31) {
        hmi.Log("\n");
        v.dotLineOpen = false;
      }
      ++fd.uwBlockIndex;
      progress.blockIndex = fd.uwBlockIndex;
      Go(fd.uwBlockIndex < blocks ? FlashStep::NextBlock : FlashStep::ProgramDone);
      return;
    }
    case FlashStep::ProgramDone:
      fd.udProgEnd = static_cast<std::uint32_t>(fl_.system.CalendarSeconds());
      fd.udProgSeconds = fd.udProgEnd - fd.udProgStart;
      if (fd.uwBlockIndex % 32 != 0) hmi.Log("\n");
      v.dotLineOpen = false;
      hmi.Log(Format("FW FLASH: %d seconds\n", static_cast<int>(fd.udProgSeconds)));
      fm.udM16FlashComTimeoutMs = r.UserData.udTime2 + kCrcExtraMs;
      fd.uwCheckIndex = 0;
      Go(FlashStep::CheckArea);
      return;
    case FlashStep::CheckArea: {
      auto& cd = r.CrcData;
      cd.ubCpuAddr = fd.ubCpuAddr;
      if (fd.uwCheckIndex < fd.checks.size()) {
        const CrcCheck& check = fd.checks[fd.uwCheckIndex];
        cd.udStartAddr = check.udStartAddr;
        cd.udLength = check.udLength;
      } else {
        cd.udStartAddr = (fd.udFlags & (FD_EXTENDED_DATA | FD_SEGMENT_CRC)) ? fd.udStartAddr : fd.udStartAddr + 8;
        if (fd.udFlags & FD_SEGMENT_CRC) cd.udLength = fd.udCheckLength >= 4 ? fd.udCheckLength - 4 : 0;
        else cd.udLength = fd.udCheckLength;
      }
      cd.udTimeout = kCrcExtraMs;
      cd.ubRetries = retries;
      Call(MachineId::Crc, FlashStep::CheckDone);
      return;
    }
    case FlashStep::CheckDone: {
      fm.udM16FlashComTimeoutMs = r.UserData.udTime2;
      fd.udTargetCrc = r.CrcData.udCrc32;
      v.headerRead = 0;
      const bool listed = fd.uwCheckIndex < fd.checks.size();
      // The header's first bytes are read only after a valid CRC-32 answer:
      // without one the check has failed already.
      if (listed && fd.checks[fd.uwCheckIndex].readHeader && r.CrcData.ubResult == 0) {
        Go(FlashStep::HeaderRead);
        return;
      }
      checkVerdict();
      return;
    }
    case FlashStep::HeaderRead: {
      if (fd.uwCheckIndex >= fd.checks.size()) {  // no header check to read for
        checkVerdict();
        return;
      }
      const CrcCheck& check = fd.checks[fd.uwCheckIndex];
      const Reply a = fl_.link.Read(fd.ubCpuAddr, check.udHeaderAddr + v.headerRead, retries);
      if (a.Pending()) return;
      if (!a.Ok()) {
        v.headerRead = 0;
        checkVerdict();
        return;
      }
      std::copy(a.data.begin(), a.data.end(), v.headerBytes.begin() + v.headerRead);
      v.headerRead = static_cast<std::uint8_t>(v.headerRead + a.data.size());
      if (v.headerRead >= v.headerBytes.size()) checkVerdict();
      return;
    }
    case FlashStep::Finished:
      hmi.Log("\n");
      SetState(MC_STATE_IDLE);
      return;
    case FlashStep::Failed:
      fd.ubResult = 1;
      // A block that fails as the first of its line leaves that line open too.
      if (fd.uwBlockIndex % 32 != 0 || v.dotLineOpen) hmi.Log("\n");
      v.dotLineOpen = false;
      hmi.Log("FW FLASH: Block trans ERROR\n");
      r.outcome.failureLine = hmi.LastLogLine();
      hmi.Log("\n");
      SetState(MC_STATE_IDLE);
      return;
    default:
      return;
  }
}

}  // namespace fwl
