/*
 * Polls the M16Flash commands call by call: a first call queues one element and returns
 * M16_PENDING, and later calls with the same arguments wait for that element to settle and then
 * turn it into a result code and data. No link, timer or peer runs, because the fixture writes
 * answers and failures straight into the queue. The commands share one exchange state, one handle
 * and one receive buffer, so the order of calls matters: a command called before the earlier one
 * was collected receives the earlier one's outcome.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/loader_fixture.h"

namespace fwl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives the exchange at the queue: the test plays the transmit handler and the
// receive dispatcher by settling the element the command created.
class M16FlashTest : public ::testing::Test {
 protected:
  // Node 5, port 2 and 200 ms are values the request test later looks for in the element, so a
  // field that is not carried over shows up.
  void SetUp() override {
    fl = &rig.StartAccepted();
    fl->rec.UserData.ubNode = 5;
    fl->rec.UserData.uwComPort = 2;
    fl->flash.udM16FlashComTimeoutMs = 200;
  }
  M16Flash& F() { return fl->flash; }
  // The handle is meaningful while an exchange is open. M16_PENDING alone does not prove that: a
  // refused M16FlashFuncReq also returns it, with its element already collected.
  CqElement& InFlight() { return fl->cq.cqDataQueue[F().ubM16FlashDataExchangeHandle]; }
  // Takes the first eight bytes of the element. Its uwTxLength is 10, so the last two bytes are
  // not compared by these tests.
  Bytes Sent() { return Bytes(InFlight().ubTxData.begin(), InFlight().ubTxData.begin() + 8); }
  void Answer(const Bytes& answer) {
    std::copy(answer.begin(), answer.end(), InFlight().ubRxData.begin());
    InFlight().ubStatus = CQ_STATE_DONE;
  }
  // The next call of a command picks its result code from rxError, so it has to be set along with
  // the status.
  void Fail(std::uint8_t rxError) {
    InFlight().ubRxError = rxError;
    InFlight().ubStatus = CQ_STATE_FAILED;
  }
  // Counts settled elements too: DONE and FAILED are not FREE, so the count drops to 0 once the
  // command has collected its result and released the element.
  int Busy() {
    int n = 0;
    for (const auto& e : fl->cq.cqDataQueue) n += e.ubStatus != CQ_STATE_FREE;
    return n;
  }

  test::LoaderRig rig;
  FirmwareLoader* fl = nullptr;
};

struct CommandCase {
  const char* name;
  std::function<std::uint8_t(M16Flash&, std::vector<std::uint32_t>&)> call;  // outputs collected in the vector
  Bytes request;
  // For most commands this is the request code plus 0x80, such as 0x20 and 0xA0 or 0x31 and 0xB1.
  // UpdateStart breaks the pattern: request 0xF0 expects 0x01.
  std::uint8_t answerCode;
  std::vector<std::uint32_t> outputs;  // expected, for answer data 0x11 0x22 0x33 0x44
};

// Each case makes three calls: one sends, one finds the element unsettled, one collects.
// Multi-byte values travel low byte first, so erase address 0x00012345 becomes 0x45 0x23 0x01 0x00
// in the request, and answer bytes 0x11 0x22 0x33 0x44 read as status 0x44332211.
TEST_F(M16FlashTest, EveryCommandsRequestAnswerCodeAndData) {
  std::uint8_t dest[4] = {0, 0, 0, 0};
  const std::uint8_t four[4] = {0xD0, 0xD1, 0xD2, 0xD3};
  const std::vector<CommandCase> cases = {
      {"Nop", [](M16Flash& f, auto&) { return f.M16FlashModeNop(3); }, {0x00, 0, 0, 0, 0, 0, 0, 0}, 0x80, {}},
      {"Reset", [](M16Flash& f, auto&) { return f.M16FlashModeReset(7, 3); }, {0x01, 7, 0, 0, 0, 0, 0, 0}, 0x81, {}},
      {"Status",
       [](M16Flash& f, auto& o) {
         std::uint32_t s = 0;
         const auto r = f.M16FlashModeStatus(7, s, 3);
         o.push_back(s);
         return r;
       },
       {0x02, 7, 0, 0, 0, 0, 0, 0}, 0x82, {0x44332211u}},
      {"FWload", [](M16Flash& f, auto&) { return f.M16FlashModeFWload(7, 9, 0); }, {0x03, 7, 9, 0, 0, 0, 0, 0},
       0x83, {}},
      {"AppStart", [](M16Flash& f, auto&) { return f.M16FlashModeAppStart(0x5000, 7, 3); },
       {0x04, 7, 0, 0, 0x00, 0x50, 0, 0}, 0x55, {}},  // any answer code is taken
      {"Erase", [](M16Flash& f, auto&) { return f.M16FlashFlashErase(7, 0x00012345, 3); },
       {0x20, 7, 0, 0, 0x45, 0x23, 0x01, 0x00}, 0xA0, {}},
      {"Prog", [](M16Flash& f, auto&) { return f.M16FlashProg(7, 0x0100, 0x00020000, 3); },
       {0x21, 7, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00}, 0xA1, {}},
      {"Read",
       [&](M16Flash& f, auto& o) {
         const auto r = f.M16FlashRead(7, 4, 0x00020410, dest, 3);
         o.assign(dest, dest + 4);
         return r;
       },
       {0x22, 7, 0x04, 0x00, 0x10, 0x04, 0x02, 0x00}, 0xA2, {0x11, 0x22, 0x33, 0x44}},
      {"BufferClear", [](M16Flash& f, auto&) { return f.M16FlashBufferClear(7, 3); }, {0x30, 7, 0, 0, 0, 0, 0, 0},
       0xB0, {}},
      {"BufferWrite", [&](M16Flash& f, auto&) { return f.M16FlashBufferWrite(7, 0x34, 0x12, four, 3); },
       {0x31, 7, 0x34, 0x12, 0xD0, 0xD1, 0xD2, 0xD3}, 0xB1, {}},
      {"BufferWriteM16", [&](M16Flash& f, auto&) { return f.M16FlashBufferWriteM16(7, 0x10, 2, four, 3); },
       {0x31, 7, 0x10, 2, 0xD0, 0xD1, 0, 0}, 0xB1, {}},
      {"BufferRead",
       [&](M16Flash& f, auto& o) {
         // Room for exactly the two bytes requested; the answer carries four, and the rest must
         // not be written here.
         std::uint8_t d[2] = {0, 0};
         const auto r = f.M16FlashBufferRead(7, 8, 2, d, 3);
         o.assign(d, d + 2);
         return r;
       },
       {0x32, 7, 8, 2, 0, 0, 0, 0}, 0xB2, {0x11, 0x22}},
      {"GatewayTimeout", [](M16Flash& f, auto&) { return f.M16FlashSetGatewayTimeout(7, 0x1234, 3); },
       {0x70, 7, 0, 0, 0x34, 0x12, 0, 0}, 0xF0, {}},
      {"GetVersion",
       [](M16Flash& f, auto& o) {
         // The outputs come back swapped against the answer: the first takes data byte one (0x22),
         // the second data byte zero (0x11).
         std::uint16_t a = 0, b = 0;
         const auto r = f.M16FlashGetVersion(7, a, b, 3);
         o = {a, b};
         return r;
       },
       {0x40, 7, 0x0A, 0, 0, 0, 0, 0}, 0xC0, {0x22, 0x11}},
      {"FuncReq",
       [](M16Flash& f, auto& o) {
         // The array is input and output at once: 1, 2, 3, 4 go out as the last four request
         // bytes, and the answer data replace them.
         std::uint8_t d[4] = {1, 2, 3, 4};
         const auto r = f.M16FlashFuncReq(7, 0x0F, 6, d, 3);
         o.assign(d, d + 4);
         return r;
       },
       {0x40, 7, 0x0F, 6, 1, 2, 3, 4}, 0xC0, {0x11, 0x22, 0x33, 0x44}},
      {"UpdateStart", [](M16Flash& f, auto&) { return f.M16FlashUpdateStart(7, 3); }, {0xF0, 7, 0, 0, 0, 0, 0, 0},
       0x01, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> out;
    EXPECT_EQ(c.call(F(), out), M16_PENDING) << c.name;
    EXPECT_EQ(Sent(), c.request) << c.name;
    EXPECT_EQ(InFlight().ubType, CQ_TYPE_DATA);
    EXPECT_EQ(InFlight().uwTxLength, 10);
    EXPECT_EQ(InFlight().ubNode, 5);
    EXPECT_EQ(InFlight().uwComPort, 2);
    EXPECT_EQ(InFlight().udTimeout, 200u);
    EXPECT_EQ(c.call(F(), out), M16_PENDING) << c.name << ": still waiting";
    Answer({c.answerCode, 0, 0, 0, 0x11, 0x22, 0x33, 0x44});
    // The Status case appends a value on each call, also on the two pending ones, so the vector
    // must be emptied before the collecting call.
    out.clear();
    EXPECT_EQ(c.call(F(), out), M16_OK) << c.name;
    EXPECT_EQ(out, c.outputs) << c.name;
    EXPECT_EQ(Busy(), 0) << c.name << ": element freed";
    // The cases run on one loader, so an exchange left open here would hand its result to the next
    // case.
    EXPECT_EQ(F().ubM16FlashDataExchangeState, 0);
  }
}

// UpdateStart accepts neither 0x80 nor its own request code 0xF0. GetVersion fails on the first
// 0x00 although it was given 5 retries, while M16FlashFuncReq repeats its request after such an
// answer.
TEST_F(M16FlashTest, UnexpectedAnswerCodesGiveNine) {
  struct Case {
    const char* name;
    std::function<std::uint8_t(M16Flash&)> call;
    std::uint8_t answerCode;
  };
  const Case cases[] = {
      {"FWload 0x84", [](M16Flash& f) { return f.M16FlashModeFWload(0, 0, 0); }, 0x84},
      {"UpdateStart 0x80", [](M16Flash& f) { return f.M16FlashUpdateStart(0, 3); }, 0x80},
      {"UpdateStart 0xF0", [](M16Flash& f) { return f.M16FlashUpdateStart(0, 3); }, 0xF0},
      {"GetVersion counts no refusals", [](M16Flash& f) {
         std::uint16_t a = 7, b = 7;
         return f.M16FlashGetVersion(0, a, b, 5);
       }, 0x00},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.call(F()), M16_PENDING);
    Answer({c.answerCode, 0, 0, 0, 1, 2, 3, 4});
    EXPECT_EQ(c.call(F()), M16_UNEXPECTED) << c.name;
    EXPECT_EQ(F().ubM16FlashRXbuffer[0], c.answerCode) << "the answer stays in the receive buffer";
  }
}

TEST_F(M16FlashTest, FailedElementsMapToResultCodes) {
  struct Case {
    std::uint8_t rxError, result;
  };
  // Errors 1, 2, 4 and 5 have results of their own; 0 and 7 show that other values fall back to 4.
  for (const Case c : {Case{1, 1}, Case{2, 3}, Case{4, 6}, Case{5, 2}, Case{0, 4}, Case{7, 4}}) {
    ASSERT_EQ(F().M16FlashBufferClear(1, 3), M16_PENDING);
    Fail(c.rxError);
    EXPECT_EQ(F().M16FlashBufferClear(1, 3), c.result) << "rxError " << int(c.rxError);
    EXPECT_EQ(Busy(), 0);
    EXPECT_EQ(F().ubM16FlashDataExchangeState, 0) << "the next call sends a new request";
  }
}

// The exchange does not remember which command opened it. The erase polls the buffer clear's
// element, receives 0xB0 and compares it with its own 0xA0.
TEST_F(M16FlashTest, CommandCalledWhileAnotherIsInFlightGetsThatResult) {
  ASSERT_EQ(F().M16FlashBufferClear(1, 3), M16_PENDING);
  const Bytes first = Sent();
  EXPECT_EQ(F().M16FlashFlashErase(1, 0x1000, 3), M16_PENDING);
  EXPECT_EQ(Busy(), 1) << "no second request is sent";
  EXPECT_EQ(Sent(), first);
  Answer({0xB0, 0, 0, 0, 0, 0, 0, 0});
  // The erase gets the buffer-clear answer and sees an unexpected code.
  EXPECT_EQ(F().M16FlashFlashErase(1, 0x1000, 3), M16_UNEXPECTED);
}

TEST_F(M16FlashTest, RefusalsAreCountedPerRequest) {
  std::uint8_t d[4] = {0, 0, 0, 0};
  // Retries 3: two refusals are repeated, the third gives 9.
  for (int round = 0; round < 2; ++round) {
    // One refusal takes two calls: the first sends, the second collects the refusal and returns
    // M16_PENDING without an element in flight. The second round shows that the count starts
    // afresh after a final failure.
    for (int refusal = 1; refusal <= 3; ++refusal) {
      ASSERT_EQ(F().M16FlashFuncReq(1, 0x0A, 0, d, 3), M16_PENDING);  // sends
      ASSERT_EQ(Busy(), 1);
      Answer({0xC1, 0, 0, 0, 0, 0, 0, 0});
      EXPECT_EQ(F().M16FlashFuncReq(1, 0x0A, 0, d, 3), refusal < 3 ? M16_PENDING : M16_UNEXPECTED)
          << "round " << round << " refusal " << refusal;
    }
  }
  // A request that succeeds after a refusal leaves the next one a full count.
  ASSERT_EQ(F().M16FlashFuncReq(1, 0x0A, 0, d, 2), M16_PENDING);
  // 0x00 counts as a refusal just as 0xC1 does.
  Answer({0x00, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(F().M16FlashFuncReq(1, 0x0A, 0, d, 2), M16_PENDING);  // refused once
  ASSERT_EQ(F().M16FlashFuncReq(1, 0x0A, 0, d, 2), M16_PENDING);  // sends the request again
  Answer({0xC0, 0, 0, 0, 9, 8, 7, 6});
  ASSERT_EQ(F().M16FlashFuncReq(1, 0x0A, 0, d, 2), M16_OK);
  EXPECT_EQ(d[0], 9);
  ASSERT_EQ(F().M16FlashFuncReq(1, 0x0A, 0, d, 2), M16_PENDING);
  Answer({0x00, 0, 0, 0, 0, 0, 0, 0});
  // With 2 retries the second refusal fails. Had the refusal before the success still counted,
  // this one would be the second and give M16_UNEXPECTED.
  EXPECT_EQ(F().M16FlashFuncReq(1, 0x0A, 0, d, 2), M16_PENDING) << "a new request starts its own count";
  // Retries 0: the first refusal fails.
  ASSERT_EQ(F().M16FlashFuncReq(1, 0x0A, 0, d, 0), M16_PENDING);
  Answer({0x00, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(F().M16FlashFuncReq(1, 0x0A, 0, d, 0), M16_UNEXPECTED);
}

TEST_F(M16FlashTest, BlockSizeAnswerIsDataByteOneTimes256) {
  // Data byte zero does not contribute: 0x80 0x00 gives 0, and 0x00 0x04 gives 4 * 256 = 1024.
  for (const auto& [b0, b1, size] : std::vector<std::tuple<int, int, int>>{{0x00, 0x04, 1024}, {0x80, 0x00, 0}}) {
    std::uint8_t d[4] = {0, 0, 0, 0};
    ASSERT_EQ(F().M16FlashFuncReq(1, FN_BLOCK_SIZE, 0, d, 3), M16_PENDING);
    Answer({0xC0, 0, 0, 0, static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1), 0x55, 0x66});
    ASSERT_EQ(F().M16FlashFuncReq(1, FN_BLOCK_SIZE, 0, d, 3), M16_OK);
    EXPECT_EQ(d[1] * 256, size);
  }
}

TEST_F(M16FlashTest, FullQueueFailsWithoutPollingAForeignHandle) {
  CqElement other{};
  other.ubType = CQ_TYPE_DATA;
  std::uint8_t h = 0;
  // Ten elements fill the queue, so the command's own create fails. Its handle then names no
  // element of its own, and polling it could settle or free somebody else's.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(fl->cq.CqElementCreate(other, h), 0);
  const auto before = fl->cq.cqDataQueue;
  EXPECT_EQ(F().M16FlashBufferClear(1, 3), M16_ERR_FAILED);
  EXPECT_EQ(F().ubM16FlashDataExchangeState, 0);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(fl->cq.cqDataQueue[i].ubStatus, before[i].ubStatus);
  // Once an element is free again, the next call sends.
  fl->cq.CqElementPurge(4);
  // Slot 4 is the one free place, so the new element must land there.
  EXPECT_EQ(F().M16FlashBufferClear(1, 3), M16_PENDING);
  EXPECT_EQ(F().ubM16FlashDataExchangeHandle, 4);
}

}  // namespace
}  // namespace fwl
