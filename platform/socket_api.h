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
  virtual std::string HostName() = 0;
  // The host's IPv4 interface addresses in order, as dotted text.
  virtual std::vector<std::string> LocalAddresses() = 0;
  // Opens a UDP socket bound to localAddress:localPort; returns a handle >= 0 or negative.
  virtual int OpenUdp(const std::string& localAddress, std::uint16_t localPort) = 0;
  virtual void CloseUdp(int handle) = 0;
  // Sends one datagram; returns the bytes sent or negative.
  virtual int SendTo(int handle, const std::string& address, std::uint16_t port, const std::uint8_t* data,
                     std::size_t length) = 0;
  // Receives one waiting datagram without blocking; returns its length (0 when none waits, negative on
  // failure) and the sender's address and port.
  virtual int ReceiveFrom(int handle, std::uint8_t* data, std::size_t capacity, std::string& fromAddress,
                          std::uint16_t& fromPort) = 0;
  virtual int BytesWaiting(int handle) = 0;
};

}  // namespace fwl
