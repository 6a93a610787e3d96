#pragma once
// Communication queue: ten elements, the transmit handler and the receive dispatcher.

#include <array>
#include <cstdint>

#include "queue/cq_element.h"

namespace fwl {

class FirmwareLoader;

class ComQueue {
 public:
  explicit ComQueue(FirmwareLoader& fl) : fl_(fl) {}

  void CqComQueueInit();
  std::uint32_t CqTimerGetCurrentTime() const { return udCqTimerCnt; }
  void CqReadData();
  void CqHandler();

  std::array<CqElement, kCqElementCount> cqDataQueue{};
  CqElement cqDataStore{};
  std::uint32_t udCqTimerCnt = 0;
  std::uint8_t ubCqDataChannel = 0;

 private:
  FirmwareLoader& fl_;
};

}  // namespace fwl
