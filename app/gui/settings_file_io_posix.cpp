/*
 * Reads the settings file whole and replaces it through a temporary file beside it. The new text
 * is written, given the old file's mode and synced before a rename puts it in place, so the target
 * stays untouched until that last step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/gui/settings_file_io.h"

namespace fwl {

namespace {

std::string ErrorText(int err) { return std::strerror(err); }

}  // namespace

bool ReadSettingsText(const std::filesystem::path& target, std::string& text, std::string& error) {
  text.clear();
  struct stat st {};
  // A missing file (ENOENT) counts as success with empty text; other stat failures are errors.
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error = target.string() + " is not a regular file";
      return false;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileSize) {
      error = target.string() + " is too large for a settings file";
      return false;
    }
    std::ifstream in(target, std::ios::binary);
    if (!in) {
      error = "cannot read " + target.string() + ": " + ErrorText(errno);
      return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      error = "cannot read " + target.string();
      return false;
    }
  } else if (errno != ENOENT) {
    error = "cannot read " + target.string() + ": " + ErrorText(errno);
    return false;
  }
  return true;
}

bool ReplaceSettingsText(const std::filesystem::path& target, const std::string& out, std::string& error) {
  namespace fs = std::filesystem;
  mode_t mode = 0644;
  struct stat st {};
  // Keeps the permission bits without the file type: 0100640 becomes 0640. A new file gets 0644.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string tmpName = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> tmpBuf(tmpName.begin(), tmpName.end());
  tmpBuf.push_back('\0');
  const int fd = ::mkstemp(tmpBuf.data());
  if (fd < 0) {
    error = "cannot write in " + dir.string() + ": " + ErrorText(errno);
    return false;
  }
  tmpName = tmpBuf.data();
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < out.size()) {
    // One write may take only part of the text; done marks where the next goes on.
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // Saved here because close and unlink below can overwrite errno.
  int err = ok ? 0 : errno;
  // mkstemp creates the file as 0600, hence the fchmod. Without the sync before the rename, a
  // crash could leave the new name on incomplete data.
  if (ok && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmpName.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmpName.c_str());
    error = "cannot write " + target.string() + ": " + ErrorText(err);
    return false;
  }
  return true;
}

}  // namespace fwl
