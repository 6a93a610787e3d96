#include "sequencer/block_cutting.h"

#include <algorithm>
#include <new>

#include "link/crc.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

namespace {

constexpr std::uint64_t kAddressSpace = 1ull << 32;
constexpr std::uint32_t kEraseTimeoutMs = 200000;
constexpr std::uint32_t kEraseOnlyLength = 1024;
constexpr std::size_t kMaxBlocks = 0xFFFF;  // uwBlockCount is 16 bits

// A check that logs nothing unless it fails, over the bytes [from, to) of
// segment `s` (addresses), with the CRC-32 of the file's bytes there.
CrcCheck SilentCheck(const ImgSegData& s, std::uint64_t from, std::uint64_t to) {
  CrcCheck c;
  c.udStartAddr = static_cast<std::uint32_t>(from);
  c.udLength = static_cast<std::uint32_t>(to - from);
  c.udExpectedCrc = CRC32calculation(s.pData.data() + (from - s.udAddress), c.udLength, 0);
  c.silent = true;
  return c;
}

// Adds a silent check for every stretch of application (type-1) data that no
// check of the record covers: bytes past the length the header states,
// further application segments, the stored CRC-32 of user data. Each is
// checked with the CRC-32 of the file's bytes, so every written byte of the
// application pass is verified.
void CoverApplicationData(const std::vector<ImgSegData>& segments, const std::vector<std::size_t>& used,
                          FlashDataRec& fd) {
  struct Span {
    std::uint64_t from;
    std::uint64_t to;
  };
  std::vector<Span> covered;
  for (const CrcCheck& c : fd.checks) {
    covered.push_back({c.udStartAddr, std::uint64_t{c.udStartAddr} + c.udLength});
    if (c.readHeader) covered.push_back({c.udHeaderAddr, std::uint64_t{c.udHeaderAddr} + c.header.size()});
  }
  std::sort(covered.begin(), covered.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  std::vector<CrcCheck> added;
  for (const std::size_t i : used) {
    const ImgSegData& s = segments[i];
    const std::uint64_t start = s.udAddress;
    const std::uint64_t end = start + s.udLength;
    std::uint64_t at = start;
    const auto add = [&](std::uint64_t from, std::uint64_t to) {
      if (to > from) added.push_back(SilentCheck(s, from, to));
    };
    for (const Span& span : covered) {
      if (at >= end) break;
      if (span.to <= at) continue;
      if (span.from > at) add(at, std::min(span.from, end));
      at = std::max(at, span.to);
    }
    if (at < end) add(at, end);
  }
  fd.checks.insert(fd.checks.end(), added.begin(), added.end());
}

}  // namespace

std::uint8_t McycleGenerateBlockData(const ImgFileData& image, FlashDataRec& fd, std::uint8_t mode,
                                     std::uint32_t* faultAddress) {
  fd.uwBlockCount = 0;
  fd.uwBlockIndex = 0;
  fd.udProgStart = 0;
  fd.udProgEnd = 0;
  fd.udProgSeconds = 0;
  fd.pBlocks.clear();
  fd.checks.clear();
  fd.uwCheckIndex = 0;
  fd.udFlags &= ~(FD_EXTENDED_DATA | FD_SEGMENT_CRC);
  // The application header lies at the CPU's application header address.
  const std::uint32_t headerAddress = fd.udStartAddr;
  bool headerSeen = false;

  auto fail = [&](std::uint8_t code, std::uint32_t address) {
    if (faultAddress != nullptr) *faultAddress = address;
    return code;
  };

  const std::uint32_t B = fd.uwBlockSize;
  // The application header sits in bytes 4..11 of the first block, and buffer
  // mode moves blocks four bytes at a time.
  if (B < 16 || B % 4 != 0) return fail(CUT_BAD_BLOCK_SIZE, 0);

  const bool userData = image.ubKind == IMG_KIND_USER;
  std::vector<std::size_t> applicationSegments;  // the type-1 segments this pass writes
  std::uint64_t blockEnd = 0;  // E: end of the block created last
  std::uint64_t dataEnd = 0;   // end of the data placed so far
  const auto& segments = image.pSegData;

  try {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const ImgSegData& s = segments[i];
      const std::uint8_t type = SegmentType(s);
      bool use = false;
      if (mode == CUT_EXTENDED) {
        // The type-3 segments were programmed and checked in the application pass.
        use = type == SEG_EXTENDED;
      } else if (type == SEG_EXTENDED) {
        // The application pass ends at the first extended segment; data the
        // application pass should have taken may not follow it.
        for (std::size_t j = i + 1; j < segments.size(); ++j) {
          const std::uint8_t t = SegmentType(segments[j]);
          if (t == SEG_APPLICATION || t == SEG_CHECKED) return fail(CUT_OUT_OF_ORDER, segments[j].udAddress);
        }
        fd.uwBlockCount = static_cast<std::uint16_t>(fd.pBlocks.size());
        CoverApplicationData(segments, applicationSegments, fd);
        return CUT_HAS_EXTENDED;
      } else {
        use = type == SEG_APPLICATION || type == SEG_CHECKED;
      }
      if (!use) continue;

      const std::uint32_t address = s.udAddress;
      const std::uint32_t length = s.udLength;
      if (s.pData.size() < length || std::uint64_t{address} + length > kAddressSpace ||
          (type == SEG_CHECKED && length < 4))
        return fail(CUT_BAD_SEGMENT, address);
      if (address < dataEnd) return fail(CUT_OUT_OF_ORDER, address);

      // Every extended and every checked segment is verified on its own after
      // programming; the record's single check fields keep the last one.
      if (mode == CUT_EXTENDED) {
        fd.udCheckLength = length;
        fd.udExpectedCrc = CRC32calculation(s.pData.data(), length, 0);
        fd.udStartAddr = address;
        fd.udFlags |= FD_EXTENDED_DATA;
        fd.checks.push_back({address, length, fd.udExpectedCrc});
      } else if (type == SEG_CHECKED) {
        fd.udFlags |= FD_SEGMENT_CRC;
        fd.udStartAddr = address;
        fd.udExpectedCrc = GetLe32(s.pData.data() + length - 4);
        fd.udCheckLength = length;
        // Checked over its whole length, its own CRC-32 bytes included, with
        // the CRC-32 the tool computes: a wrong bit in the stored CRC-32 would
        // escape a check of the data before it.
        fd.checks.push_back({address, length, CRC32calculation(s.pData.data(), length, 0)});
      }
      if (length == 0) continue;
      if (type == SEG_APPLICATION) applicationSegments.push_back(i);

      const bool firstOfList = fd.pBlocks.empty();
      std::uint64_t a = address;
      std::uint64_t remaining = length;
      std::size_t offsetInData = 0;
      std::uint32_t p = static_cast<std::uint32_t>(a % B);

      // Continuation: the segment starts inside the block created last.
      if (a < blockEnd) {
        auto& block = fd.pBlocks.back().pBlockData;
        const std::uint64_t c = std::min<std::uint64_t>(remaining, B - p);
        std::copy_n(s.pData.data(), static_cast<std::size_t>(c), block.data() + p);
        offsetInData = static_cast<std::size_t>(c);
        remaining -= c;
        a += c;
        p = 0;
      }

      if (remaining > 0) {
        a -= p;
        const std::uint64_t spanned = remaining + p;
        const std::uint64_t n = spanned / B + (spanned % B != 0 ? 1 : 0);
        const std::uint64_t total = fd.pBlocks.size() + n;
        if (total > kMaxBlocks || total * B > kMaxBlockListBytes) return fail(CUT_TOO_LARGE, address);
        for (std::uint64_t k = 0; k < n; ++k) {
          FlashBlock block;
          block.udBlockAddress = static_cast<std::uint32_t>(a + k * B);
          block.udBlockLength = B;
          block.pBlockData.assign(B, 0xFF);
          const std::uint32_t at = k == 0 ? p : 0;
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(B - at, remaining));
          std::copy_n(s.pData.data() + offsetInData, take, block.pBlockData.data() + at);
          offsetInData += take;
          remaining -= take;
          fd.pBlocks.push_back(std::move(block));
        }
        blockEnd = a + n * B;
      }

      // The first application (type-1) segment begins with the application
      // header: its CRC-32 and length describe the area checked behind it. A
      // checked segment carries its own CRC-32 and is no header. User data
      // carry their CRC-32 in their last four bytes instead.
      if (mode == CUT_APPLICATION && type == SEG_APPLICATION && !headerSeen && !fd.pBlocks.empty()) {
        headerSeen = true;
        if (userData) {
          if (length >= 4) {
            fd.udExpectedCrc = GetLe32(s.pData.data() + length - 4);
            fd.checks.insert(fd.checks.begin(), CrcCheck{address, length - 4, fd.udExpectedCrc});
          }
        } else {
          std::uint32_t crc = 0;
          std::uint32_t checked = 0;
          if (firstOfList) {
            const auto& first = fd.pBlocks.front().pBlockData;
            crc = GetLe32(first.data() + 4);
            checked = GetLe32(first.data() + 8);
          } else if (length >= 12) {
            crc = GetLe32(s.pData.data() + 4);
            checked = GetLe32(s.pData.data() + 8);
          }
          fd.udExpectedCrc = crc;
          fd.udCheckLength = checked;
          CrcCheck check{headerAddress + 8, checked, crc};
          // The tag and the CRC-32 field lie before the area the CRC-32
          // covers: they are read back when this segment holds them.
          if (address == headerAddress) {
            check.readHeader = true;
            check.udHeaderAddr = headerAddress;
            const std::size_t n = std::min<std::size_t>(check.header.size(), length);
            std::fill(check.header.begin(), check.header.end(), std::uint8_t{0xFF});
            std::copy_n(s.pData.data(), n, check.header.begin());
          }
          fd.checks.insert(fd.checks.begin(), check);
        }
      }
      dataEnd = std::uint64_t{address} + length;
      fd.uwBlockCount = static_cast<std::uint16_t>(fd.pBlocks.size());
    }
    if (mode == CUT_APPLICATION) CoverApplicationData(segments, applicationSegments, fd);
  } catch (const std::bad_alloc&) {
    fd.pBlocks.clear();
    fd.uwBlockCount = 0;
    return fail(CUT_TOO_LARGE, 0);
  }
  fd.uwBlockCount = static_cast<std::uint16_t>(fd.pBlocks.size());
  return CUT_DONE;
}

