// The node behind its Ethernet gateway: frame fields, every request of the
// flash protocol, faults, and datagrams and requests that must not hurt it.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "link/crc.h"
#include "sim_fixture.h"

using namespace simtest;
using fwl::sim::CpuMode;
using fwl::sim::Node;

namespace {

// Each test starts a simulated node in a RunningSim, talks to its UDP port through a UdpClient,
// and judges the result by the answers, the transcript entries or the node's own state. Requests
// are eight bytes built by req(), fn() or sdo(). An accepted loader request comes back with its
// code plus 0x80, a refused one with kRefused and a reason number in word(). Most loader work
// depends on earlier requests, so the order inside a test matters. Where no answer may come, the
// client waits only the short time set here, which is therefore the cost of each such check.
constexpr int kSilenceMs = 200;

TEST(SimUdp, AnswersCarryTheGatewayAndToolAddressesAndTheNodesIdentifier) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A"), loaderCpu(2, "DXCU-C")}, 5), false, true);
  ASSERT_TRUE(sim.started) << sim.error;
  UdpClient udp(sim->udpPort());
  // request() checks length, CRC (low byte first), marker, sender = gateway,
  // receiver = our address, type 0x001A and identifier 0x585.
  auto a = udp.request(fn(0, 0x0A), 5);
  ASSERT_TRUE(a) << udp.lastProblem;
  EXPECT_EQ((*a)[0], 0xC0);
  // The CPU at index 2 answers at address 5 + 2; its name is at info + 24.
  a = udp.request(req(0x22, 7, 4, 0, 0x2000 + 24), 5);
  ASSERT_TRUE(a) << udp.lastProblem;
  EXPECT_EQ(std::string(a->begin() + 4, a->end()), "DXCU");
  a = udp.request(req(0x22, 7, 4, 0, 0x2000 + 28), 5);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[4], '-');
  EXPECT_EQ((*a)[5], 'C');
  EXPECT_EQ((*a)[6], 0);
  // Nobody at address 6 or 2, and node 4's identifier is not ours.
  EXPECT_FALSE(udp.request(fn(6, 0x0A), 5, false, kSilenceMs));
  // The index alone is not an address: with node number 5, index 2 is reached at 7 and not at 2.
  EXPECT_FALSE(udp.request(fn(2, 0x0A), 5, false, kSilenceMs));
  EXPECT_FALSE(udp.request(fn(0, 0x0A), 4, false, kSilenceMs));
}

TEST(SimUdp, GatewayAddressFromTheNodeFileIsTheOneInItsFrames) {
  auto cfg = nodeOf({loaderCpu(0, "DXCU-A")});
  cfg.gatewayIp = "10.1.2.3";
  RunningSim sim(cfg, false, true);
  ASSERT_TRUE(sim.started) << sim.error;
  UdpClient udp(sim->udpPort());
  EXPECT_FALSE(udp.request(fn(0, 0x0A), 0, false, kSilenceMs)) << "addressed to 127.0.0.1";
  // The entry proves that the datagram arrived and was set aside as foreign; silence alone could
  // also mean that it was lost.
  ASSERT_EQ(sim.entries("in", "foreign").size(), 1u);
  udp.gateway = {3, 2, 1, 10};
  auto a = udp.request(fn(0, 0x0A));
  ASSERT_TRUE(a) << udp.lastProblem;
  EXPECT_EQ((*a)[0], 0xC0);
}

// The modelled turn-around: every answer leaves the latency after its
// request, a program request's answer its programming time per KiB later still.
TEST(SimUdp, AnswersLeaveAfterTheLatencyAndProgramsAfterTheirProgrammingTime) {
  auto o = RunningSim::Options(nodeOf({loaderCpu(0, "DXCU-A", 1024)}), false, true);
  o.latencyMs = 40;
  o.programMsPerKiB = 60;
  RunningSim sim(o);
  ASSERT_TRUE(sim.started) << sim.error;
  UdpClient udp(sim->udpPort());
  ASSERT_TRUE(udp.request(req(0x03, 0)));
  // The length is sent high byte first: 0x04 0x00 is 1024 bytes, which also fills the configured
  // buffer exactly.
  auto a = udp.request(req(0x21, 0, 0x00, 0x04, 0x8000));  // 1 KiB
  ASSERT_TRUE(a) << udp.lastProblem;
  EXPECT_EQ((*a)[0], 0xA1);
  a = udp.request(req(0x21, 0, 0x00, 0x02, 0x8400));  // half a KiB
  ASSERT_TRUE(a) << udp.lastProblem;
  EXPECT_EQ((*a)[0], 0xA1);
  const auto in = sim.entries("in", "gw-data");
  const auto out = sim.entries("out", "gw-data");
  ASSERT_EQ(in.size(), 3u);
  ASSERT_EQ(out.size(), 3u);
  // The first request only costs the latency. The programs add 60 ms for 1 KiB and 30 ms for 512
  // bytes, so at least 100 and 70 ms must pass.
  const double least[3] = {40, 40 + 60, 40 + 30};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Only a lower bound is checked, because a busy machine can make any answer later. Pairing by
    // index works since each request is sent after the previous answer.
    EXPECT_GE(out[i].tMs - in[i].tMs, least[i] - 0.5);
  }
}

