// The node on its pseudo-terminal: line rates, the SDO switch, block and
// buffer transfers, pacing, faults and bad bytes, all seen from the terminal
// side as the tool would see them.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "link/crc.h"
#include "sim_fixture.h"

using namespace simtest;
using fwl::sim::CpuMode;
using fwl::sim::kSwitchVariants;
using fwl::sim::Node;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the node on a real pseudo-terminal and acts as the tool on its other end. Bytes only get
// through when both ends agree on the rate, so the tests move the client's rate in step with the
// node, and silence is itself a result. They lead from finding the node at a rate, through the SDO
// write that starts its loader, to programming, injected faults, noise and the update of the
// loader. Results are read from the frames and from the transcript the node keeps. The wait below
// is how long silence must last to count.
constexpr int kSilenceMs = 250;

struct RateCase {
  std::vector<std::uint32_t> loaderRates;
  std::uint32_t probe;
  bool answered;
};

class ProbeRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(ProbeRate, AnsweredOnlyAtARateTheLoaderListensAt) {
  const RateCase& rc = GetParam();
  auto cpu = loaderCpu(0, "DXCU-A");
  cpu.loaderRates = rc.loaderRates;
  RunningSim sim(nodeOf({cpu}), true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  ASSERT_TRUE(pty.ok());
  pty.setBaud(rc.probe);
  // An expected answer gets up to 1.5 s and normally ends the wait early; expected silence costs
  // its full time, so that wait is kept short.
  auto a = pty.request(fn(0, 0x0A), 0, rc.answered ? 1500 : kSilenceMs);
  if (rc.answered) {
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0], 0xC0);
    EXPECT_EQ(hi16(*a), 107);  // revision number
    EXPECT_EQ(lo16(*a), 2);    // revision index
    EXPECT_TRUE(sim.entries("in", "noise").empty());
  } else {
    EXPECT_FALSE(a);
    auto noise = sim.entries("in", "noise");
    ASSERT_FALSE(noise.empty());
    // The node did receive the probe, but as noise tagged with the client's rate, which tells a
    // rate mismatch from a lost frame.
    EXPECT_EQ(noise.front().baud, rc.probe);
    EXPECT_TRUE(sim.entries("out", "data").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ProbeRate,
                         ::testing::Values(RateCase{{38400}, 38400, true},
                                           RateCase{{38400}, 19200, false},
                                           RateCase{{38400}, 9600, false},
                                           RateCase{{9600}, 9600, true},
                                           RateCase{{9600}, 38400, false},
                                           RateCase{{19200, 38400}, 19200, true},
                                           RateCase{{9600, 19200, 38400}, 4800, false}),
                         [](const ::testing::TestParamInfo<RateCase>& i) {
                           // Each case needs a name of its own: rates 19200 and 38400 probed at
                           // 19200 give Loader19200_38400_Probe19200.
                           std::string name = "Loader";
                           for (auto r : i.param.loaderRates) name += std::to_string(r) + "_";
                           return name + "Probe" + std::to_string(i.param.probe);
                         });

TEST(SimSerial, TheTerminalStartsCookedSoAToolThatForgetsRawModeGetsNoAnswer) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A")}), true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  // O_NOCTTY keeps the device from becoming the test's controlling terminal; O_NONBLOCK keeps open
  // and read from blocking.
  const int fd = open(sim->devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_NE(t.c_lflag & ICANON, 0u);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  EXPECT_NE(t.c_oflag & OPOST, 0u);
  // Only the rate set: the probe's byte 0x0A leaves as CR LF, and the answer
  // would wait for a line end anyway.
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  const Bytes probe = dataFrame(0x600, fn(0, 0x0A));
  ASSERT_EQ(write(fd, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
  Bytes got;
  // The whole wait is used, in slices of at most 20 ms, because all bytes, echo included, are
  // collected before they are judged as a frame.
  for (auto end = Clock::now() + std::chrono::milliseconds(kSilenceMs); Clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  close(fd);
  EXPECT_FALSE(parseDataFrame(got, 0x580)) << "a cooked terminal must not carry the exchange";
  // In raw mode the same probe is answered.
  PtyClient pty(sim->devicePath());
  EXPECT_TRUE(pty.request(fn(0, 0x0A)));
}

TEST(SimSerial, FirmwareLoadFixesTheLineAt9600AndFunction0BMovesIt) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A")}), true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  pty.setBaud(38400);
  // The answer to 0x03 still arrives at 38400; the move to 9600 takes effect after it.
  auto a = pty.request(req(0x03, 0));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0x83);
  // The loader now listens at 9600 only.
  EXPECT_FALSE(pty.request(fn(0, 0x0A), 0, kSilenceMs));
  pty.setBaud(9600);
  ASSERT_TRUE(pty.request(fn(0, 0x0A)));
  // Function 0x0B with code 1: the answer still comes at 9600, then 19200.
  a = pty.request(fn(0, 0x0B, 0, 1));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0xC0);
  EXPECT_FALSE(pty.request(fn(0, 0x0A), 0, kSilenceMs));
  pty.setBaud(19200);
  ASSERT_TRUE(pty.request(fn(0, 0x0A)));
  // A rate code outside 0..2 is refused and changes nothing.
  a = pty.request(fn(0, 0x0B, 0, 3));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], kRefused);
  ASSERT_TRUE(pty.request(fn(0, 0x0A)));
  // A reset ends firmware-load mode: the loader listens at all its rates again.
  ASSERT_TRUE(pty.request(req(0x01, 0)));
  pty.setBaud(38400);
  EXPECT_TRUE(pty.request(fn(0, 0x0A)));
}

