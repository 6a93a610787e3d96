#pragma once
// What the scripted targets of the unit tests share: the little-endian fields
// of the 8-byte flash requests and answers, and a loader's block buffer.

#include <cstdint>
#include <optional>

#include "support/link_frames.h"
#include "support/scripted_serial_peer.h"

namespace fwl::test {

inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A loader's block buffer. Buffer clear (0x30) empties it, buffer write
// (0x31) puts 4 bytes at an offset, a block start (0x33) has the next bytes
// on the line arrive raw, and function 0x0C answers the CRC16 over whole
// 256-byte pages; what never arrived reads 0xFF.
class FakeBlockBuffer {
 public:
  Bytes buffer;     // what arrived since the last clear
  int crcSkew = 0;  // added to the CRC16 the loader reports
  int clears = 0;

  void Clear() {
    ++clears;
    buffer.clear();
  }
  void Write4(std::size_t offset, const std::uint8_t* data) {
    if (buffer.size() < offset + 4) buffer.resize(offset + 4, 0xFF);
    std::copy_n(data, 4, buffer.begin() + static_cast<long>(offset));
  }
  std::uint8_t At(std::size_t i) const { return i < buffer.size() ? buffer[i] : 0xFF; }
  std::uint16_t Crc16(std::uint8_t pages) const {
    Bytes full = buffer;
    full.resize(static_cast<std::size_t>(pages) * 256, 0xFF);
    return static_cast<std::uint16_t>(CRC16calculation(full.data(), static_cast<std::uint32_t>(full.size())) + crcSkew);
  }

  // Answers the block requests (0x30, 0x31, 0x33 and function 0x0C) with
  // `code | 0x80` (0xC0 for the function) and the CRC in data 0..1; nothing
  // for any other request.
  std::optional<Bytes> Handle(ScriptedSerialPeer& peer, const Bytes& r) {
    switch (r[0]) {
      case 0x30: Clear(); break;
      case 0x31: Write4(Le16(&r[2]), &r[4]); break;
      case 0x33: peer.expectRaw = Le16(&r[4]); break;
      case 0x40: {
        if (r[2] != 0x0C) return std::nullopt;
        const std::uint16_t crc = Crc16(r[5]);
        return Bytes{0xC0, 0, 0, 0, static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8), 0, 0};
      }
      default: return std::nullopt;
    }
    return Bytes{static_cast<std::uint8_t>(r[0] | 0x80), 0, 0, 0, 0, 0, 0, 0};
  }
};

}  // namespace fwl::test