// The header fields a real gateway checks: a frame that fails one is not
// answered, and the transcript says why.
TEST(SimUdp, HeaderFieldsAreCheckedLikeARealGateway) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A")}), false, true);
  ASSERT_TRUE(sim.started) << sim.error;
  UdpClient udp(sim->udpPort());
  // One damaged header byte: its offset in the frame, the value written there and the exact note
  // the transcript must carry.
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    std::string note;
  };
  const std::string wrongSender = "sender field is not the datagram's source address";
  const Case cases[] = {
      // 127.0.0.1 written first number first: the byte order a tool may get wrong.
      {"sender in the wrong byte order", 7, 127, wrongSender},
      {"another sender", 8, 7, wrongSender},
      {"byte 15", 15, 0x02, "bytes 15..17 are not 01 01 00"},
      {"byte 17", 17, 0x01, "bytes 15..17 are not 01 01 00"},
      {"length byte", 18, 0x07, "length byte is not 0x08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count of bad entries below would include those of the earlier cases.
    sim->clearTranscript();
    Bytes f = UdpClient::message(0x19, udp.local, udp.gateway, 0x600, fn(0, 0x0A));
    f[c.at] = c.value;
    // The correct sender bytes are 1, 0, 0, 127 at offsets 7 to 10. Turning the order round needs
    // both ends changed, as the two middle bytes are zero.
    if (c.at == 7) f[10] = 1;
    // The CRC is made right again over the 29 bytes before it, so that the changed field is the
    // only reason for rejecting the frame.
    const std::uint16_t crc = crc16(f, 29);
    f[29] = static_cast<std::uint8_t>(crc);
    f[30] = static_cast<std::uint8_t>(crc >> 8);
    udp.sendRaw(f);
    EXPECT_FALSE(udp.recv(kSilenceMs));
    const auto bad = sim.entries("in", "bad");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].note, c.note);
  }
  // The same request with every field right is answered.
  auto a = udp.request(fn(0, 0x0A));
  ASSERT_TRUE(a) << udp.lastProblem;
}

// The parameter is handed to programSegment as its block mode switch: true for block mode, false
// for buffer mode.
class UdpFlash : public ::testing::TestWithParam<bool> {};

TEST_P(UdpFlash, EraseProgramAndCrc32MatchTheImage) {
  const bool blockMode = GetParam();
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A", 512)}), false, true);
  ASSERT_TRUE(sim.started) << sim.error;
  UdpClient udp(sim->udpPort());
  UdpLink link(udp, 0);
  // Old contents in the way: programming without an erase would AND them in.
  Segment first{0x8000, 1, appData(1, 1, 1500, 11)};
  // The first image must really be in the flash, otherwise the second run would prove nothing
  // about the erase.
  ASSERT_TRUE(programSegment(link, 0, first, 512, true).ok);

  Segment seg{0x8000, 1, appData(4321, 9, 2000, 12)};
  auto r = programSegment(link, 0, seg, 512, blockMode);
  ASSERT_TRUE(r.ok) << r.step;
  // The first 8 bytes of the image are left out of the CRC, which leaves 1992 of the 2000.
  EXPECT_EQ(r.crc, fwl::CRC32calculationS(seg.data.data() + 8, 1992));
  auto rev = link.ask(fn(0, 0x11));
  ASSERT_TRUE(rev);
  EXPECT_EQ(hi16(*rev), 4321);
  EXPECT_EQ(lo16(*rev), 9);
  // A reset starts the now valid application, which refuses loader work.
  ASSERT_TRUE(link.ask(req(0x01, 0)));
  // The mode is read from the node itself, since the answer to the reset does not say what was
  // started.
  EXPECT_EQ(sim->withNode([](Node& n) { return n.cpus()[0].mode; }), CpuMode::Application);
  auto a = link.ask(req(0x30, 0));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], kRefused);
  // Reason 6 is also what an erase gets before firmware-load mode: the request is known but does
  // not fit the present mode.
  EXPECT_EQ(word(*a), 6u);
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpFlash, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "BlockMode" : "BufferMode"; });

