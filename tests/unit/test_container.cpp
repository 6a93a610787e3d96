/*
 * Tests the container interpreter, which reads a text header of keyword lines and cuts the bytes
 * after it into images. The ContainerTest cases run whole containers through Run(), where 0 means
 * accepted and -1 rejected, and then read fields, image count and image bytes from the record. The
 * images refer into the file buffer held by that same record, so both have to be replaced
 * together. The ContainerTokens cases work one level lower, on character classes, keyword look-up
 * and the token readers, which need IntStart() before the first token.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/fixtures/image_writer.h"
#include "support/loader_fixture.h"

namespace fwl {
namespace {

namespace fx = fixtures;
using Bytes = std::vector<std::uint8_t>;

std::string Str(const char* field) { return field; }

class ContainerTest : public ::testing::Test {
 protected:
  Interpreter& interp() { return rig_.loader->interp; }
  // Interprets an exact-size heap copy of the bytes into a fresh record; the
  // copy stays alive with the record, whose images refer into it.
  std::int8_t Run(const Bytes& bytes) {
    // Starts from an empty record, so that no image of an earlier run in the same test still
    // refers into the buffer replaced on the next line.
    cont = ContDataRec{};
    cont.pFileBuffer = FileBytes(bytes.data(), bytes.size());
    return interp().IntInterpreter(cont.pFileBuffer.view(), cont);
  }
  static Bytes Image(const ImgFileData& img) { return Bytes(img.pImage.begin(), img.pImage.end()); }
  std::int8_t RunText(const std::string& text, const Bytes& binary = {}) { return Run(fx::RawContainer(text, binary)); }
  void SetUp() override { rig_.Make(); }

  test::LoaderRig rig_;
  ContDataRec cont;
};

const char* const kExample =
    "tessarin-container\r\n"
    "date: 02.03.2010\r\n"
    "time: 08:15\r\n"
    "author: Service\r\n"
    "version: V1.2\r\n"
    "image-start\r\n"
    "cpu: DXCU-B\r\n"
    "size: 40000\r\n"
    "crc: 0x1A2B3C4D\r\n"
    "image-end\r\n";

TEST_F(ContainerTest, ExampleText) {
  const Bytes image = fx::Pattern(40000, 7);
  ASSERT_EQ(RunText(kExample, image), 0);
  EXPECT_EQ(Str(cont.chDate.data()), "02.03.2010");
  EXPECT_EQ(Str(cont.chTime.data()), "08:15");
  EXPECT_EQ(Str(cont.chAuthor.data()), "Service");
  EXPECT_EQ(Str(cont.chVersion.data()), "V1.2");
  ASSERT_EQ(cont.ubImageCount, 1);
  ASSERT_EQ(cont.pImages.size(), 1u);
  EXPECT_EQ(Str(cont.pImages[0].chCpu.data()), "DXCU-B");
  EXPECT_EQ(cont.pImages[0].udImageLength, 40000u);
  EXPECT_EQ(cont.pImages[0].udImageCrc, 0x1A2B3C4Du);
  EXPECT_EQ(Image(cont.pImages[0]), image);
}

TEST_F(ContainerTest, KeywordsAnyCaseValuesKeepCaseAndSpaces) {
  const std::string text =
      "TESSARIN-CONTAINER\r\n"
      "Author: A. Miller\r\n"
      "VERSION: 2010\r\n"
      "IMAGE-START\r\n"
      "CPU: dxcu-b\r\n"
      "Size: 4\r\n"
      "IMAGE-END\r\n";
  ASSERT_EQ(RunText(text, {1, 2, 3, 4}), 0);
  EXPECT_EQ(Str(cont.chAuthor.data()), "A. Miller");
  EXPECT_EQ(Str(cont.chVersion.data()), "2010");  // a number is a version too
  ASSERT_EQ(cont.ubImageCount, 1);
  EXPECT_EQ(Str(cont.pImages[0].chCpu.data()), "dxcu-b");
  EXPECT_EQ(Image(cont.pImages[0]), (Bytes{1, 2, 3, 4}));
}

// Size is read as decimal only: 0x100 stops at the x and gives 0. Crc takes decimal or 0x
// hexadecimal, and 439041101 equals 0x1A2B3C4D; 12abc stops after 12. Images of no bytes pass with
// each of these crc values, so the interpreter stores the crc without comparing it to the bytes.
TEST_F(ContainerTest, NumberValues) {
  struct Case {
    const char* line;
    std::uint32_t size;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"crc: 439041101", 0, 0x1A2B3C4D},   {"crc: 0x1A2B3C4D", 0, 0x1A2B3C4D}, {"crc: 0x1a2b3c4d", 0, 0x1A2B3C4D},
      {"crc: 0XFFFFFFFF", 0, 0xFFFFFFFF},  {"size: 0x100", 0, 0},              {"size: 0", 0, 0},
      {"crc: 12abc", 0, 12},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("image-start\r\n") + c.line + "\r\nimage-end\r\n";
    ASSERT_EQ(RunText(text), 0) << c.line;
    ASSERT_EQ(cont.ubImageCount, 1) << c.line;
    EXPECT_EQ(cont.pImages[0].udImageLength, c.size) << c.line;
    EXPECT_EQ(cont.pImages[0].udImageCrc, c.crc) << c.line;
  }
}

// The first image takes its bytes from the start of the binary part and the second goes on where
// it ended, so the order of the blocks decides which bytes belong to which CPU.
TEST_F(ContainerTest, TwoImagesTakeTheirBytesInBlockOrder) {
  const Bytes a = fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0));
  const Bytes b = fx::BuildImage(fx::ApplicationImage("DXCU-C", 2, 0));
  fx::ContainerLayout layout;
  layout.images = {fx::Entry("DXCU-B", a), fx::Entry("DXCU-C", b)};
  ASSERT_EQ(Run(fx::BuildContainer(layout)), 0);
  ASSERT_EQ(cont.ubImageCount, 2);
  EXPECT_EQ(Str(cont.pImages[0].chCpu.data()), "DXCU-B");
  EXPECT_EQ(Image(cont.pImages[0]), a);
  EXPECT_EQ(Str(cont.pImages[1].chCpu.data()), "DXCU-C");
  EXPECT_EQ(Image(cont.pImages[1]), b);
  EXPECT_EQ(cont.pImages[1].udImageCrc, fx::ImageChecksum(b));
}

TEST_F(ContainerTest, ValueOfWrongTypeStoresNothing) {
  // A keyword takes its value only when a colon or white space follows it:
  // "date = ..." stores nothing and its number is one error.
  const std::string text =
      "date = 02.03.2010\r\n"
      "author: 123\r\n"
      "version: (x)\r\n"
      "image-start\r\n"
      "size: many\r\n"
      "cpu: 42\r\n"
      "image-end\r\n";
  // A value of the wrong type does not reject the container. The author and cpu lines need text
  // and get a number, size needs a number and gets a word, so these fields stay as the fresh
  // record left them.
  ASSERT_EQ(RunText(text), 0);
  EXPECT_EQ(cont.chDate[0], '\0');
  EXPECT_EQ(cont.chAuthor[0], '\0');
  EXPECT_EQ(cont.chVersion[0], '\0');
  ASSERT_EQ(cont.ubImageCount, 1);
  EXPECT_EQ(cont.pImages[0].udImageLength, 0u);
  EXPECT_EQ(cont.pImages[0].chCpu[0], '\0');
}

TEST_F(ContainerTest, LaterValueReplacesEarlierOneCompletely) {
  // The second value is shorter on purpose: overwriting V1.20-long without a new NUL would leave
  // V2.20-long.
  ASSERT_EQ(RunText("version: V1.20-long\r\nversion: V2\r\n"), 0);
  EXPECT_EQ(Str(cont.chVersion.data()), "V2");
}

TEST_F(ContainerTest, StrayErrorsUpToNinetyNineAreTolerated) {
  EXPECT_EQ(RunText("tessarin-container\r\n" + std::string(99, '=') + "\r\n"), 0);
  EXPECT_EQ(RunText("tessarin-container\r\n" + std::string(100, '=') + "\r\n"), -1);
  // Unknown words are skipped without error; other stray characters are counted on every pass.
  EXPECT_EQ(RunText("hello world foo: bar\r\n"), 0);
  // IntGetToken() does not move past the #, so this one character is counted again until the limit
  // of 100 ends the run.
  EXPECT_EQ(RunText("# comment\r\n"), -1);
}

TEST_F(ContainerTest, TextRejectedOrEnded) {
  struct Case {
    const char* name;
    std::string text;
    std::int8_t result;
  };
  // LF alone neither counts as white space nor ends a value, so lines need the CR. One quoted
  // string stays far below the error limit.
  const Case cases[] = {
      {"LF-only lines", "tessarin-container\ndate: 02.03.2010\ntime: 08:15\n", -1},
      {"end mark after blanks", "image-start\r\nimage-end\r\n  ", -1},
      {"quoted strings count as errors", "\"a b\"\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RunText(c.text), c.result) << c.name;
}

TEST_F(ContainerTest, NulAtValueLevelEndsTheText) {
  // There is no end mark here: the keyword and its colon take up offsets 0 to 6, and the NUL found
  // where the value should start ends the text at 7 without an error. With no image block, the
  // last two bytes belong to no image.
  Bytes b = {'a', 'u', 't', 'h', 'o', 'r', ':', '\0', 9, 8};
  ASSERT_EQ(Run(b), 0);
  EXPECT_EQ(interp().ubIntProgPtr, 7u);  // the binary part starts at the NUL
}

// Everything the format leaves open ends in -1 without reading or writing out of bounds.
TEST_F(ContainerTest, MalformedContainersRejected) {
  const std::string imageBlock = "image-start\r\ncpu: DXCU-B\r\nsize: 10\r\nimage-end\r\n";
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  // The block asks for 10 bytes and gets 9; two blocks ask for 20 and get 15, so the first fits
  // and only the sum is too large. 4294967296 is 2 to the power of 32 and would wrap to a size of
  // 0 in 32 bits. The token of 80 characters and the field cases from the date on are one
  // character over what LimitsThemselvesAreAccepted lets through.
  std::vector<Case> cases = {
      {"no end mark", text(kExample)},
      {"no end mark, word at the end", text("image-start")},
      {"no end mark, value at the end", text("author: Miller")},
      {"CR as the last byte", text("author: x\r")},
      {"empty file", {}},
      {"sizes past the binary part", fx::RawContainer(imageBlock, Bytes(9, 0))},
      {"sizes summed past the binary part", fx::RawContainer(imageBlock + imageBlock, Bytes(15, 0))},
      {"size beyond 32 bits", fx::RawContainer("image-start\r\nsize: 4294967296\r\nimage-end\r\n")},
      {"cpu before image-start", fx::RawContainer("cpu: DXCU-B\r\n")},
      {"size before image-start", fx::RawContainer("size: 10\r\n")},
      {"crc before image-start", fx::RawContainer("crc: 0x10\r\n")},
      {"cpu after image-end", fx::RawContainer("image-start\r\nimage-end\r\ncpu: DXCU-B\r\n")},
      {"image-end without image", fx::RawContainer("image-end\r\n")},
      {"token of 80 characters", fx::RawContainer(std::string(80, 'a') + "\r\n")},
      {"number of 80 digits", fx::RawContainer(std::string(80, '1') + "\r\n")},
      {"value of 80 characters", fx::RawContainer("author: " + std::string(80, 'M') + "\r\n")},
      {"quoted string of 80 characters", fx::RawContainer("\"" + std::string(80, 'q') + "\"\r\n")},
      {"unterminated quote", text("\"abc")},
      {"date of 11 characters", fx::RawContainer("date: 02.03.20100\r\n")},
      {"time of 9 characters", fx::RawContainer("time: 08:15:001\r\n")},
      {"author of 31 characters", fx::RawContainer("author: " + std::string(31, 'M') + "\r\n")},
      {"version of 21 characters", fx::RawContainer("version: " + std::string(21, 'V') + "\r\n")},
      {"cpu of 9 characters", fx::RawContainer("image-start\r\ncpu: DXCU-B123\r\nimage-end\r\n")},
  };
  std::string many;
  // One image more than a one-byte count can hold; such a count would wrap to 0.
  for (int i = 0; i < 256; ++i) many += "image-start\r\nimage-end\r\n";
  cases.push_back({"256 images", fx::RawContainer(many)});

  for (const auto& c : cases) EXPECT_EQ(Run(c.bytes), -1) << c.name;
}

TEST_F(ContainerTest, LimitsThemselvesAreAccepted) {
  std::string many;
  for (int i = 0; i < 255; ++i) many += "image-start\r\nimage-end\r\n";
  ASSERT_EQ(RunText(many), 0);
  EXPECT_EQ(cont.ubImageCount, 255);
  EXPECT_EQ(cont.pImages.size(), 255u);

  // Each value fills its field: 10, 8, 30, 20 and 8 characters. The word of 79 characters is
  // unknown and skipped. Plain digits pass as a date, so its length is limited but its form is not
  // checked.
  const std::string fields = "date: 0123456789\r\ntime: 01234567\r\nauthor: " + std::string(30, 'M') +
                             "\r\nversion: " + std::string(20, 'V') + "\r\n" + std::string(79, 'w') +
                             "\r\nimage-start\r\ncpu: DXCU-B12\r\nimage-end\r\n";
  ASSERT_EQ(RunText(fields), 0);
  EXPECT_EQ(Str(cont.chDate.data()), "0123456789");
  EXPECT_EQ(Str(cont.chTime.data()), "01234567");
  EXPECT_EQ(Str(cont.chAuthor.data()), std::string(30, 'M'));
  EXPECT_EQ(Str(cont.chVersion.data()), std::string(20, 'V'));
  EXPECT_EQ(Str(cont.pImages[0].chCpu.data()), "DXCU-B12");
}

// Without image-end the second block is dropped, and so is its claim to 5 bytes; otherwise 3 + 5 =
// 8 bytes would be wanted where 3 are there, and the container rejected.
TEST_F(ContainerTest, UnclosedImageBlockHoldsNoImage) {
  ASSERT_EQ(RunText("image-start\r\ncpu: DXCU-B\r\nsize: 3\r\nimage-end\r\nimage-start\r\nsize: 5\r\n", {1, 2, 3}), 0);
  EXPECT_EQ(cont.ubImageCount, 1);
  EXPECT_EQ(cont.pImages.size(), 1u);
  EXPECT_EQ(Image(cont.pImages[0]), (Bytes{1, 2, 3}));
}

TEST(ContainerTokens, CharacterClasses) {
  for (char c : std::string(" \t")) EXPECT_EQ(Interpreter::IntIsWhite(c), 1) << int(c);
  // CR and LF are not white space, because the line end is a token of its own at statement level.
  for (char c : std::string("a\r\n:;")) EXPECT_EQ(Interpreter::IntIsWhite(c), 0) << int(c);
  for (char c : std::string("+-*^/%=;(),><")) EXPECT_EQ(Interpreter::IntIsDelimiter(c), 1) << c;
  for (char c : std::string(":. \"a0\t")) EXPECT_EQ(Interpreter::IntIsDelimiter(c), 0) << c;
  EXPECT_EQ(Interpreter::IntIsDelimiter('\0'), 0);
  for (char c : std::string(";\t\r")) EXPECT_EQ(Interpreter::IntIsDataDelimiter(c), 1) << int(c);
  EXPECT_EQ(Interpreter::IntIsDataDelimiter('\0'), 1);
  // Space, colon and point belong to a value, which keeps 08:15 and A. Miller in one piece.
  for (char c : std::string(" :=.\n")) EXPECT_EQ(Interpreter::IntIsDataDelimiter(c), 0) << int(c);
}

TEST(ContainerTokens, LookUpLowerCasesInPlace) {
  struct Case {
    std::string word;
    std::uint8_t code;
  };
  // Unknown words get code 1, the same as tessarin-container, so the code alone does not tell them
  // apart. The words image and crcx show that the whole word has to match.
  const Case cases[] = {{"tessarin-container", 1}, {"Date", 2},  {"TIME", 3},  {"author", 4},
                        {"Version", 5},            {"IMAGE-START", 6}, {"cpu", 7}, {"SIZE", 8},
                        {"crc", 9},                {"Image-End", 10}, {"other", 1}, {"image", 1},
                        {"crcx", 1}};
  for (auto c : cases) {
    std::string w = c.word;
    EXPECT_EQ(Interpreter::IntLookUpToken(w), c.code) << c.word;
    for (char ch : w) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << w;
  }
  // This entry has to stay last, so a new keyword goes in front of it.
  EXPECT_EQ(Interpreter::CommandTable.back().code, 99);
  EXPECT_EQ(Interpreter::CommandTable.back().name[0], '\0');
}

// IntGetToken() reads at statement level and IntGetDataToken() reads a value, and the caller picks
// the level: after the time keyword, everything up to the CR is one value. The calls have to
// follow the text, as each goes on where the last one stopped.
TEST(ContainerTokens, StatementAndValueLevels) {
  test::LoaderRig rig;
  auto& in = rig.Make().interp;
  const std::string text = "time: 08:15 x\r\n= \"a b\" 12;\x1A";
  const Bytes b(text.begin(), text.end());
  in.IntStart(b.data(), b.size());
  EXPECT_EQ(in.IntGetToken(), TT_KEYWORD);
  EXPECT_EQ(in.ubTok, TOK_TIME);
  EXPECT_STREQ(in.ubToken.data(), "time");
  EXPECT_EQ(in.IntGetDataToken(), TT_NUMBER);
  EXPECT_STREQ(in.ubToken.data(), "08:15 x");  // spaces and colons belong to a value
  EXPECT_EQ(in.IntGetToken(), TT_SPECIAL);
  EXPECT_EQ(in.ubTok, TOK_END_OF_LINE);
  EXPECT_EQ(in.IntGetToken(), TT_SPECIAL);
  EXPECT_STREQ(in.ubToken.data(), "=");
  EXPECT_EQ(in.ubTok, 0);
  EXPECT_EQ(in.IntGetToken(), TT_STRING);
  EXPECT_STREQ(in.ubToken.data(), "a b");
  EXPECT_EQ(in.IntGetToken(), TT_NUMBER);
  EXPECT_STREQ(in.ubToken.data(), "12");
  EXPECT_EQ(in.IntGetToken(), TT_SPECIAL);  // ';' is a delimiter
  EXPECT_EQ(in.IntGetToken(), TT_SPECIAL);
  EXPECT_EQ(in.ubTok, TOK_END_OF_TEXT);
  EXPECT_EQ(in.ubIntProgPtr, b.size());
  EXPECT_FALSE(in.tokenFault);
  // Past the end there is nothing to read: a fault, not a read beyond the bytes.
  EXPECT_EQ(in.IntGetToken(), TT_NONE);
  EXPECT_TRUE(in.tokenFault);

  const std::string other = "  #x";
  const Bytes o(other.begin(), other.end());
  in.IntStart(o.data(), o.size());
  // TT_NONE has two causes: the end of the bytes sets tokenFault, an unknown character does not.
  // The position stays in front of the two blanks as well, so the next call would meet the same
  // character again. IntStart() has cleared the fault left by the text before.
  EXPECT_EQ(in.IntGetToken(), TT_NONE);
  EXPECT_EQ(in.ubIntProgPtr, 0u);  // not consumed
  EXPECT_FALSE(in.tokenFault);
}

}  // namespace
}  // namespace fwl
