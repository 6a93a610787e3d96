#pragma once
// printf-style formatting into a std::string, for the system's fixed message
// texts. The format is always a literal of ours; texts from outside (file
// names, lines) are passed as %s arguments, never as the format.

#include <string>

namespace fwl {

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string Format(const char* fmt, ...);

}  // namespace fwl
