/*
 * Drives the request queue through its own calls and through timer ticks, and checks the state an
 * element reaches. A typical test fills in a request, creates an element, ticks so that the
 * handler writes it to the rig's serial line or UDP gateway, injects an answer and ticks again. An
 * element goes from to-send through waiting and answered to done or block-sent, or ends as failed,
 * and its handle stays taken until it is purged. A tick adds 2 ms to the queue clock, and the
 * expected times build on that. One fixture works on the queue in general; a parameterised one
 * repeats the answer-matching tests on both links.
 */
#include <gtest/gtest.h>

#include "queue/com_queue.h"
#include "support/link_frames.h"
#include "support/link_rig.h"

namespace fwl {
namespace {

using test::Bytes;
using test::Data8;

// Builds a request with a recognisable payload, 0xA0 to 0xA7, so a test can tell bytes the queue
// packed from bytes it left as given. Only a block gets a length here; the 10 that other types
// show later does not come from the caller.
CqElement Request(std::uint8_t type, std::uint8_t node, std::uint32_t timeout, std::uint8_t retries) {
  CqElement e;
  e.ubType = type;
  e.ubNode = node;
  e.udTimeout = timeout;
  e.ubMaxRetries = retries;
  e.uwComPort = 1;
  for (std::size_t i = 0; i < 8; ++i) e.ubTxData[i] = static_cast<std::uint8_t>(0xA0 + i);
  if (type == CQ_TYPE_BLOCK) e.uwTxLength = 16;
  if (type == CQ_TYPE_SDO) e.ubSdoCommand = 0x40;
  return e;
}

class ComQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { r.Make(); }
  ComQueue& cq() { return r.fl->cq; }
  std::uint8_t Create(const CqElement& e) {
    // 0xEE is no valid handle, so a creation that fails to write the handle shows up. The check is
    // an EXPECT because an ASSERT cannot be used in a function that returns a value.
    std::uint8_t h = 0xEE;
    EXPECT_EQ(cq().CqElementCreate(e, h), 0);
    return h;
  }
  std::uint8_t Status(std::uint8_t h) {
    std::uint8_t s = 0xEE;
    EXPECT_EQ(cq().CqElementStatus(h, s), 0);
    return s;
  }
  // Reaches straight into the queue, past the handle check of CqElementStatus, so tests can force
  // states and read fields the calls don't return. The handle must be below 10.
  CqElement& El(std::uint8_t h) { return cq().cqDataQueue[h]; }
  test::LinkRig r;
};

// ---------------------------------------------------------------- elements

TEST_F(ComQueueTest, HandlesAreTheLowestFreeElements) {
  EXPECT_EQ(Create(Request(CQ_TYPE_DATA, 3, 100, 0)), 0);
  EXPECT_EQ(Create(Request(CQ_TYPE_DATA, 3, 100, 0)), 1);
  EXPECT_EQ(cq().CqElementPurge(0), 0);
  EXPECT_EQ(El(0).ubStatus, 0);
  EXPECT_EQ(El(0).ubType, 0);
  EXPECT_EQ(Create(Request(CQ_TYPE_SDO, 4, 100, 0)), 0);
  EXPECT_EQ(cq().CqElementPurge(9), 0);  // purging a free element is harmless
}

TEST_F(ComQueueTest, AFullQueueRefusesTheEleventhAndChangesNothing) {
  for (int i = 0; i < 10; ++i) Create(Request(CQ_TYPE_DATA, 3, 100, 0));
  El(3).ubStatus = CQ_STATE_DONE;  // finished but not purged elements stay taken
  El(4).ubStatus = CQ_STATE_BLOCK_SENT;
  El(5).ubStatus = CQ_STATE_FAILED;
  const auto before = cq().cqDataQueue;
  // A refusal for lack of space must leave the caller's handle alone, so the marker has to
  // survive. An unknown SDO command behaves differently: there the handle is written.
  std::uint8_t h = 0x77;
  EXPECT_EQ(cq().CqElementCreate(Request(CQ_TYPE_SDO, 9, 1, 1), h), CQ_CREATE_FULL);
  EXPECT_EQ(h, 0x77);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(cq().cqDataQueue[i].ubStatus, before[i].ubStatus);
    EXPECT_EQ(cq().cqDataQueue[i].ubNode, before[i].ubNode);
  }
}

TEST_F(ComQueueTest, HandlesOutsideTheQueueAreRefused) {
  Create(Request(CQ_TYPE_DATA, 3, 100, 0));
  // 10 is the first index past the ten elements and 255 the largest a byte can hold. The markers
  // 0x77 and 0x42 prove that a refused call writes nothing to its output.
  for (std::uint8_t h : {std::uint8_t{10}, std::uint8_t{255}}) {
    std::uint8_t s = 0x77;
    CqElement rec;
    rec.ubNode = 0x42;
    EXPECT_EQ(cq().CqElementStatus(h, s), CQ_BAD_HANDLE);
    EXPECT_EQ(s, 0x77);
    EXPECT_EQ(cq().CqElementRead(rec, h), CQ_BAD_HANDLE);
    EXPECT_EQ(rec.ubNode, 0x42);
    EXPECT_EQ(cq().CqElementPurge(h), CQ_BAD_HANDLE);
  }
  CqElement rec;
  EXPECT_EQ(cq().CqElementRead(rec, 0), 0);
  EXPECT_EQ(rec.ubNode, 3);
  EXPECT_EQ(rec.ubStatus, CQ_STATE_TO_SEND);
  EXPECT_EQ(rec.uwTxLength, 10);
}

