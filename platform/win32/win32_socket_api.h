#pragma once
// UDP through Winsock 2; the host's IPv4 interface addresses from the IP
// helper (GetAdaptersAddresses), the loopback address included.
//
// - Winsock is started at the first Startup and cleaned up once, when the
//   object goes; Startup/Cleanup in between only count.
// - Sockets are non-blocking. Waiting datagrams are taken from the system
//   into a queue of this object, so that BytesWaiting reports the bytes of
//   all of them (FIONREAD names only the first one on some systems).
// - An ICMP "port unreachable" for an earlier send (WSAECONNRESET on a UDP
//   socket) is not taken for a fault of the socket.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/socket_api.h"

namespace fwl {

class Win32SocketApi : public SocketApi {
 public:
  Win32SocketApi() = default;
  Win32SocketApi(const Win32SocketApi&) = delete;
  Win32SocketApi& operator=(const Win32SocketApi&) = delete;
  ~Win32SocketApi() override;

  int Startup() override;
  void Cleanup() override;
  std::string HostName() override;
  std::vector<std::string> LocalAddresses() override;
  int CreateUdp() override;
  int BindUdp(int handle, const std::string& localAddress, std::uint16_t localPort) override;
  void CloseUdp(int handle) override;
  int SendTo(int handle, const std::string& address, std::uint16_t port, const std::uint8_t* data,
             std::size_t length) override;
  int ReceiveFrom(int handle, std::uint8_t* data, std::size_t capacity, std::string& fromAddress,
                  std::uint16_t& fromPort) override;
  int BytesWaiting(int handle) override;

  // Bytes held per socket before further datagrams are dropped, like a full
  // receive buffer.
  static constexpr std::size_t kQueueLimit = 256 * 1024;

 private:
  struct Datagram {
    std::string from;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct Entry {
    std::uintptr_t socket = 0;  // the Winsock SOCKET
    std::deque<Datagram> datagrams;
    std::size_t bytes = 0;
  };
  // Moves every datagram the system holds into the socket's queue; false on a socket error.
  bool Collect(Entry& entry);

  bool started_ = false;
  int users_ = 0;
  int nextHandle_ = 1;
  std::map<int, Entry> sockets_;
};

}  // namespace fwl
