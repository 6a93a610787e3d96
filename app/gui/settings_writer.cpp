#include "app/gui/settings_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace fwl {

namespace {

// A settings file is a few lines; anything this large is not one.
constexpr std::uintmax_t kMaxSettingsFileSize = 1u << 20;

struct Line {
  std::string content;  // without its line ending
  std::string ending;   // "\n", "\r\n" or "" for a last line without one
};

std::vector<Line> SplitLines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    Line line;
    if (nl == std::string::npos) {
      line.content = text.substr(start);
      start = text.size();
    } else {
      line.content = text.substr(start, nl - start);
      line.ending = "\n";
      start = nl + 1;
    }
    if (!line.content.empty() && line.content.back() == '\r') {
      // The reader drops a CR before the LF; it belongs to the ending.
      line.content.pop_back();
      line.ending = "\r" + line.ending;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string ErrorText(int err) { return std::strerror(err); }

}  // namespace

std::string CheckComDevice(const std::string& device) {
  if (device.empty()) return "no device given";
  if (device.front() != '/') return "the device must be given by its full path (/dev/...)";
  if (device.size() > kMaxComDeviceLength) return "the device path is too long";
  for (unsigned char c : device)
    if (c < 0x20 || c == 0x7F) return "the device path holds a control character";
  if (device.back() == ' ' || device.back() == '\t') return "the device path ends with a blank";
  return {};
}

std::string SetComEntry(const std::string& text, int com, const std::string& device) {
  const std::string key = "com" + std::to_string(com);
  const std::string entry = key + "=" + device;
  if (text.empty()) return "[Options]\n" + entry + "\n[OptionsEnd]\n";

  std::vector<Line> lines = SplitLines(text);
  const std::string newline = (!lines.empty() && lines.front().ending == "\r\n") ? "\r\n" : "\n";

  std::size_t end = lines.size();  // index of the end mark, or size when there is none
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].content == "[OptionsEnd]") {
      end = i;
      break;
    }
  }
  // The reader lets a later line win, so the last one before the end mark is the one in force.
  std::size_t found = lines.size();
  for (std::size_t i = 0; i < end; ++i) {
    const std::string& c = lines[i].content;
    if (c.size() > key.size() && c.compare(0, key.size(), key) == 0 && c[key.size()] == '=') found = i;
  }

  if (found < lines.size()) {
    lines[found].content = entry;
  } else if (end < lines.size()) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), Line{entry, newline});
  } else {
    if (lines.back().ending.empty()) lines.back().ending = newline;
    lines.push_back(Line{entry, newline});
  }

  std::string out;
  out.reserve(text.size() + entry.size() + 2);
  for (const Line& l : lines) out += l.content + l.ending;
  return out;
}

bool WriteComSetting(const std::string& path, int com, const std::string& device, std::string& error) {
  namespace fs = std::filesystem;
  if (com < 1 || com > 8) {
    error = "COM number must be 1..8";
    return false;
  }
  if (const std::string bad = CheckComDevice(device); !bad.empty()) {
    error = bad;
    return false;
  }

  // Replace what the name points to, not the link itself.
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(target, ec)) {
    target = fs::canonical(target, ec);
    if (ec) {
      error = "cannot follow the link " + path + ": " + ec.message();
      return false;
    }
  }

  std::string text;
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error = target.string() + " is not a regular file";
      return false;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileSize) {
      error = target.string() + " is too large for a settings file";
      return false;
    }
    mode = st.st_mode & 07777;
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

  const std::string out = SetComEntry(text, com, device);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string tmpName = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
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
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  int err = ok ? 0 : errno;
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
