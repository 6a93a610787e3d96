#pragma once
// What fwloader-cli needs from the operating system beyond the platform
// interfaces: its arguments, the console, Ctrl-C, and the system's words for
// why a file or a port would not do. One implementation per system
// (cli_system_posix.cpp, cli_system_win32.cpp); names are UTF-8 throughout.

#include <cstdio>
#include <string>
#include <vector>

namespace fwl::cli {

// The arguments without the program name.
std::vector<std::string> Arguments(int argc, char** argv);

// Sets the console up for the run and puts it back as it was at the end
// (Windows: UTF-8 output, escape sequences on stderr).
class ConsoleSetup {
 public:
  ConsoleSetup();
  ~ConsoleSetup();
  ConsoleSetup(const ConsoleSetup&) = delete;
  ConsoleSetup& operator=(const ConsoleSetup&) = delete;
  // stderr is a terminal that can show the live progress line.
  bool progressLine() const { return progressLine_; }

 private:
  bool progressLine_ = false;
  unsigned outputCodePage_ = 0;     // to put back; 0 = nothing changed
  unsigned long errorMode_ = 0;     // stderr's console mode before
  bool restoreErrorMode_ = false;
};

// Ctrl-C: the handler only counts; the runner looks at the count every tick.
void InstallInterruptHandler();
int InterruptCount();

// Why a firmware file cannot be read ("" when it can).
std::string WhyNotReadable(const std::string& path);
// Why a device would not serve as a serial port, for when the port itself
// kept no reason.
std::string WhyNotAPort(const std::string& path);
// The SHA-256 of a file in lower-case hex, "" when it cannot be read.
std::string Sha256OfFile(const std::string& path);
// Whether this stream is a terminal (for the line display).
bool IsTerminal(std::FILE* stream);
// Why a file could not be written (the saved log), "" when no reason shows.
std::string WhyNotWritten(const std::string& path);
// A --json path that cannot be written, found before anything starts; nothing
// is created. "" when it can be written.
std::string CheckWritable(std::string& path);

}  // namespace fwl::cli