TEST(SimSerial, DeafRateFaultSilencesOneRateOnly) {
  auto cfg = nodeOf({loaderCpu(0, "DXCU-A")});
  fwl::sim::FaultSpec f;
  std::string err;
  ASSERT_TRUE(fwl::sim::parseFaultSpec("deaf:baud=19200", f, err)) << err;
  cfg.faults.push_back(f);
  RunningSim sim(cfg, true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  pty.setBaud(19200);
  EXPECT_FALSE(pty.request(fn(0, 0x0A), 0, kSilenceMs));
  auto noise = sim.entries("in", "noise");
  ASSERT_FALSE(noise.empty());
  // The fault field tells this silence from an ordinary rate mismatch, which is logged as noise
  // too.
  EXPECT_EQ(noise.front().fault, "deaf");
  pty.setBaud(38400);
  EXPECT_TRUE(pty.request(fn(0, 0x0A)));
}

// ---------------------------------------------------------------- SDO switch

class SdoSwitch : public ::testing::TestWithParam<int> {};

TEST_P(SdoSwitch, OnlyTheApplicationsVariantAnswersAndItsWriteStartsTheLoader) {
  const int k = GetParam();
  // Its loader hears only 38400 at power-up; started by the switch it answers at 9600.
  auto cpu = appCpu(0, "DXCU-A", static_cast<std::uint8_t>(k));
  cpu.loaderRates = {38400};
  RunningSim sim(nodeOf({cpu}, 3), true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  pty.setBaud(9600);
  // Node 3 adds its number to both identifiers: 0x600 + 3 for requests, 0x580 + 3 for answers.
  const std::uint16_t rq = 0x603, ans = 0x583;
  const auto& own = kSwitchVariants[static_cast<std::size_t>(k)];

  // The probes in the tool's order: only the application's own variant is read.
  for (std::size_t j = 0; j < kSwitchVariants.size(); ++j) {
    const auto& v = kSwitchVariants[j];
    pty.send(sdoFrame(v.frameMode, rq, sdo(0x40, v.index, 0, 0)));
    const std::size_t len = v.frameMode == 1 ? 13 : v.frameMode == 2 ? 9 : 11;
    // A probe in the application's own frame mode is answered even if its object is foreign, so
    // exactly one frame is read. In another mode the node must stay silent, which takes the full
    // wait to confirm.
    Bytes raw = v.frameMode == own.frameMode ? pty.readN(len, 1000) : pty.readFor(kSilenceMs);
    if (v.frameMode != own.frameMode) {
      EXPECT_TRUE(raw.empty()) << "probe " << j << " in another frame mode was answered";
      continue;
    }
    auto a = parseSdoFrame(v.frameMode, raw, ans);
    ASSERT_TRUE(a) << "probe " << j;
    if (static_cast<int>(j) == k) {
      EXPECT_EQ((*a)[0], 0x43);
      // The index is carried low byte first in bytes 1 and 2.
      EXPECT_EQ((*a)[1], own.index & 0xFF);
      EXPECT_EQ((*a)[2], own.index >> 8);
    } else {
      EXPECT_EQ((*a)[0], 0x80) << "probe " << j << " of another object must be aborted";
    }
  }
  // A write of the wrong value is aborted and leaves the application running.
  pty.send(sdoFrame(own.frameMode, rq, sdo(own.command, own.index, own.subindex, own.value ^ 0x1)));
  const std::size_t ownLen = own.frameMode == 1 ? 13 : own.frameMode == 2 ? 9 : 11;
  auto a = parseSdoFrame(own.frameMode, pty.readN(ownLen, 1000), ans);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0x80);
  EXPECT_EQ(word(*a), fwl::sim::kSdoAbortValue);

  // The variant's switch write is confirmed; then the loader runs.
  pty.send(sdoFrame(own.frameMode, rq, sdo(own.command, own.index, own.subindex, own.value)));
  a = parseSdoFrame(own.frameMode, pty.readN(ownLen, 1000), ans);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0x60);
  // The node works in its own thread, so its state is read through withNode and after the
  // confirmation.
  EXPECT_EQ(sim->withNode([](Node& n) { return n.cpus()[0].mode; }), CpuMode::Loader);
  pty.send(sdoFrame(own.frameMode, rq, sdo(0x40, own.index, 0, 0)));
  EXPECT_TRUE(pty.readFor(kSilenceMs).empty()) << "the loader speaks no SDO";
  pty.setBaud(38400);
  // With loaderRates set to 38400 alone, a loader started at power-up would answer here, so
  // silence proves the start by the switch.
  EXPECT_FALSE(pty.request(fn(0, 0x0A), 3, kSilenceMs)) << "the switched loader hears only 9600";
  pty.setBaud(9600);
  auto b = pty.request(fn(0, 0x0A), 3);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[0], 0xC0);
}

