/*
 * Answers the command line's questions to a POSIX system with open, stat, access and isatty, and
 * hashes files through OpenSSL. The functions that explain a failure probe the path again and turn
 * errno into text, so they describe the moment of the probe and not the call that failed earlier.
 * Separate calls share one piece of state, the interrupt counter: the SIGINT handler raises it and
 * InterruptCount reads it, which needs InstallInterruptHandler to have run first.
 */
#include "app/cli/cli_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

namespace fwl::cli {

namespace {

// The one piece of state a signal handler can reach: how many times Ctrl-C
// was pressed. The handler only counts; every node's runner reads it on its
// own thread every tick, so it is an atomic (a lock-free one, which a signal
// handler may use) rather than a volatile sig_atomic_t, which orders nothing
// between threads.
std::atomic<int> gInterrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt counter must be usable in a signal handler");

extern "C" void OnInterrupt(int) {
  // The cap keeps repeated presses from overflowing the counter. Relaxed order is enough because
  // no other data is handed over with the count.
  if (gInterrupts.load(std::memory_order_relaxed) < 1000) gInterrupts.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

ConsoleSetup::ConsoleSetup() : progressLine_(::isatty(2) == 1) {}

ConsoleSetup::~ConsoleSetup() = default;

void InstallInterruptHandler() {
  // Zeroed flags leave SA_RESTART off, so a blocking call that Ctrl-C interrupts may return EINTR.
  // The handler also stays installed after the first press.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

int InterruptCount() { return gInterrupts.load(std::memory_order_relaxed); }

std::string WhyNotReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  // Opening a directory read-only succeeds, so the type has to be asked for separately.
  const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return dir ? "is a directory" : "";
}

std::string WhyNotAPort(const std::string& path) {
  // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps the
  // open from waiting for a modem's carrier signal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the text may change errno.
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
  // Without O_CREAT and O_TRUNC the probe neither makes a file nor empties one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  else if (errno != ENOENT) why = std::strerror(errno);
  else {
    // The file does not exist, so the reason is sought in its folder; "write error" remains when
    // that folder would take a new file.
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
  // "out/a.json" gives "out", "/a.json" gives "/" and "a.json" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::stat(dir.c_str(), &st) != 0) return path + ": folder " + dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return path + ": " + dir + " is not a folder";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return path + ": folder " + dir + ": " + std::strerror(errno);
  return {};
}

std::string Sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return {};
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  char buffer[64 * 1024];
  while (ok && in) {
    in.read(buffer, sizeof buffer);
    const std::streamsize got = in.gcount();
    if (got > 0) ok = EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(got)) == 1;
  }
  // The last, short read also ends the loop, after its bytes were hashed. Only a stop at the end
  // of the file counts; a read error gives "" instead of the hash of a part.
  ok = ok && in.eof();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

}  // namespace fwl::cli
