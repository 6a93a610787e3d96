#pragma once
// fwloader-cli runs against a simulated node started in the test's process:
// the node, the link options that reach it, and the log as the CLI printed it
// with the parts that change from run to run masked.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/posix_socket_api.h"
#include "sim/node_sim.h"

namespace fwl::test {

enum class CliLink { Serial, Udp };

inline const char* LinkName(CliLink l) { return l == CliLink::Serial ? "Serial" : "Udp"; }

// Whether 127.0.0.1 is the host's only loopback address (the gateway picks its
// local interface by the first two octets).
inline bool LoopbackOnly() {
  PosixSocketApi sockets;
  for (const auto& a : sockets.LocalAddresses())
    if (a != "127.0.0.1" && a.rfind("127.", 0) == 0) return false;
  return true;
}

class CliSimNode {
 public:
  bool Start(CliLink link, sim::NodeConfig cfg, std::string& error) {
    link_ = link;
    sim::SimOptions o;
    o.node = std::move(cfg);
    o.serial = link == CliLink::Serial;
    o.udp = link == CliLink::Udp;
    o.udpPort = 0;
    node = std::make_unique<sim::NodeSim>(o);
    return node->start(error);
  }
  ~CliSimNode() {
    if (node) node->stop();
  }
  // The options that point the CLI at this node.
  std::vector<std::string> LinkArgs() const {
    if (link_ == CliLink::Serial) return {"--com", "1", "--device", node->devicePath()};
    return {"--udp", "127.0.0.1", "--gateway-port", std::to_string(node->udpPort()), "--local-port", "0"};
  }
  std::string HeaderCrc(std::size_t cpu) {
    const std::uint32_t crc = node->withNode([&](sim::Node& n) { return n.cpus()[cpu].headerCrc(); });
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", crc);
    return buf;
  }
  std::unique_ptr<sim::NodeSim> node;

 private:
  CliLink link_ = CliLink::Serial;
};

// The log with the date, the time, the host name and the host's network
// interfaces (which differ between machines) masked.
inline std::string MaskedLog(const std::string& out) {
  std::string masked;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? out.size() : nl + 1;
    if (line.rfind("Date: ", 0) == 0) line = "Date: YYYY-MM-DD";
    else if (line.rfind("Time: ", 0) == 0) line = "Time: hh:mm:ss";
    else if (line.rfind("Hostname:", 0) == 0) line = "Hostname: <host>";
    else if (line.rfind("LAN  ", 0) == 0) continue;
    masked += line + "\n";
  }
  return masked;
}

}  // namespace fwl::test
