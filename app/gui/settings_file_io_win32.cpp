/*
 * Reads and replaces the settings file through the wide Win32 calls, with paths turned to UTF-8
 * for the error texts. A replacement is written and flushed to a temporary file in the target's
 * folder, closed, and only then put in the target's place; on failure the temporary file is
 * deleted and the reason returned.
 */
#include <windows.h>

#include <string>

#include "app/gui/settings_file_io.h"
#include "files/utf8_path.h"
#include "platform/win32/win32_text.h"

namespace fwl {

namespace {

using win32::SystemMessage;

std::string Shown(const std::filesystem::path& p) { return Utf8FromPath(p); }

}  // namespace

bool ReadSettingsText(const std::filesystem::path& target, std::string& text, std::string& error) {
  text.clear();
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &info)) {
    const DWORD e = ::GetLastError();
    // Only a missing file counts as empty. A missing folder gives ERROR_PATH_NOT_FOUND and is
    // reported as an error.
    if (e == ERROR_FILE_NOT_FOUND) return true;  // created by the write
    error = "cannot read " + Shown(target) + ": " + SystemMessage(e);
    return false;
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    error = Shown(target) + " is not a regular file";
    return false;
  }
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296, which the limit below
  // turns away instead of it passing as 0.
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > kMaxSettingsFileSize) {
    error = Shown(target) + " is too large for a settings file";
    return false;
  }
  const HANDLE h = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = "cannot read " + Shown(target) + ": " + SystemMessage(::GetLastError());
    return false;
  }
  // The limit above keeps this allocation small and the cast to DWORD below lossless.
  text.resize(static_cast<std::size_t>(size));
  DWORD n = 0;
  const bool ok = size == 0 || ::ReadFile(h, text.data(), static_cast<DWORD>(size), &n, nullptr);
  // Fetched before CloseHandle, which can change the thread's last error.
  const DWORD e = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    error = "cannot read " + Shown(target) + ": " + SystemMessage(e);
    return false;
  }
  // Cuts the text to the bytes really read, should the file have shrunk since its size was taken.
  text.resize(n);
  return true;
}

bool ReplaceSettingsText(const std::filesystem::path& target, const std::string& out, std::string& error) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A temporary name of its own beside the file; CREATE_NEW never takes over another's.
  std::wstring tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD e = 0;
  for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    // For Tessarin.ini, process 1234 and tick count 5000 the first name is
    // .Tessarin.ini.1234.5000.tmp; if the count stands still, the next try ends in 5001.
    tmp = (dir / (L"." + target.filename().wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                  std::to_wstring(::GetTickCount() + attempt) + L".tmp"))
              .wstring();
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    e = ::GetLastError();
    // Only a name already taken is worth another try; other errors would repeat for each name.
    if (h == INVALID_HANDLE_VALUE && e != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    error = "cannot write in " + Shown(dir) + ": " + SystemMessage(e);
    return false;
  }
  DWORD n = 0;
  bool ok = out.empty() || (::WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr) && n == out.size());
  // The data must reach the disk before the swap, or a crash could leave the target incomplete.
  if (ok) ok = ::FlushFileBuffers(h) != 0;
  e = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (ok) {
    // ReplaceFile keeps the old file's attributes and access rights; a file
    // that is not there yet is simply moved in.
    if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES)
      ok = ::ReplaceFileW(target.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    else
      ok = ::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    // Taken before DeleteFileW can overwrite it.
    if (!ok) e = ::GetLastError();
  }
  if (!ok) {
    ::DeleteFileW(tmp.c_str());
    error = "cannot write " + Shown(target) + ": " + SystemMessage(e);
    return false;
  }
  return true;
}

}  // namespace fwl
