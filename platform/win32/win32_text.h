#pragma once
// Text between the program (UTF-8) and the Windows API (UTF-16), and the
// system's own words for an error code.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fwl::win32 {

// UTF-8 to UTF-16; text that is not UTF-8 converts with U+FFFD in place of
// the bad bytes, so that a name containing them opens nothing.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// FormatMessage's text for a system error code, in one line without the
// trailing line break ("Access is denied."); "error N" when the system has
// no text for it.
std::string SystemMessage(std::uint32_t code);

// The program's arguments, without the program name, as UTF-8 (from the wide
// command line, so that names outside the system's code page survive).
std::vector<std::string> CommandLineArguments();

}  // namespace fwl::win32
