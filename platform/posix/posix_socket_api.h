#pragma once
// UDP over BSD sockets; the host's IPv4 interface addresses from getifaddrs.
//
// Waiting datagrams are taken from the kernel into a queue of this object, so
// that BytesWaiting can report the bytes of all of them (the kernel's FIONREAD
// on a datagram socket names only the first one).

#include <deque>
#include <map>

#include "platform/socket_api.h"

namespace fwl {

class PosixSocketApi : public SocketApi {
 public:
  PosixSocketApi() = default;
  PosixSocketApi(const PosixSocketApi&) = delete;
  PosixSocketApi& operator=(const PosixSocketApi&) = delete;
  ~PosixSocketApi() override;

  int Startup() override { return 0; }
  void Cleanup() override {}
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
  struct Queue {
    std::deque<Datagram> datagrams;
    std::size_t bytes = 0;
  };
  // Moves every datagram the kernel holds into the socket's queue; false on a socket error.
  bool Collect(int handle);

  std::map<int, Queue> queues_;
};

}  // namespace fwl