TEST(SimUdp, ProgrammingWithoutEraseAndsIntoOldContents) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A", 512)}), false, true);
  ASSERT_TRUE(sim.started) << sim.error;
  UdpClient udp(sim->udpPort());
  UdpLink link(udp, 0);
  Segment first{0x8000, 1, appData(1, 1, 1500, 11)};
  ASSERT_TRUE(programSegment(link, 0, first, 512, true).ok);
  Segment second{0x8000, 1, appData(2, 2, 1500, 12)};
  // Every step still succeeds here. Programming can only clear bits, for example 0x0F over 0xF0
  // leaves 0x00, so the damage shows in the CRC and nowhere else.
  auto r = programSegment(link, 0, second, 512, true, /*erase=*/false);
  ASSERT_TRUE(r.ok) << r.step;
  EXPECT_NE(r.crc, fwl::CRC32calculationS(second.data.data() + 8, 1492));
}

TEST(SimUdp, SwitchThroughTheGatewayIgnoresFrameModes) {
  // The same k configures the CPU and picks the switch variant, so each variant is tried on a CPU
  // set up for it, with a fresh node each time.
  for (std::uint8_t k : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(int(k));
    RunningSim sim(nodeOf({appCpu(0, "DXCU-A", k)}), false, true);
    ASSERT_TRUE(sim.started) << sim.error;
    UdpClient udp(sim->udpPort());
    const auto& v = fwl::sim::kSwitchVariants[k];
    auto a = udp.request(sdo(0x40, v.index, 0, 0), 0, true);
    ASSERT_TRUE(a) << udp.lastProblem;
    // In CANopen SDO terms, 0x40 asks to read an object, 0x43 answers with four data bytes, and
    // 0x60 confirms a write.
    EXPECT_EQ((*a)[0], 0x43);
    a = udp.request(sdo(v.command, v.index, v.subindex, v.value), 0, true);
    ASSERT_TRUE(a) << udp.lastProblem;
    EXPECT_EQ((*a)[0], 0x60);
    EXPECT_EQ(sim->withNode([](Node& n) { return n.cpus()[0].mode; }), CpuMode::Loader);
    // An SDO frame to the loader goes unanswered.
    EXPECT_FALSE(udp.request(sdo(0x40, v.index, 0, 0), 0, true, kSilenceMs));
  }
}

// ---------------------------------------------------------------- faults

