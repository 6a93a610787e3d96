#pragma once
// Small helpers shared by the flash sequences.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "sequencer/records.h"

namespace fwl {

// The retry count of loader requests: the low byte of the Retries setting.
inline std::uint8_t RetryCount(const Records& r) { return static_cast<std::uint8_t>(r.UserData.udRetries & 0xFF); }

inline void PutLe32(std::uint8_t* d, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t GetLe32(const std::uint8_t* d) {
  return std::uint32_t{d[0]} | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[3]} << 24);
}

inline std::uint16_t GetLe16(const std::uint8_t* d) { return static_cast<std::uint16_t>(d[0] | (d[1] << 8)); }

// A CPU name field as text: up to its first NUL, never past its end.
template <std::size_t N>
std::string NameText(const std::array<char, N>& field) {
  return std::string(field.data(), static_cast<std::size_t>(std::find(field.begin(), field.end(), '\0') - field.begin()));
}

}  // namespace fwl
