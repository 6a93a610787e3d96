#include "link/crc.h"

#include <array>

namespace fwl {

namespace {

constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t r = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) r = static_cast<std::uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : (r << 1));
    t[i] = r;
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    t[i] = r;
  }
  return t;
}

constexpr auto kCrc16Table = MakeCrc16Table();
constexpr auto kCrc32Table = MakeCrc32Table();

static_assert(kCrc16Table[1] == 0x1021);
static_assert(kCrc32Table[1] == 0x04C11DB7u);

}  // namespace

std::uint16_t CRC16calculation(const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr) return 0;
  std::uint16_t crc = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ data[i]) & 0xFF]);
  }
  return crc;
}

std::uint32_t CRC32calculation(const std::uint8_t* data, std::uint32_t length, std::uint32_t start) {
  if (data == nullptr) return start;
  std::uint32_t crc = start;
  for (std::uint32_t i = 0; i < length; ++i) crc = (crc << 8) ^ kCrc32Table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

std::uint32_t CRC32calculationS(const std::uint8_t* data, std::uint32_t length) {
  return CRC32calculation(data, length, 0);
}

}  // namespace fwl