std::vector<CrcCheck> McycleSegmentChecks(const ImgFileData& image, std::uint32_t headerAddr) {
  std::vector<CrcCheck> checks;
  for (const ImgSegData& s : image.pSegData) {
    const std::uint8_t type = SegmentType(s);
    if (s.pData.size() < s.udLength) continue;  // damaged: the cutting refuses it
    if (type == SEG_CHECKED || type == SEG_EXTENDED) {
      checks.push_back({s.udAddress, s.udLength, CRC32calculation(s.pData.data(), s.udLength, 0)});
    }
  }
  // What the connect confirmed of an application: its header's tag and CRC-32
  // field, and the header's length of data after them.
  const bool userData = image.ubKind == IMG_KIND_USER;
  const std::uint64_t confirmedFrom = headerAddr;
  const std::uint64_t confirmedTo = userData ? confirmedFrom : confirmedFrom + 8 + image.udAppLength;
  for (const ImgSegData& s : image.pSegData) {
    if (SegmentType(s) != SEG_APPLICATION || s.pData.size() < s.udLength) continue;
    const std::uint64_t start = s.udAddress;
    const std::uint64_t end = start + s.udLength;
    const auto add = [&](std::uint64_t from, std::uint64_t to) {
      if (to > from) checks.push_back(SilentCheck(s, from, to));
    };
    add(start, std::min(end, confirmedFrom));
    add(std::max(start, confirmedTo), end);
  }
  return checks;
}

