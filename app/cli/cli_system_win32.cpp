/*
 * Gives the command line its arguments, console modes, Ctrl-C count, file diagnostics and SHA-256
 * on Windows. Names arrive as UTF-8 and are converted before they reach the system, and
 * GetLastError is read straight after a failed call, before another call can replace it.
 * ConsoleSetup records what it changed so that its destructor undoes just that. The Ctrl-C count
 * is written on the console's handler thread and read through InterruptCount, hence the atomic.
 */
#include "app/cli/cli_system.h"

#include <windows.h>
#include <bcrypt.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "files/utf8_path.h"
#include "platform/win32/win32_serial_port.h"
#include "platform/win32/win32_text.h"

namespace fwl::cli {

namespace {

using win32::SystemMessage;
using win32::Widen;

// How many times Ctrl-C was pressed. The console runs the handler on a
// thread of its own; the runner looks at the count every tick.
std::atomic<int> gInterrupts{0};

BOOL WINAPI OnConsoleControl(DWORD type) {
  // FALSE hands the event to the next handler, in the end the system's own, which ends the
  // process. TRUE below marks Ctrl-C and Ctrl-Break as dealt with, so the program keeps running
  // and can stop in order.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;  // closing the window ends the program
  if (gInterrupts.load() < 1000) gInterrupts.fetch_add(1);
  return TRUE;
}

// Lets a probe open a file that is already open elsewhere, such as a log still being written, as
// long as the other handle's own sharing allows it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The folder a file name is in, as text ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const std::string dir = Utf8FromPath(PathFromUtf8(path).parent_path());
  return dir.empty() ? "." : dir;
}

}  // namespace

// The parameters go unused because the narrow argv is in the ANSI code page, which cannot hold
// every file name.
std::vector<std::string> Arguments(int, char**) { return win32::CommandLineArguments(); }

ConsoleSetup::ConsoleSetup() {
  // The log and the messages are UTF-8 (file names); a console window shows
  // them as such only in code page 65001.
  const UINT cp = ::GetConsoleOutputCP();
  // GetConsoleOutputCP gives 0 when there is no console. The old page is kept only after a
  // successful switch, so 0 in outputCodePage_ tells the destructor to leave the page alone.
  if (cp != 0 && cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) outputCodePage_ = cp;
  // The progress line redraws itself with escape sequences, which a console
  // takes only in its virtual-terminal mode.
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == nullptr || err == INVALID_HANDLE_VALUE || !::GetConsoleMode(err, &mode)) return;  // a pipe or a file
  // The mode was on before this run, so nothing is marked for restoring and it stays on
  // afterwards.
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
    progressLine_ = true;
    return;
  }
  if (::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    progressLine_ = true;
    errorMode_ = mode;
    restoreErrorMode_ = true;
  }
}

ConsoleSetup::~ConsoleSetup() {
  // Buffered text must reach the console while UTF-8 and the escape sequences still work, so both
  // flushes come before the modes are put back.
  std::fflush(stdout);
  std::fflush(stderr);
  if (restoreErrorMode_) ::SetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), errorMode_);
  if (outputCodePage_ != 0) ::SetConsoleOutputCP(outputCodePage_);
}

void InstallInterruptHandler() { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

int InterruptCount() { return gInterrupts.load(); }

std::string WhyNotReadable(const std::string& path) {
  const std::wstring name = Widen(path);
  // Directories are sorted out by attribute first: CreateFileW without FILE_FLAG_BACKUP_SEMANTICS
  // refuses them with a plain "access denied", which would mislead the user.
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return SystemMessage(::GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "is a directory";
  const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemMessage(::GetLastError());
  ::CloseHandle(h);
  return {};
}

std::string WhyNotAPort(const std::string& path) {
  // Share mode 0 is required for serial ports, so this open fails while another program holds the
  // port.
  const HANDLE h = ::CreateFileW(Win32SerialPort::SystemName(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const std::string text = Win32SerialPort::OpenErrorText(path, ::GetLastError());
    // Relies on OpenErrorText starting with the path as given, a colon and a space: for "COM3" the
    // first 4 + 2 = 6 characters go. A text shorter than that would make substr throw.
    return text.substr(path.size() + 2);  // without "device: "
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // GetCommState works on communication devices only, which tells a port from an ordinary file
  // that could be opened.
  const bool port = ::GetCommState(h, &dcb) != 0;
  ::CloseHandle(h);
  return port ? "the port could not be set up" : "not a serial device";
}

std::string WhyNotWritten(const std::string& path) {
  const std::wstring name = Widen(path);
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return {};
  }
  DWORD e = ::GetLastError();
  // Any other error concerns the file itself and is the answer; these two mean that it is missing,
  // so the folder is looked at next.
  if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return SystemMessage(e);
  const std::string dir = FolderOf(path);
  const DWORD attributes = ::GetFileAttributesW(Widen(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "folder " + dir + ": " + SystemMessage(::GetLastError());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "folder " + dir + ": not a folder";
  // The folder is there: a file of this name tells why it cannot be made,
  // and goes again at once.
  h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // CREATE_NEW fails if a file of this name has appeared meanwhile, so delete-on-close can only
  // remove the file made here.
  if (h == INVALID_HANDLE_VALUE) return SystemMessage(::GetLastError());
  ::CloseHandle(h);
  return "write error";
}

std::string CheckWritable(std::string& path) {
  if (path == "-") return {};
  if (path.empty()) return "an empty file name";
  const std::wstring name = Widen(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return path + " is a directory";
    // Opening for writing lets the system judge access rights, the read-only attribute and sharing
    // together; OPEN_EXISTING leaves the contents as they are.
    const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path + ": " + SystemMessage(::GetLastError());
    ::CloseHandle(h);
    return {};
  }
  const DWORD e = ::GetLastError();
  if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return path + ": " + SystemMessage(e);
  const std::string dir = FolderOf(path);
  const DWORD dirAttributes = ::GetFileAttributesW(Widen(dir).c_str());
  if (dirAttributes == INVALID_FILE_ATTRIBUTES)
    return path + ": folder " + dir + ": " + SystemMessage(::GetLastError());
  if (!(dirAttributes & FILE_ATTRIBUTE_DIRECTORY)) return path + ": " + dir + " is not a folder";
  return {};
}

std::string Sha256OfFile(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return {};
  BCRYPT_ALG_HANDLE alg = nullptr;
  // BCrypt calls return an NTSTATUS, which is negative on failure; hence the tests against 0 here
  // and below.
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return {};
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = ::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  char buffer[64 * 1024];
  while (ok && in) {
    in.read(buffer, sizeof buffer);
    const std::streamsize got = in.gcount();
    if (got > 0) ok = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(buffer), static_cast<ULONG>(got), 0) >= 0;
  }
  // Leaving the loop for any reason but the end of the file makes the result "", so a half-read
  // file never yields a hash.
  ok = ok && in.eof();
  // BCryptFinishHash wants a buffer of exactly the digest's length: 256 bits are 32 bytes, which
  // become 64 hex digits.
  unsigned char digest[32];
  ok = ok && ::BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
  // The hash object belongs to the provider and has to go before it.
  if (hash) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  return hex;
}

bool IsTerminal(std::FILE* stream) {
  // A console takes the display's escape sequences only in its virtual-terminal mode.
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // A true answer means that the mode is on when the call returns, switched on here if need be.
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace fwl::cli
