#include "queue/com_queue.h"

#include "sequencer/firmware_loader.h"

namespace fwl {

namespace {
void ClearElement(CqElement& e) {
  e.ubSdoCommand = 0;
  e.uwSdoIndex = 0;
  e.ubSdoSubIndex = 0;
  e.udSdoValue = 0;
  e.ubType = 0;
  e.ubStatus = 0;
  e.ubRetryCount = 0;
  e.udCobId = 0;
  e.ubNode = 0;
  e.udDeadline = 0;
  for (int i = 0; i < 8; ++i) {
    e.ubTxData[static_cast<std::size_t>(i)] = 0;
    e.ubRxData[static_cast<std::size_t>(i)] = 0;
  }
}
}  // namespace

void ComQueue::CqComQueueInit() {
  for (auto& e : cqDataQueue) ClearElement(e);
  ClearElement(cqDataStore);
}

void ComQueue::CqReadData() {}

void ComQueue::CqHandler() {}

}  // namespace fwl
