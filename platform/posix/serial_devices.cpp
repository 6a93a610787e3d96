/*
 * Finds serial ports by listing directories, and turns a device path into text for display. The
 * scan puts the by-id links first, then the ttyUSB, ttyACM and ttyS devices, each group in natural
 * number order. One adapter can therefore appear twice, by its link and by its device name.
 * Filesystem failures come back as error codes, so a missing directory yields no entries instead
 * of an exception.
 */
#include "platform/serial_devices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fwl {

namespace {

namespace fs = std::filesystem;

// "ttyUSB2" sorts before "ttyUSB10".
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      const std::size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
      const std::string ta = za == std::string::npos ? "" : na.substr(za);
      const std::string tb = zb == std::string::npos ? "" : nb.substr(zb);
      // With leading zeros gone, the longer run of digits is the larger number, so nothing is
      // converted and nothing can overflow: "2" sorts before "10" because 1 digit is fewer than 2.
      if (ta.size() != tb.size()) return ta.size() < tb.size();
      if (ta != tb) return ta < tb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // At least one name is used up here, so the shorter remainder sorts first: "ttyS" before
  // "ttyS1", while "ttyS1" and "ttyS01" tie.
  return a.size() - i < b.size() - j;
}

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end(), NaturalLess);
  return names;
}

bool HasNumberAfter(const std::string& name, const std::string& prefix) {
  // Something must follow the prefix: all_of is true for an empty range and would accept a bare
  // "ttyS".
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

bool IsCharacterDevice(const fs::path& p) {
  std::error_code ec;
  return fs::status(p, ec).type() == fs::file_type::character;  // follows links
}

}  // namespace

// An on-board port is listed only when the kernel knows a UART behind it.
bool HasUart(const SerialScanRoots& roots, const std::string& name) {
  std::ifstream in(fs::path(roots.sysTtyDir) / name / "type");
  long type = 0;
  // A missing or unreadable type file fails the extraction and counts as no UART.
  return (in >> type) && type != 0;
}

std::vector<SerialDevice> ScanSerialDevices(const SerialScanRoots& roots) {
  std::vector<SerialDevice> out;
  for (const std::string& name : NamesIn(roots.byIdDir)) {
    const fs::path link = fs::path(roots.byIdDir) / name;
    if (!roots.everyByIdLink && !IsCharacterDevice(link)) continue;  // a dangling link: the adapter is gone
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    // The target stays empty when the link cannot be resolved, as with a dangling link that
    // everyByIdLink lets through.
    out.push_back({link.string(), ec ? std::string() : target.string(), true});
  }
  const std::vector<std::string> devNames = NamesIn(roots.devDir);
  for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
    for (const std::string& name : devNames) {
      if (!HasNumberAfter(name, prefix)) continue;
      if (std::string(prefix) == "ttyS" && !HasUart(roots, name)) continue;
      const fs::path p = fs::path(roots.devDir) / name;
      if (!IsCharacterDevice(p)) continue;
      out.push_back({p.string(), {}});
    }
  }
  return out;
}

std::string DescribeDevice(const std::string& path) {
  std::error_code ec;
  // A path that is no link, or cannot be examined, comes back unchanged.
  if (!fs::is_symlink(path, ec)) return path;
  const fs::path target = fs::canonical(path, ec);
  return ec ? path + " (missing)" : path + " -> " + target.string();
}

}  // namespace fwl
