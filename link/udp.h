#pragma once
// UDP endpoint towards the Ethernet gateway of the node.

#include <array>
#include <cstdint>
#include <string>

namespace fwl {

class FirmwareLoader;

class Udp {
 public:
  explicit Udp(FirmwareLoader& fl) : fl_(fl) {}
  void UdpInit();
  void UdpClose();

  // Gateway addressing, filled by the connect ring.
  std::array<std::uint8_t, 4> ubUdpEthDestIp{};  // element 3 is the first octet
  std::string chUdpEthDestIpAdress;
  std::uint32_t udUdpEthDestIp_DWORD = 0;
  std::string chUdpEthCompIpAdress;

 private:
  FirmwareLoader& fl_;
};

}  // namespace fwl
