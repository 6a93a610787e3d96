#include "sim/transcript.h"

#include <algorithm>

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
  std::string out = "{\"t\":";
  char num[32];
  std::snprintf(num, sizeof num, "%.3f", tMs);
  out += num;
  out += ",\"dir\":";
  appendJsonString(out, dir);
  if (!link.empty()) {
    out += ",\"link\":";
    appendJsonString(out, link);
  }
  out += ",\"kind\":";
  appendJsonString(out, kind);
  if (baud != 0) out += ",\"baud\":" + std::to_string(baud);
  if (cpu >= 0) out += ",\"cpu\":" + std::to_string(cpu);
  if (data) out += ",\"data\":\"" + hexString(data->data(), data->size()) + "\"";
  if (wireLen != 0) {
    out += ",\"wire\":\"" + hexString(wire.data(), wire.size()) + "\"";
    out += ",\"len\":" + std::to_string(wireLen);
  }
  if (!fault.empty()) {
    out += ",\"fault\":";
    appendJsonString(out, fault);
  }
  if (!note.empty()) {
    out += ",\"note\":";
    appendJsonString(out, note);
  }
  out += "}";
  return out;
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
    std::fflush(file_);
  }
  if (!memory_) return;
  if (entries_.size() >= cap_) {
    entries_.pop_front();
    ++dropped_;
  }
  entries_.push_back(std::move(e));
}

}  // namespace fwl::sim
