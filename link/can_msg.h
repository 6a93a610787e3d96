#pragma once
// One CAN message as the links carry it: identifier, length and eight data bytes.

#include <array>
#include <cstdint>

namespace fwl {

struct CanMsg {
  std::uint32_t udId = 0;     // only the low 16 bits travel on either link
  std::uint8_t ubDlcRaw = 0;  // raw length byte of a received gateway frame
  std::uint8_t ubDlc = 0;     // data length code
  std::array<std::uint8_t, 8> ubData{};
};

}  // namespace fwl
