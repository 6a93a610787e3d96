/*
 * Turns short descriptions of CPUs into a NodeSim running inside the test process. A test builds
 * CpuConfig values, wraps them in a NodeConfig and passes that to RunningSim, whose constructor
 * creates the simulator and starts it at once. A failed start does not throw, so started has to be
 * checked before the node is used, with error holding the message. Afterwards the arrow operator
 * reaches the simulator, and entries filters a copy of its transcript.
 */
#pragma once
// Starts a simulated node in-process for one test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/node_sim.h"
#include "sim_client.h"

namespace simtest {

inline fwl::sim::CpuConfig loaderCpu(std::uint8_t index, const std::string& name,
                                     std::uint32_t blockSize = 256) {
  fwl::sim::CpuConfig c;
  c.index = index;
  c.name = name;
  c.startInLoader = true;
  c.blockSize = blockSize;
  return c;
}

inline fwl::sim::CpuConfig appCpu(std::uint8_t index, const std::string& name,
                                  std::optional<std::uint8_t> variant) {
  fwl::sim::CpuConfig c;
  c.index = index;
  c.name = name;
  c.switchVariant = variant;
  c.app.kind = fwl::sim::AppSource::Kind::Synthetic;
  c.app.revision = {300, 4};
  c.app.length = 2000;
  return c;
}

inline fwl::sim::NodeConfig nodeOf(std::vector<fwl::sim::CpuConfig> cpus, std::uint8_t node = 0) {
  fwl::sim::NodeConfig n;
  n.node = node;
  n.cpus = std::move(cpus);
  return n;
}

struct RunningSim {
  std::unique_ptr<fwl::sim::NodeSim> sim;

  RunningSim(fwl::sim::NodeConfig cfg, bool serial, bool udp, bool pace = false)
      : RunningSim(Options(std::move(cfg), serial, udp, pace)) {}
  explicit RunningSim(const fwl::sim::SimOptions& o) {
    sim = std::make_unique<fwl::sim::NodeSim>(o);
    std::string err;
    // The result is kept instead of asserted here, because gtest's ASSERT macros cannot be used in
    // a constructor.
    started = sim->start(err);
    error = err;
  }
  static fwl::sim::SimOptions Options(fwl::sim::NodeConfig cfg, bool serial, bool udp, bool pace = false) {
    fwl::sim::SimOptions o;
    o.node = std::move(cfg);
    o.serial = serial;
    o.udp = udp;
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    o.udpPort = 0;
    o.pace = pace;
    return o;
  }
  bool started = false;
  std::string error;

  fwl::sim::NodeSim* operator->() { return sim.get(); }

  // Transcript entries of one direction and kind.
  std::vector<fwl::sim::TranscriptEntry> entries(const std::string& dir,
                                                  const std::string& kind) const {
    std::vector<fwl::sim::TranscriptEntry> out;
    for (auto& e : sim->transcript())
      if (e.dir == dir && e.kind == kind) out.push_back(e);
    return out;
  }
};

}  // namespace simtest
