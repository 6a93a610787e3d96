#pragma once
// Writing the settings file (Tessarin.ini), beside its reader: the COM-port
// device of one COM number goes into a `comN=` line and every other line of
// the file stays as it was. The text work is here; reading and replacing the
// file on disk is the front-end's, through the function it passes in.

#include <cstddef>
#include <functional>
#include <string>

#include "link/link_records.h"

namespace fwl {

class LogSink;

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

// What assigning a device to a COM number came to: `status` is the text for
// the settings panel's status line.
struct ComAssignment {
  bool assigned = false;
  std::string status;
};

// Writes the file at `path` with `write(path, error)`.
using ComSettingWriter = std::function<bool(const std::string& path, std::string& error)>;

// Assigns `device` to COM `com`: refused while a sequence runs (a running
// connect reopens its port by the COM number) or for a number outside 1..8;
// else the settings file is written, the host settings take the device and
// the log window gets one line. `user` tells whether that COM port is the one
// open now, which keeps its device until the next connect.
ComAssignment AssignComDevice(int com, const std::string& device, const std::string& path, bool sequenceRunning,
                              const UserDataRec& user, HostSettings& host, LogSink& log,
                              const ComSettingWriter& write);

}  // namespace fwl
