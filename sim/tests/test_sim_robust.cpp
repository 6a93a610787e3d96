// Random requests, datagrams and node files: the node answers or stays silent,
// never reads or writes outside its memory (the sanitizer build checks that),
// and keeps the size of everything it holds.

#include <gtest/gtest.h>

#include <random>

#include "sim/frames.h"
#include "sim/json.h"
#include "sim_fixture.h"

using namespace simtest;
using fwl::sim::Node;

namespace {

// Feeds the node random input at three entrances: request calls, raw datagrams and the JSON
// description. Each test uses its own fixed seed, so the generated input is the same on each run
// and a failure can be repeated. Inputs are bent towards valid ones, since purely random bytes
// would mostly be turned away early. What is checked afterwards is that sizes, the loader's data
// and the ability to answer have survived.
TEST(SimRobust, RandomFlashAndSdoRequestsNeverGrowTheNode) {
  auto cfg = nodeOf({loaderCpu(0, "DXCU-A", 512), appCpu(1, "DXCU-B", 2)}, 1);
  // The flash is cut to 0x10000 bytes, against 0x40000 on the other CPU, and the update source is
  // moved to fit inside it.
  cfg.cpus[0].flashSize = 0x10000;
  cfg.cpus[0].updateSource = 0xC000;
  std::string err;
  auto node = Node::create(cfg, "", err);
  ASSERT_TRUE(node) << err;
  std::mt19937 rng(11);
  // Requests biased towards real codes, CPU addresses and addresses near the edges.
  const std::uint8_t codes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x20, 0x21, 0x22, 0x30, 0x31,
                                0x32, 0x33, 0x40, 0x70, 0xF0, 0x99};
  const std::uint32_t addrs[] = {0, 0x1FFF, 0x3FFC, 0x4000, 0xFFFC, 0xFFFF, 0x10000,
                                 0xFFFFFFFF, 0x80000000, 0x20410};
  std::size_t answers = 0;
  for (int i = 0; i < 200000; ++i) {
    B8 r;
    for (auto& b : r) b = static_cast<std::uint8_t>(rng());
    if (rng() % 4 != 0) r[0] = codes[rng() % std::size(codes)];
    if (rng() % 4 != 0) r[1] = static_cast<std::uint8_t>(rng() % 3);
    if (rng() % 3 == 0) {
      std::uint32_t a = addrs[rng() % std::size(addrs)];
      // Least significant byte first into bytes 4 to 7: 0x20410 becomes 10 04 02 00.
      for (int k = 0; k < 4; ++k) r[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(a >> (8 * k));
    }
    fwl::sim::Reply rep = (rng() % 8 == 0) ? node->sdoRequest(r, static_cast<int>(rng() % 4) - 1)
                                           : node->flashRequest(r, true);
    if (!rep.silent) ++answers;
    if (rep.after) rep.after(fwl::sim::SimClock::now());
    if (rng() % 50 == 0 && node->expectedBlock()) {
      // 0 to 699 bytes against a buffer of 512, so blocks both shorter and longer than the buffer
      // arrive.
      Bytes blk(rng() % 700);
      node->blockReceived(blk.data(), blk.size());
    }
  }
  EXPECT_GT(answers, 50000u);  // most requests reached a CPU and were handled
  EXPECT_EQ(node->cpus()[0].flash.size(), 0x10000u);
  EXPECT_EQ(node->cpus()[0].buffer.size(), 512u);
  EXPECT_EQ(node->cpus()[1].flash.size(), 0x40000u);
  // The loader's area (with the information block) was never written.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(node->cpus()[0].at(0x2018)), 6), "DXCU-A");
}

TEST(SimRobust, RandomDatagramsGetNoAnswerAndTheGatewayGoesOn) {
  RunningSim sim(nodeOf({loaderCpu(0, "DXCU-A")}), false, true);
  ASSERT_TRUE(sim.started) << sim.error;
  UdpClient udp(sim->udpPort());
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    Bytes d(rng() % 700);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    // 20 bytes leave room for the 15 copied head bytes and the two CRC bytes at the end.
    if (d.size() >= 20 && rng() % 2 == 0) {
      // A valid frame head and CRC around random content.
      Bytes head = UdpClient::message(static_cast<std::uint16_t>(rng() % 0x20), udp.local, udp.gateway,
                                      0x600, B8{});
      std::copy(head.begin(), head.begin() + 15, d.begin());
      // Computed after the head is in place, over all but the last two bytes, which then take it
      // low byte first.
      std::uint16_t c = crc16(d, d.size() - 2);
      d[d.size() - 2] = static_cast<std::uint8_t>(c);
      d[d.size() - 1] = static_cast<std::uint8_t>(c >> 8);
    }
    udp.sendRaw(d);
    if (i % 100 == 0)
      while (udp.recv(5)) {
      }
  }
  // Late answers are drained until 100 ms pass without one, so that none is mistaken for the reply
  // to the request below.
  while (udp.recv(100)) {
  }
  auto a = udp.request(fn(0, 0x0A));
  ASSERT_TRUE(a) << udp.lastProblem;
  EXPECT_EQ((*a)[0], 0xC0);
  EXPECT_EQ(sim.entries("out", "gw-data").size(), 1u) << "only the last request was answered";
  EXPECT_EQ(sim.entries("out", "gw-sdo").size(), 0u);
}

TEST(SimRobust, MutatedNodeFilesAreReadOrRejectedSafely) {
  const std::string base = R"({"node": 5, "seed": 1, "cpus": [
    {"index": 0, "name": "DXCU-A", "boot_revision": "P0107-02", "block_size": 512,
     "flash": {"base": "0x0", "size": "0x20000"}, "switch_variant": 3,
     "app": {"revision": "P0042-07", "length": 100}},
    {"index": 2, "name": "B", "loader_rates": [9600, 38400], "start_in": "loader"}],
    "faults": [{"kind": "drop", "nth": 3}, {"kind": "garbage", "rate": 0.1, "len": 4}]})";
  std::mt19937 rng(17);
  const char alphabet[] = "{}[]\",:0123456789xXabefnrtuP-. \\\x01\xff";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    // At most 4 edits of 8 characters remove 32, so the string cannot become empty and the modulo
    // below stays defined.
    for (int k = 0; k < edits; ++k) {
      std::size_t pos = rng() % s.size();
      switch (rng() % 3) {
        // The last element, the terminating zero, is left out of the choice.
        case 0: s[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(pos, 1 + rng() % 8); break;
        default: s.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
    }
    std::string err;
    auto root = fwl::sim::parseJson(s, err);
    if (!root) continue;
    fwl::sim::NodeConfig cfg;
    if (!fwl::sim::nodeConfigFromJson(*root, cfg, err)) continue;
    ++accepted;
    auto node = Node::create(cfg, "", err);
    // Being refused at either step above is fine, but a description that passes both must be
    // buildable.
    EXPECT_TRUE(node) << err;
  }
  // Guards against the loop passing only because each edited text was refused.
  EXPECT_GT(accepted, 0);
}

}  // namespace
