#pragma once
// Writes the COM-port device of one COM number into the settings file
// (Tessarin.ini) and leaves every other line of the file as it was.

#include <string>

namespace fwl {

// A device path that may go into a `comN=` line: absolute, at most
// kMaxComDeviceLength characters, no control characters (a line break would
// add a line of its own) and no blanks at either end. Returns "" when it may,
// else what is wrong with it.
inline constexpr std::size_t kMaxComDeviceLength = 190;
std::string CheckComDevice(const std::string& device);

// The settings text with `com<com>=<device>` set: the last `com<com>=` line
// before the end mark "[OptionsEnd]" is replaced (keeping its line ending),
// else the line is put just before the end mark, else at the end of the text.
// An empty text becomes a minimal settings file holding only that line.
// New lines take the line ending of the text's first line. com is 1..8.
std::string SetComEntry(const std::string& text, int com, const std::string& device);

// Reads <path>, sets the entry and replaces the file through a temporary file
// in the same folder and a rename, so that a failure leaves the old file
// whole. A symbolic link is followed and its target replaced; the file keeps
// its permissions. A missing file is created. Returns false with the reason
// in `error` when the file cannot be read or written.
bool WriteComSetting(const std::string& path, int com, const std::string& device, std::string& error);

}  // namespace fwl
