// Sequences that are not built yet: each is a step that changes nothing.
#include "sequencer/firmware_loader.h"

namespace fwl {

void Mcycle::McycleConnectComStateMachine(std::uint16_t) {}
void Mcycle::McycleConnectControlStateMachine(std::uint16_t) {}
void Mcycle::McycleConnectUdpStateMachine(std::uint16_t) {}

}  // namespace fwl
