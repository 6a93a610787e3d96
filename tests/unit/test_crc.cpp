/*
 * Checks the CRC-16 and CRC-32 routines against known check values, against their plain per-byte
 * forms, and for the properties that callers build on. The per-byte functions act as the
 * reference: the check values pin them down first, then random buffers hold the sliced loops to
 * them. Later cases cover null and empty input, carrying a CRC-32 across calls, and the zero
 * remainder of a CRC-16 frame.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "link/crc.h"

namespace fwl {
namespace {

const std::uint8_t* Check() { return reinterpret_cast<const std::uint8_t*>("123456789"); }

TEST(Crc, CheckValues) {
  EXPECT_EQ(CRC16calculation(Check(), 9), 0x31C3);
  EXPECT_EQ(CRC32calculationS(Check(), 9), 0x89A1897Fu);
  EXPECT_EQ(CRC32calculation(Check(), 9, 0), 0x89A1897Fu);
  EXPECT_EQ(CRC16calculationPerByte(Check(), 9), 0x31C3);
  EXPECT_EQ(CRC32calculationPerByte(Check(), 9), 0x89A1897Fu);
}

// The sliced loops against the per-byte form: every length around the 16-byte
// step (tails of 0..15 bytes, one or several steps), a few long buffers, every
// start offset within a step, and random start values for the carried CRC-32.
TEST(Crc, SlicedEqualsPerByteOverLengthsOffsetsAndStartValues) {
  std::mt19937 rng(20240611);
  // The 16 spare bytes keep the longest read in range: offset 15 plus length 5000 ends at 5015 of
  // 5016.
  std::vector<std::uint8_t> buf(5000 + 16);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint32_t> lengths;
  for (std::uint32_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (std::uint32_t n : {127u, 128u, 129u, 1023u, 1024u, 1031u, 4096u, 4999u, 5000u}) lengths.push_back(n);
  for (std::uint32_t offset = 0; offset < 16; ++offset) {
    for (std::uint32_t n : lengths) {
      const std::uint8_t* p = buf.data() + offset;
      const std::uint32_t start = static_cast<std::uint32_t>(rng());
      ASSERT_EQ(CRC16calculation(p, n), CRC16calculationPerByte(p, n)) << "offset " << offset << " length " << n;
      ASSERT_EQ(CRC32calculationS(p, n), CRC32calculationPerByte(p, n)) << "offset " << offset << " length " << n;
      ASSERT_EQ(CRC32calculation(p, n, start), CRC32calculationPerByte(p, n, start))
          << "offset " << offset << " length " << n << " start " << start;
    }
  }
}

// Both CRCs start at 0 and invert nothing at the end, so zero bytes give 0. A null pointer or a
// length of 0 returns the start value unchanged, 0x1234 and 0xABCD here.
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
  // Split 0 and split 257 are included, so there one of the two calls gets no bytes and must pass
  // the carried value through.
  for (std::uint32_t split = 0; split <= data.size(); ++split) {
    const auto first = CRC32calculationS(data.data(), split);
    EXPECT_EQ(CRC32calculation(data.data() + split, static_cast<std::uint32_t>(data.size()) - split, first), whole)
        << "split at " << split;
  }
}

TEST(Crc, Crc16OfFrameWithOwnCrcHighByteFirstIsZero) {
  std::vector<std::uint8_t> frame(Check(), Check() + 9);
  const auto crc = CRC16calculation(frame.data(), 9);
  // For the check string this appends 0x31, then 0xC3; low byte first would not leave 0.
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  EXPECT_EQ(CRC16calculation(frame.data(), 11), 0);
}

}  // namespace
}  // namespace fwl