// One SDO request and the eight bytes it must become: command, index low byte first, subindex,
// then the value low byte first.
struct PackCase {
  std::uint8_t command;
  std::uint16_t index;
  std::uint8_t subindex;
  std::uint32_t value;
  Data8 bytes;
  std::uint8_t result;
};

TEST_F(ComQueueTest, SdoRequestsArePackedByCommandByte) {
  // The command byte decides how many value bytes are packed, and the rest become zero: 0x23 takes
  // four, 0x27 three (0xAABBCCDD gives DD CC BB 00), 0x2B two and 0x2F one. With 0x40 and the
  // unknown 0x41 the value is ignored and the caller's A4 to A7 stay in place.
  const std::vector<PackCase> cases = {
      {0x23, 0x2100, 0, 0x000A0000, {0x23, 0x00, 0x21, 0x00, 0x00, 0x00, 0x0A, 0x00}, 0},
      {0x27, 0x2000, 3, 0xAABBCCDD, {0x27, 0x00, 0x20, 0x03, 0xDD, 0xCC, 0xBB, 0x00}, 0},
      {0x2B, 0x1018, 2, 0x12345678, {0x2B, 0x18, 0x10, 0x02, 0x78, 0x56, 0x00, 0x00}, 0},
      {0x2F, 0x1018, 2, 0x12345678, {0x2F, 0x18, 0x10, 0x02, 0x78, 0x00, 0x00, 0x00}, 0},
      {0x40, 0x1018, 1, 0x12345678, {0x40, 0x18, 0x10, 0x01, 0xA4, 0xA5, 0xA6, 0xA7}, 0},  // left as given
      {0x41, 0x1018, 1, 0x12345678, {0x41, 0x18, 0x10, 0x01, 0xA4, 0xA5, 0xA6, 0xA7}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(c.command));
    // Empties the queue between cases; without it the second case would get handle 1 and the
    // checks on element 0 would look at the previous request.
    cq().CqComQueueInit();
    CqElement e = Request(CQ_TYPE_SDO, 5, 100, 1);
    e.ubSdoCommand = c.command;
    e.uwSdoIndex = c.index;
    e.ubSdoSubIndex = c.subindex;
    e.udSdoValue = c.value;
    std::uint8_t h = 0xEE;
    EXPECT_EQ(cq().CqElementCreate(e, h), c.result);
    ASSERT_EQ(h, 0);  // written even for an unknown command
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), El(0).ubTxData.begin()));
    EXPECT_EQ(El(0).uwTxLength, 10);
    // Holds for the unknown command too: despite result 2 the element is queued and will be sent,
    // so a caller must not treat that result as "nothing created".
    EXPECT_EQ(El(0).ubStatus, CQ_STATE_TO_SEND);
  }
}