TEST(SimUdp, AnswerAndRequestFaultsShowOnTheWire) {
  // A fault in the text form that parseFaultSpec reads, with the exchange that makes it visible to
  // a client.
  struct Case {
    const char* fault;
    void (*check)(UdpClient&);
  };
  const Case cases[] = {
      {"drop:nth=2",
       [](UdpClient& u) {
         EXPECT_TRUE(u.request(fn(0, 0x0A)));
         EXPECT_FALSE(u.request(fn(0, 0x0A), 0, false, kSilenceMs));
         EXPECT_TRUE(u.request(fn(0, 0x0A)));
       }},
      {"corrupt:nth=1",
       [](UdpClient& u) {
         EXPECT_FALSE(u.request(fn(0, 0x0A)));
         EXPECT_EQ(u.lastProblem, "crc");
         EXPECT_TRUE(u.request(fn(0, 0x0A)));
       }},
      {"garbage:nth=1,len=7",
       [](UdpClient& u) {
         // Sent raw, so that the client can take the datagrams one by one: first the 7 bytes of
         // garbage, then the whole 31-byte answer.
         u.sendRaw(UdpClient::message(0x19, u.local, u.gateway, 0x600, fn(0, 0x0A)));
         auto g = u.recv(500);
         ASSERT_TRUE(g);
         EXPECT_EQ(g->size(), 7u);
         auto a = u.recv(500);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->size(), 31u);
       }},
      {"duplicate:nth=1,count=2",
       [](UdpClient& u) {
         u.sendRaw(UdpClient::message(0x19, u.local, u.gateway, 0x600, fn(0, 0x0A)));
         const auto a = u.recv(500);
         ASSERT_TRUE(a);
         // A count of 2 means two copies besides the answer, so three equal datagrams arrive and
         // then silence.
         for (int k = 0; k < 2; ++k) EXPECT_EQ(u.recv(500), a) << "copy " << k + 1;
         EXPECT_FALSE(u.recv(150));
       }},
      {"delay:ms=400,req=0x40",
       [](UdpClient& u) {
         EXPECT_TRUE(u.request(req(0x30, 0)));  // not delayed: another request
         u.sendRaw(UdpClient::message(0x19, u.local, u.gateway, 0x600, fn(0, 0x0A)));
         // The two waits bracket the 400 ms delay: nothing may come in the first 150 ms, but the
         // answer must still follow.
         EXPECT_FALSE(u.recv(150));
         EXPECT_TRUE(u.recv(2000));
       }},
      {"refuse:req=0x40,fn=0x0B,count=1",
       [](UdpClient& u) {
         auto a = u.request(fn(0, 0x0B, 0, 2));
         ASSERT_TRUE(a);
         EXPECT_EQ((*a)[0], kRefused);
         EXPECT_EQ(word(*a), 9u);
         // The count of 1 is used up by the first refusal, so the identical request now succeeds.
         a = u.request(fn(0, 0x0B, 0, 2));
         ASSERT_TRUE(a);
         EXPECT_EQ((*a)[0], 0xC0);
       }},
      {"progfail:count=2",
       [](UdpClient& u) {
         ASSERT_TRUE(u.request(req(0x03, 0)));
         // The failures are counted for each address: 0x8100 fails twice again, although 0x8000
         // has already had its two. Each program is 256 bytes long, so the two do not overlap.
         for (std::uint32_t addr : {0x8000u, 0x8100u}) {
           for (int i = 0; i < 3; ++i) {
             auto a = u.request(req(0x21, 0, 0, 1, addr));
             ASSERT_TRUE(a);
             EXPECT_EQ((*a)[0], i < 2 ? kRefused : 0xA1) << "attempt " << i << " at " << addr;
           }
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Every case gets its own simulator, so that nth and count start afresh and no fault leaks
    // into the next case.
    auto cfg = nodeOf({loaderCpu(0, "DXCU-A")});
    fwl::sim::FaultSpec f;
    std::string err;
    ASSERT_TRUE(fwl::sim::parseFaultSpec(c.fault, f, err)) << err;
    cfg.faults.push_back(f);
    RunningSim sim(cfg, false, true);
    ASSERT_TRUE(sim.started) << sim.error;
    UdpClient udp(sim->udpPort());
    c.check(udp);
    bool marked = false;
    for (auto& e : sim->transcript()) marked = marked || !e.fault.empty();
    EXPECT_TRUE(marked) << "the transcript names the fault";
  }
}

TEST(SimUdp, FaultFractionsFollowTheSeed) {
  // Which answers a fraction drops is decided by the seed alone; every answer
  // not dropped reaches the client.
  auto pattern = [](std::uint64_t seed) {
    auto cfg = nodeOf({loaderCpu(0, "DXCU-A")});
    cfg.seed = seed;
    fwl::sim::FaultSpec f;
    std::string err;
    EXPECT_TRUE(fwl::sim::parseFaultSpec("drop:rate=0.5", f, err)) << err;
    cfg.faults.push_back(f);
    RunningSim sim(cfg, false, true);
    EXPECT_TRUE(sim.started) << sim.error;
    UdpClient udp(sim->udpPort());
    // All forty go out before the first answer is read, so the transcript, not the client, has to
    // tell which ones were dropped.
    for (int i = 0; i < 40; ++i)
      udp.sendRaw(UdpClient::message(0x19, udp.local, udp.gateway, 0x600, fn(0, 0x0A)));
    std::size_t received = 0;
    while (udp.recv(300)) ++received;
    std::string p;
    // One character for each answer in sending order: dropped, sent, sent gives "011".
    for (const auto& e : sim.entries("out", "gw-data")) p += e.fault == "drop" ? '0' : '1';
    EXPECT_EQ(p.size(), 40u);
    EXPECT_EQ(received, static_cast<std::size_t>(std::count(p.begin(), p.end(), '1')));
    return p;
  };
  std::string a = pattern(7);
  EXPECT_EQ(a, pattern(7));
  EXPECT_NE(a, pattern(8));
  auto dropped = std::count(a.begin(), a.end(), '0');
  // About 20 of 40 are expected. The limits of 6 to 34 are wide because they only rule out a rate
  // that is ignored or far off.
  EXPECT_GT(dropped, 5);
  EXPECT_LT(dropped, 35);
}

// ---------------------------------------------------------------- bad input

TEST(SimUdp, BadRequestsAreRefusedWithTheirReason) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A", 256)}), false, true);
  ASSERT_TRUE(sim.started) << sim.error;
  UdpClient udp(sim->udpPort());
  struct Case {
    const char* what;
    B8 request;
    std::uint32_t reason;
  };
  // This case has to run before request 0x03 below, which enters firmware-load mode and so removes
  // the reason for the refusal.
  const Case before[] = {
      {"erase before firmware-load mode", req(0x20, 0, 0, 0, 0x8000), 6},
  };
  for (const auto& c : before) {
    auto a = udp.request(c.request);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ((*a)[0], kRefused) << c.what;
    EXPECT_EQ(word(*a), c.reason) << c.what;
  }
  ASSERT_TRUE(udp.request(req(0x03, 0)));
  // With a 256-byte buffer the limits are missed narrowly: a program length of 0x0101 is 257
  // bytes, and a four-byte write at 0xFD would end at 0x100, one past the last byte.
  const Case cases[] = {
      {"unknown request code", req(0x55, 0), 1},
      {"unknown function", fn(0, 0x99), 2},
      {"read outside the memory", req(0x22, 0, 4, 0, 0x3FFFE), 3},
      {"read far outside", req(0x22, 0, 4, 0, 0xFFFFFFFF), 3},
      {"erase without a length", req(0x20, 0, 0, 0, 0x8000), 7},
      {"CRC without a start", fn(0, 0x06, 16), 7},
      {"read count 5", req(0x22, 0, 5, 0, 0x8000), 8},
      {"block longer than the buffer", req(0x33, 0, 0, 0, 257), 5},
      {"block of no bytes", req(0x33, 0, 0, 0, 0), 8},
      {"program more than the buffer", req(0x21, 0, 0x01, 0x01, 0x8000), 5},
      {"program outside the memory", req(0x21, 0, 0x00, 0x01, 0x3FF80), 3},
      {"program the loader's area", req(0x21, 0, 0x00, 0x01, 0x1F00), 4},
      {"buffer write past the buffer", req(0x31, 0, 0xFD, 0x00, 0x01020304), 3},
      {"buffer read past the buffer", req(0x32, 0, 0xFE, 4), 3},
      {"block CRC over more than the buffer", fn(0, 0x0C, 0x0200), 5},
      {"rate code 3", fn(0, 0x0B, 0, 3), 8},
  };
  for (const auto& c : cases) {
    auto a = udp.request(c.request);
    ASSERT_TRUE(a) << c.what << ": " << udp.lastProblem;
    EXPECT_EQ((*a)[0], kRefused) << c.what;
    EXPECT_EQ(word(*a), c.reason) << c.what;
  }
  // Function 0x0F sets the length that the next erase uses. From 0x3F000 a length of 0x100000 runs
  // to 0x13F000.
  ASSERT_TRUE(udp.request(fn(0, 0x0F, 0x100000)));
  auto a = udp.request(req(0x20, 0, 0, 0, 0x3F000));
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), 3u) << "erase running past the end";
  ASSERT_TRUE(udp.request(fn(0, 0x0F, 0x100)));
  a = udp.request(req(0x20, 0, 0, 0, 0x3F00));
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), 4u) << "erase reaching into the loader's area";
  // The CRC needs a start first, or it would be refused with reason 7 as in the table, before its
  // length is looked at.
  ASSERT_TRUE(udp.request(fn(0, 0x00, 0x3FF00)));
  ASSERT_TRUE(udp.request(fn(0, 0x02)));
  a = udp.request(fn(0, 0x06, 0x80000000u));
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), 3u) << "CRC range past the end";
  // Nothing of it changed the loader's area or the node's answers.
  a = udp.request(req(0x22, 0, 4, 0, 0x2018));
  ASSERT_TRUE(a);
  EXPECT_EQ(std::string(a->begin() + 4, a->end()), "DXCU");
}

