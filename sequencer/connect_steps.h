#pragma once
// The connect sequence of one CPU, as the serial machine (0x02) and the UDP
// machine (0x0F) run it. Both walk the same steps with the same codes; the
// serial machine also owns the COM port (opening it, the rate search, the rate
// change) and lowers the rate when the block-mode test fails, where the UDP
// machine, whose gateway socket is already open, fails the connect instead.

#include <cstdint>
#include <string>

#include "sequencer/machine_steps.h"

namespace fwl {

class FirmwareLoader;

// What a connect machine keeps between ticks; each machine has its own.
struct ConnectVars {
  std::uint8_t rateAttempts = 0;  // serial: failed loader probes of the rate search
  std::uint16_t wait = 0;         // ticks left in a wait step
  bool linkDoubt = false;         // serial: a rate change or block test failed on the way
};

// Which of the two machines runs: its code, its channel and its log prefix.
struct ConnectFrame {
  MachineId machine = MachineId::ConnectCom;
  bool serial = true;
  std::string prefix;  // "CONNECT: COM 1: " or "CONNECT UDP: "
};

// Runs the current step of the connect machine `frame` describes.
void RunConnectStep(FirmwareLoader& fl, const ConnectFrame& frame, ConnectVars& vars);

}  // namespace fwl
