// The demo set of scripts/run.sh: the node it describes starts as the demo needs
// it against the container next to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "sim/fixtures/demo.h"
#include "sim/fixtures/image_writer.h"
#include "sim_fixture.h"

using namespace simtest;
namespace fx = fwl::fixtures;

namespace {

// Writes the demo files into a temporary directory, loads the node description from there and
// starts the node with its UDP gateway alone. Each demo CPU is then asked for its status and
// revision, and the answers are held against both the demo table and the container's bytes. The
// files have to be on disk first, since the node file is read from that directory.
TEST(SimDemo, NodeHoldsOneCurrentOneOlderAndOneCorruptApplication) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  std::vector<std::uint8_t> container;
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& [name, bytes] : fx::DemoFiles()) {
    ASSERT_TRUE(fx::WriteFile(tmp.path + "/" + name, bytes));
    files[name] = bytes;
  }
  container = files[fx::kDemoContainer];
  ASSERT_FALSE(container.empty());

  fwl::sim::SimOptions o;
  std::string err;
  ASSERT_TRUE(fwl::sim::loadNodeFile(tmp.path + "/" + fx::kDemoNodeFile, o.node, err)) << err;
  o.baseDir = tmp.path;
  o.serial = false;
  o.udp = true;
  o.udpPort = 0;
  fwl::sim::NodeSim sim(o);
  ASSERT_TRUE(sim.start(err)) << err;
  EXPECT_TRUE(sim.notes().empty()) << sim.notes().front();
  UdpClient udp(sim.udpPort());

  constexpr std::uint32_t kLoaderRuns = 1, kAppValid = 8;
  // Number in the upper 16 bits and index in the lower 16, the layout in which function 0x11
  // answers.
  const std::uint32_t current = (std::uint32_t{fx::kDemoRevNumber} << 16) | fx::kDemoRevIndex;
  int inContainer = 0;
  for (const auto& cpu : fx::DemoCpus()) {
    SCOPED_TRACE(cpu.name);
    // CPU 0 is addressed as 0, another CPU as node number plus index, so index 2 on node 4 would
    // be 6.
    const auto address = static_cast<std::uint8_t>(cpu.index == 0 ? 0 : o.node.node + cpu.index);
    auto a = udp.request(req(0x02, address), o.node.node);
    ASSERT_TRUE(a) << udp.lastProblem;
    // Exactly one of the two bits may be set: 1 for a corrupt application, 8 for an intact one.
    EXPECT_EQ(word(*a) & (kLoaderRuns | kAppValid), cpu.corrupt ? kLoaderRuns : kAppValid);
    ASSERT_TRUE(udp.request(req(0x03, address), o.node.node));
    a = udp.request(fn(address, 0x11), o.node.node);
    ASSERT_TRUE(a);
    EXPECT_EQ(word(*a), (std::uint32_t{cpu.revNumber} << 16) | cpu.revIndex);
    // A CPU that holds the current firmware holds exactly the container's image.
    std::string lower = cpu.name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    // The map's operator[] adds an empty entry for an unknown name, which the next check catches.
    // An empty image would otherwise be found in any container.
    const auto& held = files[lower + ".bin"];
    ASSERT_FALSE(held.empty());
    const bool same = std::search(container.begin(), container.end(), held.begin(), held.end()) != container.end();
    EXPECT_EQ(same, !cpu.corrupt && word(*a) == current);
    inContainer += same ? 1 : 0;
    if (same) {
      auto hdr = fx::ReadApplicationHeader(held);
      ASSERT_TRUE(hdr);
      a = udp.request(fn(address, 0x13), o.node.node);
      ASSERT_TRUE(a);
      EXPECT_EQ(word(*a), hdr->crc);
      a = udp.request(fn(address, 0x12), o.node.node);
      ASSERT_TRUE(a);
      EXPECT_EQ(word(*a), hdr->length);
    }
  }
  EXPECT_EQ(inContainer, 1) << "one CPU for the skip, the others to flash";
}

}  // namespace
