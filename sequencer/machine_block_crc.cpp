// Block write (0x06): moves one block into the target's block buffer and checks
// it with CRC16. CRC check (0x05): has the target compute the CRC-32 of a range.

#include <algorithm>

#include "link/crc.h"
#include "sequencer/firmware_loader.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

void Mcycle::McycleWriteBlockStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& bd = r.BlockData;
  auto& fm = fl_.flash;
  const std::uint8_t retries = RetryCount(r);
  switch (static_cast<WriteBlockStep>(Step())) {
    case WriteBlockStep::Start: {
      bd.ubResult = 0;
      blockDraining_ = false;
      // A block size the element cannot hold (or the gateway cannot carry) can
      // never succeed: fail at once instead of overflowing the element.
      const bool udp = fl_.cq.ubCqDataChannel == CHANNEL_UDP;
      if (!Link::BlockFits(bd.uwBlockSize, udp) || bd.uwDataLength > bd.uwBlockSize ||
          (bd.pBlockBuffer == nullptr && bd.uwDataLength > 0)) {
        bd.ubResult = 1;
        SetState(MC_STATE_IDLE);
        return;
      }
      const std::uint8_t res = fm.M16FlashBufferClear(bd.ubCpuAddr, retries);
      if (res == M16_PENDING) return;
      Go(res == M16_OK ? WriteBlockStep::Announce : WriteBlockStep::Retry);
      return;
    }
    case WriteBlockStep::Announce: {
      auto& t = r.cqMcCanData;
      if (fm.Idle()) {
        std::fill_n(t.ubTxData.begin(), bd.uwBlockSize, 0xFF);
        if (bd.uwDataLength > 0) std::copy_n(bd.pBlockBuffer, bd.uwDataLength, t.ubTxData.begin());
      }
      const std::uint8_t request[8] = {0x33,
                                       bd.ubCpuAddr,
                                       static_cast<std::uint8_t>(bd.uwBlockNo & 0xFF),
                                       static_cast<std::uint8_t>(bd.uwBlockNo >> 8),
                                       static_cast<std::uint8_t>(bd.uwDataLength & 0xFF),
                                       static_cast<std::uint8_t>(bd.uwDataLength >> 8),
                                       0,
                                       0};
      const std::uint8_t res =
          fm.M16FlashDataExchange(request, fm.ubM16FlashRXbuffer.data(), 0, fm.udM16FlashComTimeoutMs);
      if (res == M16_PENDING) return;
      if (res != M16_OK || fm.ubM16FlashRXbuffer[0] != 0xB3) {
        Go(WriteBlockStep::Retry);
        return;
      }
      t.uwTxLength = bd.uwDataLength;
      t.ubType = CQ_TYPE_BLOCK;
      t.udTimeout = bd.udTimeout;
      t.uwComPort = r.UserData.uwComPort;
      if (fl_.cq.CqElementCreate(t, r.ubMcCanHandle) != 0) {
        Go(WriteBlockStep::Retry);
        return;
      }
      r.ubMcFlag[0] |= MF0_BLOCK_ON_LINK;
      Go(WriteBlockStep::Sending);
      return;
    }
    case WriteBlockStep::Sending: {
      std::uint8_t status = 0;
      if (fl_.cq.CqElementStatus(r.ubMcCanHandle, status) != 0) status = CQ_STATE_FAILED;
      if (status == CQ_STATE_BLOCK_SENT) {
        r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_BLOCK_ON_LINK);
        fl_.cq.CqElementPurge(r.ubMcCanHandle);
        Go(WriteBlockStep::Sent);
      } else if (status == CQ_STATE_FAILED) {
        r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_BLOCK_ON_LINK);
        fl_.cq.CqElementRead(r.cqMcCanData, r.ubMcCanHandle);
        fl_.cq.CqElementPurge(r.ubMcCanHandle);
        Go(WriteBlockStep::Retry);
      }
      return;
    }
    case WriteBlockStep::Sent: {
      r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_BLOCK_ON_LINK);
      // The target's buffer holds the data followed by 0xFF up to the block size.
      std::fill_n(r.cqMcCanData.ubTxData.begin(), bd.uwBlockSize, 0xFF);
      if (bd.uwDataLength > 0) std::copy_n(bd.pBlockBuffer, bd.uwDataLength, r.cqMcCanData.ubTxData.begin());
      expectedBlockCrc_ = CRC16calculation(r.cqMcCanData.ubTxData.data(), bd.uwBlockSize);
      Go(WriteBlockStep::CheckCrc);
      return;
    }
    case WriteBlockStep::CheckCrc: {
      const Reply a = fl_.link.Request(
          {bd.ubCpuAddr, FN_BLOCK_CRC16, 0, {0, static_cast<std::uint8_t>(bd.uwBlockSize / 256), 0, 0}, retries},
          r.UserData.udTime2 + 1000);
      if (a.Pending()) return;
      if (a.Ok()) {
        fm.udM16FlashComTimeoutMs = r.UserData.udTime2;
        Go(a.Le16(0) == expectedBlockCrc_ ? WriteBlockStep::Done : WriteBlockStep::Retry);
      } else {
        Go(WriteBlockStep::Retry);
      }
      return;
    }
    case WriteBlockStep::Done:
      SetState(MC_STATE_IDLE);
      return;
    case WriteBlockStep::Retry: {
      // Before a retry the PC's input is drained, within the answer time: a
      // line that never falls silent spends the retry anyway, and a closed or
      // lost link ends the transfer at once, since no retry can reach the target.
      const auto giveUp = [&] {
        blockDraining_ = false;
        bd.ubResult = 1;
        SetState(MC_STATE_IDLE);
      };
      if (bd.ubRetries == 0) {
        giveUp();
        return;
      }
      const std::uint8_t input = fl_.cq.CqInputBufferEmpty();
      if (input == CQ_INPUT_LINK_DOWN) {
        giveUp();
        return;
      }
      const std::uint32_t now = fl_.cq.CqTimerGetCurrentTime();
      if (!blockDraining_) {
        blockDraining_ = true;
        blockDrainDeadline_ = now + r.UserData.udTime2;
      }
      if (input != CQ_INPUT_EMPTY && !CqTimePast(now, blockDrainDeadline_)) return;
      blockDraining_ = false;
      --bd.ubRetries;
      Go(WriteBlockStep::Start);
      return;
    }
    default:
      return;
  }
}

