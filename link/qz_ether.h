#pragma once
// Frames of the Ethernet gateway carried in UDP datagrams.

#include <cstdint>
#include <string>

namespace fwl {

class FirmwareLoader;

class QzEther {
 public:
  explicit QzEther(FirmwareLoader& fl) : fl_(fl) {}
  std::uint8_t QzEtherInitSocket(const std::string& gatewayAddress);

 private:
  FirmwareLoader& fl_;
};

}  // namespace fwl
