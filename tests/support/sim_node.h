#pragma once
// The simulated node for the end-to-end tests: node builders, starting the
// node on a pseudo-terminal or on UDP at 127.0.0.1, what it holds and saw, and
// a loader in the test's process on the POSIX links beside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/posix_serial_port.h"
#include "platform/posix/posix_socket_api.h"
#include "sim/fixtures/image_writer.h"
#include "sim/node_sim.h"
#include "support/loader_fixture.h"

namespace fwl::test {

enum class SimLink { Serial, Udp };

inline const char* LinkName(SimLink l) { return l == SimLink::Serial ? "Serial" : "Udp"; }

// Whether 127.0.0.1 is the host's only loopback address (the gateway picks its
// local interface by the first two octets).
bool LoopbackOnly();

// ---- node builders ------------------------------------------------------------------

// CPU 0 running an application (P0300-04, 2000 bytes) that speaks `variant` of the switch.
sim::CpuConfig AppCpu(std::optional<std::uint8_t> variant);
// A CPU that starts in its loader, with no application.
sim::CpuConfig LoaderCpu(std::uint8_t index, const std::string& name);
// A CPU in its loader holding an older application (P0100-01, 1200 bytes) to be replaced.
sim::CpuConfig OldAppCpu(std::uint8_t index, const std::string& name, std::uint32_t blockSize);
sim::NodeConfig OneCpu(sim::CpuConfig c);
// Node 3: CPU 0 running P0300-04 (switch variant 0), CPU 1 a loader holding
// P0200-03 (1500 bytes), CPU 2 a loader with bootloader P0108-01 and no application.
sim::NodeConfig NodeOfThreeCpus();
// Node `node` of CPUs holding an older application, one per (name, block size), indices 0, 1, ...
sim::NodeConfig OldAppNode(std::uint8_t node, const std::vector<std::pair<std::string, std::uint32_t>>& cpus);

// ---- a running node -------------------------------------------------------------------

// Starts the node on the link: a pseudo-terminal, or UDP on 127.0.0.1 at a free port.
std::unique_ptr<sim::NodeSim> StartNode(SimLink link, sim::NodeConfig cfg, std::string& error);

// The header CRC-32 of a CPU as the table shows it ("0x%08X").
std::string HeaderCrc(sim::NodeSim& node, std::size_t cpu);
// How many requests with this code the node has been sent so far.
std::size_t RequestsSeen(const sim::NodeSim& node, std::uint8_t code);
// Whether every data segment of the image is in that CPU's flash, byte for byte.
bool MemoryHolds(sim::NodeSim& node, std::size_t cpuIndex, const fixtures::ImageLayout& layout);
// Every data segment of the image is in that CPU's flash, byte for byte.
void ExpectMemoryHolds(sim::NodeSim& node, std::size_t cpuIndex, const fixtures::ImageLayout& layout);

// ---- a loader beside the node -----------------------------------------------------------

// A loader on the POSIX links, started with the terms accepted, pointed at a node.
struct SimLoaderRig {
  PosixSerialPort serial;
  PosixSocketApi sockets;
  LoaderRig rig;
  FirmwareLoader* fl = nullptr;

  // COM1 is the node's pseudo-terminal; the gateway port is the node's (local port: any).
  FirmwareLoader& Start(SimLink link, const sim::NodeSim& node);
  // Opens the link the way a connect leaves it, for node number `nodeNo`: COM1 at
  // 9600, or the UDP endpoint towards 127.0.0.1 (skips the test where another
  // 127.0.x.x address would take the gateway's traffic).
  void OpenLink(SimLink link, std::uint8_t nodeNo);
  // Calls a command once per real-time tick until it is no longer pending
  // (10 s at the most); its last result.
  std::uint8_t RunCommand(const std::function<std::uint8_t()>& command);
};

}  // namespace fwl::test
