#pragma once
// fwloader-cli runs against a simulated node started in the test's process:
// the node, the link options that reach it, and the log as the CLI printed it
// with the parts that change from run to run masked.

#include <memory>
#include <string>
#include <vector>

#include "support/sim_node.h"

namespace fwl::test {

class CliSimNode {
 public:
  bool Start(SimLink link, sim::NodeConfig cfg, std::string& error) {
    link_ = link;
    node = StartNode(link, std::move(cfg), error);
    return node != nullptr;
  }
  ~CliSimNode() {
    if (node) node->stop();
  }
  // The options that point the CLI at this node.
  std::vector<std::string> LinkArgs() const {
    if (link_ == SimLink::Serial) return {"--com", "1", "--device", node->devicePath()};
    return {"--udp", "127.0.0.1", "--gateway-port", std::to_string(node->udpPort()), "--local-port", "0"};
  }
  std::string HeaderCrc(std::size_t cpu) { return test::HeaderCrc(*node, cpu); }
  std::unique_ptr<sim::NodeSim> node;

 private:
  SimLink link_ = SimLink::Serial;
};

// Whether the output holds this whole line.
inline bool HasLine(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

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
