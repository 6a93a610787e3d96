/*
 * Sets up simulated nodes for end-to-end tests, runs them on a pseudo-terminal or a UDP port, and
 * reads their state back to judge a flash. The builders only fill configurations; StartNode turns
 * one into a running simulator. SimLoaderRig is then used in a fixed order: Start creates the
 * loader and sets fl, OpenLink opens the chosen link through it, and RunCommand ticks the same
 * rig. The memory comparisons rebuild the image from its layout and look at the CPU inside
 * withNode, so the expected bytes never come from the node itself.
 */
#include "support/sim_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "files/interpreter.h"
#include "sequencer/block_cutting.h"

namespace fwl::test {

bool LoopbackOnly() {
  PosixSocketApi sockets;
  for (const auto& a : sockets.LocalAddresses())
    if (a != "127.0.0.1" && a.rfind("127.", 0) == 0) return false;
  return true;
}

sim::CpuConfig AppCpu(std::optional<std::uint8_t> variant) {
  sim::CpuConfig c;
  c.index = 0;
  c.name = "DXCU-A";
  c.switchVariant = variant;
  c.blockSize = 256;
  c.app.kind = sim::AppSource::Kind::Synthetic;
  c.app.revision = {300, 4};
  c.app.length = 2000;
  return c;
}

sim::CpuConfig LoaderCpu(std::uint8_t index, const std::string& name) {
  sim::CpuConfig c;
  c.index = index;
  c.name = name;
  c.startInLoader = true;
  c.blockSize = 512;
  return c;
}

sim::CpuConfig OldAppCpu(std::uint8_t index, const std::string& name, std::uint32_t blockSize) {
  sim::CpuConfig c;
  c.index = index;
  c.name = name;
  c.blockSize = blockSize;
  c.startInLoader = true;
  c.app.kind = sim::AppSource::Kind::Synthetic;
  c.app.revision = {100, 1};
  c.app.length = 1200;
  // The seed follows the index, 7 for CPU 0 and 8 for CPU 1, so CPUs of one node are not set up
  // with the same fill seed.
  c.app.fillSeed = 7u + index;
  return c;
}

sim::NodeConfig OneCpu(sim::CpuConfig c) {
  sim::NodeConfig cfg;
  cfg.cpus = {std::move(c)};
  return cfg;
}

sim::NodeConfig NodeOfThreeCpus() {
  sim::NodeConfig cfg;
  cfg.node = 3;
  sim::CpuConfig b = LoaderCpu(1, "DXCU-B");
  b.app.kind = sim::AppSource::Kind::Synthetic;
  b.app.revision = {200, 3};
  b.app.length = 1500;
  sim::CpuConfig c = LoaderCpu(2, "DXCU-C");
  c.bootRevision = {108, 1};
  // Listed in index order, so a CPU's position here equals its index; HeaderCrc and MemoryHolds
  // pick a CPU by position.
  cfg.cpus = {AppCpu(0), b, c};
  return cfg;
}

sim::NodeConfig OldAppNode(std::uint8_t node, const std::vector<std::pair<std::string, std::uint32_t>>& cpus) {
  sim::NodeConfig cfg;
  cfg.node = node;
  std::uint8_t index = 0;
  for (const auto& [name, blockSize] : cpus) cfg.cpus.push_back(OldAppCpu(index++, name, blockSize));
  return cfg;
}

std::unique_ptr<sim::NodeSim> StartNode(SimLink link, sim::NodeConfig cfg, std::string& error) {
  sim::SimOptions o;
  o.node = std::move(cfg);
  o.serial = link == SimLink::Serial;
  o.udp = link == SimLink::Udp;
  // With port 0 the real number is known only after the start, which is why SimLoaderRig::Start
  // asks the node for it.
  o.udpPort = 0;
  auto node = std::make_unique<sim::NodeSim>(o);
  // On failure the caller gets a null pointer and the reason in `error`, so the pointer must be
  // tested before use.
  if (!node->start(error)) return nullptr;
  return node;
}

std::string HeaderCrc(sim::NodeSim& node, std::size_t cpu) {
  const std::uint32_t crc = node.withNode([&](sim::Node& n) { return n.cpus()[cpu].headerCrc(); });
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", crc);
  return buf;
}

std::size_t RequestsSeen(const sim::NodeSim& node, std::uint8_t code) {
  std::size_t n = 0;
  // The count is cumulative and takes in repeated requests, so a test interested in one step
  // compares the values before and after it. Entries without data are skipped before their first
  // byte is read.
  for (const auto& e : node.transcript())
    if (e.dir == "in" && e.data && (*e.data)[0] == code) ++n;
  return n;
}

bool MemoryHolds(sim::NodeSim& node, std::size_t cpuIndex, const fixtures::ImageLayout& layout) {
  const auto bytes = fixtures::BuildImage(layout);
  ImgFileData img;
  if (Interpreter::McycleReadFwLoadFile(bytes.data(), static_cast<std::uint32_t>(bytes.size()), img) < 0) return false;
  return node.withNode([&](sim::Node& n) {
    const sim::Cpu& c = n.cpus()[cpuIndex];
    std::size_t checked = 0;
    // Segment types outside the application to checked range, such as erase ranges, have no bytes
    // to compare.
    for (const auto& s : img.pSegData) {
      if (SegmentType(s) < SEG_APPLICATION || SegmentType(s) > SEG_CHECKED) continue;
      if (!std::equal(s.pData.begin(), s.pData.end(), c.at(s.udAddress))) return false;
      checked += s.pData.size();
    }
    // An image without a single data byte must not count as a match.
    return checked > 0;
  });
}

// Makes the same comparison as MemoryHolds, but reports each differing segment and carries on. If
// the image does not load, the ASSERT leaves only this function; the calling test goes on.
void ExpectMemoryHolds(sim::NodeSim& node, std::size_t cpuIndex, const fixtures::ImageLayout& layout) {
  const auto bytes = fixtures::BuildImage(layout);
  ImgFileData img;
  ASSERT_GE(Interpreter::McycleReadFwLoadFile(bytes.data(), static_cast<std::uint32_t>(bytes.size()), img), 0);
  std::size_t checked = 0;
  node.withNode([&](sim::Node& n) {
    const sim::Cpu& c = n.cpus()[cpuIndex];
    for (const auto& s : img.pSegData) {
      if (SegmentType(s) < SEG_APPLICATION || SegmentType(s) > SEG_CHECKED) continue;
      EXPECT_TRUE(std::equal(s.pData.begin(), s.pData.end(), c.at(s.udAddress)))
          << c.cfg.name << " segment at 0x" << std::hex << s.udAddress;
      checked += s.pData.size();
    }
    return 0;
  });
  EXPECT_GT(checked, 0u);
}

FirmwareLoader& SimLoaderRig::Start(SimLink link, const sim::NodeSim& node) {
  // The links are set before StartAccepted, so the loader comes up with them already in place.
  rig.serial = &serial;
  rig.sockets = &sockets;
  fl = &rig.StartAccepted();
  if (link == SimLink::Serial) {
    fl->rec.host.comDevices[0] = node.devicePath();
  } else {
    fl->rec.host.udpGatewayPort = node.udpPort();
    fl->rec.host.udpLocalPort = 0;  // any free port
  }
  return *fl;
}

// A failed ASSERT or the skip returns from this function only, before the link is marked open. A
// caller that goes on must first ask gtest whether the test failed or was skipped.
void SimLoaderRig::OpenLink(SimLink link, std::uint8_t nodeNo) {
  auto& u = fl->rec.UserData;
  u.ubNode = nodeNo;
  if (link == SimLink::Serial) {
    u.uwComPort = 1;
    u.ubChannel = CHANNEL_SERIAL;
    fl->cq.ubCqDataChannel = CHANNEL_SERIAL;
    ASSERT_EQ(fl->uart.UartInitCom(1, 9600), 0);
  } else {
    for (const auto& a : sockets.LocalAddresses())
      if (a != "127.0.0.1" && a.find("127.0.") != std::string::npos) GTEST_SKIP() << "host address " << a;
    auto& d = fl->udp;
    // The same address in three forms: the octets are stored last one first, so {1, 0, 0, 127}
    // matches 0x7F000001.
    d.ubUdpEthDestIp = {1, 0, 0, 127};
    d.chUdpEthDestIpAdress = "127.0.0.1";
    d.udUdpEthDestIp_DWORD = 0x7F000001;
    d.chUdpEthCompIpAdress = "127.0.";
    ASSERT_EQ(fl->ether.QzEtherInitSocket(d.chUdpEthDestIpAdress), 0);
    u.ubChannel = CHANNEL_UDP;
    fl->cq.ubCqDataChannel = CHANNEL_UDP;
  }
  u.ubFlags |= UF_LINK_OPEN;
  fl->flash.udM16FlashComTimeoutMs = u.udTime2;
}

std::uint8_t SimLoaderRig::RunCommand(const std::function<std::uint8_t()>& command) {
  using namespace std::chrono_literals;
  // Starting as pending means that a command which never finishes within the limit is returned as
  // M16_PENDING, which callers can tell from a real result.
  std::uint8_t r = M16_PENDING;
  rig.panel.RunRealTimeUntil(
      [&] {
        r = command();
        return r != M16_PENDING;
      },
      10s);
  return r;
}

}  // namespace fwl::test
