#include "files/settings_file.h"

#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "display/text_format.h"
#include "files/utf8_path.h"
#include "platform/log_sink.h"
#include "platform/panel.h"

namespace fwl {

namespace {

constexpr std::size_t kMaxLineLength = 199;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits a dotted value into its four numbers. Returns false when the value has
// fewer than three dots.
bool ParseQuad(const std::string& value, std::array<long long, 4>& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t end = (i < 3) ? value.find('.', start) : value.size();
    if (end == std::string::npos) return false;
    out[i] = TextToInteger(value.data() + start, end - start);
    start = end + 1;
  }
  return true;
}

bool InOctetRange(const std::array<long long, 4>& q) {
  for (long long v : q)
    if (v < 0 || v > 255) return false;
  return true;
}


}  // namespace

long long TextToInteger(const char* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long v = 0;
  constexpr long long kLimit = 1LL << 40;  // far beyond any meaningful value, far from overflow
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v < kLimit) v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

void SettingsFile::McycleReadIniFile(const std::string& directory) {
  if (!ReadIniFile(directory)) {
    log_.LogDirect("File not found: Tessarin.ini\n");
    log_.LogDirect("Using default parameters and settings\n\n");
  }
}

bool SettingsFile::ReadIniFile(const std::string& directory) {
  const std::filesystem::path path = PathFromUtf8(directory + "/" + kSettingsFileName);
  // Anything that is not a readable regular file (a folder of that name, a file
  // without read permission, a read error on the way) counts as missing: the
  // program starts with its defaults instead of ending.
  std::error_code ec;
  bool readable = std::filesystem::is_regular_file(path, ec);
  if (readable) {
    std::ifstream in(path, std::ios::binary);
    readable = in && ReadSettings(in);
  }
  return readable;
}

bool SettingsFile::CollectLines(std::istream& in, std::vector<std::string>& lines) {
  // Lines end at LF; a CR before the LF is not part of the line. A line longer
  // than the 199 characters a line may hold is skipped as a whole, so that its
  // tail is never taken for a line of its own. Only lines with a "=" can mean
  // something; they are kept up to "[OptionsEnd]".
  try {
    std::string line;
    bool tooLong = false;
    std::array<char, 1 << 16> chunk{};
    auto endLine = [&] {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const bool end = !tooLong && line == "[OptionsEnd]";
      if (!tooLong && line.find('=') != std::string::npos) lines.push_back(line);
      line.clear();
      tooLong = false;
      return end;
    };
    for (;;) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      for (std::size_t i = 0; i < got; ++i) {
        const char c = chunk[i];
        if (c == '\n') {
          if (endLine()) return true;
          continue;
        }
        if (tooLong) continue;
        line.push_back(c);
        // One more than the limit, so that a CR at the end of a full line still fits.
        if (line.size() > kMaxLineLength + 1) {
          tooLong = true;
          line.clear();
        }
      }
      if (in.bad()) return false;  // a read error: nothing of the file is used
      if (in.eof()) break;
    }
    endLine();
    return true;
  } catch (const std::exception&) {
    return false;  // a stream that throws on a read error, or no memory for the lines
  }
}

bool SettingsFile::ReadSettings(std::istream& in) {
  // The whole file is read before anything of it takes effect, so that a file
  // that fails half-way leaves the defaults untouched.
  std::vector<std::string> lines;
  if (!CollectLines(in, lines)) return false;
  log_.LogDirect("Init file: Tessarin.ini\n");
  for (const std::string& line : lines) HandleLine(line);
  return true;
}

void SettingsFile::HandleLine(const std::string& line) {
  if (line.size() > kMaxLineLength) return;
  const std::size_t eq = line.find('=');
  const bool isIp = line.compare(0, 7, "ip_addr") == 0;
  const bool isMask = line.compare(0, 12, "sub_net_mask") == 0;
  if (isIp || isMask) {
    if (eq == std::string::npos) return;  // a key without a value is ignored
    const std::string value = line.substr(eq + 1);
    std::array<long long, 4> q{};
    if (!ParseQuad(value, q)) return;
    if (isIp) {
      if (!InOctetRange(q)) {
        log_.LogDirect("IP-Address:  " + value + " rejected, octets must be 0..255\n");
        return;
      }
      log_.LogDirect(Format("IP-Address:  %lld.%lld.%lld.%lld\n", q[0], q[1], q[2], q[3]));
      const int p = panelMain_;
      panel_.SetCtrlVal(p, MAIN_IP_OCTET4, static_cast<int>(q[3]));
      panel_.SetCtrlVal(p, MAIN_IP_OCTET3, static_cast<int>(q[2]));
      panel_.SetCtrlVal(p, MAIN_IP_OCTET2, static_cast<int>(q[1]));
      panel_.SetCtrlVal(p, MAIN_IP_OCTET1, static_cast<int>(q[0]));
    } else {
      log_.LogDirect(Format("Subnet mask: %lld.%lld.%lld.%lld\n\n", q[0], q[1], q[2], q[3]));
    }
    return;
  }
  if (eq == std::string::npos) return;
  const std::string key = line.substr(0, eq);
  const std::string value = line.substr(eq + 1);
  auto& host = host_;
  if (key.size() == 4 && key.compare(0, 3, "com") == 0 && key[3] >= '1' && key[3] <= '8') {
    const int n = key[3] - '0';
    if (value.empty()) return;
    host.comDevices[static_cast<std::size_t>(n - 1)] = value;
    log_.LogDirect("COM " + std::to_string(n) + " device: " + value + "\n");
    return;
  }
  const bool gw = key == "udp_gateway_port";
  if (gw || key == "udp_local_port") {
    const long long port = TextToInteger(value.data(), value.size());
    const char* what = gw ? "UDP gateway port" : "UDP local port";
    if (port < 1 || port > 65535) {
      log_.LogDirect(std::string(what) + ": " + std::to_string(port) + " rejected, must be 1..65535\n");
      return;
    }
    (gw ? host.udpGatewayPort : host.udpLocalPort) = static_cast<std::uint16_t>(port);
    log_.LogDirect(std::string(what) + ": " + std::to_string(port) + "\n");
  }
}

std::int32_t IntToNumber(const std::string& text) {
  std::size_t i = 0;
  std::uint32_t value = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (i = 2; i < text.size(); ++i) {
      const char c = text[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return static_cast<std::int32_t>(value);
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');  // wraps modulo 2^32, never overflows
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

}  // namespace fwl
