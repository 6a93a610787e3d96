#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link/crc.h"

namespace fwl {
namespace {

const std::uint8_t* Check() { return reinterpret_cast<const std::uint8_t*>("123456789"); }

TEST(Crc, CheckValues) {
  EXPECT_EQ(CRC16calculation(Check(), 9), 0x31C3);
  EXPECT_EQ(CRC32calculationS(Check(), 9), 0x89A1897Fu);
  EXPECT_EQ(CRC32calculation(Check(), 9, 0), 0x89A1897Fu);
}

TEST(Crc, ZeroBytesAndNullPointers) {
  const std::vector<std::uint8_t> zeros(100, 0);
  EXPECT_EQ(CRC16calculation(zeros.data(), 100), 0);
  EXPECT_EQ(CRC32calculationS(zeros.data(), 100), 0u);
  EXPECT_EQ(CRC16calculation(nullptr, 5), 0);
  EXPECT_EQ(CRC32calculationS(nullptr, 5), 0u);
  EXPECT_EQ(CRC32calculation(nullptr, 5, 0x1234u), 0x1234u);
  EXPECT_EQ(CRC32calculation(Check(), 0, 0xABCDu), 0xABCDu);
}

TEST(Crc, ChainingAtEverySplitEqualsOneCall) {
  std::vector<std::uint8_t> data(257);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const auto whole = CRC32calculationS(data.data(), static_cast<std::uint32_t>(data.size()));
  for (std::uint32_t split = 0; split <= data.size(); ++split) {
    const auto first = CRC32calculationS(data.data(), split);
    EXPECT_EQ(CRC32calculation(data.data() + split, static_cast<std::uint32_t>(data.size()) - split, first), whole)
        << "split at " << split;
  }
}

TEST(Crc, Crc16OfFrameWithOwnCrcHighByteFirstIsZero) {
  std::vector<std::uint8_t> frame(Check(), Check() + 9);
  const auto crc = CRC16calculation(frame.data(), 9);
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  EXPECT_EQ(CRC16calculation(frame.data(), 11), 0);
}

}  // namespace
}  // namespace fwl
