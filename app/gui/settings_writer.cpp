/*
 * Checks the COM number and device before touching the disk, then reads the settings text, sets
 * the one entry in memory and writes the whole text back.
 */
#include "app/gui/settings_writer.h"

#include <filesystem>
#include <system_error>

#include "app/gui/settings_file_io.h"
#include "files/utf8_path.h"

namespace fwl {

bool WriteComSetting(const std::string& path, int com, const std::string& device, std::string& error) {
  namespace fs = std::filesystem;
  if (com < 1 || com > 8) {
    error = "COM number must be 1..8";
    return false;
  }
  if (const std::string bad = CheckComDevice(device); !bad.empty()) {
    error = bad;
    return false;
  }

  // Replace what the name points to, not the link itself.
  std::error_code ec;
  fs::path target = PathFromUtf8(path);
  // canonical needs an existing target, so a link that points to nothing ends in the error below.
  if (fs::is_symlink(target, ec)) {
    target = fs::canonical(target, ec);
    if (ec) {
      error = "cannot follow the link " + path + ": " + ec.message();
      return false;
    }
  }

  std::string text;
  // Stopping here keeps an unreadable file from being replaced by one holding just this entry.
  if (!ReadSettingsText(target, text, error)) return false;
  return ReplaceSettingsText(target, SetComEntry(text, com, device), error);
}

}  // namespace fwl
