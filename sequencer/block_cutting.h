#pragma once
// Cutting a firmware image into the erase ranges and flash blocks of one CPU.
// Both functions only read the image and fill the record they are given; they
// talk to nothing, so flash control can build everything for a CPU before its
// first erase request, and the tests can check the cutting as a table.
//
// Blocks: every block is `uwBlockSize` bytes at an address that is a multiple
// of the block size, pre-filled with 0xFF (erased flash) with the image data
// copied over it. Data segments are taken in file order; a segment that starts
// inside the block created last continues that block. Segments must come in
// ascending address order without overlap, and the extended (type-2) segments
// after all others: a segment that would land before data already placed, or a
// type-1/type-3 segment after a type-2 one, fails the cutting instead of
// silently overwriting or dropping data.

#include <cstdint>
#include <vector>

#include "files/image_record.h"
#include "sequencer/records.h"

namespace fwl {

// Segment types (top byte of the type word).
inline constexpr std::uint8_t SEG_ERASE = 0;
inline constexpr std::uint8_t SEG_APPLICATION = 1;
inline constexpr std::uint8_t SEG_EXTENDED = 2;
inline constexpr std::uint8_t SEG_CHECKED = 3;

inline std::uint8_t SegmentType(const ImgSegData& s) { return static_cast<std::uint8_t>(s.udType >> 24); }

// Modes of McycleGenerateBlockData.
inline constexpr std::uint8_t CUT_APPLICATION = 0;  // type-1 and type-3 data; stops at the first type-2 segment
inline constexpr std::uint8_t CUT_EXTENDED = 1;     // type-2 data only, checked with the CRC-32 of their data

// Results of McycleGenerateBlockData.
inline constexpr std::uint8_t CUT_DONE = 0;
inline constexpr std::uint8_t CUT_HAS_EXTENDED = 1;  // application pass met type-2 data: an extended pass follows
inline constexpr std::uint8_t CUT_OUT_OF_ORDER = 2;  // a segment lies before or over data already placed
inline constexpr std::uint8_t CUT_BAD_SEGMENT = 3;   // data shorter than stated, or past the end of the address space
inline constexpr std::uint8_t CUT_BAD_BLOCK_SIZE = 4;  // block size 0, below 16 or not a multiple of 4
inline constexpr std::uint8_t CUT_TOO_LARGE = 5;     // more than 65535 blocks or kMaxBlockListBytes of blocks

// Results of McycleGenerateEraseData.
inline constexpr std::uint8_t ERASE_DONE = 0;
inline constexpr std::uint8_t ERASE_TOO_MANY = 1;  // more than 255 erase ranges

// Upper bound of the memory one block list may take; far above any CPU's flash,
// it keeps an image with widely scattered segments from exhausting memory.
inline constexpr std::uint64_t kMaxBlockListBytes = 64ull * 1024 * 1024;

// Cuts `image` into blocks of flash.uwBlockSize bytes. The record already holds
// the CPU fields, the block size and the start address (the application header
// address); its block list, block count and index, progress fields and data
// flags (0x10, 0x20) are rebuilt here, and the check fields (start address,
// expected CRC-32, checked length) are set from the segments that define them,
// the last one winning. `faultAddress`, when given, receives the address of the
// segment that made the cutting fail.
std::uint8_t McycleGenerateBlockData(const ImgFileData& image, FlashDataRec& flash, std::uint8_t mode,
                                     std::uint32_t* faultAddress = nullptr);

// The areas of the image's checked (type-3) and extended (type-2) segments with
// the CRC-32 each must have, in file order: what a target that holds the image
// reports for them. Then every stretch of application data (type 1) outside
// the area a connect confirms for an application image (its header at
// `headerAddr`, 8 bytes, and the header's length after it): bytes past that
// length, further segments, and all of a user-data image's.
std::vector<CrcCheck> McycleSegmentChecks(const ImgFileData& image, std::uint32_t headerAddr);

// Fills the erase ranges: one per type-0 segment, in file order.
std::uint8_t McycleGenerateEraseData(const ImgFileData& image, EraseDataRec& erase);

// What preparing one CPU's flash run found.
enum class Preparation : std::uint8_t {
  Ready,               // erase ranges and blocks are in place
  NoImage,             // a flash run without an image for the CPU
  BlockSizeUnusable,   // the CPU's block size cannot be carried or cut into blocks
  TooManyEraseRanges,  // more than 255 erase ranges in the image
  OutOfOrder,          // segments out of order or overlapping (at faultAddress)
  DamagedSegment,      // a segment's data is short or runs past the address space (at faultAddress)
  TooLarge,            // the blocks do not fit the block list
};

struct FlashPreparation {
  Preparation result = Preparation::Ready;
  std::uint32_t faultAddress = 0;
  bool extendedData = false;  // a second pass programs the extended segments, cut into `noCrc`
};

// The records a flash run of one CPU works from.
struct FlashRunRecords {
  FlashDataRec& flash;   // the application pass
  FlashDataRec& noCrc;   // the extended pass, when the image has one
  EraseDataRec& erase;
};

// Prepares everything a CPU's flash run needs before its first erase request:
// the records are cleared and filled from the CPU's record; an erase-only run
// gets one range of the first 1024 bytes of the application area, a flash run
// the image's erase ranges and blocks. `maxBlock` is the largest block the
// link carries; a block-mode CPU whose block size exceeds it cannot be flashed.
FlashPreparation PrepareFlashRun(const CpuDataRec& cpu, const ImgFileData* image, bool eraseOnly, std::uint16_t maxBlock,
                                 std::uint8_t retries, FlashRunRecords records);

}  // namespace fwl
