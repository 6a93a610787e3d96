#pragma once
// A record of everything on the node's links: each request and answer, noise,
// garbage, blocks and state changes, as JSON lines in a file and (for tests) in
// memory, kept to a bounded number of entries.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/frames.h"

namespace fwl::sim {

struct TranscriptEntry {
  double tMs = 0;         // since the simulator started
  std::string dir;        // "in", "out" or "event"
  std::string link;       // "serial", "udp", or empty for events
  std::string kind;       // see the README
  std::uint32_t baud = 0; // serial only
  int cpu = -1;           // CPU address, -1 when none
  std::optional<Bytes8> data;       // the 8 request or answer bytes
  std::vector<std::uint8_t> wire;   // bytes on the wire (first 64)
  std::size_t wireLen = 0;          // full length on the wire
  std::string fault;      // faults applied: drop, corrupt, delay, garbage, refuse, deaf, progfail,
                          // bitflip, powercycle, vanish
  std::string note;

  std::string toJson() const;
};

class Transcript {
 public:
  static constexpr std::size_t kWireKept = 64;

  explicit Transcript(std::size_t cap = 200000) : cap_(cap) {}
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  bool openFile(const std::string& path, std::string& error);
  void keepInMemory(bool on) { memory_ = on; }
  void add(TranscriptEntry e);
  std::vector<TranscriptEntry> snapshot() const { return {entries_.begin(), entries_.end()}; }
  void clear() { entries_.clear(); }
  std::size_t dropped() const { return dropped_; }

  static void setWire(TranscriptEntry& e, const std::uint8_t* p, std::size_t n);

 private:
  std::size_t cap_;
  bool memory_ = true;
  std::deque<TranscriptEntry> entries_;
  std::size_t dropped_ = 0;
  std::FILE* file_ = nullptr;
};

std::string hexString(const std::uint8_t* p, std::size_t n);

}  // namespace fwl::sim
