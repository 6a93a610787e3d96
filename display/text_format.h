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

// A transfer rate as the window's bars and the command line's progress line
// both show it: always kB/s (1000 bytes), one decimal ("3.1 kB/s"). A rate
// that is not a finite positive number shows as "0.0 kB/s".
std::string RateText(double bytesPerSecond);

}  // namespace fwl
