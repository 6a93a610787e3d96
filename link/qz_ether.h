#pragma once
// Frames of the Ethernet gateway carried in UDP datagrams.
//
// Message frame, 31 bytes (types 0x0012 SDO request, 0x0013 SDO answer,
// 0x0019 data request, 0x001A data answer):
//   0..4 "QZCAN", 5..6 type, 7..10 sender address, 11..14 receiver address,
//   15..17 01 01 00, 18 length byte, 19..20 CAN identifier, 21..28 data,
//   29..30 CRC16 over 0..28.
// Block frame, L + 20 bytes (type 0x0014): the same head up to byte 17, the L
// block bytes, CRC16 over everything before it. Numbers little-endian;
// addresses last number first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/can_msg.h"
#include "link/cq_element.h"
#include "link/link_records.h"

namespace fwl {

class Udp;

inline constexpr std::uint16_t QZ_TYPE_SDO_REQUEST = 0x0012;
inline constexpr std::uint16_t QZ_TYPE_SDO_ANSWER = 0x0013;
inline constexpr std::uint16_t QZ_TYPE_BLOCK = 0x0014;
inline constexpr std::uint16_t QZ_TYPE_DATA_REQUEST = 0x0019;
inline constexpr std::uint16_t QZ_TYPE_DATA_ANSWER = 0x001A;

inline constexpr std::size_t kQzMsgFrame = 31;
inline constexpr std::size_t kQzHead = 18;
inline constexpr std::size_t kQzMaxBlock = 512;

// Reader result codes.
inline constexpr std::uint8_t QZ_RX_OK = 0;
inline constexpr std::uint8_t QZ_RX_NOT_OURS = 1;
inline constexpr std::uint8_t QZ_RX_NOTHING = 2;
inline constexpr std::uint8_t QZ_RX_CRC_ERROR = 5;

class QzEther {
 public:
  // `channel` is the link the queue sends on (frames go out only on
  // CHANNEL_UDP); `flags` select the answer frame type expected.
  QzEther(Udp& udp, const std::uint8_t& channel, FrameFlags flags) : udp_(udp), channel_(channel), flags_(flags) {}

  std::uint8_t QzEtherInitSocket(const std::string& gatewayAddress);
  std::uint8_t QzEtherWriteSDOCanData(const CqElement& element);
  std::uint8_t QzEtherWriteCRC16Data(const CqElement& element);
  // Blocks over 512 bytes do not fit a gateway frame and are refused (1).
  std::uint8_t QzEtherWriteBlockData(const CqElement& element);
  std::uint8_t QzEtherReadCRC16Data(CanMsg& message);

  std::array<std::uint8_t, kQzMsgFrame> EtherMsgIn{};

 private:
  std::size_t BuildHead(std::uint8_t* frame, std::uint16_t type) const;
  std::uint8_t WriteMessage(const CqElement& element, std::uint16_t type);
  std::uint8_t Send(std::uint8_t* frame, std::size_t bodyLength);
  Udp& udp_;
  const std::uint8_t& channel_;
  FrameFlags flags_;
};

}  // namespace fwl