// The arguments run value, index, node, subindex, command, handle, frame mode, type, time-out,
// retries, port. The second call is an upload given 0xFFFFFFFF, yet bytes 4 to 7 must be zero; a
// leftover from the first call's 0x000A0000 would show as 0x0A in byte 6.
TEST_F(ComQueueTest, WriteSdoFillsTheTemplateAndUploadsCarryZeros) {
  std::uint8_t h = 0xEE;
  EXPECT_EQ(cq().CqWriteSDO(0x000A0000, 0x2000, 5, 0, 0x23, h, 1, CQ_TYPE_SDO, 500, 2, 1), 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(cq().CqWriteSDO(0xFFFFFFFF, 0x1018, 6, 1, 0x40, h, 2, CQ_TYPE_SDO, 300, 1, 3), 0);
  EXPECT_EQ(h, 1);
  const CqElement& e = El(1);
  EXPECT_EQ(e.ubNode, 6);
  EXPECT_EQ(e.ubFrameMode, 2);
  EXPECT_EQ(e.udTimeout, 300u);
  EXPECT_EQ(e.ubMaxRetries, 1);
  EXPECT_EQ(e.uwComPort, 3);
  EXPECT_TRUE(std::equal(e.ubTxData.begin(), e.ubTxData.begin() + 8,
                         Data8{0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}.begin()));
  // The template keeps the fields of the latest request, here the second call's index rather than
  // 0x2000 from the first.
  EXPECT_EQ(cq().cqDataStore.uwSdoIndex, 0x1018);
  EXPECT_EQ(cq().CqWriteSDO(0, 0x1018, 6, 1, 0x41, h, 0, CQ_TYPE_SDO, 300, 1, 3), CQ_CREATE_UNKNOWN_SDO);
  EXPECT_EQ(h, 2);
}

// ---------------------------------------------------------------- transmit handler

struct RetryCase {
  const char* name;
  std::uint8_t type;
  std::uint8_t retries;
  std::size_t writes;
  std::uint32_t failsAt;  // time of the tick that ends it in status 6
};

// The limit means different things per type. For data it counts repeats after the first write, so
// limit 2 gives three writes; for SDO it counts writes in total, so limit 3 gives three. An SDO
// with limit 0 is still written once, but fails on the next tick without waiting for its deadline.
// A block is not repeated, whatever its limit. Each attempt takes 14 ms: 2 to get written, 12
// until the deadline is past.
TEST_F(ComQueueTest, RetryLimitsPerElementType) {
  // Time-out 10: the first write happens at time 2, its deadline is 12, and a
  // deadline is past at 14. A resend goes out on the pass after the time-out.
  const std::vector<RetryCase> cases = {
      {"data, limit 0", CQ_TYPE_DATA, 0, 1, 14},
      {"data, limit 2", CQ_TYPE_DATA, 2, 3, 42},
      {"sdo, limit 1", CQ_TYPE_SDO, 1, 1, 14},
      {"sdo, limit 3", CQ_TYPE_SDO, 3, 3, 42},
      {"sdo, limit 0", CQ_TYPE_SDO, 0, 1, 4},
      {"block never drained", CQ_TYPE_BLOCK, 5, 1, 14},
      // The 8-bit retry count must not wrap before it reaches the limit.
      {"data, limit 255", CQ_TYPE_DATA, 255, 256, 14 + 255 * 14},
      {"sdo, limit 255", CQ_TYPE_SDO, 255, 255, 255 * 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LinkRig rig;
    auto& fl = rig.Make();
    rig.OpenSerial(3);
    if (c.type == CQ_TYPE_BLOCK) rig.line.host.out.push_back(0);  // a byte that never leaves
    std::uint8_t h = 0;
    CqElement e = Request(c.type, 3, 10, c.retries);
    ASSERT_NE(fl.cq.CqElementCreate(e, h), CQ_CREATE_FULL);
    std::uint32_t failedAt = 0;
    // Zero serves as "not failed yet", which works because the clock has already moved when it is
    // first read. 5000 ticks are 10 s, well beyond the longest case at 3584 ms.
    for (int i = 0; i < 5000 && failedAt == 0; ++i) {
      rig.Tick();
      if (fl.cq.cqDataQueue[h].ubStatus == CQ_STATE_FAILED) failedAt = fl.cq.udCqTimerCnt;
    }
    EXPECT_EQ(rig.line.host.writes.size(), c.writes);
    EXPECT_EQ(failedAt, c.failsAt);
    // A time-out leaves the receive error at 0, which lets a caller tell it from a lost port or a
    // bad frame. The retry count is back at 0 once the element has failed.
    EXPECT_EQ(fl.cq.cqDataQueue[h].ubRxError, 0);
    EXPECT_EQ(fl.cq.cqDataQueue[h].ubRetryCount, 0);
  }
}

TEST_F(ComQueueTest, DeadlinesHoldAcrossTheWrapOfTheClock) {
  // After 49.7 days the millisecond clock wraps; a deadline just past the wrap
  // is still in the future for a request sent just before it.
  for (const std::uint32_t start : {0xFFFFFF00u, 0xFFFFFFFEu, 0x7FFFFF00u}) {
    // The first start puts the deadline past the wrap: 0xFFFFFF00 + 1002 is 0x2EA, numerically far
    // below the send time. The second makes the request leave exactly at clock 0. The third
    // crosses 0x80000000, where a comparison of the plain values as signed numbers would flip.
    SCOPED_TRACE(start);
    test::LinkRig rig;
    auto& fl = rig.Make();
    rig.OpenSerial(3);
    fl.cq.udCqTimerCnt = start;
    std::uint8_t h = 0;
    ASSERT_EQ(fl.cq.CqElementCreate(Request(CQ_TYPE_DATA, 3, 1000, 0), h), 0);
    std::uint32_t elapsed = 0;
    for (int i = 0; i < 1000 && fl.cq.cqDataQueue[h].ubStatus != CQ_STATE_FAILED; ++i) {
      rig.Tick();
      // Unsigned subtraction gives the right distance across the wrap: 0x2EC - 0xFFFFFF00 is
      // 0x3EC, which is 1004.
      elapsed = fl.cq.udCqTimerCnt - start;
    }
    EXPECT_EQ(fl.cq.cqDataQueue[h].ubStatus, CQ_STATE_FAILED);
    EXPECT_EQ(elapsed, 1004u) << "sent at +2, deadline +1002, past at +1004";
    EXPECT_EQ(rig.line.host.writes.size(), 1u);
  }
}

// The time-outs of 5000 ms are far longer than the few ticks run here, so a failure can only stem
// from the lost port, and the retries left over must not delay it.
TEST_F(ComQueueTest, ALostPortFailsEveryPendingElementAndIsLoggedOnce) {
  test::LinkRig rig;
  auto& fl = rig.Make();
  rig.OpenSerial(3);
  rig.line.host.out.push_back(0);  // keeps the block from draining
  std::uint8_t d = 0, b = 0, sd = 0, done = 0;
  ASSERT_EQ(fl.cq.CqElementCreate(Request(CQ_TYPE_DATA, 3, 5000, 3), d), 0);
  ASSERT_EQ(fl.cq.CqElementCreate(Request(CQ_TYPE_BLOCK, 3, 5000, 0), b), 0);
  ASSERT_EQ(fl.cq.CqElementCreate(Request(CQ_TYPE_SDO, 3, 5000, 3), sd), 0);
  ASSERT_EQ(fl.cq.CqElementCreate(Request(CQ_TYPE_DATA, 3, 5000, 3), done), 0);
  rig.Tick();
  fl.cq.cqDataQueue[done].ubStatus = CQ_STATE_DONE;  // finished elements stay as they are
  rig.line.host.lost = true;
  rig.line.host.lastError = "/dev/ttyUSB0: hang-up (the device is gone)";
  // Several ticks run on the dead port so that a message repeated on each tick would be caught.
  for (int i = 0; i < 5; ++i) rig.Tick();
  for (const std::uint8_t h : {d, b, sd}) {
    EXPECT_EQ(fl.cq.cqDataQueue[h].ubStatus, CQ_STATE_FAILED) << int(h);
    EXPECT_EQ(fl.cq.cqDataQueue[h].ubRxError, UART_RX_PORT_ERROR) << int(h);
  }
  EXPECT_EQ(fl.cq.cqDataQueue[done].ubStatus, CQ_STATE_DONE);
  EXPECT_EQ(rig.Queued(), (std::vector<std::string>{"COM 1: port gone: /dev/ttyUSB0: hang-up (the device is gone)\n"}));

  // Opened again (the adapter is back), the link works and a later loss is told again.
  rig.OpenSerial(3);
  for (const std::uint8_t h : {d, b, sd, done}) fl.cq.CqElementPurge(h);
  ASSERT_EQ(fl.cq.CqElementCreate(Request(CQ_TYPE_DATA, 3, 5000, 0), d), 0);
  rig.Tick();
  EXPECT_EQ(fl.cq.cqDataQueue[d].ubStatus, CQ_STATE_WAITING);
  rig.line.host.lost = true;
  rig.Tick();
  EXPECT_EQ(fl.cq.cqDataQueue[d].ubStatus, CQ_STATE_FAILED);
  // The first loss is still in the log, so two entries mean exactly one new line for the second
  // loss.
  EXPECT_EQ(rig.Queued().size(), 2u);
}

// A queued SDO is settled by the first byte of its answer: 0x43, 0x4F and 0x60 finish it, while
// 0x80 and 0x70 fail it. The receive error stays 0 in both cases, because the frame itself arrived
// intact.
TEST_F(ComQueueTest, SdoAnswersSettleByTheirCommandByte) {
  struct Case {
    std::uint8_t answer;
    std::uint8_t status;
  };
  for (const Case c : {Case{0x43, CQ_STATE_DONE}, Case{0x4F, CQ_STATE_DONE}, Case{0x60, CQ_STATE_DONE},
                       Case{0x80, CQ_STATE_FAILED}, Case{0x70, CQ_STATE_FAILED}}) {
    SCOPED_TRACE(int(c.answer));
    test::LinkRig rig;
    auto& fl = rig.Make();
    rig.OpenSerial(5);
    // Selects the format in which received serial bytes are read; it has to match the mode 0 frame
    // injected below.
    fl.rec.ubMcFlag[0] |= MF0_SDO_FORMAT0;
    std::uint8_t h = 0;
    ASSERT_EQ(fl.cq.CqWriteSDO(0, 0x1018, 5, 1, 0x40, h, 0, CQ_TYPE_SDO, 100, 2, 1), 0);
    rig.Tick();
    ASSERT_EQ(fl.cq.cqDataQueue[h].ubStatus, CQ_STATE_WAITING);
    // The identifiers carry the node: the request goes out as 0x600 + 5 and the answer comes back
    // as 0x580 + 5.
    EXPECT_EQ(rig.line.device.TakeInput(), test::SerialSdoFrame(0, 0x605, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}));
    rig.line.device.Write(test::SerialSdoFrame(0, 0x585, {c.answer, 0x18, 0x10, 0x01, 0x78, 0x56, 0x34, 0x12}).data(),
                          11);
    rig.Tick();
    const CqElement& e = fl.cq.cqDataQueue[h];
    EXPECT_EQ(e.ubStatus, c.status) << "settled in the tick the answer arrived";
    EXPECT_EQ(e.ubRxError, 0);
    EXPECT_EQ(e.udCobId, 0x585u);
    // On success the answer's fields replace those of the request, so the command is no longer
    // 0x40. The value is read low byte first: 78 56 34 12 gives 0x12345678.
    if (c.status == CQ_STATE_DONE) {
      EXPECT_EQ(e.ubSdoCommand, c.answer);
      EXPECT_EQ(e.uwSdoIndex, 0x1018);
      EXPECT_EQ(e.ubSdoSubIndex, 1);
      EXPECT_EQ(e.udSdoValue, 0x12345678u);
    }
  }
}

// With no channel chosen nothing is written, but elements must still run through their time-outs,
// or a caller polling the status would wait forever. 50 ticks are 100 ms, enough for the data
// request's two attempts of 14 ms.
TEST_F(ComQueueTest, WithoutALinkEveryElementEndsByTimeOut) {
  cq().ubCqDataChannel = CHANNEL_NONE;
  const std::uint8_t d = Create(Request(CQ_TYPE_DATA, 3, 10, 1));
  const std::uint8_t s = Create(Request(CQ_TYPE_SDO, 3, 10, 1));
  const std::uint8_t b = Create(Request(CQ_TYPE_BLOCK, 3, 10, 0));
  for (int i = 0; i < 50; ++i) r.Tick();
  EXPECT_EQ(Status(d), CQ_STATE_FAILED);
  EXPECT_EQ(Status(s), CQ_STATE_FAILED);
  EXPECT_EQ(Status(b), CQ_STATE_FAILED);
  EXPECT_TRUE(r.line.host.writes.empty());
}

TEST_F(ComQueueTest, ASerialBlockIsNotDrainedWhileBytesAreQueued) {
  // This line holds written bytes until Pump moves them, so the test decides when the output is
  // empty.
  MemorySerialLine slow(false);
  test::LoaderRig rig;
  rig.serial = &slow.host;
  auto& fl = rig.Make();
  fl.uart.UartInitCom(1, 38400);
  fl.rec.UserData.uwComPort = 1;
  fl.cq.ubCqDataChannel = CHANNEL_SERIAL;
  CqElement e = Request(CQ_TYPE_BLOCK, 3, 1000, 0);
  e.uwTxLength = 300;
  std::uint8_t h = 0;
  ASSERT_EQ(fl.cq.CqElementCreate(e, h), 0);
  auto tick = [&] { fl.mcycle.MAIN_TIMER_Callback(0, 0, EVENT_TIMER_TICK, nullptr, 0, 0); };
  tick();
  EXPECT_EQ(fl.cq.cqDataQueue[h].ubStatus, CQ_STATE_WAITING);
  EXPECT_EQ(slow.host.out.size(), 300u);
  // One byte of the 300 is left, and that alone must keep the block waiting. Once it is gone, the
  // block needs two ticks to finish: one to answered, one more to block-sent.
  slow.Pump(299);
  tick();
  EXPECT_EQ(fl.cq.cqDataQueue[h].ubStatus, CQ_STATE_WAITING);
  slow.Pump(1);
  tick();
  EXPECT_EQ(fl.cq.cqDataQueue[h].ubStatus, CQ_STATE_ANSWERED);
  tick();
  EXPECT_EQ(fl.cq.cqDataQueue[h].ubStatus, CQ_STATE_BLOCK_SENT);
  EXPECT_EQ(slow.device.in.size(), 300u);
}

TEST_F(ComQueueTest, UdpBlocksDrainByThePollCounter) {
  ASSERT_TRUE(r.OpenUdp(3));
  const std::uint8_t first = Create(Request(CQ_TYPE_BLOCK, 3, 10000, 0));
  r.Tick();  // written
  int polls = 0;
  // The time-out of 10000 ms keeps the 65 polls, about 130 ms, from ending the block early; the
  // bound of 1000 stops the loop if it never drains.
  while (Status(first) == CQ_STATE_WAITING && polls < 1000) {
    r.Tick();
    ++polls;
  }
  EXPECT_EQ(polls, 65);  // the first block after start is held back for 64 polls
  r.Tick();
  EXPECT_EQ(Status(first), CQ_STATE_BLOCK_SENT);
  cq().CqElementPurge(first);
  const std::uint8_t second = Create(Request(CQ_TYPE_BLOCK, 3, 10000, 0));
  r.Tick();
  // The hold-back applies to the first block only: this one is written on one tick and drained on
  // the next.
  r.Tick();
  EXPECT_EQ(Status(second), CQ_STATE_ANSWERED);
  EXPECT_EQ(r.GatewayInbox().size(), 2u);
}

// Five retries are allowed, yet one tick is enough to fail: an error while writing is not repeated
// as a time-out would be.
TEST_F(ComQueueTest, AWriteFailureFailsTheElementAtOnce) {
  r.OpenSerial(3);
  r.line.host.failWrite = true;
  const std::uint8_t h = Create(Request(CQ_TYPE_DATA, 3, 100, 5));
  r.Tick();
  EXPECT_EQ(Status(h), CQ_STATE_FAILED);
}

TEST_F(ComQueueTest, ABlockLongerThanTheDataAreaFailsInsteadOfReadingPastIt) {
  r.OpenSerial(3);
  CqElement e = Request(CQ_TYPE_BLOCK, 3, 100, 0);
  e.uwTxLength = 2000;
  // Creation accepts the length of 2000; the refusal comes when the handler is about to send,
  // before a byte reaches the line.
  const std::uint8_t h = Create(e);
  r.Tick();
  EXPECT_EQ(Status(h), CQ_STATE_FAILED);
  EXPECT_TRUE(r.line.host.writes.empty());
}

// ---------------------------------------------------------------- receive dispatch

TEST_F(ComQueueTest, AnAnswerGoesToTheLowestWaitingElementOfItsNode) {
  // The node is the identifier minus 0x580, so 0x583 means node 3. Elements 0, 2 and 5 belong to
  // it; 0 is passed over because it is not waiting, so the first answer goes to 2 and the next one
  // to 5.
  const std::uint8_t nodes[6] = {3, 4, 3, 7, 4, 3};
  for (std::uint8_t n : nodes) Create(Request(CQ_TYPE_DATA, n, 100, 0));
  for (std::uint8_t h = 1; h < 6; ++h) El(h).ubStatus = CQ_STATE_WAITING;  // element 0 is not sent yet
  El(3).ubType = CQ_TYPE_BLOCK;

  CanMsg m;
  m.ubData = {1, 2, 3, 4, 5, 6, 7, 8};
  m.udId = 0x583;
  cq().CqSetRecvData(m, 0);
  EXPECT_EQ(El(0).ubStatus, CQ_STATE_TO_SEND);
  EXPECT_EQ(El(2).ubStatus, CQ_STATE_ANSWERED);
  EXPECT_EQ(El(2).udCobId, 0x583u);
  EXPECT_EQ(El(2).ubRxError, 0);
  EXPECT_TRUE(std::equal(m.ubData.begin(), m.ubData.end(), El(2).ubRxData.begin()));
  EXPECT_EQ(El(5).ubStatus, CQ_STATE_WAITING);

  m.udId = 0x585;  // no element of node 5: dropped
  cq().CqSetRecvData(m, 0);
  // 0x683 - 0x580 is 0x103, whose low byte is 3. A range check made after cutting the result to a
  // byte would hand this message to element 5.
  m.udId = 0x683;  // outside the answer range, though its low byte wraps to node 3: dropped
  cq().CqSetRecvData(m, 0);
  m.udId = 0x003;
  cq().CqSetRecvData(m, 0);
  EXPECT_EQ(El(5).ubStatus, CQ_STATE_WAITING);

  m.udId = 0x587;  // a block waiting to drain takes an answer of its node too
  cq().CqSetRecvData(m, 4);
  EXPECT_EQ(El(3).ubStatus, CQ_STATE_ANSWERED);
  EXPECT_EQ(El(3).ubRxError, 4);
  m.udId = 0x583;
  // The second argument is the receive error. It is only stored here and the element still becomes
  // answered; turning it into a failure is left to the transmit handler on the tick.
  cq().CqSetRecvData(m, 5);
  EXPECT_EQ(El(5).ubStatus, CQ_STATE_ANSWERED);
  EXPECT_EQ(El(5).ubRxError, 5);
}

TEST_F(ComQueueTest, TheReceiveFlagsChooseTheSerialFrameFormat) {
  struct Case {
    const char* name;
    std::uint8_t flag0, flag1, flagX;
    int mode;  // -1: data frame
  };
  // The flags are looked at in the order format 0, 1, 2, and with none set the bytes are read as a
  // data frame. The last two cases set two flags at once to pin that order.
  const Data8 d = {0x60, 0x00, 0x20, 0x00, 0, 0, 0, 0};
  for (const Case c : {Case{"data", 0, 0, 0, -1}, Case{"sdo 0", MF0_SDO_FORMAT0, 0, 0, 0},
                       Case{"sdo 1", 0, 0, MFX_SDO_FORMAT1, 1}, Case{"sdo 2", 0, MF1_SDO_FORMAT2, 0, 2},
                       Case{"sdo 0 before sdo 1", MF0_SDO_FORMAT0, 0, MFX_SDO_FORMAT1, 0},
                       Case{"sdo 1 before sdo 2", 0, MF1_SDO_FORMAT2, MFX_SDO_FORMAT1, 1}}) {
    SCOPED_TRACE(c.name);
    test::LinkRig rig;
    auto& fl = rig.Make();
    rig.OpenSerial(7);
    fl.rec.ubMcFlag[0] = c.flag0;
    fl.rec.ubMcFlag[1] = c.flag1;
    fl.rec.ubMcFlag1 = c.flagX;
    std::uint8_t h = 0;
    CqElement e = Request(c.mode < 0 ? CQ_TYPE_DATA : CQ_TYPE_SDO, 7, 100, 2);
    e.ubSdoCommand = 0x2B;
    ASSERT_EQ(fl.cq.CqElementCreate(e, h), 0);
    rig.Tick();
    const Bytes answer = c.mode < 0 ? test::SerialDataFrame(0x587, d) : test::SerialSdoFrame(c.mode, 0x587, d);
    rig.line.host.Inject(answer);
    rig.Tick();
    EXPECT_EQ(fl.cq.cqDataQueue[h].ubStatus, CQ_STATE_DONE);
    EXPECT_EQ(fl.cq.cqDataQueue[h].udCobId, 0x587u) << "mode 2 frames are given the settings node's identifier";
  }
}

TEST_F(ComQueueTest, ABadSerialFrameFailsTheWaitingRequestOnThatTick) {
  r.OpenSerial(3);
  const Data8 d = {1, 2, 3, 4, 5, 6, 7, 8};
  // A good exchange first shows that the setup works, so the failure of the second request can
  // only come from the altered byte.
  const std::uint8_t first = Create(Request(CQ_TYPE_DATA, 3, 100, 3));
  r.Tick();
  r.line.host.Inject(test::SerialDataFrame(0x583, d));
  r.Tick();
  ASSERT_EQ(Status(first), CQ_STATE_DONE);
  cq().CqElementPurge(first);

  const std::uint8_t second = Create(Request(CQ_TYPE_DATA, 3, 100, 3));
  r.Tick();
  Bytes bad = test::SerialDataFrame(0x583, d);
  bad[4] ^= 0xFF;
  r.line.host.Inject(bad);
  r.Tick();
  EXPECT_EQ(Status(second), CQ_STATE_FAILED);
  EXPECT_EQ(El(second).ubRxError, 5);
  // The two writes are one per request; the three retries of the second stay unused.
  EXPECT_EQ(r.line.host.writes.size(), 2u) << "failed at once, not resent";
}

// Unlike on the serial line, a damaged datagram or one from another sender is dropped without
// touching the waiting request, which then ends by its own time-out with receive error 0.
TEST_F(ComQueueTest, ABadGatewayFrameNeverFailsARequest) {
  ASSERT_TRUE(r.OpenUdp(3));
  const std::uint8_t h = Create(Request(CQ_TYPE_DATA, 3, 20, 0));
  r.Tick();
  Bytes bad = test::GatewayFrame(QZ_TYPE_DATA_ANSWER, {50, 1, 168, 192}, {20, 1, 168, 192}, 0x583,
                                 {1, 2, 3, 4, 5, 6, 7, 8});
  bad[25] ^= 0x01;
  r.ToPc(bad);
  r.ToPc(test::GatewayFrame(QZ_TYPE_DATA_ANSWER, {50, 1, 168, 192}, {20, 1, 168, 192}, 0x583,
                            {1, 2, 3, 4, 5, 6, 7, 8}),
         "192.168.1.66");  // right content, wrong sender
  r.Tick();
  r.Tick();
  EXPECT_EQ(Status(h), CQ_STATE_WAITING);
  for (int i = 0; i < 20; ++i) r.Tick();
  EXPECT_EQ(Status(h), CQ_STATE_FAILED);
  EXPECT_EQ(El(h).ubRxError, 0);

  // The genuine answer completes the next request in the tick it is read.
  cq().CqElementPurge(h);
  const std::uint8_t next = Create(Request(CQ_TYPE_DATA, 3, 20, 0));
  r.Tick();
  r.ToPc(test::GatewayFrame(QZ_TYPE_DATA_ANSWER, {50, 1, 168, 192}, {20, 1, 168, 192}, 0x583,
                            {1, 2, 3, 4, 5, 6, 7, 8}));
  r.Tick();
  EXPECT_EQ(Status(next), CQ_STATE_DONE);
  EXPECT_EQ(El(next).ubRxData[7], 8);
}

TEST_F(ComQueueTest, WithTheLinkClosedTheDispatcherTouchesNothing) {
  r.OpenSerial(3);
  const std::uint8_t h = Create(Request(CQ_TYPE_DATA, 3, 1000, 0));
  r.Tick();
  // Closes the link only after the request has left, so there is both a waiting element and input
  // that would match it.
  r.fl->rec.UserData.ubFlags = static_cast<std::uint8_t>(r.fl->rec.UserData.ubFlags & ~UF_LINK_OPEN);
  const Bytes frame = test::SerialDataFrame(0x583, {1, 2, 3, 4, 5, 6, 7, 8});
  r.line.host.Inject(frame);
  EXPECT_EQ(cq().CqReadData(), 0);
  // The bytes must stay in the input, not be read and thrown away.
  EXPECT_EQ(r.line.host.in.size(), frame.size());
  EXPECT_EQ(Status(h), CQ_STATE_WAITING);
  EXPECT_EQ(cq().CqCanMsg.udId, 0u);
}

// ---------------------------------------------------------------- answers belong to their requests

// A read of target memory: request 0x22, answered 0xA2.
CqElement ReadRequest(std::uint8_t node, std::uint32_t timeout, std::uint8_t retries) {
  CqElement e = Request(CQ_TYPE_DATA, node, timeout, retries);
  // Clears the 0xA0 pattern, since byte 0 is what an answer is matched by and the other bytes
  // should be zero unless set here.
  e.ubTxData = {};
  e.ubTxData[0] = 0x22;
  e.ubTxData[2] = 4;
  return e;
}

struct LinkCase {
  const char* name;
  bool udp;
};

// Runs its tests once per link with node 3, hiding from them whether an answer is a serial frame
// or a gateway datagram.
class AnswerMatching : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    r.Make();
    if (GetParam().udp) ASSERT_TRUE(r.OpenUdp(3));
    else r.OpenSerial(3);
  }
  // Only places the answer at the input; the queue sees it on the next tick.
  void Answer(const Data8& d) {
    if (GetParam().udp)
      r.ToPc(test::GatewayFrame(QZ_TYPE_DATA_ANSWER, {50, 1, 168, 192}, {20, 1, 168, 192}, 0x583, d));
    else
      r.line.host.Inject(test::SerialDataFrame(0x583, d));
  }
  // Counts what has gone out since the start, so tests compare it with an earlier value.
  std::size_t Sent() { return GetParam().udp ? r.GatewayInbox().size() : r.line.host.writes.size(); }
  CqElement& El(std::uint8_t h) { return r.fl->cq.cqDataQueue[h]; }
  std::uint8_t Create(const CqElement& e) {
    std::uint8_t h = 0xEE;
    EXPECT_EQ(r.fl->cq.CqElementCreate(e, h), 0);
    return h;
  }
  test::LinkRig r;
};

