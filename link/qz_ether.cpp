#include "link/qz_ether.h"

#include "sequencer/firmware_loader.h"

namespace fwl {

std::uint8_t QzEther::QzEtherInitSocket(const std::string&) { return 1; }

}  // namespace fwl
