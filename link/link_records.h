#pragma once
// The records the link and the layers above it share: the link choice and its
// settings, the host's device names and ports, the flag bytes that select the
// frame formats, and the queue clock's compare. They live in the sequencer's
// Records (one instance in FirmwareLoader); a module of a lower layer gets a
// reference to the part it reads.

#include <array>
#include <cstdint>
#include <string>

namespace fwl {

// UserData.ubFlags
inline constexpr std::uint8_t UF_SPEED_38400 = 0x01;
inline constexpr std::uint8_t UF_SPEED_9600 = 0x02;
inline constexpr std::uint8_t UF_SPEED_19200 = 0x04;
inline constexpr std::uint8_t UF_LINK_OPEN = 0x08;
inline constexpr std::uint8_t UF_BLOCK_MODE = 0x10;

inline constexpr std::uint8_t CHANNEL_NONE = 0;
inline constexpr std::uint8_t CHANNEL_SERIAL = 1;
inline constexpr std::uint8_t CHANNEL_UDP = 3;

struct UserDataRec {
  std::uint8_t ubNode = 0;
  std::uint16_t uwComPort = 0;
  std::uint8_t ubChannel = 0;
  std::uint32_t udTime1 = 0;
  std::uint32_t udTime2 = 0;
  std::uint32_t udTime3 = 0;
  std::uint32_t udTime4 = 0;
  std::uint32_t udTime5 = 0;
  std::uint32_t udBootSwitchTime = 0;
  std::uint32_t udRetries = 0;
  std::uint8_t ubFlags = 0;
  // Answer-driven stepping: a step whose answer is complete is followed at once
  // by the next one instead of on the next tick (settings panel, off by default).
  bool fastStepping = false;
};

// ubMcFlag[0]
inline constexpr std::uint8_t MF0_SIGNAL_QUEUE_FULL = 0x01;
inline constexpr std::uint8_t MF0_SDO_FORMAT0 = 0x02;
inline constexpr std::uint8_t MF0_BLOCK_ON_LINK = 0x04;
inline constexpr std::uint8_t MF0_SWITCH_FAILED = 0x08;
inline constexpr std::uint8_t MF0_BLOCK_CONTINUES = 0x10;
inline constexpr std::uint8_t MF0_TARGETS_RESET = 0x80;
// ubMcFlag[1]
inline constexpr std::uint8_t MF1_QUIT_AFTER_RESET = 0x01;
inline constexpr std::uint8_t MF1_TARGET_CONNECTED = 0x02;
inline constexpr std::uint8_t MF1_ABORT_REQUEST = 0x04;
inline constexpr std::uint8_t MF1_SDO_FORMAT2 = 0x08;
inline constexpr std::uint8_t MF1_ERASE_ONLY = 0x10;
// ubMcFlag1
inline constexpr std::uint8_t MFX_SDO_FORMAT1 = 0x02;
inline constexpr std::uint8_t MFX_FIRMWARE_OPEN = 0x04;

// The sequencer's flag bytes as the links and the queue read them: which
// answer frame format is expected, and whether a block is on the line.
struct FrameFlags {
  const std::array<std::uint8_t, 2>& ubMcFlag;
  const std::uint8_t& ubMcFlag1;
};

// Host-side additions of the settings file that the rest of the format ignores.
struct HostSettings {
  std::array<std::string, 8> comDevices;  // COM1..COM8; empty = the system's name (/dev/ttyS<n-1>, COMn)
  std::uint16_t udpGatewayPort = 49152;
  std::uint16_t udpLocalPort = 49153;

  std::string ComDevice(unsigned port) const {
    if (port >= 1 && port <= comDevices.size() && !comDevices[port - 1].empty()) return comDevices[port - 1];
#ifdef _WIN32
    return "COM" + std::to_string(port == 0 ? 1 : port);
#else
    return "/dev/ttyS" + std::to_string(port == 0 ? 0 : port - 1);
#endif
  }
};

// Whether `now` lies after `deadline` on the queue clock. The clock wraps after
// 2^32 ms (49.7 days); the difference read as signed keeps the compare right
// across the wrap for any deadline less than 24.8 days ahead.
constexpr bool CqTimePast(std::uint32_t now, std::uint32_t deadline) {
  return static_cast<std::int32_t>(now - deadline) > 0;
}

}  // namespace fwl
