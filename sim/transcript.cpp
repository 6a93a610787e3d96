/*
 * Turns link traffic into JSON lines. add() writes an entry to the open file first and then, if
 * memory is kept, to a bounded queue that tests read back. Callers fill the wire bytes through
 * setWire(), which shortens them but keeps their full length.
 */
#include "sim/transcript.h"

#include <algorithm>
#include <cmath>

#include "sim/json.h"

namespace fwl::sim {

std::string hexString(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string TranscriptEntry::toJson() const {
  // Members in a fixed order, so that a person can read the lines.
  nlohmann::ordered_json j;
  j["t"] = std::round(tMs * 1000.0) / 1000.0;  // microseconds are enough
  j["dir"] = dir;
  if (!link.empty()) j["link"] = link;
  j["kind"] = kind;
  if (baud != 0) j["baud"] = baud;
  // Zero is a valid CPU address, so only negative values mean none.
  if (cpu >= 0) j["cpu"] = cpu;
  if (data) j["data"] = hexString(data->data(), data->size());
  if (wireLen != 0) {
    j["wire"] = hexString(wire.data(), wire.size());
    j["len"] = wireLen;
  }
  if (!fault.empty()) j["fault"] = fault;
  if (!note.empty()) j["note"] = note;
  return dumpJson(j);
}

Transcript::~Transcript() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Transcript::openFile(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    error = path + ": cannot write the transcript";
    return false;
  }
  // The old file is closed only after the new one has opened, so a failed open leaves it in use.
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  return true;
}

void Transcript::setWire(TranscriptEntry& e, const std::uint8_t* p, std::size_t n) {
  e.wireLen = n;
  e.wire.assign(p, p + std::min(n, kWireKept));
}

void Transcript::add(TranscriptEntry e) {
  if (file_ != nullptr) {
    std::string line = e.toJson();
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed per entry, so the lines survive a crash.
    std::fflush(file_);
  }
  if (!memory_) return;
  // The oldest entry makes room; the file still has it.
  if (entries_.size() >= cap_) {
    entries_.pop_front();
    ++dropped_;
  }
  entries_.push_back(std::move(e));
}

}  // namespace fwl::sim
