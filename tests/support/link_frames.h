/*
 * Builds complete frames as byte vectors: header fields first, then the eight data bytes, then a
 * check value over all the bytes before it. The check therefore has to be appended last. Where a
 * frame carries an identifier, it goes low byte first, but the byte order of the CRC depends on
 * the frame type.
 */
#pragma once
// Builders for the frames a target sends back, for tests and fuzz seeds.

#include <array>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "link/crc.h"

namespace fwl::test {

using Bytes = std::vector<std::uint8_t>;
using Data8 = std::array<std::uint8_t, 8>;

// Covers the first n bytes, so n must not exceed b.size(); n = 0 gives 0.
inline std::uint8_t XorOf(const Bytes& b, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint8_t>(x ^ b[i]);
  return x;
}

inline std::uint16_t Crc16(const Bytes& b, std::size_t n) {
  return CRC16calculation(b.data(), static_cast<std::uint32_t>(n));
}

// Serial SDO frame of mode 0 (11 bytes), 1 (13 bytes) or 2 (9 bytes).
inline Bytes SerialSdoFrame(int mode, std::uint16_t id, const Data8& d) {
  Bytes f;
  if (mode == 1) {
    f = {0x08, static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
    f.insert(f.end(), d.begin(), d.end());
    // 11 bytes are covered: the 0x08 lead byte, two id bytes and eight data bytes.
    const auto crc = Crc16(f, 11);
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
  } else if (mode == 2) {
    // This layout carries no identifier, so id is ignored here.
    f.assign(d.begin(), d.end());
    f.push_back(XorOf(f, 8));
  } else {
    // Any mode other than 1 or 2 also ends up here.
    f = {static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
    f.insert(f.end(), d.begin(), d.end());
    f.push_back(XorOf(f, 10));
  }
  return f;
}

// 12-byte serial data frame, CRC high byte first.
inline Bytes SerialDataFrame(std::uint16_t id, const Data8& d) {
  Bytes f(12, 0);
  f[0] = static_cast<std::uint8_t>(id & 0xFF);
  f[1] = static_cast<std::uint8_t>(id >> 8);
  std::copy(d.begin(), d.end(), f.begin() + 2);
  // Drops the two trailing zero bytes so the CRC lands at offsets 10 and 11; without this the
  // frame would be 14 bytes long.
  f.resize(10);
  const auto crc = Crc16(f, 10);
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return f;
}

// 31-byte gateway message frame; addresses last number first (192.168.1.50 = {50, 1, 168, 192}).
inline Bytes GatewayFrame(std::uint16_t type, const std::array<std::uint8_t, 4>& sender,
                          const std::array<std::uint8_t, 4>& receiver, std::uint16_t id, const Data8& d,
                          std::uint8_t lengthByte = 0x08) {
  Bytes f = {'Q', 'Z', 'C', 'A', 'N', static_cast<std::uint8_t>(type & 0xFF), static_cast<std::uint8_t>(type >> 8)};
  f.insert(f.end(), sender.begin(), sender.end());
  f.insert(f.end(), receiver.begin(), receiver.end());
  // lengthByte is only written into the header; eight data bytes follow whatever its value.
  f.insert(f.end(), {0x01, 0x01, 0x00, lengthByte, static_cast<std::uint8_t>(id & 0xFF),
                     static_cast<std::uint8_t>(id >> 8)});
  f.insert(f.end(), d.begin(), d.end());
  // 7 + 4 + 4 + 6 + 8 = 29 bytes come before the CRC.
  const auto crc = Crc16(f, 29);
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

}  // namespace fwl::test
