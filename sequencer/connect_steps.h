#pragma once
// Steps that the serial and the UDP connect sequences share: reading the
// bootloader revision after firmware-load mode, handing the target its
// monitoring times, reading the CPU name and the application, the CRC check,
// the block-mode test and the two ends. Both machines run them alike; they
// differ only in their log prefix, their state codes and their data buffer.

#include <array>
#include <cstdint>
#include <string>

namespace fwl {

class FirmwareLoader;
struct Records;

struct ConnectContext {
  std::uint16_t machine = 0;                      // 0x0200 (serial) or 0x0F00 (UDP)
  std::string prefix;                             // "CONNECT: COM 1: " or "CONNECT UDP: "
  std::array<std::uint8_t, 4>* data = nullptr;    // the machine's request data buffer
};

// Runs the step if it is one of the shared ones; false otherwise.
bool ConnectSharedStep(FirmwareLoader& fl, std::uint8_t step, const ConnectContext& c);

// The retry count of the settings (low byte of udRetries).
std::uint8_t ConnectRetries(const Records& r);

// Largest block a block transfer can carry: the queue element's data area, and
// on the UDP link one gateway frame.
bool ConnectBlockSizeUsable(std::uint16_t blockSize, bool udp);

}  // namespace fwl
