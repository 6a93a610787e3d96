// Serial connect (0x02): connects one CPU over the COM port. For the CPU on the
// cable it opens the port, switches a running application to its bootloader
// and searches the rate at which the loader answers; every CPU is then put
// into firmware-load mode, its bootloader, name and application are read, the
// application's CRC-32 is checked, the line rate of the settings is agreed and
// block mode is tested, lowering the rate while the test fails. The steps are
// those of the connect sequence shared with the UDP machine.

#include "display/text_format.h"
#include "sequencer/connect_steps.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

void Mcycle::McycleConnectComStateMachine(std::uint16_t) {
  const ConnectFrame frame{MachineId::ConnectCom, true, Format("CONNECT: COM %d: ", fl_.rec.UserData.uwComPort)};
  RunConnectStep(fl_, frame, comConnect_);
}

}  // namespace fwl
