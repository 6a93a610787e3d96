#pragma once
// Firmware files: the image reader, the container interpreter and the
// open-firmware command.
//
// An image file is a header (magic, checksum, revision, CPU identifier) and a
// segment list; a container file is a keyword text ended by the mark 0x1A and
// followed by the image files it names. Every reader here is given the exact
// size of its bytes and never looks beyond them: whatever the format leaves
// open (short files, lengths that run past the end, over-long tokens or
// values, a missing end mark) ends in a rejection.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "files/image_record.h"
#include "files/open_result.h"
#include "link/link_records.h"

namespace fwl {

class Hmi;
class Panel;

// What the open-firmware command works on besides the panel and the display:
// the opened file, the firmware-open flag (MFX_FIRMWARE_OPEN in ubMcFlag1),
// and what it reads of the operator's view.
struct OpenFirmwareRecords {
  ContDataRec& ContData;
  ::fwl::ImgFileData& ImgFileData;  // the image taken from the file for a run
  std::uint8_t& ubMcFlag1;
  const std::uint8_t& ubMcAccessLevel;  // 9 offers single image files too
  const std::uint8_t& ubMcCpuCounter;   // rows of the file table
  const int& panelMain;
};

// Results of McycleReadFwLoadFile.
inline constexpr std::int8_t IMG_RESULT_APP = 0;
inline constexpr std::int8_t IMG_RESULT_BOOT = 1;
inline constexpr std::int8_t IMG_RESULT_USER = 2;
inline constexpr std::int8_t IMG_RESULT_HEADER = -1;
inline constexpr std::int8_t IMG_RESULT_CRC = -2;

inline constexpr std::uint32_t kImgHeaderSize = 26;
inline constexpr std::uint32_t kImgSegHeaderSize = 12;
inline constexpr std::uint32_t kImgMinDataSegment = 32;  // data bytes 24..31 are always read
inline constexpr std::uint32_t kBootRevSegmentAddress = 0x20000;
inline constexpr std::uint32_t kBootRevOffset = 1040;  // number at 1040, index at 1042

// The largest firmware file the open command reads. An image holds the
// application area of one controller CPU (a few hundred KiB to a few MiB of
// flash) and a container at most one image per CPU of a node (eight), so real
// files stay far below this; the bound keeps a wrong choice (a disk image, a
// log) from being read into memory whole. Larger files are refused before
// anything is read.
inline constexpr std::uint64_t kMaxFirmwareFileBytes = 64ull << 20;

// Token codes and types of the container interpreter.
inline constexpr std::uint8_t TOK_IDENT = 1;
inline constexpr std::uint8_t TOK_DATE = 2;
inline constexpr std::uint8_t TOK_TIME = 3;
inline constexpr std::uint8_t TOK_AUTHOR = 4;
inline constexpr std::uint8_t TOK_VERSION = 5;
inline constexpr std::uint8_t TOK_IMAGE_START = 6;
inline constexpr std::uint8_t TOK_CPU = 7;
inline constexpr std::uint8_t TOK_SIZE = 8;
inline constexpr std::uint8_t TOK_CRC = 9;
inline constexpr std::uint8_t TOK_IMAGE_END = 10;
inline constexpr std::uint8_t TOK_END_OF_TEXT = 11;
inline constexpr std::uint8_t TOK_END_OF_LINE = 12;
inline constexpr std::uint8_t TOK_TABLE_END = 99;

inline constexpr std::uint8_t TT_NONE = 0;
inline constexpr std::uint8_t TT_SPECIAL = 1;
inline constexpr std::uint8_t TT_NUMBER = 3;
inline constexpr std::uint8_t TT_KEYWORD = 4;
inline constexpr std::uint8_t TT_WORD = 5;
inline constexpr std::uint8_t TT_STRING = 6;

inline constexpr std::size_t kTokenSize = 80;  // 79 characters and a NUL
inline constexpr std::uint8_t kContEndMark = 0x1A;
inline constexpr int kIntMaxErrors = 100;

struct CommandTableEntry {
  char name[20];
  std::uint8_t code;
};

class Interpreter {
 public:
  Interpreter(Panel& panel, Hmi& hmi, OpenFirmwareRecords records) : panel_(panel), hmi_(hmi), rec_(records) {}

