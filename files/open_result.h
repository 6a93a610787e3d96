#pragma once
// What the last open-firmware command did, for the front-ends: how it ended
// and, when the firmware is open, one entry per image of the file.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fwl {

enum class OpenEnd : std::uint8_t {
  None,           // no open ended since the record was begun
  Opened,         // the firmware is open and ready to flash
  Aborted,        // the file selection was cancelled
  FileError,      // unreadable, too large, an unknown kind or a rejected container text
  HeaderCorrupt,  // an image's magic, header or segment list is malformed
  CrcError,       // an image's checksum does not match
};

// The reason of a failed open in the log's words ("file error", ...); "" for
// None and Opened.
inline const char* OpenEndReason(OpenEnd end) {
  switch (end) {
    case OpenEnd::Aborted: return "aborted";
    case OpenEnd::FileError: return "file error";
    case OpenEnd::HeaderCorrupt: return "header corrupt";
    case OpenEnd::CrcError: return "crc error";
    case OpenEnd::None:
    case OpenEnd::Opened: break;
  }
  return "";
}

struct OpenImageResult {
  std::array<char, 9> cpu{};  // NUL-terminated CPU identifier
  std::uint8_t kind = 0;      // IMG_KIND_* of the image
  std::uint16_t revNumber = 0;
  std::uint16_t revIndex = 0;
};

struct OpenResult {
  std::uint32_t seq = 0;  // counted up when an open begins
  OpenEnd end = OpenEnd::None;
  std::string path;  // the file chosen, as the selection gave it
  std::vector<OpenImageResult> images;

  void Begin() {
    ++seq;
    end = OpenEnd::None;
    path.clear();
    images.clear();
  }
};

}  // namespace fwl
