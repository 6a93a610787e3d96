#pragma once
// UDP endpoint towards the Ethernet gateway of the node: one socket bound to
// this PC's address on the gateway's network, sending to the gateway's port.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "link/link_records.h"

namespace fwl {

class LogSink;
class SocketApi;

// "a.b.c.d" with four decimal numbers 0..255 and nothing else; element 3 of the
// result holds the first number (the order the gateway frames carry).
std::optional<std::array<std::uint8_t, 4>> ParseDottedAddress(const std::string& text);

class Udp {
 public:
  // `host` gives the gateway's and the local UDP port.
  Udp(SocketApi& sockets, LogSink& log, const HostSettings& host) : sockets_(sockets), log_(log), host_(host) {}

  void UdpInit();
  int startWinsock();
  std::uint8_t UdpStart(const std::string& targetAddress);
  void UdpClose();
  std::uint8_t UdpSend(const std::uint8_t* data, std::uint16_t length);
  // Takes one datagram of at most `wanted` bytes into buffer when at least
  // `wanted` bytes are waiting. length = bytes taken, 0 when nothing was taken
  // or the datagram was longer than `wanted` (it is dropped whole).
  std::uint8_t UdpReceive(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t wanted);
  // Takes and drops every datagram waiting on the socket, whoever sent it, so
  // that nothing that came before a request can pass for its answer. Returns
  // how many were dropped.
  std::size_t UdpDiscardInput();

  // Gateway addressing, filled by the connect ring.
  std::array<std::uint8_t, 4> ubUdpEthDestIp{};  // element 3 is the first octet
  std::string chUdpEthDestIpAdress;
  std::uint32_t udUdpEthDestIp_DWORD = 0;
  std::string chUdpEthCompIpAdress;
  // This PC's address, chosen at start.
  std::string chUdpEthSrcIpAdress;
  std::array<std::uint8_t, 4> ubUdpEthSrcIp{};
  std::uint32_t udUdpEthSrcIp_DWORD = 0;

  // Socket and addresses.
  int s = -1;
  std::string addr;        // where datagrams go: the gateway's address (its port from the settings)
  std::string remoteAddr;  // sender of the last datagram taken
  std::uint16_t remotePort = 0;
  int remoteAddrLen = 0;
  bool started = false;  // socket interface started and not yet shut down
  bool ready = false;    // the last start completed: socket bound, datagrams may flow

 private:
  void LogLine(const std::string& text);
  SocketApi& sockets_;
  LogSink& log_;
  const HostSettings& host_;
};

}  // namespace fwl
