#pragma once
// Decoded firmware image and its segments.

#include <array>
#include <cstdint>
#include <vector>

namespace fwl {

inline constexpr std::uint8_t IMG_KIND_APP = 0x01;
inline constexpr std::uint8_t IMG_KIND_BOOT = 0x02;
inline constexpr std::uint8_t IMG_KIND_USER = 0x04;

struct ImgSegData {
  std::uint32_t udAddress = 0;
  std::uint32_t udLength = 0;
  std::uint32_t udType = 0;              // consumers test the top byte
  std::vector<std::uint8_t> pData;       // private copy of the data (types 1 to 3)
  std::uint32_t udAppCrc = 0;            // data bytes 4..7
  std::uint32_t udAppLength = 0;         // data bytes 8..11
  std::array<char, 8> chAppInfo{};      // data bytes 24..31
};

struct ImgFileData {
  std::vector<ImgSegData> pSegData;
  std::uint16_t uwRevNumber = 0;
  std::uint16_t uwRevIndex = 0;
  std::uint32_t udImageLength = 0;
  std::uint32_t udImageCrc = 0;
  std::vector<std::uint8_t> pImage;      // image bytes taken from a container
  std::uint32_t udSegCount = 0;
  std::uint16_t uwSpare = 0;
  std::array<char, 9> chCpu{};
  std::uint8_t ubKind = 0;
  std::uint32_t udAppCrc = 0;
  std::uint32_t udAppLength = 0;
  std::array<char, 8> chAppInfo{};
  std::uint16_t uwBootRevNumber = 0;
  std::uint16_t uwBootRevIndex = 0;
};

}  // namespace fwl