std::uint8_t McycleGenerateEraseData(const ImgFileData& image, EraseDataRec& erase) {
  erase.pSizes.clear();
  erase.pAddresses.clear();
  erase.ubRangeCount = 0;
  for (const ImgSegData& s : image.pSegData) {
    if (SegmentType(s) != SEG_ERASE) continue;
    if (erase.pSizes.size() == 255) {
      erase.pSizes.clear();
      erase.pAddresses.clear();
      return ERASE_TOO_MANY;
    }
    erase.pSizes.push_back(s.udLength);
    erase.pAddresses.push_back(s.udAddress);
  }
  erase.ubRangeCount = static_cast<std::uint8_t>(erase.pSizes.size());
  return ERASE_DONE;
}

FlashPreparation PrepareFlashRun(const CpuDataRec& cpu, const ImgFileData* image, bool eraseOnly, std::uint16_t maxBlock,
                                 std::uint8_t retries, FlashRunRecords records) {
  auto& fd = records.flash;
  auto& nc = records.noCrc;
  auto& ed = records.erase;
  ed = {};
  fd = {};
  nc = {};
  fd.ubCpuAddr = cpu.ubCpuAddr;
  std::copy_n(cpu.chCpuName.begin(), fd.chCpuName.size(), fd.chCpuName.begin());
  fd.udStartAddr = cpu.udAppHeaderAddr;
  fd.udFlags = cpu.udCpuFlags & ~(FD_EXTENDED_DATA | FD_SEGMENT_CRC);
  fd.uwBlockSize = cpu.uwBlockSize;
  ed.ubCpuAddr = cpu.ubCpuAddr;
  ed.udTimeout = kEraseTimeoutMs;
  ed.ubRetries = retries;

  FlashPreparation prep;
  const auto fail = [&](Preparation result, std::uint32_t address = 0) {
    prep.result = result;
    prep.faultAddress = address;
    return prep;
  };
  if (eraseOnly) {
    ed.pSizes = {kEraseOnlyLength};
    ed.pAddresses = {cpu.udAppHeaderAddr};
    ed.ubRangeCount = 1;
    return prep;
  }
  if (image == nullptr) return fail(Preparation::NoImage);
  const bool blockMode = (fd.udFlags & CPU_BLOCK_MODE) != 0;
  if (blockMode && fd.uwBlockSize > maxBlock) return fail(Preparation::BlockSizeUnusable);
  if (McycleGenerateEraseData(*image, ed) != ERASE_DONE) return fail(Preparation::TooManyEraseRanges);

  std::uint32_t at = 0;
  std::uint8_t cut = McycleGenerateBlockData(*image, fd, CUT_APPLICATION, &at);
  if (cut == CUT_HAS_EXTENDED) {
    nc.ubCpuAddr = fd.ubCpuAddr;
    nc.chCpuName = fd.chCpuName;
    nc.udFlags = fd.udFlags & ~(FD_EXTENDED_DATA | FD_SEGMENT_CRC);
    nc.uwBlockSize = fd.uwBlockSize;
    cut = McycleGenerateBlockData(*image, nc, CUT_EXTENDED, &at);
    prep.extendedData = true;
  }
  switch (cut) {
    case CUT_DONE: return prep;
    case CUT_BAD_BLOCK_SIZE: return fail(Preparation::BlockSizeUnusable);
    case CUT_OUT_OF_ORDER: return fail(Preparation::OutOfOrder, at);
    case CUT_BAD_SEGMENT: return fail(Preparation::DamagedSegment, at);
    default: return fail(Preparation::TooLarge, at);
  }
}

}  // namespace fwl
