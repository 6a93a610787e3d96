#pragma once
// CRC-16/XMODEM and the non-reflected CRC-32 (polynomial 0x04C11DB7) with start value 0.
//
// The main functions take sixteen bytes per table step (slicing-by-16 over
// constant tables); the per-byte forms take one table step per byte. Both give
// the same values: the per-byte forms finish the sliced ones' short tails and
// serve as their reference.

#include <cstdint>

namespace fwl {

std::uint16_t CRC16calculation(const std::uint8_t* data, std::uint32_t length);
std::uint32_t CRC32calculationS(const std::uint8_t* data, std::uint32_t length);
std::uint32_t CRC32calculation(const std::uint8_t* data, std::uint32_t length, std::uint32_t start);

// One table step per byte, carrying `crc` on (0 to start a new checksum).
std::uint16_t CRC16calculationPerByte(const std::uint8_t* data, std::uint32_t length, std::uint16_t crc = 0);
std::uint32_t CRC32calculationPerByte(const std::uint8_t* data, std::uint32_t length, std::uint32_t crc = 0);

}  // namespace fwl
