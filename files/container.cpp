// Container interpreter: tokenises the keyword text of a container file,
// stores what its keywords carry, and finds each image's bytes behind the end
// mark.

#include <algorithm>
#include <cstring>
#include <limits>

#include "files/interpreter.h"
#include "files/settings_file.h"

namespace fwl {

const std::array<CommandTableEntry, 11> Interpreter::CommandTable = {{
    {"tessarin-container", TOK_IDENT},
    {"date", TOK_DATE},
    {"time", TOK_TIME},
    {"author", TOK_AUTHOR},
    {"version", TOK_VERSION},
    {"image-start", TOK_IMAGE_START},
    {"cpu", TOK_CPU},
    {"size", TOK_SIZE},
    {"crc", TOK_CRC},
    {"image-end", TOK_IMAGE_END},
    {"", TOK_TABLE_END},
}};

namespace {

constexpr char kCR = '\r';

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// End of a word or number at statement level.
bool IsWordEnd(char c) { return c == ' ' || c == ';' || c == '=' || c == ':' || c == '\t' || c == kCR || c == '\0'; }

// Copies a value into a text field of the record. The field is emptied first,
// so a value always replaces an earlier one completely. False when the value
// does not fit (the field keeps one byte for its terminator).
template <std::size_t N>
bool StoreText(std::array<char, N>& field, const char* value) {
  const std::size_t n = std::strlen(value);
  if (n > N - 1) return false;
  field.fill('\0');
  std::memcpy(field.data(), value, n);
  return true;
}

}  // namespace

std::uint8_t Interpreter::IntIsWhite(char c) { return (c == ' ' || c == '\t') ? 1 : 0; }

std::uint8_t Interpreter::IntIsDelimiter(char c) {
  return (c != '\0' && std::strchr("+-*^/%=;(),><", c) != nullptr) ? 1 : 0;
}

std::uint8_t Interpreter::IntIsDataDelimiter(char c) { return (c == ';' || c == '\t' || c == kCR || c == '\0') ? 1 : 0; }

std::uint8_t Interpreter::IntLookUpToken(std::span<char> word) {
  std::size_t n = 0;
  while (n < word.size() && word[n] != '\0') {
    word[n] = Lower(word[n]);
    ++n;
  }
  for (const CommandTableEntry& e : CommandTable) {
    if (e.name[0] == '\0') break;
    const auto len = static_cast<std::size_t>(std::find(e.name, e.name + sizeof e.name, '\0') - e.name);
    if (len == n && std::memcmp(e.name, word.data(), n) == 0) return e.code;
  }
  return TOK_IDENT;
}

void Interpreter::IntStart(const std::uint8_t* bytes, std::size_t length) {
  text_ = bytes;
  textLength_ = bytes == nullptr ? 0 : length;
  ubIntProgPtr = 0;
  ubToken.fill('\0');
  ubTokenType = TT_NONE;
  ubTok = 0;
  tokenFault = false;
}

template <typename IsEnd>
bool Interpreter::ReadTokenText(IsEnd isEnd) {
  std::size_t n = 0;
  while (true) {
    if (AtEnd(ubIntProgPtr)) return false;  // the text runs out before the end mark
    const char c = At(ubIntProgPtr);
    if (isEnd(c)) break;
    if (n == kTokenSize - 1) return false;  // longer than 79 characters
    ubToken[n++] = c;
    ++ubIntProgPtr;
  }
  ubToken[n] = '\0';
  return true;
}

std::uint8_t Interpreter::TokenFault() {
  tokenFault = true;
  ubTokenType = TT_NONE;
  ubTok = 0;
  return ubTokenType;
}

std::uint8_t Interpreter::IntGetToken() {
  ubTokenType = TT_NONE;
  ubTok = 0;
  ubToken.fill('\0');
  if (AtEnd(ubIntProgPtr)) return TokenFault();
  if (static_cast<std::uint8_t>(At(ubIntProgPtr)) == kContEndMark) {
    ++ubIntProgPtr;
    ubTokenType = TT_SPECIAL;
    ubTok = TOK_END_OF_TEXT;
    return ubTokenType;
  }
  const std::size_t start = ubIntProgPtr;
  while (!AtEnd(ubIntProgPtr) && IntIsWhite(At(ubIntProgPtr))) ++ubIntProgPtr;
  if (AtEnd(ubIntProgPtr)) return TokenFault();
  const char c = At(ubIntProgPtr);

  if (c == kCR) {
    ubIntProgPtr = std::min(ubIntProgPtr + 2, textLength_);  // CR and the LF after it
    ubTokenType = TT_SPECIAL;
    ubTok = TOK_END_OF_LINE;
  } else if (IntIsDelimiter(c)) {
    ubToken[0] = c;
    ++ubIntProgPtr;
    ubTokenType = TT_SPECIAL;
  } else if (c == '"') {
    ++ubIntProgPtr;
    if (!ReadTokenText([](char x) { return x == '"' || x == kCR; })) return TokenFault();
    ++ubIntProgPtr;  // the closing quote or CR
    ubTokenType = TT_STRING;
  } else if (IsDigit(c)) {
    if (!ReadTokenText(IsWordEnd)) return TokenFault();
    ubTokenType = TT_NUMBER;
  } else if (IsLetter(c)) {
    if (!ReadTokenText(IsWordEnd)) return TokenFault();
    if (At(ubIntProgPtr) == ':') ++ubIntProgPtr;
    ubTok = IntLookUpToken(ubToken);
    ubTokenType = TT_KEYWORD;
  } else {
    // Nothing recognised: the read position stays where the token began, so
    // the same character (an end mark behind blanks, a bare LF) is met again
    // on the next pass and counted again.
    ubIntProgPtr = start;
  }
  return ubTokenType;
}

std::uint8_t Interpreter::IntGetDataToken() {
  ubTokenType = TT_NONE;
  ubTok = 0;
  ubToken.fill('\0');
  if (AtEnd(ubIntProgPtr)) return TokenFault();
  if (At(ubIntProgPtr) == '\0') {
    ubTokenType = TT_SPECIAL;
    ubTok = TOK_END_OF_TEXT;
    return ubTokenType;
  }
  const std::size_t start = ubIntProgPtr;
  while (!AtEnd(ubIntProgPtr) && IntIsWhite(At(ubIntProgPtr))) ++ubIntProgPtr;
  if (AtEnd(ubIntProgPtr)) return TokenFault();
  const char c = At(ubIntProgPtr);

  if (c == kCR) {
    ubIntProgPtr = std::min(ubIntProgPtr + 2, textLength_);
    ubTokenType = TT_SPECIAL;
    ubTok = TOK_END_OF_LINE;
  } else if (IntIsDelimiter(c)) {
    ubToken[0] = c;
    ++ubIntProgPtr;
    ubTokenType = TT_SPECIAL;
  } else if (IsDigit(c)) {
    if (!ReadTokenText([](char x) { return IntIsDataDelimiter(x) != 0; })) return TokenFault();
    ubTokenType = TT_NUMBER;
  } else if (IsLetter(c)) {
    if (!ReadTokenText([](char x) { return IntIsDataDelimiter(x) != 0; })) return TokenFault();
    if (At(ubIntProgPtr) == ':') ++ubIntProgPtr;
    ubTokenType = TT_WORD;
  } else {
    ubIntProgPtr = start;  // nothing recognised: the read position stays
  }
  return ubTokenType;
}

std::int8_t Interpreter::IntInterpreter(const std::uint8_t* bytes, std::size_t length, ContDataRec& container) {
  IntStart(bytes, length);
  const std::int8_t result = DecodeContainerText(container);
  if (result != 0) return result;

  // The text has ended: the binary part starts at the read position. Every
  // image must be there in full; each image then refers to its bytes there.
  const std::size_t rest = textLength_ - ubIntProgPtr;
  std::uint64_t total = 0;
  for (const ImgFileData& img : container.pImages) total += img.udImageLength;
  if (total > rest) return -1;
  std::size_t pos = ubIntProgPtr;
  for (ImgFileData& img : container.pImages) {
    img.pImage = std::span<const std::uint8_t>(text_ + pos, img.udImageLength);
    pos += img.udImageLength;
  }
  ubIntProgPtr = pos;
  return 0;
}

std::int8_t Interpreter::DecodeContainerText(ContDataRec& c) {
  int errors = 0;
  bool imageOpen = false;
  auto openImage = [&]() -> ImgFileData& { return c.pImages[c.ubImageCount]; };

  do {
    if (errors == kIntMaxErrors) return -1;
    IntGetToken();
    if (tokenFault) return -1;
    const std::uint8_t code = ubTok;
    // Image fields outside an image block have no record to go to.
    if ((code == TOK_CPU || code == TOK_SIZE || code == TOK_CRC || code == TOK_IMAGE_END) && !imageOpen) return -1;

    switch (code) {
      case TOK_DATE:
      case TOK_TIME:
      case TOK_AUTHOR:
      case TOK_VERSION:
      case TOK_CPU:
      case TOK_SIZE:
      case TOK_CRC: {
        const std::uint8_t type = IntGetDataToken();
        if (tokenFault) return -1;
        const char* value = ubToken.data();
        bool fits = true;
        if (code == TOK_DATE && type == TT_NUMBER) fits = StoreText(c.chDate, value);
        else if (code == TOK_TIME && type == TT_NUMBER) fits = StoreText(c.chTime, value);
        else if (code == TOK_AUTHOR && type == TT_WORD) fits = StoreText(c.chAuthor, value);
        else if (code == TOK_VERSION && (type == TT_WORD || type == TT_NUMBER)) fits = StoreText(c.chVersion, value);
        else if (code == TOK_CPU && type == TT_WORD) {
          std::array<char, 9> cpu{};
          fits = StoreText(cpu, value);
          if (fits) openImage().chCpu = cpu;
        } else if (code == TOK_SIZE && type == TT_NUMBER) {
          const long long n = TextToInteger(value, std::strlen(value));
          if (n < 0 || n > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) return -1;
          openImage().udImageLength = static_cast<std::uint32_t>(n);
        } else if (code == TOK_CRC && type == TT_NUMBER) {
          openImage().udImageCrc = static_cast<std::uint32_t>(IntToNumber(value));
        }
        if (!fits) return -1;
        break;
      }
      case TOK_IMAGE_START:
        // A new zeroed record at index ubImageCount; an image-start inside an
        // open block starts that block again.
        c.pImages.resize(static_cast<std::size_t>(c.ubImageCount) + 1);
        openImage() = ImgFileData{};
        imageOpen = true;
        break;
      case TOK_IMAGE_END:
        if (c.ubImageCount == std::numeric_limits<std::uint8_t>::max()) return -1;  // over 255 images
        ++c.ubImageCount;
        imageOpen = false;
        break;
      case TOK_IDENT:
      case TOK_END_OF_TEXT:
      case TOK_END_OF_LINE:
        break;
      default:
        ++errors;
        break;
    }
  } while (ubTok != TOK_END_OF_TEXT);

  // A block that was opened and never closed holds no image.
  c.pImages.resize(c.ubImageCount);
  return 0;
}

}  // namespace fwl
