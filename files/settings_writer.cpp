/*
 * Edits the settings text in memory and carries one device assignment through to file, host
 * settings and log. SetComEntry cuts the text into lines with their endings kept apart, changes or
 * adds one line and joins them again, so untouched lines come back byte for byte. AssignComDevice
 * does no text work: it calls the writer it is given and changes the host settings only once that
 * has succeeded. Neither calls CheckComDevice, whose verdict is separate.
 */
#include "files/settings_writer.h"

#include <vector>

#include "platform/log_sink.h"

namespace fwl {

namespace {

struct Line {
  std::string content;  // without its line ending
  std::string ending;   // "\n", "\r\n" or "" for a last line without one
};

// Content plus ending, joined over the lines, gives back the input exactly: "a\r\nb" becomes "a"
// with "\r\n" and "b" with no ending. A final line break adds no empty line, and an empty text
// gives no lines.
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

}  // namespace

std::string CheckComDevice(const std::string& device) {
  if (device.empty()) return "no device given";
#ifdef _WIN32
  // A COM name ("COM4") or a name in the device namespace ("\\.\CNCA0").
  const bool comName = device.size() >= 4 && device.size() <= 6 && (device[0] == 'C' || device[0] == 'c') &&
                       (device[1] == 'O' || device[1] == 'o') && (device[2] == 'M' || device[2] == 'm') &&
                       device.find_first_not_of("0123456789", 3) == std::string::npos;
  // rfind at position 0 is a prefix test. com123 passes as a COM name, while COM1234 has seven
  // characters and would need the prefix.
  if (!comName && device.rfind("\\\\.\\", 0) != 0)
    return "the device must be a COM port (COM4) or a device name (\\\\.\\...)";
#else
  if (device.front() != '/') return "the device must be given by its full path (/dev/...)";
#endif
  if (device.size() > kMaxComDeviceLength) return "the device path is too long";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and fall below
  // 0x20.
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
    // The size test keeps the index in range, and the equals sign must follow the key at once:
    // "com1 =x" is no match.
    if (c.size() > key.size() && c.compare(0, key.size(), key) == 0 && c[key.size()] == '=') found = i;
  }

  if (found < lines.size()) {
    lines[found].content = entry;
  } else if (end < lines.size()) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), Line{entry, newline});
  } else {
    // Without this, an entry added after an unended last line "abc" would run into it as
    // "abccom2=...".
    if (lines.back().ending.empty()) lines.back().ending = newline;
    lines.push_back(Line{entry, newline});
  }

  std::string out;
  out.reserve(text.size() + entry.size() + 2);
  for (const Line& l : lines) out += l.content + l.ending;
  return out;
}

ComAssignment AssignComDevice(int com, const std::string& device, const std::string& path, bool sequenceRunning,
                              const UserDataRec& user, HostSettings& host, LogSink& log,
                              const ComSettingWriter& write) {
  if (sequenceRunning) return {false, "Not assigned: a sequence is running; assign the device when it has ended."};
  if (com < 1 || com > 8) return {false, "Not assigned: choose COM1 to COM8."};
  std::string error;
  // The writer gets only the path, so the caller has to bind the new content into it. A failure
  // returns here with host and log untouched.
  if (!write(path, error)) return {false, "Not assigned: " + error};
  host.comDevices[static_cast<std::size_t>(com - 1)] = device;
  log.LogDirect("COM " + std::to_string(com) + " device: " + device + "\n");
  const bool inUse = (user.ubFlags & UF_LINK_OPEN) && user.ubChannel == CHANNEL_SERIAL && user.uwComPort == com;
  return {true, "COM" + std::to_string(com) + " = " + device + ", kept in " + path +
                    (inUse ? "; used from the next connect" : "")};
}

}  // namespace fwl
