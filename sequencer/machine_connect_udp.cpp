// UDP connect (0x0F): connects one CPU through the Ethernet gateway. The
// socket is already open, so there is no port handling and no rate search:
// one loader probe, firmware-load mode, then the steps shared with the serial
// connect; a failed block-mode test fails the connect.

#include "sequencer/connect_steps.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

void Mcycle::McycleConnectUdpStateMachine(std::uint16_t) {
  const ConnectFrame frame{MachineId::ConnectUdp, false, "CONNECT UDP: "};
  RunConnectStep(fl_, frame, udpConnect_);
}

}  // namespace fwl
