#pragma once
// File names travel through the program as UTF-8 text (the command line, the
// settings file, the panels). The system is handed them as paths made from
// that text: on Windows the path converts it to UTF-16, so names with letters
// outside the system's code page open as typed; elsewhere the bytes are used
// as they are.

#include <exception>
#include <filesystem>
#include <string>

namespace fwl {

// The path a UTF-8 name stands for; an empty path when the text is not UTF-8
// that the system can take (then every open of it fails).
inline std::filesystem::path PathFromUtf8(const std::string& text) {
  try {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
  } catch (const std::exception&) {
    return {};
  }
}

// A path as UTF-8 text, for the log and for messages.
inline std::string Utf8FromPath(const std::filesystem::path& path) {
  try {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace fwl
