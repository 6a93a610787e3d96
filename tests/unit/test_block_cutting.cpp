/*
 * Tests how an image's segments become flash blocks, erase ranges and CRC-32 checks. Small
 * builders make segments with patterned bytes and, where needed, a header or a trailing CRC-32
 * that fits. The table-driven tests run the cutting functions on them and compare the outcome with
 * an address-to-byte map that stands for the target's flash. Two tests then flip single bits in
 * that map to prove which bytes the checks cover. The last test goes one level up and runs the
 * whole preparation for one CPU.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <span>

#include "link/crc.h"
#include "sequencer/block_cutting.h"

namespace fwl {
namespace {

// Segment bytes stay here for the whole test program, as a file's buffer stays
// while its images are open; segments refer into them.
std::vector<std::uint8_t>& NewBytes(std::size_t n) {
  // A deque does not move its elements when it grows at the end, so the references handed out
  // earlier stay valid. The new buffer starts as n zero bytes.
  static std::deque<std::vector<std::uint8_t>> arena;
  return arena.emplace_back(n);
}

// The type sits in the top byte, so type 2 gives 0x0200ABCD. Only types 1 to 3 get bytes; the
// others have an address and a length but empty data.
ImgSegData Seg(std::uint8_t type, std::uint32_t address, std::uint32_t length, std::uint8_t seed = 1) {
  ImgSegData s;
  s.udAddress = address;
  s.udLength = length;
  s.udType = std::uint32_t{type} << 24 | 0x00ABCD;  // the low 24 bits mean nothing
  if (type >= 1 && type <= 3) {
    auto& bytes = NewBytes(length);
    // The i >> 8 term keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 31
    // and byte 256 is 32. Without it, data placed one 256-byte block too far would still compare
    // equal. The seed tells segments apart.
    for (std::uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 8));
    s.pData = bytes;
  }
  return s;
}

// Lowest byte first: 0xCAFEF00D is stored as 0D F0 FE CA. The caller must leave room for four
// bytes from `at`, as nothing is checked here.
void PutLe32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t Le32(std::span<const std::uint8_t> d, std::size_t at) {
  // The top byte is widened to unsigned before the shift; as a promoted int it could be shifted
  // into the sign bit.
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (std::uint32_t{d[at + 3]} << 24);
}

// A type-1 segment that starts with an application header (CRC-32 and length).
ImgSegData WithHeader(ImgSegData s, std::uint32_t crc, std::uint32_t length) {
  // The bytes are copied to a buffer of their own, because copies of a segment refer to the same
  // data and would change along with it. The segment needs at least 12 bytes, since the length
  // field ends at offset 12.
  auto& bytes = NewBytes(s.pData.size());
  std::copy(s.pData.begin(), s.pData.end(), bytes.begin());
  PutLe32(bytes, 4, crc);
  PutLe32(bytes, 8, length);
  s.pData = bytes;
  return s;
}

// The values expected in the record's own check fields after a pass: start address, CRC-32, length
// and the two data flags.
struct Check {
  std::uint32_t start, crc, length, flags;
};

// One image and the outcome of one pass over it. For a failing result only the fault address is
// compared, so blocks, placed and check stay empty.
struct Case {
  const char* name;
  std::uint8_t kind;
  std::vector<ImgSegData> segs;
  std::uint16_t blockSize;
  std::uint8_t mode;
  std::uint8_t result;
  std::vector<std::uint32_t> blocks;  // expected block addresses, in order
  std::vector<int> placed;            // segments whose data the blocks carry; every other byte is 0xFF
  std::optional<Check> check;
  std::uint32_t faultAddress = 0;
};

std::vector<Case> Cases() {
  const ImgSegData ext = Seg(2, 0x10010, 0x20, 5);
  // The expected CRC-32 is read from offset 60 of these 64 bytes; for the 300-byte user segment
  // below it is offset 296.
  const ImgSegData checked = Seg(3, 0x9000, 64, 6);
  const ImgSegData user = Seg(3, 0x8000, 300, 7);
  // The header states 0x1000 bytes although the segment has only 1500, so a check length of 0x1000
  // can come only from the header.
  const ImgSegData header = WithHeader(Seg(1, 0x8000, 1500, 8), 0xCAFEF00D, 0x1000);
  // Block addresses are rounded down to a multiple of the block size. In the first case 0x8000 +
  // 1500 is 0x85DC, inside the block at 0x8400, so the next 100 bytes join that block. The range
  // 0x8340 to 0x87C0 touches five 256-byte blocks, 0x8300 to 0x8700. Near the end, 0xFFFFFFF0 + 32
  // passes the 32-bit address range, a three-byte segment cannot hold a four-byte CRC-32, and 16 *
  // 70000 bytes in 16-byte blocks would need 70000 blocks.
  return {
      {"1500 bytes then 100 continuing the second block",
       IMG_KIND_APP, {Seg(1, 0x8000, 1500), Seg(1, 0x85DC, 100, 2)}, 1024, CUT_APPLICATION, CUT_DONE,
       {0x8000, 0x8400}, {0, 1}, {}},
      {"two adjacent type-1 segments share one block",
       IMG_KIND_APP, {Seg(1, 0x20000, 0x200), Seg(1, 0x20200, 0x200, 2)}, 1024, CUT_APPLICATION, CUT_DONE,
       {0x20000}, {0, 1}, {}},
      {"unaligned single segment inside one block",
       IMG_KIND_APP, {Seg(1, 0x8100, 40)}, 1024, CUT_APPLICATION, CUT_DONE, {0x8000}, {0}, {}},
      {"unaligned segment over five blocks, the first and last partly filled",
       IMG_KIND_APP, {Seg(1, 0x8340, 0x480)}, 256, CUT_APPLICATION, CUT_DONE,
       {0x8300, 0x8400, 0x8500, 0x8600, 0x8700}, {0}, {}},
      {"application header gives the checked CRC and length",
       IMG_KIND_APP, {header}, 1024, CUT_APPLICATION, CUT_DONE, {0x8000, 0x8400}, {0},
       Check{0x8000, 0xCAFEF00D, 0x1000, 0}},
      {"application pass stops at the extended segment",
       IMG_KIND_APP, {Seg(0, 0x8000, 0x10000), header, ext}, 1024, CUT_APPLICATION, CUT_HAS_EXTENDED,
       {0x8000, 0x8400}, {1}, Check{0x8000, 0xCAFEF00D, 0x1000, 0}},
      {"extended pass: type-2 at 0x10010 in one block, checked over its own bytes",
       IMG_KIND_APP, {Seg(0, 0x8000, 0x10000), header, ext}, 1024, CUT_EXTENDED, CUT_DONE, {0x10000}, {2},
       Check{0x10010, CRC32calculation(ext.pData.data(), 0x20, 0), 0x20, FD_EXTENDED_DATA}},
      {"type-3 segment carries its CRC in its last four bytes",
       IMG_KIND_APP, {header, checked}, 1024, CUT_APPLICATION, CUT_DONE, {0x8000, 0x8400, 0x9000}, {0, 1},
       Check{0x9000, Le32(checked.pData, 60), 64, FD_SEGMENT_CRC}},
      {"extended data after a type-3 segment still gets its own pass",
       IMG_KIND_APP, {header, checked, ext}, 1024, CUT_EXTENDED, CUT_DONE, {0x10000}, {2},
       Check{0x10010, CRC32calculation(ext.pData.data(), 0x20, 0), 0x20, FD_EXTENDED_DATA}},
      {"user data: the CRC is the segment's last four bytes, no header is read",
       IMG_KIND_USER, {user}, 256, CUT_APPLICATION, CUT_DONE, {0x8000, 0x8100}, {0},
       Check{0x8000, Le32(user.pData, 296), 300, FD_SEGMENT_CRC}},
      {"erase ranges and unknown types carry no data",
       IMG_KIND_APP, {Seg(0, 0x8000, 0x1000), Seg(0x7F, 0x8000, 0x4000), Seg(1, 0x8000, 32)}, 1024, CUT_APPLICATION,
       CUT_DONE, {0x8000}, {2}, {}},
      {"a segment before the last one fails", IMG_KIND_APP, {Seg(1, 0x9000, 64), Seg(1, 0x8000, 64, 2)}, 1024,
       CUT_APPLICATION, CUT_OUT_OF_ORDER, {}, {}, {}, 0x8000},
      {"a segment over data already placed fails", IMG_KIND_APP, {Seg(1, 0x8000, 100), Seg(1, 0x8050, 100, 2)}, 1024,
       CUT_APPLICATION, CUT_OUT_OF_ORDER, {}, {}, {}, 0x8050},
      {"application data after extended data fails", IMG_KIND_APP, {Seg(1, 0x8000, 64), ext, Seg(1, 0x20000, 64)},
       1024, CUT_APPLICATION, CUT_OUT_OF_ORDER, {}, {}, {}, 0x20000},
      {"overlapping extended segments fail", IMG_KIND_APP, {ext, Seg(2, 0x10020, 16)}, 1024, CUT_EXTENDED,
       CUT_OUT_OF_ORDER, {}, {}, {}, 0x10020},
      {"block size 0", IMG_KIND_APP, {Seg(1, 0x8000, 64)}, 0, CUT_APPLICATION, CUT_BAD_BLOCK_SIZE, {}, {}, {}},
      {"data past the end of the address space", IMG_KIND_APP, {Seg(1, 0xFFFFFFF0, 32)}, 256, CUT_APPLICATION,
       CUT_BAD_SEGMENT, {}, {}, {}, 0xFFFFFFF0},
      {"type-3 segment too short for its CRC", IMG_KIND_APP, {Seg(3, 0x8000, 3)}, 256, CUT_APPLICATION,
       CUT_BAD_SEGMENT, {}, {}, {}, 0x8000},
      {"more blocks than the block count can hold", IMG_KIND_APP, {Seg(1, 0x100000, 16 * 70000)}, 16,
       CUT_APPLICATION, CUT_TOO_LARGE, {}, {}, {}, 0x100000},
  };
}

TEST(BlockCutting, CasesAgainstAByteMapOfTheImage) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ImgFileData image;
    image.ubKind = c.kind;
    image.pSegData = c.segs;
    image.udSegCount = static_cast<std::uint32_t>(c.segs.size());
    FlashDataRec fd;
    fd.uwBlockSize = c.blockSize;
    fd.udStartAddr = 0x8000;  // the application header address
    fd.udFlags = CPU_BLOCK_MODE | FD_EXTENDED_DATA | FD_SEGMENT_CRC;  // data flags are rebuilt, CPU flags kept
    // A leftover index from an earlier run; a successful cut must set it back to 0.
    fd.uwBlockIndex = 7;
    std::uint32_t fault = 0;
    const std::uint8_t result = McycleGenerateBlockData(image, fd, c.mode, &fault);
    ASSERT_EQ(result, c.result);
    // The result codes are ordered: from CUT_OUT_OF_ORDER upwards the cut failed and there are no
    // blocks to look at.
    if (result >= CUT_OUT_OF_ORDER) {
      EXPECT_EQ(fault, c.faultAddress);
      continue;
    }
    EXPECT_EQ(fd.uwBlockIndex, 0);
    // These sizes must match before the loop below uses one index for both lists.
    ASSERT_EQ(fd.uwBlockCount, c.blocks.size());
    ASSERT_EQ(fd.pBlocks.size(), c.blocks.size());

    // The flash as the blocks will leave it, byte by byte, against the segments placed.
    std::map<std::uint32_t, std::uint8_t> expected;
    // Only segments this pass should write go into the map. Data of another segment that ended up
    // in a block would therefore meet an expected 0xFF and fail.
    for (int i : c.placed)
      for (std::uint32_t k = 0; k < c.segs[i].udLength; ++k) expected[c.segs[i].udAddress + k] = c.segs[i].pData[k];
    // Counts the placed bytes found inside blocks. The byte comparison alone would miss data that
    // no block contains. In the first case 1600 of the 2048 block bytes are counted and the other
    // 448 must be 0xFF.
    std::size_t covered = 0;
    for (std::size_t b = 0; b < fd.pBlocks.size(); ++b) {
      const FlashBlock& blk = fd.pBlocks[b];
      EXPECT_EQ(blk.udBlockAddress, c.blocks[b]);
      EXPECT_EQ(blk.udBlockAddress % c.blockSize, 0u);
      EXPECT_EQ(blk.udBlockLength, c.blockSize);
      ASSERT_EQ(blk.pBlockData.size(), c.blockSize);
      for (std::uint32_t k = 0; k < c.blockSize; ++k) {
        const auto it = expected.find(blk.udBlockAddress + k);
        const std::uint8_t want = it == expected.end() ? 0xFF : it->second;
        covered += it != expected.end();
        ASSERT_EQ(blk.pBlockData[k], want) << "at 0x" << std::hex << blk.udBlockAddress + k;
      }
    }
    EXPECT_EQ(covered, expected.size()) << "every placed byte lies in a block";
    EXPECT_EQ(fd.udFlags & CPU_BLOCK_MODE, CPU_BLOCK_MODE);
    // Cases whose segments have no built header leave this empty, because their bytes at the
    // header's place are just pattern.
    if (c.check) {
      EXPECT_EQ(fd.udStartAddr, c.check->start);
      EXPECT_EQ(fd.udExpectedCrc, c.check->crc);
      EXPECT_EQ(fd.udCheckLength, c.check->length);
      EXPECT_EQ(fd.udFlags & (FD_EXTENDED_DATA | FD_SEGMENT_CRC), c.check->flags);
    }
  }
}

// The ranges must come out in the order of the file, not sorted by address: in the second case
// 0x30000 stays ahead of 0x8000. Data segments and unknown types in between add nothing.
TEST(BlockCutting, EraseRangesOnePerTypeZeroSegmentInFileOrder) {
  struct EraseCase {
    const char* name;
    std::vector<ImgSegData> segs;
    std::uint8_t result;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // address, length
  };
  std::vector<ImgSegData> many;
  // 256 ranges, one more than the 255 allowed.
  for (std::uint32_t i = 0; i < 256; ++i) many.push_back(Seg(0, 0x8000 + i * 0x1000, 0x1000));
  const std::vector<EraseCase> cases = {
      {"one range", {Seg(0, 0x8000, 0x10000), Seg(1, 0x8000, 64)}, ERASE_DONE, {{0x8000, 0x10000}}},
      {"three ranges among data", {Seg(0, 0x30000, 0x100), Seg(1, 0x8000, 64), Seg(0, 0x8000, 0x2000),
        Seg(0x7F, 0x1000, 5), Seg(0, 0x20000, 0x400)}, ERASE_DONE,
       {{0x30000, 0x100}, {0x8000, 0x2000}, {0x20000, 0x400}}},
      {"no type-0 segment: nothing to erase", {Seg(1, 0x8000, 64)}, ERASE_DONE, {}},
      {"more than 255 ranges", many, ERASE_TOO_MANY, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImgFileData image;
    image.pSegData = c.segs;
    EraseDataRec ed;
    ed.pSizes = {1, 2, 3};  // left over from a previous CPU
    ed.pAddresses = {1, 2, 3};
    ed.ubRangeCount = 3;
    EXPECT_EQ(McycleGenerateEraseData(image, ed), c.result);
    // The three leftover entries must be gone in every case, also when the result is
    // ERASE_TOO_MANY, where the expected list is empty.
    ASSERT_EQ(ed.ubRangeCount, c.ranges.size());
    ASSERT_EQ(ed.pSizes.size(), c.ranges.size());
    ASSERT_EQ(ed.pAddresses.size(), c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(ed.pAddresses[i], c.ranges[i].first);
      EXPECT_EQ(ed.pSizes[i], c.ranges[i].second);
    }
  }
}

// The target's memory as the blocks leave it in erased flash.
std::map<std::uint32_t, std::uint8_t> Programmed(const FlashDataRec& fd) {
  // The map holds whole blocks, including the 0xFF padding around the data. An address that is
  // missing from it was not written by any block.
  std::map<std::uint32_t, std::uint8_t> m;
  for (const FlashBlock& b : fd.pBlocks)
    for (std::uint32_t k = 0; k < b.udBlockLength && k < b.pBlockData.size(); ++k) m[b.udBlockAddress + k] = b.pBlockData[k];
  return m;
}

std::uint32_t CrcOf(const std::map<std::uint32_t, std::uint8_t>& memory, std::uint32_t start, std::uint32_t length) {
  // Addresses missing from the map count as 0xFF, the value of erased flash. With 600 bytes at
  // 0x8000, a length of 700 from 0x8008 takes 592 stored bytes and 108 of 0xFF.
  std::vector<std::uint8_t> bytes(length, 0xFF);
  // lower_bound makes sure that the address is not below start, so the subtraction cannot wrap.
  // Comparing the distance also avoids computing start + length, which could overflow.
  for (auto it = memory.lower_bound(start); it != memory.end() && it->first - start < length; ++it)
    bytes[it->first - start] = it->second;
  return CRC32calculation(bytes.data(), length, 0);
}

// A type-1 segment beginning with an application header: tag and length; its
// CRC-32 field is filled by Sealed.
ImgSegData Application(std::uint32_t address, std::uint32_t size, std::uint32_t length, std::uint8_t seed) {
  ImgSegData s = Seg(1, address, size, seed);
  auto& bytes = NewBytes(size);
  std::copy(s.pData.begin(), s.pData.end(), bytes.begin());
  std::copy_n("QZ-U", 4, bytes.begin());
  // The length counts from offset 8, this field included. In a 600-byte segment, 592 reaches
  // exactly to the end, while 400 leaves the last 192 bytes outside. It must be in place before
  // Sealed computes the CRC-32.
  PutLe32(bytes, 8, length);
  s.pData = bytes;
  return s;
}

// The segments with the first application segment's header CRC-32 right for
// the area behind it, as all application segments fill it in erased flash.
std::vector<ImgSegData> Sealed(std::vector<ImgSegData> segs) {
  // All application segments go into one map because the header's area may run on into the next
  // segment. A length of 700 at 0x8000 ends at 0x82C4: 592 bytes of the first segment, a gap of 8
  // bytes of 0xFF, and 100 bytes of the segment at 0x8260.
  std::map<std::uint32_t, std::uint8_t> memory;
  for (const ImgSegData& s : segs)
    if (s.udType >> 24 == 1)
      for (std::uint32_t i = 0; i < s.udLength; ++i) memory[s.udAddress + i] = s.pData[i];
  for (ImgSegData& s : segs) {
    if (s.udType >> 24 != 1) continue;
    auto& bytes = NewBytes(s.udLength);
    std::copy(s.pData.begin(), s.pData.end(), bytes.begin());
    // The CRC-32 field at offset 4 lies before the area, which starts at offset 8, so storing the
    // result does not change what was computed.
    PutLe32(bytes, 4, CrcOf(memory, s.udAddress + 8, Le32(bytes, 8)));
    s.pData = bytes;
    break;
  }
  return segs;
}

// User data whose last four bytes are the CRC-32 of the bytes before them.
ImgSegData UserData(std::uint8_t type, std::uint32_t address, std::uint32_t size, std::uint8_t seed) {
  ImgSegData s = Seg(type, address, size, seed);
  auto& bytes = NewBytes(size);
  std::copy(s.pData.begin(), s.pData.end(), bytes.begin());
  // For 300 bytes the CRC-32 covers the first 296 and is stored at offset 296. The size must be at
  // least 4, or the subtraction wraps.
  PutLe32(bytes, size - 4, CRC32calculation(bytes.data(), size - 4, 0));
  s.pData = bytes;
  return s;
}

// Every byte a pass writes lies under a check: a target that holds the blocks
// passes every check, and one bit stored wrong anywhere in the written data
// fails at least one. No check is over zero bytes.
TEST(BlockCutting, EveryWrittenByteIsUnderACheck) {
  struct CoverCase {
    const char* name;
    std::uint8_t kind;
    std::vector<ImgSegData> segs;
    std::uint8_t mode;
    std::size_t checks;  // how many areas the pass checks
  };
  // The header's CRC-32 needs one check, and bytes outside its area need more. With length 400 the
  // area ends at 0x8198, so the remaining 192 bytes bring the count to two. With a type-3 segment
  // added it is three, while the extended data waits for its own pass. In that pass each of the
  // two type-2 segments has its own check.
  const std::vector<CoverCase> cases = {
      {"the header's length covers the segment", IMG_KIND_APP, Sealed({Application(0x8000, 600, 592, 1)}),
       CUT_APPLICATION, 1},
      {"bytes past the header's length", IMG_KIND_APP, Sealed({Application(0x8000, 600, 400, 2)}), CUT_APPLICATION, 2},
      {"a further application segment past the header's area", IMG_KIND_APP,
       Sealed({Application(0x8000, 600, 592, 3), Seg(1, 0x9000, 300, 4)}), CUT_APPLICATION, 2},
      {"a further segment continuing the header's last block, partly in its area", IMG_KIND_APP,
       Sealed({Application(0x8000, 600, 700, 5), Seg(1, 0x8260, 300, 6)}), CUT_APPLICATION, 2},
      {"application, checked segment and extended data", IMG_KIND_APP,
       Sealed({Seg(0, 0x8000, 0x10000), Application(0x8000, 600, 400, 7), UserData(3, 0x9000, 64, 8),
               Seg(2, 0x10010, 0x20, 9)}),
       CUT_APPLICATION, 3},
      {"extended pass", IMG_KIND_APP,
       Sealed({Application(0x8000, 600, 592, 10), Seg(2, 0x10010, 0x20, 11), Seg(2, 0x10400, 0x40, 12)}), CUT_EXTENDED,
       2},
      {"user data in an application segment: its stored CRC-32 too", IMG_KIND_USER, {UserData(1, 0x8000, 300, 13)},
       CUT_APPLICATION, 2},
      {"user data in two application segments", IMG_KIND_USER,
       {UserData(1, 0x8000, 300, 14), Seg(1, 0x8200, 100, 15)}, CUT_APPLICATION, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImgFileData image;
    image.ubKind = c.kind;
    image.pSegData = c.segs;
    FlashDataRec fd;
    fd.uwBlockSize = 256;
    fd.udStartAddr = 0x8000;
    const std::uint8_t result = McycleGenerateBlockData(image, fd, c.mode);
    // CUT_HAS_EXTENDED is a success as well: the application pass is complete and type-2 data
    // remains for the extended pass.
    ASSERT_TRUE(result == CUT_DONE || result == CUT_HAS_EXTENDED);
    ASSERT_EQ(fd.checks.size(), c.checks);
    auto memory = Programmed(fd);
    // Counts the checks that a given memory fails, each at most once. The CRC-32 area begins
    // behind the tag and the CRC-32 field, so those bytes are caught by comparing them with the
    // header kept in the check; an address missing from memory counts as wrong.
    const auto failing = [&](const std::map<std::uint32_t, std::uint8_t>& m) {
      int n = 0;
      for (const CrcCheck& k : fd.checks) {
        bool bad = CrcOf(m, k.udStartAddr, k.udLength) != k.udExpectedCrc;
        for (std::uint32_t i = 0; k.readHeader && i < k.header.size(); ++i) {
          const auto it = m.find(k.udHeaderAddr + i);
          bad = bad || it == m.end() || it->second != k.header[i];
        }
        n += bad;
      }
      return n;
    };
    // A check of length 0 reads no memory, so it would pass whatever the target holds.
    for (const CrcCheck& k : fd.checks) EXPECT_NE(k.udLength, 0u) << "at 0x" << std::hex << k.udStartAddr;
    EXPECT_EQ(failing(memory), 0) << "a target holding the blocks passes";
    // The application pass reads the header back where the header segment lies at the header address.
    EXPECT_EQ(std::count_if(fd.checks.begin(), fd.checks.end(), [](const CrcCheck& k) { return k.readHeader; }),
              c.kind == IMG_KIND_APP && c.mode == CUT_APPLICATION ? 1 : 0);
    for (const ImgSegData& s : c.segs) {
      const std::uint8_t type = static_cast<std::uint8_t>(s.udType >> 24);
      // Skips erase ranges, which have no bytes, and segments that belong to the other pass: type
      // 2 in the application pass, everything except type 2 in the extended pass.
      if (type == 0 || (c.mode == CUT_EXTENDED) != (type == 2)) continue;
      for (std::uint32_t i = 0; i < s.udLength; ++i) {
        std::uint8_t& cell = memory[s.udAddress + i];
        // The flipped bit moves with the offset, bit 0 for byte 0 up to bit 7 for byte 7, so all
        // bit positions get a turn. The second XOR restores the byte, which keeps exactly one bit
        // wrong at a time.
        cell ^= static_cast<std::uint8_t>(1u << (i % 8));
        ASSERT_GT(failing(memory), 0) << "bit stored wrong at 0x" << std::hex << s.udAddress + i;
        cell ^= static_cast<std::uint8_t>(1u << (i % 8));
      }
    }
  }
}

// Before a skip or a "current" verdict, the target must report the file's
// CRC-32 for every application byte the connect did not confirm: the connect
// confirms the header's tag and CRC-32 field and the header's length after
// them, nothing else. A bit stored wrong anywhere else fails a check; the
// confirmed area is left to the connect.
TEST(BlockCutting, ASkipChecksEveryApplicationByteTheConnectDidNotConfirm) {
  // An image together with the number of checks still needed after a connect; 0 means that the
  // connect has already confirmed every application byte.
  struct SkipCase {
    const char* name;
    std::uint8_t kind;
    std::uint32_t appLength;  // the header's length, as the connect confirmed it
    std::vector<ImgSegData> segs;
    std::size_t checks;
  };
  // With length 592 the confirmed area is 8 + 592 = 600 bytes, the whole segment, so no check is
  // left. With length 400 it ends after 408 bytes, and the other 192 need one. User data has no
  // header to confirm, so both of its segments are checked.
  const std::vector<SkipCase> cases = {
      {"the header's length covers the segment", IMG_KIND_APP, 592, Sealed({Application(0x8000, 600, 592, 21)}), 0},
      {"bytes past the header's length", IMG_KIND_APP, 400, Sealed({Application(0x8000, 600, 400, 22)}), 1},
      {"a further application segment", IMG_KIND_APP, 592,
       Sealed({Application(0x8000, 600, 592, 23), Seg(1, 0x9000, 300, 24)}), 1},
      {"data before the header", IMG_KIND_APP, 592, Sealed({Seg(1, 0x7F00, 0x100, 25), Application(0x8000, 600, 592, 26)}), 1},
      {"user data: all of it", IMG_KIND_USER, 0, {UserData(1, 0x8000, 300, 27), Seg(1, 0x8200, 100, 28)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImgFileData image;
    image.ubKind = c.kind;
    image.udAppLength = c.appLength;
    image.pSegData = c.segs;
    const std::vector<CrcCheck> checks = McycleSegmentChecks(image, 0x8000);
    ASSERT_EQ(checks.size(), c.checks);
    // Filled straight from the segments, since no blocks are cut here; CrcOf supplies 0xFF for the
    // gaps.
    std::map<std::uint32_t, std::uint8_t> memory;
    for (const ImgSegData& seg : c.segs)
      for (std::uint32_t i = 0; i < seg.udLength; ++i) memory[seg.udAddress + i] = seg.pData[i];
    // Captures memory by reference, so each call sees the bit flipped just before it.
    const auto failing = [&] {
      int n = 0;
      for (const CrcCheck& k : checks) n += CrcOf(memory, k.udStartAddr, k.udLength) != k.udExpectedCrc;
      return n;
    };
    EXPECT_EQ(failing(), 0) << "a target holding the image passes";
    // For an application of length 592 this is 0x8258. For user data it equals the start, which
    // makes the confirmed range empty, so every byte has to be covered by a check.
    const std::uint32_t confirmedEnd = c.kind == IMG_KIND_USER ? 0x8000 : 0x8000 + 8 + c.appLength;
    for (const ImgSegData& seg : c.segs) {
      for (std::uint32_t i = 0; i < seg.udLength; ++i) {
        const std::uint32_t at = seg.udAddress + i;
        const bool confirmed = at >= 0x8000 && at < confirmedEnd;
        memory[at] ^= 0x01;
        // Tested in both directions: a wrong bit outside the confirmed area must fail a check, and
        // one inside it must fail none, so the checks may not reach into that area.
        EXPECT_EQ(failing() > 0, !confirmed) << "bit stored wrong at 0x" << std::hex << at;
        memory[at] ^= 0x01;
      }
    }
  }
}

}  // namespace
}  // namespace fwl

namespace fwl {
namespace {

// Preparing one CPU's run names what stops it, and fills the records a run works from.
TEST(BlockCutting, FlashPreparationResults) {
  CpuDataRec cpu{};
  cpu.ubCpuAddr = 3;
  cpu.udAppHeaderAddr = 0x4000;
  cpu.uwBlockSize = 1024;
  cpu.udCpuFlags = CPU_BLOCK_MODE;
  ImgFileData image;
  image.ubKind = IMG_KIND_APP;
  image.pSegData = {Seg(0, 0x4000, 0x1000), WithHeader(Seg(1, 0x4000, 64), 0, 0)};
  FlashDataRec fd;
  FlashDataRec nc;
  EraseDataRec ed;
  // The CPU record and the three output records are shared by all calls. A change to cpu applies
  // to the next call, and each call must replace what the previous one left in the outputs.
  const auto prepare = [&](const ImgFileData* img, bool eraseOnly, std::uint16_t maxBlock) {
    return PrepareFlashRun(cpu, img, eraseOnly, maxBlock, 5, {fd, nc, ed});
  };

  // Erase-only: one range over the first 1024 bytes of the application area, no blocks.
  FlashPreparation p = prepare(nullptr, true, 512);
  // Ready without any image, and although the CPU's 1024-byte block is over the limit of 512: that
  // limit is not applied to an erase-only run.
  EXPECT_EQ(p.result, Preparation::Ready);
  ASSERT_EQ(ed.ubRangeCount, 1);
  EXPECT_EQ(ed.pAddresses[0], 0x4000u);
  EXPECT_EQ(ed.pSizes[0], 1024u);
  EXPECT_EQ(ed.ubRetries, 5);
  EXPECT_EQ(ed.ubCpuAddr, 3);
  EXPECT_EQ(fd.uwBlockCount, 0);

  EXPECT_EQ(prepare(nullptr, false, 1024).result, Preparation::NoImage);
  // A block-mode CPU whose block does not fit the link; in buffer mode the limit does not apply.
  EXPECT_EQ(prepare(&image, false, 512).result, Preparation::BlockSizeUnusable);
  cpu.udCpuFlags = 0;
  EXPECT_EQ(prepare(&image, false, 512).result, Preparation::Ready);
  cpu.udCpuFlags = CPU_BLOCK_MODE;

  // A block of exactly the limit still fits.
  p = prepare(&image, false, 1024);
  EXPECT_EQ(p.result, Preparation::Ready);
  EXPECT_FALSE(p.extendedData);
  EXPECT_EQ(ed.ubRangeCount, 1);
  EXPECT_EQ(fd.uwBlockCount, 1);
  EXPECT_EQ(fd.ubCpuAddr, 3);
  EXPECT_EQ(fd.udFlags & CPU_BLOCK_MODE, CPU_BLOCK_MODE);

  // Extended data is cut into a record of its own: fd takes the application blocks and nc the
  // single block for these 32 bytes.
  ImgFileData extended = image;
  extended.pSegData.push_back(Seg(2, 0x8000, 32));
  p = prepare(&extended, false, 1024);
  EXPECT_EQ(p.result, Preparation::Ready);
  EXPECT_TRUE(p.extendedData);
  EXPECT_EQ(nc.uwBlockCount, 1);
  EXPECT_EQ(nc.ubCpuAddr, 3);

  ImgFileData damaged = image;
  // Only the copy's length changes, so `image` stays usable for the last call. A cut that trusted
  // the length would read 36 bytes past the data.
  damaged.pSegData[1].udLength = 100;  // more than the segment's 64 data bytes
  p = prepare(&damaged, false, 1024);
  EXPECT_EQ(p.result, Preparation::DamagedSegment);
  EXPECT_EQ(p.faultAddress, 0x4000u);

  cpu.uwBlockSize = 0;  // cut into no blocks at all, whatever the mode
  // In buffer mode the link's limit does not apply, as shown above, so the refusal can come only
  // from the block size of 0.
  cpu.udCpuFlags = 0;
  EXPECT_EQ(prepare(&image, false, 1024).result, Preparation::BlockSizeUnusable);
}

}  // namespace
}  // namespace fwl
