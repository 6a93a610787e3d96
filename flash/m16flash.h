#pragma once
// Flash command protocol: polled 8-byte requests to the target's loader. Every
// command is one request answered by one answer; a command function is called
// once per tick and returns 8 while its request is in flight.

#include <array>
#include <cstdint>
#include <optional>

#include "link/can_msg.h"
#include "link/cq_element.h"
#include "link/link_records.h"

namespace fwl {

class ComQueue;

// Result codes of the command functions.
inline constexpr std::uint8_t M16_OK = 0;
inline constexpr std::uint8_t M16_ERR_LENGTH = 1;
inline constexpr std::uint8_t M16_ERR_CRC = 2;
inline constexpr std::uint8_t M16_ERR_CODE2 = 3;
inline constexpr std::uint8_t M16_ERR_FAILED = 4;
inline constexpr std::uint8_t M16_ERR_XOR = 6;
inline constexpr std::uint8_t M16_PENDING = 8;
inline constexpr std::uint8_t M16_UNEXPECTED = 9;

// Function numbers of the function request.
inline constexpr std::uint8_t FN_CRC_START = 0x00;
inline constexpr std::uint8_t FN_CRC_STEP = 0x02;
inline constexpr std::uint8_t FN_CRC_CALC = 0x06;
inline constexpr std::uint8_t FN_BOOT_REV = 0x0A;
inline constexpr std::uint8_t FN_BAUD = 0x0B;
inline constexpr std::uint8_t FN_BLOCK_CRC16 = 0x0C;
inline constexpr std::uint8_t FN_BLOCK_TIMES = 0x0D;
inline constexpr std::uint8_t FN_SDO_TIME = 0x0E;
inline constexpr std::uint8_t FN_ERASE_LENGTH = 0x0F;
inline constexpr std::uint8_t FN_BLOCK_SIZE = 0x10;
inline constexpr std::uint8_t FN_APP_REV = 0x11;
inline constexpr std::uint8_t FN_APP_LENGTH = 0x12;
inline constexpr std::uint8_t FN_HEADER_CRC = 0x13;
inline constexpr std::uint8_t FN_HEADER_ADDR = 0x14;
inline constexpr std::uint8_t FN_INFO_ADDR = 0x15;

// The answer time one request carries: each attempt waits `timeoutMs` for its
// answer; with `until` (queue clock), all attempts together end by then.
struct AnswerTime {
  std::uint32_t timeoutMs = 0;
  std::optional<std::uint32_t> until;
};

class M16Flash {
 public:
  // Requests go through the queue to the node and COM port `userData` names.
  M16Flash(ComQueue& cq, const UserDataRec& userData) : cq_(cq), userData_(userData) {}

  // `answerBy`: the queue-clock time by which all attempts together end (none: no overall bound).
  std::uint8_t M16FlashDataExchange(const std::uint8_t* request, std::uint8_t* answer, std::uint8_t retries,
                                    std::uint32_t timeout, std::optional<std::uint32_t> answerBy = std::nullopt);
  // The commands without an AnswerTime wait udM16FlashComTimeoutMs per attempt.
  std::uint8_t M16FlashFuncReq(std::uint8_t cpu, std::uint8_t function, std::uint8_t parameter,
                               std::uint8_t* data, std::uint8_t retries);
  std::uint8_t M16FlashFuncReq(std::uint8_t cpu, std::uint8_t function, std::uint8_t parameter,
                               std::uint8_t* data, std::uint8_t retries, const AnswerTime& time);
  std::uint8_t M16FlashUpdateStart(std::uint8_t cpu, std::uint8_t retries);
  std::uint8_t M16FlashUpdateStart(std::uint8_t cpu, std::uint8_t retries, const AnswerTime& time);

