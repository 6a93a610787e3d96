#pragma once
// What one random session works on, made from its seed: the simulated node
// (node number, CPUs with their layouts, loaders, line rates and starting
// applications) and a pool of firmware files for it on disk: containers and
// single images, application builds that share a revision but differ in
// content, images with type-2 and type-3 data, user data, a bootloader update.
// The harness judges the tool against the images as written here, never
// against what the tool read from them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/node_config.h"

namespace fwl::stateful {

struct PoolSegment {
  std::uint32_t address = 0;
  std::uint8_t type = 0;  // 1, 2 or 3
  std::vector<std::uint8_t> data;
};

struct PoolImage {
  std::string cpu;
  std::string label;       // e.g. "A" (build A), "B" (same revision, other content), "U" (user data)
  std::uint8_t kind = 0;   // 0 application, 1 bootloader update, 2 user data
  std::uint16_t revNumber = 0;
  std::uint16_t revIndex = 0;
  std::uint16_t bootRevNumber = 0;  // bootloader update: the revision it installs
  std::uint16_t bootRevIndex = 0;
  std::vector<PoolSegment> segments;  // the data segments, as the file holds them
};

struct PoolFile {
  std::string name;  // file name in the pool folder
  std::string path;
  std::vector<PoolImage> images;  // in file order
  // The first image for a CPU name, as the tool picks it; nothing when none.
  const PoolImage* imageFor(const std::string& cpu) const;
  bool hasBootUpdate() const;
};

struct Scenario {
  std::uint64_t seed = 0;
  std::uint8_t level = 0;  // access level given at start-up: 0 or 9
  sim::NodeConfig node;
  std::string dir;  // the pool folder
  std::vector<PoolFile> files;
  // Image files laid into a CPU's flash before the session (by CPU position in node.cpus).
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> preload;
  // Bits stored wrong before the session (CPU position in node.cpus, address):
  // an application whose CRC-32 no longer matches its header, as a cell that
  // lost its charge leaves it.
  std::vector<std::pair<std::size_t, std::uint32_t>> flawed;

  const sim::CpuConfig* cpuNamed(const std::string& name) const;
};

// Builds the scenario of a seed and writes its files into a new folder under
// base; false with a message when a file cannot be written.
bool MakeScenario(std::uint64_t seed, const std::string& base, Scenario& out, std::string& error);
// Removes the pool folder.
void RemoveScenario(const Scenario& s);

// The data segments of an image file (types 1..3); nothing when it cannot be read.
std::optional<std::vector<PoolSegment>> DataSegments(const std::vector<std::uint8_t>& image);

// A small deterministic generator (splitmix64), the same on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next();
  // Uniform in [lo, hi].
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi);
  bool chance(double p);
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(range(0, v.size() - 1))];
  }

 private:
  std::uint64_t s_;
};

}  // namespace fwl::stateful