TEST_P(AnswerMatching, WhatWaitsBeforeTheRequestIsDroppedAndAnotherRequestsAnswerIsNotTaken) {
  // A late answer that arrived before the request left: drained, never taken.
  Answer({0xA2, 0, 4, 0, 'L', 'A', 'T', 'E'});
  // The first tick drops the waiting answer and sends the request; the second would settle the
  // request if that answer had been kept.
  const std::uint8_t h = Create(ReadRequest(3, 40, 0));
  r.Tick();
  r.Tick();
  EXPECT_EQ(El(h).ubStatus, CQ_STATE_WAITING);
  // An answer with the code of another request (a function request's) is
  // dropped; the read waits on and takes its own answer.
  Answer({0xC0, 0, 0x0A, 0, 1, 0, 2, 0});
  r.Tick();
  EXPECT_EQ(El(h).ubStatus, CQ_STATE_WAITING);
  Answer({0xA2, 0, 4, 0, 'D', 'X', 'C', 'U'});
  r.Tick();
  ASSERT_EQ(El(h).ubStatus, CQ_STATE_DONE);
  EXPECT_EQ(El(h).ubRxData[4], 'D');
  EXPECT_EQ(El(h).ubRxSeen, 2) << "the dropped answer and the own one reached the request";
  r.fl->cq.CqElementPurge(h);

  // A refusal answers no request kind: it is taken, and the command decides.
  const std::uint8_t refused = Create(ReadRequest(3, 40, 0));
  r.Tick();
  Answer({0xEE, 0, 0x22, 0, 0, 0, 0, 0});
  r.Tick();
  ASSERT_EQ(El(refused).ubStatus, CQ_STATE_DONE);
  // The refusal ends as done, not failed, so whoever reads the element must look at byte 0 before
  // using the data.
  EXPECT_EQ(El(refused).ubRxData[0], 0xEE);
}

