#pragma once
// Reading and replacing the settings file on disk, one implementation per
// system (settings_file_io_posix.cpp, settings_file_io_win32.cpp).

#include <filesystem>
#include <string>

namespace fwl {

// A settings file is a few lines; anything this large is not one.
inline constexpr std::uintmax_t kMaxSettingsFileSize = 1u << 20;

// The whole file, or "" when there is none; false with the reason when it is
// no regular file, too large or cannot be read.
bool ReadSettingsText(const std::filesystem::path& file, std::string& text, std::string& error);

// Writes `text` into a temporary file in the same folder, puts it on disk and
// renames it over `file`, so that a failure leaves the old file whole. The
// file keeps its permissions. False with the reason when it cannot be written.
bool ReplaceSettingsText(const std::filesystem::path& file, const std::string& text, std::string& error);

}  // namespace fwl
