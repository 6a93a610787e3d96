#pragma once
// Fault injection: which answers to drop, corrupt, delay, send twice or precede with garbage,
// which requests to refuse, at which rate to stay deaf, and how often a program
// request fails. Fractions are drawn from a seeded generator of our own, so a
// seed gives the same faults on every machine and library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/node_config.h"

namespace fwl::sim {

// What the fault rules look at: one request or the answer to it.
struct FaultSubject {
  std::uint8_t req = 0;
  int fn = -1;   // function number of request 0x40, else -1
  int cpu = -1;  // CPU address, -1 when not known
  bool sdo = false;
};

struct AnswerFaults {
  bool drop = false;
  bool corrupt = false;
  std::uint32_t delayMs = 0;
  std::uint32_t garbageLen = 0;
  std::uint32_t copies = 0;  // the answer goes out this many more times, right behind itself
  std::string applied;  // comma-separated kinds, for the transcript
};

// Faults a request sets off when it arrives.
struct RequestFaults {
  bool powerCycle = false;                // the node is power-cycled; the request is lost
  std::optional<std::uint32_t> vanishMs;  // the node vanishes this long after the request
};

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next();
  double unit();  // [0, 1)
 private:
  std::uint64_t s_;
};

class FaultEngine {
 public:
  FaultEngine(std::vector<FaultSpec> specs, std::uint64_t seed);

  // Counts the request against the refuse rules; true when it is to be refused.
  bool refuse(const FaultSubject& s);
  // A program request at addr for CPU cpu: true while its failures are not used up.
  bool failProgram(std::uint8_t cpu, std::uint32_t addr);
  // A program request of len bytes at addr for CPU cpu: the bit of the programmed
  // bytes to store wrong (byte bit / 8, bit bit % 8), if a bit-flip rule fires.
  std::optional<std::uint32_t> bitFlip(std::uint8_t cpu, std::uint32_t addr, std::uint32_t len);
  // Counts the request against the vanish and power-cycle rules. A vanish rule
  // fires once; a power-cycle rule as its nth/rate say.
  RequestFaults onRequest(const FaultSubject& s);
  // The node hears nothing at this rate.
  bool deaf(std::uint32_t baud) const;
  // Decides the faults of one answer (each call counts one answer).
  AnswerFaults onAnswer(const FaultSubject& s);

  // Flips one byte of a frame so that its check byte or CRC no longer fits.
  void corrupt(std::vector<std::uint8_t>& frame);
  std::vector<std::uint8_t> garbage(std::uint32_t len);

  void add(const FaultSpec& f);
  const std::vector<FaultSpec>& specs() const { return specs_; }

 private:
  bool matches(const FaultSpec& f, const FaultSubject& s) const;
  bool fires(std::size_t i);

  std::vector<FaultSpec> specs_;
  std::vector<std::uint32_t> seen_;   // matching subjects per rule
  std::vector<std::uint32_t> used_;   // refusals done (vanish: fired) per rule
  struct ProgCount {
    std::uint8_t cpu;
    std::uint32_t addr;
    std::uint32_t failures;
  };
  std::vector<ProgCount> prog_;
  Rng rng_;
};

}  // namespace fwl::sim
