#include "link/udp.h"

#include "sequencer/firmware_loader.h"

namespace fwl {

void Udp::UdpInit() {}

void Udp::UdpClose() {}

}  // namespace fwl