INSTANTIATE_TEST_SUITE_P(Variants, SdoSwitch, ::testing::Values(0, 1, 2, 3),
                         [](const auto& i) { return "Variant" + std::to_string(i.param); });

TEST(SimSerial, ApplicationWithoutVariantAnswersNoProbe) {
  RunningSim sim(nodeOf({appCpu(0, "DXCU-A", std::nullopt)}), true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  // Every variant is tried in turn, so none can be answered by default.
  for (const auto& v : kSwitchVariants) {
    pty.send(sdoFrame(v.frameMode, 0x600, sdo(0x40, v.index, 0, 0)));
    EXPECT_TRUE(pty.readFor(150).empty());
  }
  // The running application still takes the firmware-load command at its rate.
  auto a = pty.request(req(0x03, 0));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0x83);
}

// ---------------------------------------------------------------- flashing

class SerialFlash : public ::testing::TestWithParam<bool> {};

TEST_P(SerialFlash, ProgramsAndReportsTheImagesCrc32) {
  const bool blockMode = GetParam();
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A", 256)}), true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  pty.setBaud(38400);

  // The tool's side has to follow the node once firmware-load mode begins: down to 9600 first,
  // then up to 38400 when the node has agreed to code 2. If function 0x0B is refused, the client
  // stays at 9600, where the node still listens.
  struct RaisingLink : SerialLink {
    using SerialLink::SerialLink;
    void afterFwLoad() override {
      pty.setBaud(9600);
      auto a = pty.request(fn(0, 0x0B, 0, 2));
      if (a && (*a)[0] == 0xC0) pty.setBaud(38400);
    }
  } link(pty, 0);

  Segment seg{0x8000, 1, appData(1234, 5, 900, 7)};
  auto r = programSegment(link, 0, seg, 256, blockMode);
  ASSERT_TRUE(r.ok) << r.step;
  // 900 bytes less the first 8 leave 892. The same value must come back from programming and from
  // the stored header through function 0x13.
  std::uint32_t expected = fwl::CRC32calculationS(seg.data.data() + 8, 892);
  EXPECT_EQ(r.crc, expected);
  auto hdr = link.ask(fn(0, 0x13));
  auto len = link.ask(fn(0, 0x12));
  auto rev = link.ask(fn(0, 0x11));
  ASSERT_TRUE(hdr && len && rev);
  EXPECT_EQ(word(*hdr), expected);
  EXPECT_EQ(word(*len), 892u);
  EXPECT_EQ(hi16(*rev), 1234);
  EXPECT_EQ(lo16(*rev), 5);
  // The transcript proves which way the data took: raw blocks in one mode, data frames in the
  // other.
  EXPECT_FALSE(sim.entries("in", blockMode ? "block" : "data").empty());
  // The whole block was programmed: the bytes behind the image stay erased.
  auto tail = link.ask(req(0x22, 0, 4, 0, 0x8000 + 900));
  // 900 is 3 x 256 + 132, so the last block reaches to 1024 and the four bytes read here lie
  // inside it.
  ASSERT_TRUE(tail);
  EXPECT_EQ(word(*tail), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Modes, SerialFlash, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "BlockMode" : "BufferMode"; });

