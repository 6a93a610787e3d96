#include "link/crc.h"

#include <array>
#include <cstddef>

namespace fwl {

namespace {

// Bytes per table step of the sliced loops. Table k holds the checksum of a
// byte followed by k zero bytes, so the sixteen bytes of one step are looked up
// independently and combined by XOR instead of passing through the register
// one after another.
constexpr std::uint32_t kSlice = 16;

template <typename T>
using Tables = std::array<std::array<T, 256>, kSlice>;

constexpr Tables<std::uint16_t> MakeCrc16Tables() {
  Tables<std::uint16_t> t{};
  for (unsigned i = 0; i < 256; ++i) {
    auto r = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) r = static_cast<std::uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : (r << 1));
    t[0][i] = r;
  }
  for (std::uint32_t k = 1; k < kSlice; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  return t;
}

constexpr Tables<std::uint32_t> MakeCrc32Tables() {
  Tables<std::uint32_t> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    t[0][i] = r;
  }
  for (std::uint32_t k = 1; k < kSlice; ++k)
    for (std::uint32_t i = 0; i < 256; ++i) {
      const std::uint32_t prev = t[k - 1][i];
      t[k][i] = (prev << 8) ^ t[0][prev >> 24];
    }
  return t;
}

constexpr auto kCrc16 = MakeCrc16Tables();
constexpr auto kCrc32 = MakeCrc32Tables();

static_assert(kCrc16[0][1] == 0x1021);
static_assert(kCrc32[0][1] == 0x04C11DB7u);

}  // namespace

std::uint16_t CRC16calculationPerByte(const std::uint8_t* data, std::uint32_t length, std::uint16_t crc) {
  if (data == nullptr) return crc;
  for (std::uint32_t i = 0; i < length; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16[0][((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

std::uint32_t CRC32calculationPerByte(const std::uint8_t* data, std::uint32_t length, std::uint32_t crc) {
  if (data == nullptr) return crc;
  for (std::uint32_t i = 0; i < length; ++i) crc = (crc << 8) ^ kCrc32[0][((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

std::uint16_t CRC16calculation(const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr) return 0;
  std::uint32_t crc = 0;
  const std::uint8_t* p = data;
  std::uint32_t n = length;
  for (; n >= kSlice; n -= kSlice, p += kSlice) {
    // The register meets the first two bytes of the step; the other fourteen
    // enter through the tables of their distance from the step's end.
    crc = kCrc16[15][p[0] ^ (crc >> 8)] ^ kCrc16[14][p[1] ^ (crc & 0xFF)] ^ kCrc16[13][p[2]] ^
          kCrc16[12][p[3]] ^ kCrc16[11][p[4]] ^ kCrc16[10][p[5]] ^ kCrc16[9][p[6]] ^ kCrc16[8][p[7]] ^
          kCrc16[7][p[8]] ^ kCrc16[6][p[9]] ^ kCrc16[5][p[10]] ^ kCrc16[4][p[11]] ^ kCrc16[3][p[12]] ^
          kCrc16[2][p[13]] ^ kCrc16[1][p[14]] ^ kCrc16[0][p[15]];
  }
  return CRC16calculationPerByte(p, n, static_cast<std::uint16_t>(crc));
}

std::uint32_t CRC32calculation(const std::uint8_t* data, std::uint32_t length, std::uint32_t start) {
  if (data == nullptr) return start;
  std::uint32_t crc = start;
  const std::uint8_t* p = data;
  std::uint32_t n = length;
  for (; n >= kSlice; n -= kSlice, p += kSlice) {
    // The register meets the first four bytes of the step.
    crc = kCrc32[15][p[0] ^ (crc >> 24)] ^ kCrc32[14][p[1] ^ ((crc >> 16) & 0xFF)] ^
          kCrc32[13][p[2] ^ ((crc >> 8) & 0xFF)] ^ kCrc32[12][p[3] ^ (crc & 0xFF)] ^ kCrc32[11][p[4]] ^
          kCrc32[10][p[5]] ^ kCrc32[9][p[6]] ^ kCrc32[8][p[7]] ^ kCrc32[7][p[8]] ^ kCrc32[6][p[9]] ^
          kCrc32[5][p[10]] ^ kCrc32[4][p[11]] ^ kCrc32[3][p[12]] ^ kCrc32[2][p[13]] ^ kCrc32[1][p[14]] ^
          kCrc32[0][p[15]];
  }
  return CRC32calculationPerByte(p, n, crc);
}

std::uint32_t CRC32calculationS(const std::uint8_t* data, std::uint32_t length) {
  return CRC32calculation(data, length, 0);
}

}  // namespace fwl
