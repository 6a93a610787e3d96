// Image file reader: checks the magic and the image checksum, then decodes the
// header and the segment list into an image record. The segments' data stay in
// the bytes the reader was given; the record refers into them.

#include <algorithm>
#include <cstring>

#include "files/interpreter.h"
#include "link/crc.h"

namespace fwl {

namespace {

struct Magic {
  const char* text;
  std::uint8_t kind;
  std::int8_t result;
};
constexpr Magic kMagics[] = {
    {"QZ-IMG00", IMG_KIND_APP, IMG_RESULT_APP},
    {"QZ-IMG01", IMG_KIND_BOOT, IMG_RESULT_BOOT},
    {"QZ-IMG02", IMG_KIND_USER, IMG_RESULT_USER},
};
constexpr std::size_t kMagicSize = 8;
constexpr std::uint32_t kTerminator = 0xFFFFFFFFu;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Rejected images never carry a segment list.
void DropSegments(ImgFileData& record) {
  record.pSegData.clear();
  record.pSegData.shrink_to_fit();
  record.udSegCount = 0;
}

}  // namespace

std::int8_t Interpreter::McycleReadFwLoadFile(const std::uint8_t* bytes, std::uint32_t length, ImgFileData& record) {
  record.ubKind = 0;
  if (bytes == nullptr || length < kMagicSize) {
    DropSegments(record);
    return IMG_RESULT_HEADER;
  }
  const Magic* magic = nullptr;
  for (const Magic& m : kMagics) {
    if (std::memcmp(bytes, m.text, kMagicSize) == 0) {
      magic = &m;
      break;
    }
  }
  // Without a complete header there is nothing to check the checksum against.
  if (magic == nullptr || length < kImgHeaderSize) {
    DropSegments(record);
    return IMG_RESULT_HEADER;
  }

  const std::uint32_t stored = Le32(bytes + 8);
  if (CRC32calculation(bytes + 12, length - 12, 0) != stored) {
    record.ubKind = magic->kind;
    record.udImageCrc = stored;
    DropSegments(record);
    return IMG_RESULT_CRC;
  }

  // Walk the segments into a private list first: a malformed list changes
  // nothing in the record but the cleared kind.
  std::vector<ImgSegData> segments;
  bool bootRevFound = false;
  std::uint16_t bootRevNumber = 0;
  std::uint16_t bootRevIndex = 0;
  std::uint32_t pos = kImgHeaderSize;
  while (length - pos >= 8) {
    const std::uint8_t* h = bytes + pos;
    ImgSegData seg;
    seg.udAddress = Le32(h);
    seg.udLength = Le32(h + 4);
    if (seg.udAddress == kTerminator && seg.udLength == kTerminator) break;
    if (length - pos < kImgSegHeaderSize) {
      DropSegments(record);
      return IMG_RESULT_HEADER;
    }
    seg.udType = Le32(h + 8);
    pos += kImgSegHeaderSize;
    const std::uint32_t top = seg.udType >> 24;
    if (top >= 1 && top <= 3) {
      // The data must lie inside the file and hold the header fields read below.
      if (seg.udLength > length - pos || seg.udLength < kImgMinDataSegment) {
        DropSegments(record);
        return IMG_RESULT_HEADER;
      }
      const std::uint8_t* d = bytes + pos;
      seg.pData = std::span<const std::uint8_t>(d, seg.udLength);
      seg.udAppCrc = Le32(d + 4);
      seg.udAppLength = Le32(d + 8);
      std::memcpy(seg.chAppInfo.data(), d + 24, seg.chAppInfo.size());
      pos += seg.udLength;
      if (magic->kind == IMG_KIND_BOOT && seg.udAddress == kBootRevSegmentAddress) {
        if (seg.udLength < kBootRevOffset + 4) {
          DropSegments(record);
          return IMG_RESULT_HEADER;
        }
        bootRevFound = true;
        bootRevNumber = Le16(d + kBootRevOffset);
        bootRevIndex = Le16(d + kBootRevOffset + 2);
      }
    }
    segments.push_back(std::move(seg));
  }

  record.ubKind = magic->kind;
  record.udImageCrc = stored;
  record.uwRevIndex = Le16(bytes + 12);
  record.uwRevNumber = Le16(bytes + 14);
  std::memcpy(record.chCpu.data(), bytes + 16, 8);
  record.chCpu[8] = '\0';
  record.uwSpare = Le16(bytes + 24);
  record.pSegData = std::move(segments);
  record.udSegCount = static_cast<std::uint32_t>(record.pSegData.size());
  if (bootRevFound) {
    record.uwBootRevNumber = bootRevNumber;
    record.uwBootRevIndex = bootRevIndex;
  }
  return magic->result;
}

}  // namespace fwl
