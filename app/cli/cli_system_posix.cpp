#include "app/cli/cli_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace fwl::cli {

namespace {

// The one piece of state a signal handler can reach: how many times Ctrl-C
// was pressed. The handler only counts; the runner looks at it every tick.
volatile std::sig_atomic_t gInterrupts = 0;

extern "C" void OnInterrupt(int) {
  if (gInterrupts < 1000) gInterrupts = gInterrupts + 1;
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

ConsoleSetup::ConsoleSetup() : progressLine_(::isatty(2) == 1) {}

ConsoleSetup::~ConsoleSetup() = default;

void InstallInterruptHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

int InterruptCount() { return static_cast<int>(gInterrupts); }

std::string WhyNotReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return dir ? "is a directory" : "";
}

std::string WhyNotAPort(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    std::string why = std::strerror(e);
    if (e == EACCES) why += " (the user must be in the group that owns the device, usually dialout)";
    if (e == EBUSY) why += " (another program uses the port)";
    return why;
  }
  const bool tty = ::isatty(fd) == 1;
  ::close(fd);
  return tty ? "the port could not be set up" : "not a serial device";
}

std::string WhyNotWritten(const std::string& path) {
  std::string why;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  else if (errno != ENOENT) why = std::strerror(errno);
  else {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    const std::string d = dir.empty() ? "." : dir;
    why = "folder " + d + ": " + (::access(d.c_str(), W_OK | X_OK) == 0 ? "write error" : std::strerror(errno));
  }
  return why;
}

std::string CheckWritable(std::string& path) {
  if (path == "-") return {};
  if (path.empty()) return "an empty file name";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + " is a directory";
    if (::access(path.c_str(), W_OK) != 0) return path + ": " + std::strerror(errno);
    return {};
  }
  if (errno != ENOENT) return path + ": " + std::strerror(errno);
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::stat(dir.c_str(), &st) != 0) return path + ": folder " + dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return path + ": " + dir + " is not a folder";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return path + ": folder " + dir + ": " + std::strerror(errno);
  return {};
}

}  // namespace fwl::cli
