#pragma once
// UDP through the host's socket interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fwl {

class SocketApi {
 public:
  virtual ~SocketApi() = default;
  // Starts the socket interface; 0 on success.
  virtual int Startup() = 0;
  // Shuts the socket interface down again (one call per successful Startup).
  virtual void Cleanup() = 0;
  virtual std::string HostName() = 0;
  // The host's IPv4 interface addresses in order, as dotted text.
  virtual std::vector<std::string> LocalAddresses() = 0;
  // Creates an unbound UDP socket; returns a handle >= 0 or negative.
  virtual int CreateUdp() = 0;
  // Binds the socket to localAddress:localPort; 0 on success, negative on failure.
  virtual int BindUdp(int handle, const std::string& localAddress, std::uint16_t localPort) = 0;
  virtual void CloseUdp(int handle) = 0;
  // Sends one datagram; returns the bytes sent or negative.
  virtual int SendTo(int handle, const std::string& address, std::uint16_t port, const std::uint8_t* data,
                     std::size_t length) = 0;
  // Takes the oldest waiting datagram without blocking. Returns its full length (0 when none waits,
  // negative on failure); at most capacity bytes of it are stored in data, the rest is dropped with
  // it. fromAddress/fromPort name the sender as the network delivered it.
  virtual int ReceiveFrom(int handle, std::uint8_t* data, std::size_t capacity, std::string& fromAddress,
                          std::uint16_t& fromPort) = 0;
  // Total bytes of all datagrams waiting on the socket (not just the first one); negative on failure.
  virtual int BytesWaiting(int handle) = 0;
};

}  // namespace fwl
