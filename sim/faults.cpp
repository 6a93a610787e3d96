/*
 * Decides, by rule, which simulated requests and answers go wrong. For refusals, bit flips,
 * vanishing, power cycles and answer faults, a rule first has to match the subject in matches(),
 * then fires() counts that subject and applies the rule's nth or rate. The vectors specs_, seen_
 * and used_ run in parallel, one entry per rule. Every random choice draws from the one rng_, so a
 * seed repeats a run only when the calls come in the same order.
 */
#include "sim/faults.h"

namespace fwl::sim {

std::uint64_t Rng::next() {
  // splitmix64: small, fast, and the same everywhere.
  std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The largest
// result is 1 - 2^-53, so a rate of 1.0 fires on every subject.
double Rng::unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

FaultEngine::FaultEngine(std::vector<FaultSpec> specs, std::uint64_t seed)
    : specs_(std::move(specs)), seen_(specs_.size(), 0), used_(specs_.size(), 0), rng_(seed) {}

// The three vectors must grow together, because a rule's index is used in all of them.
void FaultEngine::add(const FaultSpec& f) {
  specs_.push_back(f);
  seen_.push_back(0);
  used_.push_back(0);
}

bool FaultEngine::matches(const FaultSpec& f, const FaultSubject& s) const {
  if (f.req && (s.sdo || *f.req != s.req)) return false;
  if (f.fn && (s.sdo || s.fn != *f.fn)) return false;
  if (f.cpu && s.cpu != *f.cpu) return false;
  return true;
}

// Counts one matching subject for rule i and tells whether the rule fires on it.
bool FaultEngine::fires(std::size_t i) {
  const FaultSpec& f = specs_[i];
  std::uint32_t n = ++seen_[i];
  // Counting starts at 1 and nth wins over rate: nth = 3 fires on the third match alone and draws
  // no random number.
  if (f.nth) return n == *f.nth;
  if (f.rate) return rng_.unit() < *f.rate;
  return true;
}

bool FaultEngine::refuse(const FaultSubject& s) {
  bool refused = false;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const FaultSpec& f = specs_[i];
    if (f.kind != FaultSpec::Kind::Refuse || !matches(f, s)) continue;
    // A count of 0 sets no limit. A used-up rule is skipped before fires(), so it neither counts
    // nor draws any more.
    if (f.count != 0 && used_[i] >= f.count) continue;
    if (fires(i)) {
      ++used_[i];
      refused = true;
    }
  }
  return refused;
}

bool FaultEngine::failProgram(std::uint8_t cpu, std::uint32_t addr) {
  std::uint32_t limit = 0;
  for (const auto& f : specs_) {
    if (f.kind != FaultSpec::Kind::ProgFail) continue;
    if (f.cpu && *f.cpu != cpu) continue;
    if (f.addr && *f.addr != addr) continue;
    // The largest count among the matching rules applies, not their sum: with counts 2 and 3, the
    // first three requests for a block fail and the fourth succeeds.
    if (f.count > limit) limit = f.count;
  }
  if (limit == 0) return false;
  for (auto& p : prog_) {
    if (p.cpu == cpu && p.addr == addr) {
      if (p.failures >= limit) return false;
      ++p.failures;
      return true;
    }
  }
  // One counter per block address; bounded by the number of distinct blocks a CPU has.
  if (prog_.size() >= 65536) prog_.erase(prog_.begin());
  prog_.push_back({cpu, addr, 1});
  return true;
}

std::optional<std::uint32_t> FaultEngine::bitFlip(std::uint8_t cpu, std::uint32_t addr,
                                                  std::uint32_t len) {
  if (len == 0) return std::nullopt;
  const FaultSubject s{0x21, -1, cpu, false};
  const std::uint64_t bits = std::uint64_t{len} * 8;
  std::optional<std::uint32_t> flip;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const FaultSpec& f = specs_[i];
    if (f.kind != FaultSpec::Kind::BitFlip || !matches(f, s)) continue;
    // Compared in 64 bits so that a range ending at the top of the address space does not wrap. A
    // request that misses the rule's address is not counted by it.
    if (f.addr && (*f.addr < addr || std::uint64_t{*f.addr} >= std::uint64_t{addr} + len)) continue;
    if (!fires(i) || flip) continue;  // one flip per request; every rule still counts it
    if (f.bit) {
      // The modulo keeps the bit inside the request: bit 70 of an 8-byte request becomes 70 % 64 =
      // 6.
      flip = static_cast<std::uint32_t>(*f.bit % bits);
    } else if (f.addr) {
      flip = (*f.addr - addr) * 8 + static_cast<std::uint32_t>(rng_.next() % 8);
    } else {
      flip = static_cast<std::uint32_t>(rng_.next() % bits);
    }
  }
  return flip;
}

RequestFaults FaultEngine::onRequest(const FaultSubject& s) {
  RequestFaults r;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const FaultSpec& f = specs_[i];
    if (f.kind == FaultSpec::Kind::Vanish) {
      if (used_[i] > 0 || !matches(f, s) || !fires(i)) continue;
      ++used_[i];
      // When several vanish rules fire on one request, the shortest delay wins.
      if (!r.vanishMs || f.ms < *r.vanishMs) r.vanishMs = f.ms;
    } else if (f.kind == FaultSpec::Kind::PowerCycle) {
      if (matches(f, s) && fires(i)) r.powerCycle = true;
    }
  }
  return r;
}

bool FaultEngine::deaf(std::uint32_t baud) const {
  for (const auto& f : specs_) {
    if (f.kind == FaultSpec::Kind::Deaf && f.baud == baud) return true;
  }
  return false;
}

AnswerFaults FaultEngine::onAnswer(const FaultSubject& s) {
  AnswerFaults a;
  auto note = [&](const char* k) {
    if (!a.applied.empty()) a.applied += ",";
    a.applied += k;
  };
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const FaultSpec& f = specs_[i];
    using K = FaultSpec::Kind;
    if (f.kind != K::Drop && f.kind != K::Corrupt && f.kind != K::Delay && f.kind != K::Garbage &&
        f.kind != K::Duplicate)
      continue;
    if (!matches(f, s) || !fires(i)) continue;
    switch (f.kind) {
      case K::Drop: a.drop = true; note("drop"); break;
      case K::Corrupt: a.corrupt = true; note("corrupt"); break;
      case K::Delay: a.delayMs += f.ms; note("delay"); break;
      case K::Garbage: a.garbageLen += f.len; note("garbage"); break;
      case K::Duplicate: a.copies += f.count == 0 ? 1 : f.count; note("duplicate"); break;
      default: break;
    }
  }
  return a;
}

void FaultEngine::corrupt(std::vector<std::uint8_t>& frame) {
  if (frame.empty()) return;
  std::size_t pos = static_cast<std::size_t>(rng_.next() % frame.size());
  // Draws 1 to 255, never 0, so the XOR is sure to change the byte.
  auto flip = static_cast<std::uint8_t>(1 + rng_.next() % 255);
  frame[pos] = static_cast<std::uint8_t>(frame[pos] ^ flip);
}

std::vector<std::uint8_t> FaultEngine::garbage(std::uint32_t len) {
  std::vector<std::uint8_t> g(len);
  for (auto& b : g) b = static_cast<std::uint8_t>(rng_.next());
  return g;
}

}  // namespace fwl::sim