TEST(SimSerial, PacedLineTakesTheLineTimeAndTooSlowABlockIsDiscarded) {
  auto cpu = loaderCpu(0, "DXCU-A", 1024);
  RunningSim sim(nodeOf({cpu}), true, false, /*pace=*/true);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  pty.setBaud(9600);
  auto t = Clock::now();
  ASSERT_TRUE(pty.request(fn(0, 0x0A)));
  // 12 bytes each way at 9600 baud: at least 24 x 10 / 9600 s.
  EXPECT_GE(Clock::now() - t, std::chrono::microseconds(24 * 10 * 1000000 / 9600));

  Bytes blk(1024);
  for (std::size_t i = 0; i < blk.size(); ++i) blk[i] = static_cast<std::uint8_t>(i * 7);
  // One block transfer: announce 1024 bytes with 0x33, send them raw, then ask with function 0x0C
  // for a CRC over 4 << 8 = 1024 bytes. That CRC tells what the buffer really holds. A missing
  // answer yields 0 and is already recorded as a failure.
  auto send = [&](std::uint32_t baud) {
    pty.setBaud(baud);
    EXPECT_TRUE(pty.request(req(0x30, 0)));
    auto a = pty.request(req(0x33, 0, 0, 0, 1024));
    EXPECT_TRUE(a && (*a)[0] == 0xB3);
    pty.send(blk);
    // The long wait covers the 1.07 s that the paced line needs at 9600 for the block queued ahead
    // of this request.
    auto c = pty.request(fn(0, 0x0C, 4u << 8), 0, 4000);
    EXPECT_TRUE(c);
    return c ? lo16(*c) : 0;
  };
  // 1024 bytes at 9600 baud take 1.07 s, more than the 1000 ms the loader allows.
  Bytes erased(1024, 0xFF);
  // The CRC of 1024 bytes of 0xFF means that nothing of the late block stayed in the buffer.
  EXPECT_EQ(send(9600), crc16(erased, 1024));
  // Either record will do: a time-out event, or a block entry whose note says it was discarded.
  bool discarded = !sim.entries("event", "block-timeout").empty();
  for (auto& e : sim.entries("in", "block"))
    discarded = discarded || e.note.find("discarded") != std::string::npos;
  EXPECT_TRUE(discarded);
  // At 38400 the same block takes 0.27 s and arrives whole.
  ASSERT_TRUE(pty.request(fn(0, 0x0B, 0, 2)));
  EXPECT_EQ(send(38400), crc16(blk, 1024));
}

// ---------------------------------------------------------------- faults on the wire

