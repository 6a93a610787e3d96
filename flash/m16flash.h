#pragma once
// Flash command protocol: polled 8-byte requests to the target's loader.

#include <cstdint>

namespace fwl {

class FirmwareLoader;

class M16Flash {
 public:
  explicit M16Flash(FirmwareLoader& fl) : fl_(fl) {}

  std::uint8_t ubM16FlashDataExchangeState = 0;
  std::uint32_t udM16FlashComTimeoutMs = 0;

 private:
  [[maybe_unused]] FirmwareLoader& fl_;
};

}  // namespace fwl
