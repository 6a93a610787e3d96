/*
 * Tests how an image file's bytes become an ImgFileData record, and which files are refused. A
 * file is a 26-byte header (magic, checksum, revision index and number, CPU name, spare word),
 * then segments with 12-byte headers, then usually an 8-byte terminator. Some tests build these
 * bytes by hand, with SealChecksum as the last step; others take them from the fixture writer. The
 * reader looks at the magic first, then the checksum, then walks the segments. A checksum mismatch
 * has its own result code, while a bad magic and a malformed segment share one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "files/interpreter.h"
#include "link/crc.h"
#include "sim/fixtures/image_writer.h"

namespace fwl {
namespace {

namespace fx = fixtures;
using Bytes = std::vector<std::uint8_t>;

// Reads from exact-size heap copies, so that a read past the end is caught by
// the sanitizers. The copies live as long as the reader: the records' segments
// refer into them.
class Reader {
 public:
  // The record's data segments point into copies_.back(), not into b, so b may be a temporary,
  // while the Reader must outlive rec.
  std::int8_t operator()(const Bytes& b, ImgFileData& rec) {
    copies_.emplace_back(b.data(), b.size());
    return Interpreter::McycleReadFwLoadFile(copies_.back().data(), static_cast<std::uint32_t>(b.size()), rec);
  }

 private:
  // Adding at the end of a deque does not move its elements, so segments from earlier reads stay
  // valid when a test reads several files.
  std::deque<FileBytes> copies_;
};

// Appends the low byte first: 0x04D2 becomes D2 04.
void Le16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Stores the CRC-32 of everything from offset 12 to the end in bytes 8 to 11, low byte first. Call
// it last, because bytes changed or added afterwards no longer match, and only on a buffer of at
// least 12 bytes, or the length subtraction wraps.
void SealChecksum(Bytes& b) {
  const std::uint32_t crc = CRC32calculation(b.data() + 12, static_cast<std::uint32_t>(b.size() - 12), 0);
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}
// Header with the given magic, rev number 0x04D2, index 0x0005, CPU "DXCU-B", spare 0xBEEF.
Bytes Header(const char* magic = "QZ-IMG00") {
  Bytes b(magic, magic + 8);
  Le32(b, 0);
  Le16(b, 0x0005);
  Le16(b, 0x04D2);
  const char cpu[8] = {'D', 'X', 'C', 'U', '-', 'B', 0, 0};
  b.insert(b.end(), cpu, cpu + 8);
  Le16(b, 0xBEEF);
  return b;
}
// len is written as given and not compared with data.size(), which lets tests declare more bytes
// than follow, or a length with no data at all.
void Segment(Bytes& b, std::uint32_t addr, std::uint32_t len, std::uint32_t type, const Bytes& data = {}) {
  Le32(b, addr);
  Le32(b, len);
  Le32(b, type);
  b.insert(b.end(), data.begin(), data.end());
}
// Two words only, with no type word, so the walk has to recognise it before it asks for a full
// 12-byte segment header.
void Terminator(Bytes& b) {
  Le32(b, 0xFFFFFFFF);
  Le32(b, 0xFFFFFFFF);
}

// A hand-assembled application image, independent of the fixture writer.
TEST(ImageReader, ApplicationImageFieldByField) {
  Reader Read;
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  Bytes b = Header();
  Segment(b, 0x8000, 4096, 0x00000000);
  Segment(b, 0x8000, 100, 0x01ABCDEF, data);
  Segment(b, 0x9000, 7, 0x7F123456);  // unknown type: kept, no data
  Terminator(b);
  SealChecksum(b);

  ImgFileData rec;
  rec.udImageLength = 777;
  const Bytes callerImage = {1, 2, 3};
  rec.pImage = callerImage;
  rec.udAppCrc = 11;
  rec.udAppLength = 22;
  ASSERT_EQ(Read(b, rec), IMG_RESULT_APP);
  EXPECT_EQ(rec.ubKind, IMG_KIND_APP);
  EXPECT_EQ(rec.uwRevNumber, 1234);
  EXPECT_EQ(rec.uwRevIndex, 5);
  EXPECT_STREQ(rec.chCpu.data(), "DXCU-B");
  EXPECT_EQ(rec.uwSpare, 0xBEEF);
  EXPECT_EQ(rec.udImageCrc, CRC32calculation(b.data() + 12, static_cast<std::uint32_t>(b.size() - 12), 0));
  // Fields the reader does not own stay as the caller set them.
  EXPECT_EQ(rec.udImageLength, 777u);
  EXPECT_EQ(rec.pImage.data(), callerImage.data());
  EXPECT_EQ(rec.pImage.size(), 3u);
  EXPECT_EQ(rec.udAppCrc, 11u);
  EXPECT_EQ(rec.udAppLength, 22u);

  ASSERT_EQ(rec.udSegCount, 3u);
  ASSERT_EQ(rec.pSegData.size(), 3u);
  const auto& erase = rec.pSegData[0];
  EXPECT_EQ(erase.udAddress, 0x8000u);
  EXPECT_EQ(erase.udLength, 4096u);  // consumed 12 bytes only: the next header followed directly
  EXPECT_TRUE(erase.pData.empty());
  const auto& app = rec.pSegData[1];
  EXPECT_EQ(app.udType, 0x01ABCDEFu);
  EXPECT_EQ(Bytes(app.pData.begin(), app.pData.end()), data);
  // Bytes 4 to 7 of the data are 04 05 06 07, which read low byte first give 0x07060504; the
  // length comes from bytes 8 to 11 and the info text from 24 to 31. The values are taken as
  // stored: this length is far more than the 100 bytes present, and the read still succeeds.
  EXPECT_EQ(app.udAppCrc, 0x07060504u);
  EXPECT_EQ(app.udAppLength, 0x0B0A0908u);
  EXPECT_EQ(std::memcmp(app.chAppInfo.data(), "\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f", 8), 0);
  const auto& unknown = rec.pSegData[2];
  EXPECT_EQ(unknown.udType, 0x7F123456u);
  EXPECT_EQ(unknown.udLength, 7u);
  EXPECT_TRUE(unknown.pData.empty());
}

TEST(ImageReader, BootloaderUpdateImageCarriesBootRevision) {
  Reader Read;
  const Bytes img = fx::BuildImage(fx::BootloaderUpdateImage("DXCU-C", 300, 2, 42, 7));
  ImgFileData rec;
  ASSERT_EQ(Read(img, rec), IMG_RESULT_BOOT);
  EXPECT_EQ(rec.ubKind, IMG_KIND_BOOT);
  EXPECT_EQ(rec.uwBootRevNumber, 42);
  EXPECT_EQ(rec.uwBootRevIndex, 7);
  EXPECT_STREQ(rec.chCpu.data(), "DXCU-C");
  EXPECT_EQ(rec.uwRevNumber, 300);
  EXPECT_EQ(rec.uwRevIndex, 2);
  // The revision bytes sit at data offsets 1040..1043 of the segment at 0x20000.
  const auto it = std::find_if(rec.pSegData.begin(), rec.pSegData.end(),
                               [](const ImgSegData& s) { return s.udAddress == 0x20000 && !s.pData.empty(); });
  ASSERT_NE(it, rec.pSegData.end());
  EXPECT_EQ(it->pData[1040], 0x2A);
  EXPECT_EQ(it->pData[1041], 0x00);
  EXPECT_EQ(it->pData[1042], 0x07);
  EXPECT_EQ(it->pData[1043], 0x00);

  // An application image with the same segment leaves the boot revision alone.
  Bytes asApp = img;
  // The eighth magic character selects the kind, so '0' turns the boot image into an application
  // image with the same segments. The boot revision is then not read from the data.
  asApp[7] = '0';
  fx::FixImageChecksum(asApp);
  ImgFileData app;
  ASSERT_EQ(Read(asApp, app), IMG_RESULT_APP);
  EXPECT_EQ(app.uwBootRevNumber, 0);
  EXPECT_EQ(app.uwBootRevIndex, 0);
}

TEST(ImageReader, UserDataImageWithEverySegmentType) {
  Reader Read;
  const Bytes img = fx::BuildImage(fx::UserDataImage("DXCU-D", 9, 1, fx::EveryType()));
  ImgFileData rec;
  ASSERT_EQ(Read(img, rec), IMG_RESULT_USER);
  EXPECT_EQ(rec.ubKind, IMG_KIND_USER);
  EXPECT_STREQ(rec.chCpu.data(), "DXCU-D");
  std::vector<std::uint32_t> types;
  // The kind of a segment is in the top byte of its type word: 0x01ABCDEF gives 1.
  for (const auto& s : rec.pSegData) types.push_back(s.udType >> 24);
  EXPECT_EQ(types, (std::vector<std::uint32_t>{0, 3, 0x7F, 2}));
  // The checked segment holds its own CRC-32 in its last four bytes.
  const auto& checked = rec.pSegData[1];
  const auto n = static_cast<std::uint32_t>(checked.pData.size());
  std::uint32_t stored = 0;
  std::memcpy(&stored, checked.pData.data() + n - 4, 4);
  EXPECT_EQ(stored, CRC32calculation(checked.pData.data(), n - 4, 0));
}

TEST(ImageReader, WriterApplicationHeaderMatchesDecodedSegment) {
  Reader Read;
  const Bytes img = fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0, fx::EveryType()));
  ImgFileData rec;
  ASSERT_EQ(Read(img, rec), IMG_RESULT_APP);
  const auto header = fx::ReadApplicationHeader(img);
  ASSERT_TRUE(header.has_value());
  const auto& app = rec.pSegData[1];
  ASSERT_EQ(app.udType >> 24, 1u);
  EXPECT_EQ(std::string(app.pData.begin(), app.pData.begin() + 4), "QZ-U");
  EXPECT_EQ(app.udAppCrc, header->crc);
  EXPECT_EQ(app.udAppLength, header->length);
  // The CRC runs from 8 bytes into the header over `length` bytes.
  EXPECT_EQ(app.udAppLength, app.pData.size() - 8);
  // The CRC word, at bytes 4 to 7, lies before the checked range, while the length word at byte 8
  // lies inside it.
  EXPECT_EQ(app.udAppCrc, CRC32calculation(app.pData.data() + 8, app.udAppLength, 0));
}

TEST(ImageReader, ChecksumMismatchAnywhereFromOffset12) {
  Reader Read;
  const Bytes good = fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0));
  // These hit the first checked byte, the end of the revision words, the start of the CPU name,
  // the last header byte, the first segment byte, the middle and the last byte.
  for (std::size_t off : {std::size_t{12}, std::size_t{15}, std::size_t{16}, std::size_t{25}, std::size_t{26},
                          good.size() / 2, good.size() - 1}) {
    Bytes b = good;
    b[off] ^= 0x01;
    ImgFileData rec;
    EXPECT_EQ(Read(b, rec), IMG_RESULT_CRC) << off;
    // After a checksum mismatch the record still has the kind and the checksum stored in the file,
    // but no segments, revision or CPU name.
    EXPECT_EQ(rec.ubKind, IMG_KIND_APP);
    EXPECT_EQ(rec.udImageCrc, fx::ImageChecksum(good));
    EXPECT_EQ(rec.udSegCount, 0u);
    EXPECT_TRUE(rec.pSegData.empty());
    EXPECT_EQ(rec.uwRevNumber, 0);
    EXPECT_EQ(rec.chCpu[0], '\0');
  }
  Bytes b = good;
  b[9] ^= 0x80;  // the stored checksum itself
  ImgFileData rec;
  EXPECT_EQ(Read(b, rec), IMG_RESULT_CRC);
}

TEST(ImageReader, UnknownMagicIsHeaderCorruptEvenWithGoodChecksum) {
  Reader Read;
  for (const char* magic : {"QZ-IMG03", "qz-img00", "QZ-IMG0 ", "XXXXXXXX"}) {
    Bytes b = Header(magic);
    Terminator(b);
    SealChecksum(b);
    ImgFileData rec;
    rec.ubKind = 0x55;
    EXPECT_EQ(Read(b, rec), IMG_RESULT_HEADER) << magic;
    EXPECT_EQ(rec.ubKind, 0);
    EXPECT_EQ(rec.udImageCrc, 0u);
  }
  // The magic is checked before the checksum.
  Bytes b = Header("QZ-IMG09");
  ImgFileData rec;
  EXPECT_EQ(Read(b, rec), IMG_RESULT_HEADER);
}

TEST(ImageReader, SegmentWalkEndsWithoutTerminatorOnFewerThanEightBytes) {
  Reader Read;
  Bytes b = Header();
  Segment(b, 0x8000, 4096, 0);
  Segment(b, 0x9000, 1, 0x05000000);
  b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7});  // 7 trailing bytes are not a segment
  SealChecksum(b);
  ImgFileData rec;
  ASSERT_EQ(Read(b, rec), IMG_RESULT_APP);
  EXPECT_EQ(rec.udSegCount, 2u);

  ImgFileData none;
  // A header alone, 26 bytes, is a valid image with no segments.
  Bytes empty = Header();
  SealChecksum(empty);
  ASSERT_EQ(Read(empty, none), IMG_RESULT_APP);
  EXPECT_EQ(none.udSegCount, 0u);

  const Bytes writerVariant = fx::BuildBrokenImage(fx::BrokenImage::NoTerminator);
  ImgFileData w;
  EXPECT_EQ(Read(writerVariant, w), IMG_RESULT_APP);
  EXPECT_EQ(w.udSegCount, 2u);
}

TEST(ImageReader, BytesAfterTerminatorAreIgnored) {
  Reader Read;
  Bytes b = Header();
  Segment(b, 0x8000, 16, 0);
  Terminator(b);
  // This segment is part of the checksummed bytes, although the walk stops before it.
  Segment(b, 0x9000, 16, 0);
  SealChecksum(b);
  ImgFileData rec;
  ASSERT_EQ(Read(b, rec), IMG_RESULT_APP);
  EXPECT_EQ(rec.udSegCount, 1u);
}

// Everything the format leaves open ends in a rejection without reading out of bounds.
TEST(ImageReader, MalformedFilesAreRejectedWithinBounds) {
  Reader Read;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The hand-made files are sealed after their malformed part is in place, so the segment walk
  // refuses them and not the checksum, which would return IMG_RESULT_CRC.
  std::vector<Case> cases;
  const Bytes full = fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0));
  // 25 bytes is one less than the header needs.
  for (std::size_t n : {0, 1, 7, 8, 12, 25}) cases.push_back({"short file", Bytes(full.begin(), full.begin() + n)});
  {
    Bytes b = Header();
    Segment(b, 0x8000, 101, 0x01000000, Bytes(100, 0xAA));  // one byte short
    SealChecksum(b);
    cases.push_back({"data past the end", b});
  }
  {
    Bytes b = Header();
    // The data starts at 26 + 12 = 38, and 38 + 0xFFFFFFF0 in 32 bits is 22, which would seem to
    // lie inside this 102-byte file.
    Segment(b, 0x8000, 0xFFFFFFF0u, 0x02000000, Bytes(64, 0xAA));  // length wraps a 32-bit position
    SealChecksum(b);
    cases.push_back({"huge length", b});
  }
  {
    Bytes b = Header();
    // The fields read from a data segment reach byte 31, so it needs at least 32 bytes.
    Segment(b, 0x8000, 31, 0x03000000, Bytes(31, 0xAA));
    Terminator(b);
    SealChecksum(b);
    cases.push_back({"data segment of 31 bytes", b});
  }
  {
    Bytes b = Header();
    Le32(b, 0x8000);
    Le32(b, 0);
    // Eight bytes or more count as the start of a segment and not as the end of the walk, so the
    // missing type word is an error.
    b.insert(b.end(), {0, 0});  // 10 bytes: no room for the type word
    SealChecksum(b);
    cases.push_back({"segment header cut", b});
  }
  {
    Bytes b = Header("QZ-IMG01");
    // The last byte of the boot revision is at offset 1043, so 1044 bytes are needed.
    Segment(b, 0x20000, 1043, 0x01000000, Bytes(1043, 0xAA));
    Terminator(b);
    SealChecksum(b);
    cases.push_back({"boot revision segment too short", b});
  }
  cases.push_back({"writer: past end", fx::BuildBrokenImage(fx::BrokenImage::SegmentPastEnd)});
  cases.push_back({"writer: short data", fx::BuildBrokenImage(fx::BrokenImage::ShortDataSegment)});
  cases.push_back({"writer: cut header", fx::BuildBrokenImage(fx::BrokenImage::TruncatedSegmentHeader)});
  cases.push_back({"writer: short boot", fx::BuildBrokenImage(fx::BrokenImage::ShortBootSegment)});
  cases.push_back({"writer: short header", fx::BuildBrokenImage(fx::BrokenImage::ShortHeader)});
  cases.push_back({"writer: magic", fx::BuildBrokenImage(fx::BrokenImage::UnknownMagic)});

  for (const auto& c : cases) {
    ImgFileData rec;
    EXPECT_EQ(Read(c.bytes, rec), IMG_RESULT_HEADER) << c.name << " (" << c.bytes.size() << " bytes)";
    EXPECT_EQ(rec.ubKind, 0) << c.name;
    EXPECT_TRUE(rec.pSegData.empty()) << c.name;
    EXPECT_EQ(rec.udSegCount, 0u) << c.name;
    EXPECT_EQ(rec.chCpu[0], '\0') << c.name;
  }
  ImgFileData rec;
  EXPECT_EQ(Interpreter::McycleReadFwLoadFile(nullptr, 100, rec), IMG_RESULT_HEADER);
}

TEST(ImageReader, DataSegmentsReferIntoTheFileBytes) {
  // Nothing is copied: each data segment is its span of the bytes given, right
  // behind its 12-byte header.
  const Bytes img = fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0, fx::EveryType()));
  ImgFileData rec;
  // Called without Reader, whose copies would have other addresses than img. The spans stay valid
  // only while img lives.
  ASSERT_EQ(Interpreter::McycleReadFwLoadFile(img.data(), static_cast<std::uint32_t>(img.size()), rec), IMG_RESULT_APP);
  // pos follows the walk: past the 26-byte file header, then 12 bytes per segment header, plus the
  // segment's length only where it has data.
  std::size_t pos = kImgHeaderSize, withData = 0;
  for (const ImgSegData& seg : rec.pSegData) {
    pos += kImgSegHeaderSize;
    if (seg.pData.empty()) continue;
    ++withData;
    EXPECT_EQ(seg.pData.data(), img.data() + pos);
    EXPECT_EQ(seg.pData.size(), seg.udLength);
    pos += seg.udLength;
  }
  EXPECT_GE(withData, 3u);
  EXPECT_EQ(pos + 8, img.size());  // the terminator ends the file
}

// Tests above compare the writer's checksums with the tool's CRC, which works only if both
// functions agree.
TEST(ImageReader, FixtureCrcIsTheToolsCrc) {
  const Bytes data = fx::Pattern(1000, 3);
  EXPECT_EQ(fx::Crc32(data.data(), data.size()), CRC32calculationS(data.data(), 1000));
  EXPECT_EQ(fx::Crc32(reinterpret_cast<const std::uint8_t*>("123456789"), 9), 0x89A1897Fu);
}

}  // namespace
}  // namespace fwl