  std::uint8_t M16FlashModeNop(std::uint8_t retries);
  std::uint8_t M16FlashModeReset(std::uint8_t cpu, std::uint8_t retries);
  std::uint8_t M16FlashModeStatus(std::uint8_t cpu, std::uint32_t& status, std::uint8_t retries);
  std::uint8_t M16FlashModeFWload(std::uint8_t cpu, std::uint8_t parameter, std::uint8_t retries);
  std::uint8_t M16FlashModeAppStart(std::uint32_t startAddress, std::uint8_t cpu, std::uint8_t retries);
  std::uint8_t M16FlashFlashErase(std::uint8_t cpu, std::uint32_t address, std::uint8_t retries);
  std::uint8_t M16FlashFlashErase(std::uint8_t cpu, std::uint32_t address, std::uint8_t retries,
                                  const AnswerTime& time);
  std::uint8_t M16FlashProg(std::uint8_t cpu, std::uint16_t length, std::uint32_t address, std::uint8_t retries);
  std::uint8_t M16FlashRead(std::uint8_t cpu, std::uint8_t count, std::uint32_t address, std::uint8_t* destination,
                            std::uint8_t retries);
  std::uint8_t M16FlashRead(std::uint8_t cpu, std::uint8_t count, std::uint32_t address, std::uint8_t* destination,
                            std::uint8_t retries, const AnswerTime& time);
  std::uint8_t M16FlashBufferClear(std::uint8_t cpu, std::uint8_t retries);
  std::uint8_t M16FlashBufferWrite(std::uint8_t cpu, std::uint8_t offsetLow, std::uint8_t offsetHigh,
                                   const std::uint8_t* data, std::uint8_t retries);
  std::uint8_t M16FlashBufferWriteM16(std::uint8_t cpu, std::uint8_t offset, std::uint8_t count,
                                      const std::uint8_t* data, std::uint8_t retries);
  std::uint8_t M16FlashBufferRead(std::uint8_t cpu, std::uint8_t offset, std::uint8_t count,
                                  std::uint8_t* destination, std::uint8_t retries);
  std::uint8_t M16FlashSetGatewayTimeout(std::uint8_t cpu, std::uint16_t timeout, std::uint8_t retries);
  std::uint8_t M16FlashGetVersion(std::uint8_t cpu, std::uint16_t& first, std::uint16_t& second,
                                  std::uint8_t retries);

  std::array<std::uint8_t, 20> ubM16FlashTXbuffer{};
  std::array<std::uint8_t, 20> ubM16FlashRXbuffer{};
  std::uint32_t udM16FlashComTimeoutMs = 0;
  CqElement cqM16FlashComData{};
  std::uint8_t ubM16FlashDataExchangeHandle = 0;
  std::uint8_t ubM16FlashDataExchangeState = 0;
  std::uint8_t ubM16FlashFuncReqErrCnt = 0;

  bool Idle() const { return ubM16FlashDataExchangeState == 0; }

  // The answer code a request code expects.
  static std::uint8_t ExpectedAnswer(std::uint8_t requestCode);
  // True for an answer that is another kind of request's (its code answers a
  // different request): a late or repeated answer to an earlier request. A
  // refusal, or a code that answers no request, is not stale: the command
  // handles it. The start-application request takes any answer.
  static bool StaleAnswer(const CqElement& request, const CanMsg& answer);
  // Frames that reached the last request that ended (taken, damaged or
  // discarded as stale): 0 means the target stayed silent.
  std::uint8_t FramesSeen() const { return cqM16FlashComData.ubRxSeen; }

 private:
  // Builds the request [code, cpu, b2..b7] in the transmit buffer.
  void Build(std::uint8_t code, std::uint8_t cpu, std::uint8_t b2 = 0, std::uint8_t b3 = 0, std::uint8_t b4 = 0,
             std::uint8_t b5 = 0, std::uint8_t b6 = 0, std::uint8_t b7 = 0);
  // Exchanges the transmit buffer and checks the answer code: the common shape of a command.
  std::uint8_t Command(std::uint8_t expectedAnswer, std::uint8_t retries, const AnswerTime& time);
  // The answer time of a command that names none.
  AnswerTime InForce() const { return {udM16FlashComTimeoutMs, std::nullopt}; }
  ComQueue& cq_;
  const UserDataRec& userData_;
};

}  // namespace fwl