TEST(SimSerial, AnswerFaultsShowOnTheLine) {
  struct Case {
    const char* fault;
    // Each check gets a fresh node, so nth=1 means the first answer of that check. A plain
    // function pointer is enough because the lambdas capture nothing.
    void (*check)(PtyClient&);
  };
  const Case cases[] = {
      {"drop:nth=1",
       [](PtyClient& p) {
         EXPECT_FALSE(p.request(fn(0, 0x0A), 0, kSilenceMs));
         // The rule hit the first answer only, so the second request gets through.
         EXPECT_TRUE(p.request(fn(0, 0x0A)));
       }},
      {"corrupt:nth=1",
       [](PtyClient& p) {
         p.send(dataFrame(0x600, fn(0, 0x0A)));
         Bytes a = p.readN(12, 1000);
         EXPECT_EQ(a.size(), 12u);
         EXPECT_FALSE(parseDataFrame(a, 0x580)) << "a corrupted answer must fail its CRC";
         EXPECT_TRUE(p.request(fn(0, 0x0A)));
       }},
      {"garbage:nth=1,len=5",
       [](PtyClient& p) {
         p.send(dataFrame(0x600, fn(0, 0x0A)));
         Bytes a = p.readFor(300);
         // Five garbage bytes in front of a 12-byte frame.
         ASSERT_EQ(a.size(), 17u);
         EXPECT_TRUE(parseDataFrame(Bytes(a.begin() + 5, a.end()), 0x580));
       }},
      {"duplicate:nth=1,count=2",
       [](PtyClient& p) {
         p.send(dataFrame(0x600, fn(0, 0x0A)));
         Bytes a = p.readFor(300);
         // count=2 adds two copies to the answer: 3 x 12 = 36 bytes.
         ASSERT_EQ(a.size(), 36u);
         const auto first = parseDataFrame(Bytes(a.begin(), a.begin() + 12), 0x580);
         ASSERT_TRUE(first);
         for (std::size_t k = 1; k < 3; ++k)
           EXPECT_EQ(parseDataFrame(Bytes(a.begin() + 12 * k, a.begin() + 12 * (k + 1)), 0x580), first);
         EXPECT_TRUE(p.request(fn(0, 0x0A)));  // the next answer comes once
       }},
      {"delay:ms=400,nth=1",
       [](PtyClient& p) {
         p.send(dataFrame(0x600, fn(0, 0x0A)));
         // 150 ms is well inside the 400 ms delay, so nothing may have come yet.
         EXPECT_TRUE(p.readFor(150).empty());
         EXPECT_TRUE(parseDataFrame(p.readN(12, 2000), 0x580));
       }},
      {"refuse:req=0x40,fn=0x0A,count=1",
       [](PtyClient& p) {
         auto a = p.request(fn(0, 0x0A));
         ASSERT_TRUE(a);
         EXPECT_EQ((*a)[0], kRefused);
         EXPECT_EQ(word(*a), 9u);
         // count=1 is used up, so the same request is now accepted.
         a = p.request(fn(0, 0x0A));
         ASSERT_TRUE(a);
         EXPECT_EQ((*a)[0], 0xC0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto cfg = nodeOf({loaderCpu(0, "DXCU-A")});
    fwl::sim::FaultSpec f;
    std::string err;
    ASSERT_TRUE(fwl::sim::parseFaultSpec(c.fault, f, err)) << err;
    cfg.faults.push_back(f);
    RunningSim sim(cfg, true, false);
    ASSERT_TRUE(sim.started) << sim.error;
    PtyClient pty(sim->devicePath());
    c.check(pty);
    bool marked = false;
    for (auto& e : sim->transcript()) marked = marked || !e.fault.empty();
    EXPECT_TRUE(marked) << "the transcript names the fault";
  }
}

TEST(SimSerial, AnswerArrivesGarbledWhenTheToolChangedItsRateMeanwhile) {
  auto cfg = nodeOf({loaderCpu(0, "DXCU-A")});
  fwl::sim::FaultSpec f;
  std::string err;
  ASSERT_TRUE(fwl::sim::parseFaultSpec("delay:ms=300", f, err)) << err;
  cfg.faults.push_back(f);
  RunningSim sim(cfg, true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  pty.setBaud(9600);
  pty.send(dataFrame(0x600, fn(0, 0x0A)));
  // The request's 12 bytes take 12.5 ms at 9600, so 50 ms lets them through, and the rate changes
  // well before the answer, which is held back for 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pty.setBaud(38400);
  Bytes a = pty.readN(12, 1500);
  EXPECT_EQ(a.size(), 12u);
  // All 12 bytes arrive, since the wrong rate spoils their content and not their number.
  EXPECT_FALSE(parseDataFrame(a, 0x580));
}

// ---------------------------------------------------------------- bad input

TEST(SimSerial, GarbageAndBadFramesGetNoAnswerAndStayBounded) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A"), loaderCpu(2, "DXCU-C")}, 4), true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  std::mt19937 rng(5);
  Bytes noise(20000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  // 20000 bytes far exceed one frame, so a receiver that kept them all would show it in
  // maxFrameBytes below.
  pty.send(noise);
  pty.readFor(300);
  // A frame with a wrong CRC, one for another node, one for an unknown CPU: silence.
  Bytes bad = dataFrame(0x604, fn(0, 0x0A));
  bad[11] ^= 0x55;
  pty.send(bad);
  EXPECT_TRUE(pty.readFor(kSilenceMs).empty());
  pty.send(dataFrame(0x605, fn(0, 0x0A)));
  EXPECT_TRUE(pty.readFor(kSilenceMs).empty());
  EXPECT_FALSE(pty.request(fn(9, 0x0A), 4, kSilenceMs));
  // Five bytes of a frame, then nothing: dropped when the frame time is over.
  Bytes whole = dataFrame(0x604, fn(0, 0x0A));
  pty.send(Bytes(whole.begin(), whole.begin() + 5));
  // Without this pause the next request would be joined to the five bytes left over.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The node still answers, the CPU at index 2 at address 4 + 2.
  auto a = pty.request(fn(6, 0x15), 4);
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), 0x2000u);
  auto st = sim->stats();
  EXPECT_LT(st.maxFrameBytes, fwl::sim::kDataFrameLen) << "never more than a partial frame is kept";
  EXPECT_GT(st.discardedBytes, 0u);
  bool timedOut = false;
  for (auto& e : sim.entries("in", "discarded"))
    timedOut = timedOut || e.note.find("timed out") != std::string::npos;
  EXPECT_TRUE(timedOut);
}

}  // namespace

namespace {

TEST(SimSerial, BootloaderUpdateTakesTheStagedRevisionAndEmptiesTheApplication) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A", 1024)}), true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  SerialLink link(pty, 0);
  // Before an updater runs, the loader refuses the update start.
  auto a = link.ask(req(0xF0, 0));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], kRefused);
  EXPECT_EQ(word(*a), 6u);

  Segment header{0x8000, 1, appData(500, 1, 1024, 3)};
  Bytes loader(2048, 0x5A);
  // Offset 1040 is 0x410, so in the segment at 0x20000 these bytes lie at 0x20410, where they are
  // read back below as 0x0007002A.
  loader[1040] = 0x2A;  // revision number 42
  loader[1041] = 0x00;
  loader[1042] = 0x07;  // revision index 7
  loader[1043] = 0x00;
  Segment staged{0x20000, 1, loader};
  ASSERT_TRUE(programSegment(link, 0, header, 1024, true).ok);
  // The staged loader is filler around a revision and not an application image, so the CRC check
  // is left out.
  ASSERT_TRUE(programSegment(link, 0, staged, 1024, true, true, /*checkCrc=*/false).ok);

  // The tool's sequence: line to 9600, start the updater, monitoring time, update start.
  a = link.ask(fn(0, 0x0B, 0, 0));
  ASSERT_TRUE(a && (*a)[0] == 0xC0);
  a = link.ask(req(0x04, 0, 0, 0, 0x5000));
  ASSERT_TRUE(a);
  EXPECT_EQ(sim->withNode([](Node& n) { return n.cpus()[0].mode; }), CpuMode::Updater);
  a = link.ask(fn(0, 0x0E, 20));
  ASSERT_TRUE(a && (*a)[0] == 0xC0);
  a = link.ask(req(0xF0, 0));
  ASSERT_TRUE(a);
  // This answer is 0x01, unlike those to 0x03 and 0x33, where 0x83 and 0xB3 are the request code
  // plus 0x80.
  EXPECT_EQ((*a)[0], 0x01);
  a = link.ask(fn(0, 0x0B, 0, 2));
  ASSERT_TRUE(a && (*a)[0] == 0xC0);
  // The client follows only after the answer to function 0x0B has come at the old rate.
  pty.setBaud(38400);
  a = link.ask(fn(0, 0x0A));
  ASSERT_TRUE(a);
  // 42 and 7 are the staged values; the loader began as 107 and 2.
  EXPECT_EQ(hi16(*a), 42);
  EXPECT_EQ(lo16(*a), 7);
  a = link.ask(req(0x22, 0, 4, 0, 0x20410));
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), 0x0007002Au);
  a = link.ask(fn(0, 0x11));
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), 0xFFFFFFFFu) << "the application area is left empty";
  a = link.ask(fn(0, 0x12));
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), 0xFFFFFFFFu);
}

TEST(SimSerial, UpdateStartWithoutAStagedLoaderIsRefused) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A")}), true, false);
  ASSERT_TRUE(sim.started) << sim.error;
  PtyClient pty(sim->devicePath());
  SerialLink link(pty, 0);
  // The updater has to run first: without it 0xF0 is refused with code 6, and the test would not
  // reach the missing loader, code 7.
  ASSERT_TRUE(link.ask(req(0x04, 0, 0, 0, 0x5000)));
  auto a = link.ask(req(0xF0, 0));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], kRefused);
  EXPECT_EQ(word(*a), 7u);
  // The refused update left the old loader revision in place.
  EXPECT_EQ(sim->withNode([](Node& n) { return n.cpus()[0].bootRev.number; }), 107);
}

}  // namespace
