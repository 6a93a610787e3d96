// Flash (0x07): programs every block of FlashData, each first placed in the
// target's block buffer (one block transfer in block mode, four bytes per
// request in buffer mode) and then programmed with one program request, and
// finally has the target check the CRC-32 of the programmed area.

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

  // Feeds the CPU row's progress bar when its percentage changes.
  auto showProgress = [&] {
    if (progress.bytesTotal == 0) return;
    const int percent = static_cast<int>(std::uint64_t{progress.bytesDone} * 100 / progress.bytesTotal);
    if (percent == v.lastPercent) return;
    v.lastPercent = percent;
    fl_.panel.SetCpuProgress(progress.cpuIndex + 1, percent);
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
      const bool listed = fd.uwCheckIndex < fd.checks.size();
      const std::uint32_t expected = listed ? fd.checks[fd.uwCheckIndex].udExpectedCrc : fd.udExpectedCrc;
      hmi.Log(Format("FW FLASH: Target CRC32 = 0x%08lX\n", static_cast<unsigned long>(fd.udTargetCrc)));
      hmi.Log(Format("FW FLASH: Header CRC32 = 0x%08lX\n", static_cast<unsigned long>(expected)));
      // A CRC request that failed proves nothing, even when the expected value is 0.
      if (r.CrcData.ubResult == 0 && fd.udTargetCrc == expected) {
        hmi.Log("FW FLASH: CRC verification OK\n");
        ++fd.uwCheckIndex;
        if (fd.uwCheckIndex < fd.checks.size()) {
          // The next area gets the same extra answer time as the first.
          fm.udM16FlashComTimeoutMs = r.UserData.udTime2 + kCrcExtraMs;
          Go(FlashStep::CheckArea);
        } else {
          Go(FlashStep::Finished);
        }
      } else {
        hmi.Log("FW FLASH: CRC verification ERROR\n");
        r.outcome.failureLine = hmi.LastLogLine();
        Go(FlashStep::Failed);
      }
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
