#include "queue/com_queue.h"

#include <algorithm>

#include "link/qz_ether.h"
#include "link/udp.h"

namespace fwl {

namespace {
void ClearElement(CqElement& e) {
  e.ubSdoCommand = 0;
  e.uwSdoIndex = 0;
  e.ubSdoSubIndex = 0;
  e.udSdoValue = 0;
  e.ubType = 0;
  e.ubStatus = 0;
  e.ubRetryCount = 0;
  e.udCobId = 0;
  e.ubNode = 0;
  e.udDeadline = 0;
  e.answerBy.reset();
  for (int i = 0; i < 8; ++i) {
    e.ubTxData[static_cast<std::size_t>(i)] = 0;
    e.ubRxData[static_cast<std::size_t>(i)] = 0;
  }
}

std::uint8_t Byte(std::uint32_t v, int n) { return static_cast<std::uint8_t>((v >> (8 * n)) & 0xFF); }

// The UDP link queues nothing: a block counts as drained once this many
// polls (in steps of 4) have gone by since the program started.
constexpr std::uint16_t kUdpDrainPolls = 256;
}  // namespace

// ---------------------------------------------------------------- elements

void ComQueue::CqComQueueInit() {
  for (auto& e : cqDataQueue) ClearElement(e);
  ClearElement(cqDataStore);
  quiet_ = Quiet{};
}

std::uint8_t ComQueue::CqElementCreate(const CqElement& request, std::uint8_t& handle) {
  std::size_t i = 0;
  while (i < cqDataQueue.size() && cqDataQueue[i].ubStatus != CQ_STATE_FREE) ++i;
  if (i == cqDataQueue.size()) return CQ_CREATE_FULL;
  CqElement& e = cqDataQueue[i];
  e = request;
  e.ubStatus = CQ_STATE_TO_SEND;
  e.ubRetryCount = 0;
  e.ubAttempts = 0;
  e.ubRxSeen = 0;
  handle = static_cast<std::uint8_t>(i);

  std::uint8_t result = CQ_CREATE_OK;
  if (e.ubType == CQ_TYPE_SDO) {
    auto& d = e.ubTxData;
    d[0] = e.ubSdoCommand;
    d[1] = Byte(e.uwSdoIndex, 0);
    d[2] = Byte(e.uwSdoIndex, 1);
    d[3] = e.ubSdoSubIndex;
    const std::uint32_t v = e.udSdoValue;
    switch (e.ubSdoCommand) {
      case 0x23: d[4] = Byte(v, 0); d[5] = Byte(v, 1); d[6] = Byte(v, 2); d[7] = Byte(v, 3); break;
      case 0x27: d[4] = Byte(v, 0); d[5] = Byte(v, 1); d[6] = Byte(v, 2); d[7] = 0; break;
      case 0x2B: d[4] = Byte(v, 0); d[5] = Byte(v, 1); d[6] = 0; d[7] = 0; break;
      case 0x2F: d[4] = Byte(v, 0); d[5] = 0; d[6] = 0; d[7] = 0; break;
      case 0x40: break;  // upload: bytes 4..7 as the request holds them
      default: result = CQ_CREATE_UNKNOWN_SDO; break;
    }
    e.uwTxLength = 10;
  } else if (e.ubType == CQ_TYPE_DATA) {
    e.uwTxLength = 10;
  }
  return result;
}

std::uint8_t ComQueue::CqElementStatus(std::uint8_t handle, std::uint8_t& status) const {
  if (handle >= cqDataQueue.size()) return CQ_BAD_HANDLE;
  status = cqDataQueue[handle].ubStatus;
  return 0;
}

std::uint8_t ComQueue::CqElementRead(CqElement& record, std::uint8_t handle) const {
  if (handle >= cqDataQueue.size()) return CQ_BAD_HANDLE;
  record = cqDataQueue[handle];
  return 0;
}

std::uint8_t ComQueue::CqElementPurge(std::uint8_t handle) {
  if (handle >= cqDataQueue.size()) return CQ_BAD_HANDLE;
  cqDataQueue[handle].ubStatus = CQ_STATE_FREE;
  cqDataQueue[handle].ubType = CQ_TYPE_FREE;
  return 0;
}

std::uint8_t ComQueue::CqWriteSDO(std::uint32_t value, std::uint16_t index, std::uint8_t node, std::uint8_t subindex,
                                  std::uint8_t command, std::uint8_t& handle, std::uint8_t frameMode,
                                  std::uint8_t type, std::uint32_t timeout, std::uint8_t retries,
                                  std::uint16_t comPort) {
  cqDataStore.udSdoValue = value;
  cqDataStore.uwSdoIndex = index;
  cqDataStore.ubNode = node;
  cqDataStore.ubSdoSubIndex = subindex;
  cqDataStore.ubSdoCommand = command;
  cqDataStore.ubFrameMode = frameMode;
  cqDataStore.ubType = type;
  cqDataStore.udTimeout = timeout;
  cqDataStore.ubMaxRetries = retries;
  cqDataStore.uwComPort = comPort;
  return CqElementCreate(cqDataStore, handle);
}

// ---------------------------------------------------------------- transmit handler

std::uint8_t ComQueue::CqSendData(const CqElement& element) {
  const std::uint32_t cob = CQ_COB_REQUEST + element.ubNode;
  if (ubCqDataChannel == CHANNEL_SERIAL) {
    if (element.ubType == CQ_TYPE_SDO) {
      CanMsg msg;
      msg.udId = cob;
      msg.ubDlc = 8;
      std::copy_n(element.ubTxData.begin(), 8, msg.ubData.begin());
      return uart_.UartWriteSDOCanData(element.uwComPort, msg, element.ubFrameMode);
    }
    std::uint16_t crc = 0;
    return uart_.UartWriteData(element.uwComPort, element.ubTxData, element.uwTxLength, crc, element.ubType,
                                  static_cast<std::uint16_t>(cob));
  }
  if (ubCqDataChannel == CHANNEL_UDP) {
    CqElement copy = element;
    copy.udCobId = cob;
    if (element.ubType == CQ_TYPE_BLOCK) return ether_.QzEtherWriteBlockData(copy);
    if (element.ubType == CQ_TYPE_SDO) return ether_.QzEtherWriteSDOCanData(copy);
    return ether_.QzEtherWriteCRC16Data(copy);
  }
  return 0;  // no link: counts as sent and ends by time-out
}

std::uint8_t ComQueue::CqOutputBufferEmpty() {
  if (ubCqDataChannel == CHANNEL_SERIAL)
    return uart_.UartWaitOutQueueEmpty(userData_.uwComPort) == 0 ? 0 : 1;
  if (ubCqDataChannel == CHANNEL_UDP) {
    if (uwBlockSendCnt >= kUdpDrainPolls) return 0;
    uwBlockSendCnt = static_cast<std::uint16_t>(uwBlockSendCnt + 4);
    return 1;
  }
  return 1;
}

void ComQueue::Send(CqElement& e) {
  // Whatever waits now came before this request and cannot be its answer:
  // a late answer to an earlier request, a duplicate, noise. Bytes that came
  // while an earlier attempt of this request waited still show that
  // something answered it.
  if (e.ubType != CQ_TYPE_BLOCK && DiscardInput() > 0 && e.ubAttempts > 0 && e.ubRxSeen < 0xFF) ++e.ubRxSeen;
  if (e.ubAttempts < 0xFF) ++e.ubAttempts;
  if (CqSendData(e) != 0) {
    e.ubStatus = CQ_STATE_FAILED;
    return;
  }
  e.ubStatus = CQ_STATE_WAITING;
  const std::uint32_t now = CqTimerGetCurrentTime();
  e.udSentAt = now;
  e.udDeadline = now + e.udTimeout;
  // An attempt sent close to the end of the request's overall bound waits only for what is left of it.
  if (e.answerBy && CqTimePast(e.udDeadline, *e.answerBy)) e.udDeadline = CqTimePast(now, *e.answerBy) ? now : *e.answerBy;
}

void ComQueue::HandleData(CqElement& e, bool tick) {
  switch (e.ubStatus) {
    case CQ_STATE_TO_SEND:
      // A repetition leaves on a tick, as its time-out fired.
      if ((tick || e.ubRetryCount == 0) && QuietEnough()) Send(e);
      break;
    case CQ_STATE_WAITING:
      if (tick && Past(e.udDeadline)) {
        // Fails at the (limit + 1)-th time-out, or once the request's overall
        // bound has been reached. Compared before counting, so that a limit
        // of 255 ends too instead of wrapping the 8-bit count.
        const bool boundReached = e.answerBy && !CqTimePast(*e.answerBy, CqTimerGetCurrentTime());
        if (e.ubRetryCount >= e.ubMaxRetries || boundReached) {
          e.ubStatus = CQ_STATE_FAILED;
          e.ubRetryCount = 0;
          // Bytes that never made a frame still show that something answered.
          if (DiscardInput() > 0 && e.ubRxSeen < 0xFF) ++e.ubRxSeen;
          Ended(e, false);
        } else {
          ++e.ubRetryCount;
          e.ubStatus = CQ_STATE_TO_SEND;
        }
      }
      break;
    case CQ_STATE_ANSWERED:
      e.ubStatus = e.ubRxError == 0 ? CQ_STATE_DONE : CQ_STATE_FAILED;
      e.ubRetryCount = 0;
      Ended(e, true);
      e.udDeadline = 0;
      break;
    default: break;
  }
}

void ComQueue::HandleBlock(CqElement& e, bool tick) {
  switch (e.ubStatus) {
    case CQ_STATE_TO_SEND:
      Send(e);
      if (tick) break;
      [[fallthrough]];
    case CQ_STATE_WAITING:
      if (!tick) {
        // Between ticks the gateway's drain count is only looked at, never
        // advanced, so that it still counts ticks.
        const bool left = ubCqDataChannel == CHANNEL_SERIAL ? uart_.UartWaitOutQueueEmpty(userData_.uwComPort) == 0
                          : ubCqDataChannel == CHANNEL_UDP  ? uwBlockSendCnt >= kUdpDrainPolls
                                                            : false;
        if (e.ubStatus != CQ_STATE_WAITING || !left) break;
        e.ubStatus = CQ_STATE_BLOCK_SENT;
        e.ubRetryCount = 0;
        break;
      }
      if (CqOutputBufferEmpty() == 0)
        e.ubStatus = CQ_STATE_ANSWERED;
      else if (Past(e.udDeadline))
        e.ubStatus = CQ_STATE_FAILED;
      break;
    case CQ_STATE_ANSWERED:
      e.ubStatus = CQ_STATE_BLOCK_SENT;
      e.ubRetryCount = 0;
      break;
    default: break;
  }
}

void ComQueue::HandleSdo(CqElement& e, bool tick) {
  switch (e.ubStatus) {
    case CQ_STATE_TO_SEND:
      // A repetition leaves on a tick, as its time-out fired.
      if ((tick || e.ubRetryCount == 0) && QuietEnough()) Send(e);
      break;
    case CQ_STATE_WAITING:
      if (!tick) break;
      if (Past(e.udDeadline)) {
        ++e.ubRetryCount;
        e.ubStatus = CQ_STATE_TO_SEND;
      }
      if (e.ubRetryCount == e.ubMaxRetries) {
        e.ubStatus = CQ_STATE_FAILED;
        e.ubRetryCount = 0;
        Ended(e, false);
      }
      break;
    case CQ_STATE_ANSWERED: {
      Ended(e, true);
      if (e.ubRxError != 0) {
        e.ubStatus = CQ_STATE_FAILED;
        break;
      }
      const auto& d = e.ubRxData;
      if (d[0] == 0x60 || (d[0] & 0xF0) == 0x40) {
        e.ubStatus = CQ_STATE_DONE;
        e.udDeadline = 0;
        e.ubSdoCommand = d[0];
        e.uwSdoIndex = static_cast<std::uint16_t>(d[1] | (d[2] << 8));
        e.ubSdoSubIndex = d[3];
        e.udSdoValue = std::uint32_t{d[4]} | (std::uint32_t{d[5]} << 8) | (std::uint32_t{d[6]} << 16) |
                       (std::uint32_t{d[7]} << 24);
      } else {
        e.ubStatus = CQ_STATE_FAILED;  // abort or anything unexpected
      }
      break;
    }
    default: break;
  }
}

bool ComQueue::LinkDown() {
  const auto& u = userData_;
  if (ubCqDataChannel == CHANNEL_SERIAL) return !uart_.UartPortOpen() || uart_.UartLinkLost(u.uwComPort);
  if (ubCqDataChannel == CHANNEL_UDP) return !udp_.ready;
  return false;  // no link chosen: requests end by their time-out
}

void ComQueue::CqHandler() {
  // A request on a closed or lost link can neither go out nor be answered: it
  // fails now rather than after its time-outs and retries. The link is only
  // asked while a request is pending.
  const bool pending = std::any_of(cqDataQueue.begin(), cqDataQueue.end(), [](const CqElement& e) {
    return e.ubType != CQ_TYPE_FREE && (e.ubStatus == CQ_STATE_TO_SEND || e.ubStatus == CQ_STATE_WAITING);
  });
  if (pending && LinkDown()) FailPending();
  for (auto& e : cqDataQueue) {
    switch (e.ubType) {
      case CQ_TYPE_DATA: HandleData(e, true); break;
      case CQ_TYPE_BLOCK: HandleBlock(e, true); break;
      case CQ_TYPE_SDO: HandleSdo(e, true); break;
      default: break;
    }
  }
}

void ComQueue::CqHandlerBetweenTicks() {
  for (auto& e : cqDataQueue) {
    switch (e.ubType) {
      case CQ_TYPE_DATA: HandleData(e, false); break;
      case CQ_TYPE_BLOCK: HandleBlock(e, false); break;
      case CQ_TYPE_SDO: HandleSdo(e, false); break;
      default: break;
    }
  }
}

// ---------------------------------------------------------------- receive dispatch

std::uint8_t ComQueue::CqReadData() {
  const auto& r = flags_;
  const auto& u = userData_;
  if (ubCqDataChannel == CHANNEL_SERIAL) {
    if (!(u.ubFlags & UF_LINK_OPEN)) return 0;
    if (uart_.UartLinkLost(u.uwComPort)) {
      // The adapter is gone: nothing will answer, so nothing waits for a time-out.
      FailPending();
      return 0;
    }
    std::uint8_t result = 0;
    if (r.ubMcFlag[0] & MF0_SDO_FORMAT0) {
      result = uart_.UartReadSDOCanData(u.uwComPort, CqCanMsg, 0);
    } else if (r.ubMcFlag1 & MFX_SDO_FORMAT1) {
      result = uart_.UartReadSDOCanData(u.uwComPort, CqCanMsg, 1);
    } else if (r.ubMcFlag[1] & MF1_SDO_FORMAT2) {
      result = uart_.UartReadSDOCanData(u.uwComPort, CqCanMsg, 2);
      CqCanMsg.udId = CQ_COB_ANSWER + u.ubNode;  // these frames carry no identifier
    } else {
      result = uart_.UartReadData(u.uwComPort, CqCanMsg, 500);
    }
    // A bad frame goes to the waiting element too, which then fails at once.
    if (result != 6) {
      lastRxMs_ = CqTimerGetCurrentTime();
      CqSetRecvData(CqCanMsg, result);
    }
  } else if (ubCqDataChannel == CHANNEL_UDP) {
    // Bad or foreign gateway frames are dropped; the request ends by time-out.
    // A damaged frame from the gateway still shows that something answered.
    const std::uint8_t result = ether_.QzEtherReadCRC16Data(CqCanMsg);
    if (result == QZ_RX_OK) {
      lastRxMs_ = CqTimerGetCurrentTime();
      CqSetRecvData(CqCanMsg, 0);
    } else if (result == QZ_RX_CRC_ERROR) {
      lastRxMs_ = CqTimerGetCurrentTime();
      NoteFrameSeen(-1);
    }
  }
  return 0;
}

std::size_t ComQueue::DiscardInput() {
  std::size_t dropped = 0;
  if (ubCqDataChannel == CHANNEL_SERIAL) dropped = uart_.UartDiscardInput();
  else if (ubCqDataChannel == CHANNEL_UDP) dropped = udp_.UdpDiscardInput();
  if (dropped > 0) lastRxMs_ = CqTimerGetCurrentTime();
  return dropped;
}

void ComQueue::Ended(const CqElement& e, bool answered) {
  if (e.ubAttempts < 2) return;
  const std::uint32_t now = CqTimerGetCurrentTime();
  quiet_.pending = true;
  quiet_.spanMs = std::min(e.udTimeout, kCqQuietMaxMs);
  quiet_.began = now;
  // Answered after a repeat: the answer taken may have been the late one of
  // an earlier attempt, and the last attempt's own answer is still due, up to
  // one answer time late. Unanswered: only the quiet since the last input counts.
  quiet_.until = answered ? e.udSentAt + 2 * quiet_.spanMs : now;
}

bool ComQueue::QuietEnough() {
  if (!quiet_.pending) return true;
  DiscardInput();
  const std::uint32_t now = CqTimerGetCurrentTime();
  // Unsigned and signed differences: the 32-bit clock may wrap.
  const bool quiet = now - lastRxMs_ >= quiet_.spanMs && static_cast<std::int32_t>(now - quiet_.until) >= 0;
  // A line that never falls quiet must not hold the queue for ever: the
  // drain before the request still keeps what came before it out.
  const bool longEnough = now - quiet_.began >= quiet_.spanMs * kCqQuietSpans;
  if (!quiet && !longEnough) return false;
  quiet_.pending = false;
  return true;
}

void ComQueue::NoteFrameSeen(int node) {
  for (auto& e : cqDataQueue) {
    if (e.ubType != CQ_TYPE_DATA || e.ubStatus != CQ_STATE_WAITING) continue;
    if (node >= 0 && e.ubNode != node) continue;
    if (e.ubRxSeen < 0xFF) ++e.ubRxSeen;
  }
}

void ComQueue::FailPending() {
  for (auto& e : cqDataQueue) {
    if (e.ubType == CQ_TYPE_FREE) continue;
    if (e.ubStatus != CQ_STATE_TO_SEND && e.ubStatus != CQ_STATE_WAITING) continue;
    e.ubStatus = CQ_STATE_FAILED;
    e.ubRxError = UART_RX_PORT_ERROR;
    e.ubRetryCount = 0;
  }
}

void ComQueue::CqSetRecvData(const CanMsg& message, std::uint8_t error) {
  // Only identifiers of the answer range 0x580..0x67F come from a node; anything
  // else would land on an unrelated node's element through the 8-bit wrap.
  if (message.udId < CQ_COB_ANSWER || message.udId > CQ_COB_ANSWER + 0xFF) return;
  const auto node = static_cast<std::uint8_t>(message.udId - CQ_COB_ANSWER);
  for (auto& e : cqDataQueue) {
    if (e.ubStatus != CQ_STATE_WAITING || e.ubNode != node) continue;
    if (e.ubRxSeen < 0xFF) ++e.ubRxSeen;
    // Another request's answer (late, or repeated by the target) is not this
    // request's: it is dropped and the request waits on within its time-out.
    if (e.ubType == CQ_TYPE_DATA && error == 0 && staleAnswer_ != nullptr && staleAnswer_(e, message)) return;
    std::copy(message.ubData.begin(), message.ubData.end(), e.ubRxData.begin());
    e.ubStatus = CQ_STATE_ANSWERED;
    e.ubRxError = error;
    e.udCobId = message.udId;
    return;
  }
}

std::uint8_t ComQueue::CqInputBufferEmpty() {
  // Datagrams are left where they are; a closed socket fails each request at once instead.
  if (ubCqDataChannel == CHANNEL_UDP) return CQ_INPUT_EMPTY;
  if (ubCqDataChannel != CHANNEL_SERIAL) return CQ_INPUT_WAITING;
  return uart_.UartDrainInput();
}

}  // namespace fwl