void Mcycle::McycleCrcStateMachine(std::uint16_t) {
  auto& cd = fl_.rec.CrcData;
  auto& fm = fl_.flash;
  // The three requests of a check; a failed one fails the check.
  const auto request = [&](std::uint8_t function, std::uint32_t value) {
    std::array<std::uint8_t, 4> data{};
    PutLe32(data.data(), value);
    return fl_.link.Request({cd.ubCpuAddr, function, 0, data, cd.ubRetries});
  };
  switch (static_cast<CrcStep>(Step())) {
    case CrcStep::Start: {  // where the area starts
      if (fm.Idle()) {
        cd.ubResult = 0;
        cd.udCrc32 = 0;
        fm.udM16FlashComTimeoutMs = cd.udTimeout;
      }
      const Reply a = request(FN_CRC_START, cd.udStartAddr);
      if (a.Pending()) return;
      Go(a.Ok() ? CrcStep::Step : CrcStep::Failed);
      return;
    }
    case CrcStep::Step: {
      const Reply a = request(FN_CRC_STEP, 0);
      if (a.Pending()) return;
      Go(a.Ok() ? CrcStep::Calculate : CrcStep::Failed);
      return;
    }
    case CrcStep::Calculate: {  // over how many bytes; the answer is the CRC-32
      const Reply a = request(FN_CRC_CALC, cd.udLength);
      if (a.Pending()) return;
      if (a.Ok()) {
        cd.udCrc32 = a.Le32();
        Go(CrcStep::Done);
      } else {
        Go(CrcStep::Failed);
      }
      return;
    }
    case CrcStep::Done:
      SetState(MC_STATE_IDLE);
      return;
    case CrcStep::Failed:
      cd.ubResult = 1;
      cd.udCrc32 = 0;
      SetState(MC_STATE_IDLE);
      return;
    default:
      return;
  }
}

}  // namespace fwl
