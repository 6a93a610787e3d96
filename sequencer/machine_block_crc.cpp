// Block write (0x06): moves one block into the target's block buffer and checks
// it with CRC16. CRC check (0x05): has the target compute the CRC-32 of a range.

#include <algorithm>

#include "link/crc.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

namespace {

// Largest block the gateway carries in one frame.
constexpr std::uint16_t kMaxUdpBlock = 512;

std::uint8_t RetriesSetting(const Records& r) { return static_cast<std::uint8_t>(r.UserData.udRetries & 0xFF); }

void PutLe32(std::uint8_t* d, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* d) {
  return std::uint32_t{d[0]} | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[3]} << 24);
}

}  // namespace

void Mcycle::McycleWriteBlockStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& bd = r.BlockData;
  auto& fm = fl_.flash;
  const std::uint8_t retries = RetriesSetting(r);
  switch (Step()) {
    case 0x00: {
      bd.ubResult = 0;
      blockDraining_ = false;
      // A block size the element cannot hold (or the gateway cannot carry) can
      // never succeed: fail at once instead of overflowing the element.
      const bool udp = fl_.cq.ubCqDataChannel == CHANNEL_UDP;
      if (bd.uwBlockSize == 0 || bd.uwBlockSize > kCqDataSize || (udp && bd.uwBlockSize > kMaxUdpBlock) ||
          bd.uwDataLength > bd.uwBlockSize || (bd.pBlockBuffer == nullptr && bd.uwDataLength > 0)) {
        bd.ubResult = 1;
        SetState(MC_STATE_IDLE);
        return;
      }
      const std::uint8_t res = fm.M16FlashBufferClear(bd.ubCpuAddr, retries);
      if (res == M16_PENDING) return;
      SetState(res == M16_OK ? 0x0609 : 0x0606);
      return;
    }
    case 0x09: {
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
        SetState(0x0606);
        return;
      }
      t.uwTxLength = bd.uwDataLength;
      t.ubType = CQ_TYPE_BLOCK;
      t.udTimeout = bd.udTimeout;
      t.uwComPort = r.UserData.uwComPort;
      if (fl_.cq.CqElementCreate(t, r.ubMcCanHandle) != 0) {
        SetState(0x0606);
        return;
      }
      r.ubMcFlag[0] |= MF0_BLOCK_ON_LINK;
      SetState(0x0602);
      return;
    }
    case 0x02: {
      std::uint8_t status = 0;
      if (fl_.cq.CqElementStatus(r.ubMcCanHandle, status) != 0) status = CQ_STATE_FAILED;
      if (status == CQ_STATE_BLOCK_SENT) {
        r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_BLOCK_ON_LINK);
        fl_.cq.CqElementPurge(r.ubMcCanHandle);
        SetState(0x0603);
      } else if (status == CQ_STATE_FAILED) {
        r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_BLOCK_ON_LINK);
        fl_.cq.CqElementRead(r.cqMcCanData, r.ubMcCanHandle);
        fl_.cq.CqElementPurge(r.ubMcCanHandle);
        SetState(0x0606);
      }
      return;
    }
    case 0x03: {
      r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_BLOCK_ON_LINK);
      // The target's buffer holds the data followed by 0xFF up to the block size.
      std::fill_n(r.cqMcCanData.ubTxData.begin(), bd.uwBlockSize, 0xFF);
      if (bd.uwDataLength > 0) std::copy_n(bd.pBlockBuffer, bd.uwDataLength, r.cqMcCanData.ubTxData.begin());
      expectedBlockCrc_ = CRC16calculation(r.cqMcCanData.ubTxData.data(), bd.uwBlockSize);
      SetState(0x0604);
      return;
    }
    case 0x04: {
      fm.udM16FlashComTimeoutMs = r.UserData.udTime2 + 1000;
      std::uint8_t data[4] = {0, static_cast<std::uint8_t>(bd.uwBlockSize / 256), 0, 0};
      const std::uint8_t res = fm.M16FlashFuncReq(bd.ubCpuAddr, FN_BLOCK_CRC16, 0, data, retries);
      if (res == M16_PENDING) return;
      if (res == M16_OK) {
        fm.udM16FlashComTimeoutMs = r.UserData.udTime2;
        const std::uint16_t targetCrc = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
        SetState(targetCrc == expectedBlockCrc_ ? 0x0605 : 0x0606);
      } else {
        SetState(0x0606);
      }
      return;
    }
    case 0x05:
      SetState(MC_STATE_IDLE);
      return;
    case 0x06: {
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
      SetState(0x0600);
      return;
    }
    default:
      return;
  }
}

void Mcycle::McycleCrcStateMachine(std::uint16_t) {
  auto& cd = fl_.rec.CrcData;
  auto& fm = fl_.flash;
  std::uint8_t data[4] = {0, 0, 0, 0};
  std::uint8_t res = 0;
  switch (Step()) {
    case 0x00:
      if (fm.Idle()) {
        cd.ubResult = 0;
        cd.udCrc32 = 0;
        fm.udM16FlashComTimeoutMs = cd.udTimeout;
      }
      PutLe32(data, cd.udStartAddr);
      res = fm.M16FlashFuncReq(cd.ubCpuAddr, FN_CRC_START, 0, data, cd.ubRetries);
      if (res == M16_PENDING) return;
      SetState(res == M16_OK ? 0x0501 : 0x0505);
      return;
    case 0x01:
      res = fm.M16FlashFuncReq(cd.ubCpuAddr, FN_CRC_STEP, 0, data, cd.ubRetries);
      if (res == M16_PENDING) return;
      SetState(res == M16_OK ? 0x0502 : 0x0505);
      return;
    case 0x02:
      PutLe32(data, cd.udLength);
      res = fm.M16FlashFuncReq(cd.ubCpuAddr, FN_CRC_CALC, 0, data, cd.ubRetries);
      if (res == M16_PENDING) return;
      if (res == M16_OK) {
        cd.udCrc32 = GetLe32(data);
        SetState(0x0504);
      } else {
        SetState(0x0505);
      }
      return;
    case 0x04:
      SetState(MC_STATE_IDLE);
      return;
    case 0x05:
      cd.ubResult = 1;
      cd.udCrc32 = 0;
      SetState(MC_STATE_IDLE);
      return;
    default:
      return;
  }
}

}  // namespace fwl
