#include "link/udp.h"

#include <cstdio>
#include <vector>

#include "platform/log_sink.h"
#include "platform/socket_api.h"

namespace fwl {

namespace {
// Log lines of the start are formatted into lines of at most this many characters.
constexpr std::size_t kLineMax = 79;
}  // namespace

std::optional<std::array<std::uint8_t, 4>> ParseDottedAddress(const std::string& text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    out[static_cast<std::size_t>(3 - part)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

void Udp::LogLine(const std::string& text) { log_.Log(text); }

void Udp::UdpInit() { remoteAddrLen = 16; }

int Udp::startWinsock() {
  const int r = sockets_.Startup();
  if (r == 0) started = true;
  return r;
}

std::uint8_t Udp::UdpStart(const std::string& targetAddress) {
  auto& net = sockets_;
  // A second start replaces the first: its socket and interface start are
  // released instead of left open.
  if (s >= 0 || started) UdpClose();
  addr.clear();
  ready = false;

  if (startWinsock() != 0) return 1;
  s = net.CreateUdp();
  if (s < 0) {
    s = -1;
    return 1;
  }
  // The target must be a plain IPv4 address; nothing else is ever sent to.
  if (!ParseDottedAddress(targetAddress)) return 1;
  addr = targetAddress;

  std::string host = net.HostName();
  const std::vector<std::string> lan = net.LocalAddresses();

  LogLine("UDP Ethernet connection\n");
  // A very long host name is cut so that the line keeps its end.
  const std::string hostPrefix = "Hostname:    ";
  const std::string hostSuffix = " \n";
  if (hostPrefix.size() + host.size() + hostSuffix.size() > kLineMax)
    host.resize(kLineMax - hostPrefix.size() - hostSuffix.size());
  LogLine(hostPrefix + host + hostSuffix);

  // Every local address is listed and considered, however many the host has.
  const std::string* chosen = nullptr;
  for (std::size_t i = 0; i < lan.size(); ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "LAN %2d       ", static_cast<int>(i + 1));
    const std::string line = number + lan[i].substr(0, 40) + " \n";
    LogLine(line);
    if (line.find(chUdpEthCompIpAdress) != std::string::npos) chosen = &lan[i];
  }
  if (chosen == nullptr) {
    LogLine("ERROR:       LAN Host " + chUdpEthCompIpAdress.substr(0, 40) + "xx.xx not found ! \n");
    return 1;
  }
  const auto src = ParseDottedAddress(*chosen);
  if (!src) return 1;
  LogLine("Selected LAN " + *chosen + " \n");
  LogLine("\n");

  chUdpEthSrcIpAdress = *chosen;
  ubUdpEthSrcIp = *src;
  udUdpEthSrcIp_DWORD = (std::uint32_t{ubUdpEthSrcIp[3]} << 24) | (std::uint32_t{ubUdpEthSrcIp[2]} << 16) |
                        (std::uint32_t{ubUdpEthSrcIp[1]} << 8) | ubUdpEthSrcIp[0];

  if (net.BindUdp(s, chUdpEthSrcIpAdress, host_.udpLocalPort) < 0) return 1;
  ready = true;
  return 0;
}

void Udp::UdpClose() {
  if (s >= 0) sockets_.CloseUdp(s);
  s = -1;
  ready = false;
  addr.clear();
  if (started) sockets_.Cleanup();
  started = false;
}

std::uint8_t Udp::UdpSend(const std::uint8_t* data, std::uint16_t length) {
  if (!ready) return 1;
  return sockets_.SendTo(s, addr, host_.udpGatewayPort, data, length) < 0 ? 1 : 0;
}

std::uint8_t Udp::UdpReceive(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t wanted) {
  length = 0;
  if (!ready) return 1;
  const int waiting = sockets_.BytesWaiting(s);
  if (waiting < 0) return 1;
  if (waiting < wanted) return 0;
  const int got = sockets_.ReceiveFrom(s, buffer, wanted, remoteAddr, remotePort);
  if (got < 0) return 1;
  // A datagram longer than wanted is not a frame of that size: dropped whole.
  if (got > wanted) return 0;
  length = static_cast<std::uint16_t>(got);
  return 0;
}

std::size_t Udp::UdpDiscardInput() {
  if (!ready) return 0;
  // Bounded: a peer that floods the socket cannot keep the tick here.
  constexpr std::size_t kMaxDatagrams = 256;
  std::array<std::uint8_t, 64> sink{};
  std::string from;
  std::uint16_t port = 0;
  std::size_t dropped = 0;
  while (dropped < kMaxDatagrams && sockets_.BytesWaiting(s) > 0) {
    if (sockets_.ReceiveFrom(s, sink.data(), sink.size(), from, port) <= 0) break;
    ++dropped;
  }
  return dropped;
}

}  // namespace fwl
