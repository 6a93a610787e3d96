// Sequences that are not built yet: each is a step that changes nothing.
#include "sequencer/firmware_loader.h"

namespace fwl {

void Mcycle::McycleFlashStateMachine(std::uint16_t) {}
void Mcycle::McycleBootloaderUpdateStateMachine(std::uint16_t) {}
void Mcycle::McycleResetControlStateMachine(std::uint16_t) {}
void Mcycle::McycleEraseStateMachine(std::uint16_t) {}
void Mcycle::McycleFlashControlStateMachine(std::uint16_t) {}

}  // namespace fwl
