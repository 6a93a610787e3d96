#pragma once
// One communication queue element: an SDO request, an 8-byte data request or a
// data block, with its answer and its transmit bookkeeping.

#include <array>
#include <cstdint>
#include <optional>

namespace fwl {

inline constexpr std::uint8_t CQ_TYPE_FREE = 0;
inline constexpr std::uint8_t CQ_TYPE_DATA = 1;
inline constexpr std::uint8_t CQ_TYPE_BLOCK = 2;
inline constexpr std::uint8_t CQ_TYPE_SDO = 16;

inline constexpr std::uint8_t CQ_STATE_FREE = 0;
inline constexpr std::uint8_t CQ_STATE_TO_SEND = 1;
inline constexpr std::uint8_t CQ_STATE_WAITING = 2;
inline constexpr std::uint8_t CQ_STATE_ANSWERED = 3;
inline constexpr std::uint8_t CQ_STATE_DONE = 4;
inline constexpr std::uint8_t CQ_STATE_BLOCK_SENT = 5;
inline constexpr std::uint8_t CQ_STATE_FAILED = 6;

inline constexpr std::size_t kCqDataSize = 1024;
inline constexpr std::size_t kCqElementCount = 10;

struct CqElement {
  std::uint8_t ubSdoCommand = 0;
  std::uint16_t uwSdoIndex = 0;
  std::uint8_t ubSdoSubIndex = 0;
  std::uint32_t udSdoValue = 0;
  std::array<std::uint8_t, kCqDataSize> ubTxData{};
  std::array<std::uint8_t, kCqDataSize> ubRxData{};
  std::uint16_t uwTxLength = 0;
  std::uint8_t ubType = 0;
  std::uint8_t ubStatus = 0;
  std::uint8_t ubRxError = 0;
  std::uint8_t ubMaxRetries = 0;
  std::uint8_t ubRetryCount = 0;
  std::uint32_t udTimeout = 0;
  std::uint32_t udCobId = 0;
  std::uint8_t ubNode = 0;
  std::uint32_t udDeadline = 0;
  std::uint8_t ubFrameMode = 0;
  std::uint16_t uwComPort = 0;
  // Kept by the queue: how often the request went out, and how many frames
  // reached it while it waited (taken, damaged or discarded as another
  // request's answer), so a caller can tell silence from a reply it could
  // not use.
  std::uint8_t ubAttempts = 0;
  std::uint8_t ubRxSeen = 0;
  std::uint32_t udSentAt = 0;  // queue clock when the last attempt went out
  // Queue-clock time by which all attempts together have ended: an attempt
  // waits udTimeout but never beyond it, and no repetition follows once it
  // has passed. None: every attempt waits udTimeout.
  std::optional<std::uint32_t> answerBy;
};

}  // namespace fwl
