/*
 * Converts between UTF-8 and the UTF-16 of the Windows calls, and uses that to return system
 * messages and the command line as UTF-8. Widen and Narrow call the system twice, once for the
 * length and once for the text; empty input or a failed first call gives an empty string.
 */
#include "platform/win32/win32_text.h"

#include <windows.h>
#include <shellapi.h>

namespace fwl::win32 {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // With an explicit size, n counts no terminating null and the view needs none.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string SystemMessage(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text, hence the pointer's address here and LocalFree below.
  // Placeholders such as %1 stay as they are, since no arguments are passed.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n > 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) ::LocalFree(buffer);
  // One line: inner line breaks become spaces, the trailing ones go.
  for (wchar_t& c : text)
    if (c == L'\r' || c == L'\n') c = L' ';
  while (!text.empty() && text.back() == L' ') text.pop_back();
  // A code 433 without a system text gives "error 433".
  if (text.empty()) return "error " + std::to_string(code);
  return Narrow(text);
}

std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return out;
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; i < count; ++i) out.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

}  // namespace fwl::win32
