#pragma once
// Serial link: COM port handling and the serial frame formats.

#include <cstdint>

namespace fwl {

class FirmwareLoader;

class Uart {
 public:
  explicit Uart(FirmwareLoader& fl) : fl_(fl) {}
  void UartCloseCom(std::uint16_t port);

 private:
  FirmwareLoader& fl_;
};

}  // namespace fwl
