#pragma once
// CRC-16/XMODEM and the non-reflected CRC-32 (polynomial 0x04C11DB7) with start value 0.

#include <cstdint>

namespace fwl {

std::uint16_t CRC16calculation(const std::uint8_t* data, std::uint32_t length);
std::uint32_t CRC32calculationS(const std::uint8_t* data, std::uint32_t length);
std::uint32_t CRC32calculation(const std::uint8_t* data, std::uint32_t length, std::uint32_t start);

}  // namespace fwl
