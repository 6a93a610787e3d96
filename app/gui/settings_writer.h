#pragma once
// Writes the COM-port device of one COM number into the settings file on
// disk (Tessarin.ini); the text itself is made by files/settings_writer.

#include <string>

#include "files/settings_writer.h"

namespace fwl {

// Reads <path>, sets the entry and replaces the file through a temporary file
// in the same folder and a rename, so that a failure leaves the old file
// whole. A symbolic link is followed and its target replaced; the file keeps
// its permissions. A missing file is created. Returns false with the reason
// in `error` when the file cannot be read or written.
bool WriteComSetting(const std::string& path, int com, const std::string& device, std::string& error);

}  // namespace fwl