TEST_P(AnswerMatching, AfterARepeatedRequestTheNextWaitsUntilTheLinkIsQuiet) {
  // Time-out 20: the first attempt goes unanswered and is repeated; the
  // repeat is answered at once. That answer may have been the first
  // attempt's, late: the repeat's own answer can still come, up to one
  // answer time late.
  const std::uint8_t first = Create(ReadRequest(3, 20, 1));
  // The first attempt leaves on tick 1, is past its deadline at 24 ms and is repeated at 26 ms,
  // tick 13, so 20 ticks are enough.
  for (int i = 0; i < 20 && El(first).ubAttempts < 2; ++i) r.Tick();
  ASSERT_EQ(El(first).ubAttempts, 2);
  const std::uint32_t repeatSent = r.fl->cq.udCqTimerCnt;
  Answer({0xA2, 0, 4, 0, 'D', 'X', 'C', 'U'});
  r.Tick();
  ASSERT_EQ(El(first).ubStatus, CQ_STATE_DONE);
  // The hold on the link has to outlive the element: purging it must not let the next request out
  // early.
  r.fl->cq.CqElementPurge(first);
  const std::size_t sentBefore = Sent();

  const std::uint8_t next = Create(ReadRequest(3, 20, 0));
  r.Tick();
  EXPECT_EQ(El(next).ubStatus, CQ_STATE_TO_SEND) << "held back while the link may still carry a late answer";
  // The repeat's own answer arrives 34 ms after it left: dropped, and the
  // link must be quiet for one answer time after it.
  while (r.fl->cq.udCqTimerCnt < repeatSent + 34) r.Tick();
  Answer({0xA2, 0, 4, 0, 'D', 'X', 'C', 'U'});
  // The answer is read 36 ms after the repeat, inside the basic wait of 40. Quiet for 20 ms from
  // there moves the send to 56 ms or one tick later, which a wait of fixed length would miss.
  const std::uint32_t lateAt = r.fl->cq.udCqTimerCnt + 2;  // read on the next tick
  r.Tick();
  EXPECT_EQ(Sent(), sentBefore);
  while (El(next).ubStatus == CQ_STATE_TO_SEND && r.fl->cq.udCqTimerCnt < repeatSent + 200) r.Tick();
  EXPECT_EQ(Sent(), sentBefore + 1);
  const std::uint32_t sentAt = r.fl->cq.udCqTimerCnt;
  EXPECT_GE(sentAt, lateAt + 20) << "quiet for one answer time (20 ms) after the late answer";
  EXPECT_LE(sentAt, lateAt + 22);
  EXPECT_EQ(El(next).ubStatus, CQ_STATE_WAITING);
  Answer({0xA2, 0, 4, 0, '-', 'B', ' ', ' '});
  r.Tick();
  ASSERT_EQ(El(next).ubStatus, CQ_STATE_DONE);
  // Byte 5 tells the answers apart: 'B' here, but 'X' in the late one.
  EXPECT_EQ(El(next).ubRxData[5], 'B');

  // Without input after the repeat's answer, the wait still lasts until the
  // repeat's answer time has passed twice.
  r.fl->cq.CqElementPurge(next);
  const std::uint8_t again = Create(ReadRequest(3, 20, 1));
  for (int i = 0; i < 20 && El(again).ubAttempts < 2; ++i) r.Tick();
  const std::uint32_t againRepeat = r.fl->cq.udCqTimerCnt;
  Answer({0xA2, 0, 4, 0, 'D', 'X', 'C', 'U'});
  r.Tick();
  ASSERT_EQ(El(again).ubStatus, CQ_STATE_DONE);
  r.fl->cq.CqElementPurge(again);
  const std::size_t before = Sent();
  const std::uint8_t last = Create(ReadRequest(3, 20, 0));
  while (El(last).ubStatus == CQ_STATE_TO_SEND && r.fl->cq.udCqTimerCnt < againRepeat + 200) r.Tick();
  EXPECT_EQ(Sent(), before + 1);
  // Twice the answer time of 20 ms after the repeat, with one tick of tolerance above.
  EXPECT_GE(r.fl->cq.udCqTimerCnt, againRepeat + 40);
  EXPECT_LE(r.fl->cq.udCqTimerCnt, againRepeat + 42);
}