  // ---- Image reader -------------------------------------------------------
  // Checks and decodes one image file of `length` bytes into `record`.
  // 0 application, 1 bootloader update, 2 user data; -1 unknown magic or a
  // malformed header or segment list (ubKind 0); -2 checksum mismatch (ubKind
  // and udImageCrc set). A rejected image never has segments. The segments'
  // data refer into `bytes`, which must outlive the record's segment list.
  static std::int8_t McycleReadFwLoadFile(const std::uint8_t* bytes, std::uint32_t length, ImgFileData& record);

  // ---- Container interpreter ---------------------------------------------
  static const std::array<CommandTableEntry, 11> CommandTable;

  // Interprets a whole container file into `container` (cleared beforehand).
  // 0 when the text ended and every image's bytes were found behind the end
  // mark (each image's pImage then refers into `bytes`), -1 when the file is
  // rejected.
  std::int8_t IntInterpreter(const std::uint8_t* bytes, std::size_t length, ContDataRec& container);
  std::int8_t IntInterpreter(std::span<const std::uint8_t> bytes, ContDataRec& container) {
    return IntInterpreter(bytes.data(), bytes.size(), container);
  }

  // Tokenizer over the bytes given to IntStart (IntInterpreter calls it itself).
  void IntStart(const std::uint8_t* bytes, std::size_t length);
  std::uint8_t IntGetToken();      // statement level; returns the token type
  std::uint8_t IntGetDataToken();  // value level; returns the token type
  static std::uint8_t IntIsWhite(char c);
  static std::uint8_t IntIsDelimiter(char c);
  static std::uint8_t IntIsDataDelimiter(char c);
  // Lower-cases the word in place (up to its NUL) and returns its code; 1 when not in the table.
  static std::uint8_t IntLookUpToken(std::span<char> word);

  // Tokenizer state.
  std::size_t ubIntProgPtr = 0;           // read position in the bytes
  std::array<char, kTokenSize> ubToken{};  // text of the last token
  std::uint8_t ubTokenType = 0;
  std::uint8_t ubTok = 0;
  // Set when a token cannot be read within bounds: the bytes end before the
  // end mark, or a token is longer than 79 characters. The text is rejected.
  bool tokenFault = false;

  // ---- Open-firmware command ---------------------------------------------
  int CMD_OPEN_FW_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  // Decodes a file already read into ContData.pFileBuffer (steps after reading):
  // `fileName` is shown in the summary, `extension` ("bin" or "fct", lower case)
  // selects the kind. Returns true when the firmware is open.
  bool OpenLoadedFile(const std::string& fileName, const std::string& extension);
  // What the last open-firmware command did.
  OpenResult lastOpen;

 private:
  // Marks the text as faulty and leaves no token.
  std::uint8_t TokenFault();
  std::int8_t DecodeContainerText(ContDataRec& c);
  bool AtEnd(std::size_t pos) const { return pos >= textLength_; }
  char At(std::size_t pos) const { return static_cast<char>(text_[pos]); }
  // Reads characters into ubToken from the read position until `isEnd` is true
  // of the next character; false when the bytes end first or the token is too long.
  template <typename IsEnd>
  bool ReadTokenText(IsEnd isEnd);
  void ShowImageRow(std::size_t index);
  void CloseFirmware();
  void LogSummary(std::int8_t result, const std::string& fileName);

  Panel& panel_;
  Hmi& hmi_;
  OpenFirmwareRecords rec_;
  const std::uint8_t* text_ = nullptr;
  std::size_t textLength_ = 0;
};

}  // namespace fwl
