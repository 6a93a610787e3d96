#include "link/uart.h"

#include "platform/serial_port.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

void Uart::UartCloseCom(std::uint16_t) { fl_.serial.Close(); }

}  // namespace fwl