TEST_P(AnswerMatching, ALineThatNeverFallsQuietHoldsTheNextRequestOnlyForABoundedTime) {
  // Both attempts go unanswered and the request fails at about 48 ms, 24 ticks. A failed request
  // that was repeated also leaves the link under suspicion, so the next one is held.
  const std::uint8_t first = Create(ReadRequest(3, 20, 1));
  for (int i = 0; i < 40 && El(first).ubStatus != CQ_STATE_FAILED; ++i) r.Tick();
  ASSERT_EQ(El(first).ubStatus, CQ_STATE_FAILED);
  r.fl->cq.CqElementPurge(first);
  const std::uint8_t next = Create(ReadRequest(3, 20, 0));
  int ticks = 0;
  while (El(next).ubStatus == CQ_STATE_TO_SEND && ticks < 200) {
    // Each of these frames restarts the quiet time, so without an upper bound the next request
    // would never leave. Three answer times are 60 ms or 30 ticks, and one more tick is allowed
    // for the send.
    Answer({0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});  // noise on every tick
    r.Tick();
    ++ticks;
  }
  EXPECT_EQ(El(next).ubStatus, CQ_STATE_WAITING);
  EXPECT_LE(ticks, 31) << "at most three answer times";
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores; the names used only in traces above may contain spaces.
INSTANTIATE_TEST_SUITE_P(Links, AnswerMatching, ::testing::Values(LinkCase{"serial", false}, LinkCase{"udp", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace fwl
