/*
 * Turns loader commands into eight-byte requests and drives them through the queue one call at a
 * time. A command builds its request while the exchange is idle; M16FlashDataExchange queues it
 * and on later calls polls the element until it is done or failed. The buffers, handle and state
 * are shared by all commands, so a caller repeats the same command until it returns something
 * other than M16_PENDING. Calling a different one in between would collect the first one's answer
 * and judge it by the wrong code. StaleAnswer applies the same pairing of request and answer codes
 * to a single incoming message.
 */
#include "flash/m16flash.h"

#include <algorithm>
#include <array>

#include "queue/com_queue.h"

namespace fwl {

namespace {

// Byte 0 is the lowest, so B(0x12345678, 1) is 0x56. The requests use it to send addresses and
// lengths low byte first.
std::uint8_t B(std::uint32_t v, int byte) { return static_cast<std::uint8_t>((v >> (8 * byte)) & 0xFF); }

// The queue numbers its errors differently from the result codes, so they cannot be passed
// through: 5 becomes M16_ERR_CRC (2), while 2 becomes M16_ERR_CODE2 (3). A number without a case,
// 3 included, ends as M16_ERR_FAILED.
std::uint8_t MapRxError(std::uint8_t rxError) {
  switch (rxError) {
    case 1: return M16_ERR_LENGTH;
    case 2: return M16_ERR_CODE2;
    case 4: return M16_ERR_XOR;
    case 5: return M16_ERR_CRC;
    default: return M16_ERR_FAILED;
  }
}

// Every code a loader answers a request of this protocol with.
constexpr std::array<std::uint8_t, 15> kAnswerCodes{0x80, 0x81, 0x82, 0x83, 0x84, 0xA0, 0xA1, 0xA2,
                                                    0xB0, 0xB1, 0xB2, 0xB3, 0xC0, 0xF0, 0x01};

// Every request code of this protocol.
constexpr std::array<std::uint8_t, 15> kRequestCodes{0x00, 0x01, 0x02, 0x03, 0x04, 0x20, 0x21, 0x22,
                                                     0x30, 0x31, 0x32, 0x33, 0x40, 0x70, 0xF0};

constexpr std::uint8_t kAppStartRequest = 0x04;

// The table size is part of the parameter type, so a code added to one table changes its type and
// this signature has to follow.
bool OneOf(const std::array<std::uint8_t, 15>& codes, std::uint8_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// The usual answer is the request with its top bit set, 0x21 giving 0xA1. 0xF0 already has that
// bit and needs its own case: the rule would leave it at 0xF0, which is the answer to 0x70.
std::uint8_t M16Flash::ExpectedAnswer(std::uint8_t requestCode) {
  switch (requestCode) {
    case 0xF0: return 0x01;  // update start
    case 0x70: return 0xF0;  // gateway time-out
    default: return static_cast<std::uint8_t>(requestCode | 0x80);
  }
}

// With request 0x22, which expects 0xA2, an answer 0xA1 is stale, but 0x7F is not because it is in
// neither table. Only codes are compared, so a late answer to an earlier request of the same code
// is not recognised as stale.
bool M16Flash::StaleAnswer(const CqElement& request, const CanMsg& answer) {
  const std::uint8_t requestCode = request.ubTxData[0];
  if (requestCode == kAppStartRequest || !OneOf(kRequestCodes, requestCode)) return false;
  const std::uint8_t code = answer.ubData[0];
  return OneOf(kAnswerCodes, code) && code != ExpectedAnswer(requestCode);
}

// The starting call only queues the request, so a result takes at least one more call. The request
// bytes and timing arguments are read on that first call alone; later calls just poll. The answer
// needs room for eight bytes and is written only on M16_OK.
std::uint8_t M16Flash::M16FlashDataExchange(const std::uint8_t* request, std::uint8_t* answer, std::uint8_t retries,
                                            std::uint32_t timeout, std::optional<std::uint32_t> answerBy) {
  auto& cq = cq_;
  if (ubM16FlashDataExchangeState == 0) {
    auto& t = cqM16FlashComData;
    std::copy(request, request + 8, t.ubTxData.begin());
    t.udTimeout = timeout;
    t.answerBy = answerBy;
    t.ubMaxRetries = retries;
    // The record is reused from request to request, so the error and the counts of the previous
    // one are cleared here. FramesSeen reads ubRxSeen from this same record.
    t.ubRxError = 0;
    t.uwTxLength = 10;
    t.ubType = CQ_TYPE_DATA;
    t.uwComPort = userData_.uwComPort;
    t.ubNode = userData_.ubNode;
    t.ubAttempts = 0;
    t.ubRxSeen = 0;
    std::uint8_t handle = 0;
    if (cq.CqElementCreate(t, handle) == 1) {
      // No free element: the request is not sent. Report it as a failed request
      // instead of waiting on a handle the queue never gave out.
      return M16_ERR_FAILED;
    }
    // The state moves on only once there is a handle, so after a failed create the next call
    // starts afresh.
    ubM16FlashDataExchangeHandle = handle;
    ubM16FlashDataExchangeState = 1;
    return M16_PENDING;
  }
  std::uint8_t status = 0;
  if (cq.CqElementStatus(ubM16FlashDataExchangeHandle, status) != 0) {
    ubM16FlashDataExchangeState = 0;
    return M16_ERR_FAILED;
  }
  if (status == CQ_STATE_DONE) {
    // Read before purge: both the answer and the count behind FramesSeen come from this copy.
    cq.CqElementRead(cqM16FlashComData, ubM16FlashDataExchangeHandle);
    std::copy(cqM16FlashComData.ubRxData.begin(), cqM16FlashComData.ubRxData.begin() + 8, answer);
    cq.CqElementPurge(ubM16FlashDataExchangeHandle);
    ubM16FlashDataExchangeState = 0;
    return M16_OK;
  }
  if (status == CQ_STATE_FAILED) {
    ubM16FlashDataExchangeState = 0;
    // The error number has to be fetched before the purge. The answer buffer is left alone and
    // still holds what an earlier request received.
    cq.CqElementRead(cqM16FlashComData, ubM16FlashDataExchangeHandle);
    cq.CqElementPurge(ubM16FlashDataExchangeHandle);
    return MapRxError(cqM16FlashComData.ubRxError);
  }
  return M16_PENDING;
}

// Writes all eight bytes, with omitted ones as 0, so nothing of the previous request is sent
// again.
void M16Flash::Build(std::uint8_t code, std::uint8_t cpu, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4,
                     std::uint8_t b5, std::uint8_t b6, std::uint8_t b7) {
  auto& t = ubM16FlashTXbuffer;
  t[0] = code;
  t[1] = cpu;
  t[2] = b2;
  t[3] = b3;
  t[4] = b4;
  t[5] = b5;
  t[6] = b6;
  t[7] = b7;
}

// The receive buffer is looked at only after M16_OK, since until then it holds an older answer. A
// wrong code ends the command with M16_UNEXPECTED; the retries are handed to the queue and do not
// cover that case.
std::uint8_t M16Flash::Command(std::uint8_t expectedAnswer, std::uint8_t retries, const AnswerTime& time) {
  const std::uint8_t r = M16FlashDataExchange(ubM16FlashTXbuffer.data(), ubM16FlashRXbuffer.data(), retries,
                                              time.timeoutMs, time.until);
  if (r != M16_OK) return r;
  return ubM16FlashRXbuffer[0] == expectedAnswer ? M16_OK : M16_UNEXPECTED;
}

std::uint8_t M16Flash::M16FlashFuncReq(std::uint8_t cpu, std::uint8_t function, std::uint8_t parameter,
                                       std::uint8_t* data, std::uint8_t retries) {
  return M16FlashFuncReq(cpu, function, parameter, data, retries, InForce());
}

// The four data bytes go out with the request and are overwritten by answer bytes 4 to 7 on
// success only, so the caller must leave them unchanged while this is pending. The retries count
// twice: for the queue's attempts and as the limit of refusals. With 3, the first two refusals
// return M16_PENDING and the third M16_UNEXPECTED; with 0 or 1 the first refusal ends it.
std::uint8_t M16Flash::M16FlashFuncReq(std::uint8_t cpu, std::uint8_t function, std::uint8_t parameter,
                                       std::uint8_t* data, std::uint8_t retries, const AnswerTime& time) {
  if (Idle()) Build(0x40, cpu, function, parameter, data[0], data[1], data[2], data[3]);
  const std::uint8_t r = M16FlashDataExchange(ubM16FlashTXbuffer.data(), ubM16FlashRXbuffer.data(), retries,
                                              time.timeoutMs, time.until);
  if (r == M16_PENDING) return r;
  if (r != M16_OK) {
    ubM16FlashFuncReqErrCnt = 0;  // the request has ended; the next one counts its own refusals
    return r;
  }
  if (ubM16FlashRXbuffer[0] == 0xC0) {
    std::copy(ubM16FlashRXbuffer.begin() + 4, ubM16FlashRXbuffer.begin() + 8, data);
    ubM16FlashFuncReqErrCnt = 0;
    return M16_OK;
  }
  // Refused: the exchange is idle again, so the next call sends the request anew
  // until retries refusals have been counted for it.
  ++ubM16FlashFuncReqErrCnt;
  if (ubM16FlashFuncReqErrCnt < retries) return M16_PENDING;
  ubM16FlashFuncReqErrCnt = 0;
  return M16_UNEXPECTED;
}

std::uint8_t M16Flash::M16FlashUpdateStart(std::uint8_t cpu, std::uint8_t retries) {
  return M16FlashUpdateStart(cpu, retries, InForce());
}

std::uint8_t M16Flash::M16FlashUpdateStart(std::uint8_t cpu, std::uint8_t retries, const AnswerTime& time) {
  if (Idle()) Build(0xF0, cpu);
  return Command(0x01, retries, time);
}

// While a request is in flight the transmit buffer belongs to it, so a command
// builds its request only when the exchange is idle.

std::uint8_t M16Flash::M16FlashModeNop(std::uint8_t retries) {
  // There is no cpu argument here; byte 1 goes out as 0.
  if (Idle()) Build(0x00, 0);
  return Command(0x80, retries, InForce());
}

std::uint8_t M16Flash::M16FlashModeReset(std::uint8_t cpu, std::uint8_t retries) {
  if (Idle()) Build(0x01, cpu);
  return Command(0x81, retries, InForce());
}

std::uint8_t M16Flash::M16FlashModeStatus(std::uint8_t cpu, std::uint32_t& status, std::uint8_t retries) {
  if (Idle()) Build(0x02, cpu);
  const std::uint8_t r = Command(0x82, retries, InForce());
  if (r == M16_OK) {
    const auto& a = ubM16FlashRXbuffer;
    // Low byte first: answer bytes 78 56 34 12 (hex) give 0x12345678. Widening before the shift
    // keeps a high byte of 0x80 or more out of the sign bit of an int. The status is left as it
    // was unless the command succeeds.
    status = std::uint32_t{a[4]} | (std::uint32_t{a[5]} << 8) | (std::uint32_t{a[6]} << 16) |
             (std::uint32_t{a[7]} << 24);
  }
  return r;
}

std::uint8_t M16Flash::M16FlashModeFWload(std::uint8_t cpu, std::uint8_t parameter, std::uint8_t retries) {
  if (Idle()) Build(0x03, cpu, parameter);
  return Command(0x83, retries, InForce());
}

// Goes round Command, so it never returns M16_UNEXPECTED. StaleAnswer makes the matching exception
// for this request code.
std::uint8_t M16Flash::M16FlashModeAppStart(std::uint32_t startAddress, std::uint8_t cpu, std::uint8_t retries) {
  if (Idle()) Build(0x04, cpu, 0, 0, B(startAddress, 0), B(startAddress, 1), B(startAddress, 2), B(startAddress, 3));
  // Any answer counts: the loader may answer from the started application.
  return M16FlashDataExchange(ubM16FlashTXbuffer.data(), ubM16FlashRXbuffer.data(), retries,
                              udM16FlashComTimeoutMs);
}

std::uint8_t M16Flash::M16FlashFlashErase(std::uint8_t cpu, std::uint32_t address, std::uint8_t retries) {
  return M16FlashFlashErase(cpu, address, retries, InForce());
}

std::uint8_t M16Flash::M16FlashFlashErase(std::uint8_t cpu, std::uint32_t address, std::uint8_t retries,
                                          const AnswerTime& time) {
  if (Idle()) Build(0x20, cpu, 0, 0, B(address, 0), B(address, 1), B(address, 2), B(address, 3));
  return Command(0xA0, retries, time);
}

std::uint8_t M16Flash::M16FlashProg(std::uint8_t cpu, std::uint16_t length, std::uint32_t address,
                                    std::uint8_t retries) {
  // The length fills bytes 2 and 3 and the address bytes 4 to 7, so a length of 0x0100 is sent as
  // 0x00, 0x01.
  if (Idle()) Build(0x21, cpu, B(length, 0), B(length, 1), B(address, 0), B(address, 1), B(address, 2),
                    B(address, 3));
  return Command(0xA1, retries, InForce());
}

std::uint8_t M16Flash::M16FlashRead(std::uint8_t cpu, std::uint8_t count, std::uint32_t address,
                                    std::uint8_t* destination, std::uint8_t retries) {
  return M16FlashRead(cpu, count, address, destination, retries, InForce());
}

std::uint8_t M16Flash::M16FlashRead(std::uint8_t cpu, std::uint8_t count, std::uint32_t address,
                                    std::uint8_t* destination, std::uint8_t retries, const AnswerTime& time) {
  if (Idle()) Build(0x22, cpu, count, 0, B(address, 0), B(address, 1), B(address, 2), B(address, 3));
  const std::uint8_t r = Command(0xA2, retries, time);
  // The answer carries at most four data bytes.
  if (r == M16_OK) std::copy_n(ubM16FlashRXbuffer.begin() + 4, std::min<std::uint8_t>(count, 4), destination);
  return r;
}

std::uint8_t M16Flash::M16FlashBufferClear(std::uint8_t cpu, std::uint8_t retries) {
  if (Idle()) Build(0x30, cpu);
  return Command(0xB0, retries, InForce());
}

std::uint8_t M16Flash::M16FlashBufferWrite(std::uint8_t cpu, std::uint8_t offsetLow, std::uint8_t offsetHigh,
                                           const std::uint8_t* data, std::uint8_t retries) {
  // Four data bytes are read whatever the caller means to write, and only on the call that starts
  // the request.
  if (Idle()) Build(0x31, cpu, offsetLow, offsetHigh, data[0], data[1], data[2], data[3]);
  return Command(0xB1, retries, InForce());
}

// Shares code 0x31 with M16FlashBufferWrite, but byte 3 carries the count instead of the high
// offset. Build has to come before the copy because it zeroes bytes 4 to 7; with a count of 2 the
// last two stay 0.
std::uint8_t M16Flash::M16FlashBufferWriteM16(std::uint8_t cpu, std::uint8_t offset, std::uint8_t count,
                                              const std::uint8_t* data, std::uint8_t retries) {
  if (Idle()) {
    Build(0x31, cpu, offset, count);
    const std::uint8_t n = std::min<std::uint8_t>(count, 4);
    std::copy_n(data, n, ubM16FlashTXbuffer.begin() + 4);
  }
  return Command(0xB1, retries, InForce());
}

std::uint8_t M16Flash::M16FlashBufferRead(std::uint8_t cpu, std::uint8_t offset, std::uint8_t count,
                                          std::uint8_t* destination, std::uint8_t retries) {
  if (Idle()) Build(0x32, cpu, offset, count);
  const std::uint8_t r = Command(0xB2, retries, InForce());
  if (r == M16_OK) std::copy_n(ubM16FlashRXbuffer.begin() + 4, std::min<std::uint8_t>(count, 4), destination);
  return r;
}

std::uint8_t M16Flash::M16FlashSetGatewayTimeout(std::uint8_t cpu, std::uint16_t timeout, std::uint8_t retries) {
  // The time-out takes bytes 4 and 5, low byte first: 0x1234 is sent as 0x34, 0x12.
  if (Idle()) Build(0x70, cpu, 0, 0, B(timeout, 0), B(timeout, 1));
  return Command(0xF0, retries, InForce());
}

// Sends function 0x0A (FN_BOOT_REV) as a function request, but through Command, so a refusal ends
// it at once instead of being counted and repeated as in M16FlashFuncReq. Each result is a single
// answer byte, 0 to 255, and both keep their old values on failure.
std::uint8_t M16Flash::M16FlashGetVersion(std::uint8_t cpu, std::uint16_t& first, std::uint16_t& second,
                                          std::uint8_t retries) {
  if (Idle()) Build(0x40, cpu, 0x0A);
  const std::uint8_t r = Command(0xC0, retries, InForce());
  if (r == M16_OK) {
    first = ubM16FlashRXbuffer[5];
    second = ubM16FlashRXbuffer[4];
  }
  return r;
}

}  // namespace fwl