TEST(SimUdp, MalformedDatagramsAndBlocksAreIgnored) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A", 256)}), false, true);
  ASSERT_TRUE(sim.started) << sim.error;
  UdpClient udp(sim->udpPort());
  Bytes good = UdpClient::message(0x19, udp.local, udp.gateway, 0x600, fn(0, 0x0A));
  Bytes badCrc = good;
  // The CRC bytes are left as they were, so one flipped bit in the request makes them wrong.
  badCrc[25] ^= 1;
  Bytes badMarker = good;
  badMarker[0] = 'X';
  badMarker[29] = static_cast<std::uint8_t>(crc16(badMarker, 29));
  // The second calculation gives the same value, because byte 29, just written, lies outside the
  // 29 bytes covered.
  badMarker[30] = static_cast<std::uint8_t>(crc16(badMarker, 29) >> 8);
  Bytes otherGateway = UdpClient::message(0x19, udp.local, {50, 1, 168, 192}, 0x600, fn(0, 0x0A));
  Bytes unknownType = UdpClient::message(0x33, udp.local, udp.gateway, 0x600, fn(0, 0x0A));
  Bytes answerType = UdpClient::message(0x1A, udp.local, udp.gateway, 0x600, fn(0, 0x0A));
  Bytes longer = good;
  longer.insert(longer.end() - 2, 0x00);
  Bytes huge = UdpClient::block(udp.local, udp.gateway, Bytes(600, 0x11));
  Bytes oversize(3000, 0x42);
  const Bytes inputs[] = {Bytes{},          Bytes{'Q', 'Z'}, Bytes(30, 0), badCrc, badMarker,
                          otherGateway,     unknownType,     answerType,   longer, huge,
                          oversize};
  for (const auto& in : inputs) udp.sendRaw(in);
  // One wait serves for all inputs, since any answer at all would be a failure.
  EXPECT_FALSE(udp.recv(kSilenceMs)) << "no answer to any of them";

  // Blocks: one without an announcement, one longer than announced.
  ASSERT_TRUE(udp.request(req(0x30, 0)));
  // Zeros are sent because the buffer holds 0xFF: a single stored byte would change the CRC asked
  // for below.
  udp.sendBlock(Bytes(100, 0x00));
  auto a = udp.request(req(0x33, 0, 0, 0, 64));
  ASSERT_TRUE(a && (*a)[0] == 0xB3);
  // One byte more than announced must discard the whole block, not store the first 64 bytes of it.
  udp.sendBlock(Bytes(65, 0x00));
  // The buffer is as cleared: 256 bytes of 0xFF.
  a = udp.request(fn(0, 0x0C, 0x0100));
  ASSERT_TRUE(a);
  EXPECT_EQ(lo16(*a), crc16(Bytes(256, 0xFF), 256));
  // A block after its first-byte time is ignored too.
  ASSERT_TRUE(udp.request(fn(0, 0x0D, 0x03E80032)));  // Time4 50 ms, Time5 1000 ms
  a = udp.request(req(0x33, 0, 0, 0, 64));
  ASSERT_TRUE(a && (*a)[0] == 0xB3);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  udp.sendBlock(Bytes(64, 0x00));
  a = udp.request(fn(0, 0x0C, 0x0100));
  ASSERT_TRUE(a);
  EXPECT_EQ(lo16(*a), crc16(Bytes(256, 0xFF), 256));
  // And a good one lands.
  a = udp.request(req(0x33, 0, 0, 0, 64));
  ASSERT_TRUE(a && (*a)[0] == 0xB3);
  udp.sendBlock(Bytes(64, 0x00));
  Bytes expect(256, 0xFF);
  std::fill(expect.begin(), expect.begin() + 64, 0x00);
  a = udp.request(fn(0, 0x0C, 0x0100));
  ASSERT_TRUE(a);
  EXPECT_EQ(lo16(*a), crc16(expect, 256));
  auto bad = sim.entries("in", "bad");
  // A minimum only, because not every ignored input counts as bad: a frame for another gateway is
  // logged as foreign.
  EXPECT_GE(bad.size(), 8u);
}

}  // namespace
