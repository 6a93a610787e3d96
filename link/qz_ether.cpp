/*
 * Wraps queue elements in gateway frames for UDP and unpacks the gateway's answers into CAN
 * messages. Both write paths build the head, append their bytes and finish in Send, which adds the
 * checksum and hands the datagram to the shared Udp object. Reading takes at most one datagram per
 * call and fills the caller's message only after source, checksum, marker, addresses and type have
 * passed. The channel and flags are references, so a change made by their owner applies from the
 * next call.
 */
#include "link/qz_ether.h"

#include <cstring>

#include "link/crc.h"
#include "link/udp.h"

namespace fwl {

namespace {
constexpr char kMarker[5] = {'Q', 'Z', 'C', 'A', 'N'};

// Widening each byte before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
}  // namespace

std::uint8_t QzEther::QzEtherInitSocket(const std::string& gatewayAddress) {
  return udp_.UdpStart(gatewayAddress);
}

std::size_t QzEther::BuildHead(std::uint8_t* frame, std::uint16_t type) const {
  std::memcpy(frame, kMarker, sizeof kMarker);
  frame[5] = static_cast<std::uint8_t>(type & 0xFF);
  frame[6] = static_cast<std::uint8_t>(type >> 8);
  for (std::size_t i = 0; i < 4; ++i) {
    frame[7 + i] = udp_.ubUdpEthSrcIp[i];
    frame[11 + i] = udp_.ubUdpEthDestIp[i];
  }
  frame[15] = 0x01;
  frame[16] = 0x01;
  frame[17] = 0x00;
  return kQzHead;
}

// The buffer needs two spare bytes after the body: a message body of 29 gives 31 bytes sent. The
// checksum goes low byte first, so 0x1234 leaves as 34 12.
std::uint8_t QzEther::Send(std::uint8_t* frame, std::size_t bodyLength) {
  const std::uint16_t crc = CRC16calculation(frame, static_cast<std::uint32_t>(bodyLength));
  frame[bodyLength] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[bodyLength + 1] = static_cast<std::uint8_t>(crc >> 8);
  return udp_.UdpSend(frame, static_cast<std::uint16_t>(bodyLength + 2));
}

// Eight data bytes go out whatever uwTxLength says, and identifier bits above 15 are dropped.
std::uint8_t QzEther::WriteMessage(const CqElement& element, std::uint16_t type) {
  if (channel_ != CHANNEL_UDP) return 1;
  std::array<std::uint8_t, kQzMsgFrame> frame{};
  std::size_t n = BuildHead(frame.data(), type);
  frame[n++] = 0x08;
  frame[n++] = static_cast<std::uint8_t>(element.udCobId & 0xFF);
  frame[n++] = static_cast<std::uint8_t>((element.udCobId >> 8) & 0xFF);
  for (std::size_t i = 0; i < 8; ++i) frame[n++] = element.ubTxData[i];
  return Send(frame.data(), n);
}

std::uint8_t QzEther::QzEtherWriteSDOCanData(const CqElement& element) {
  return WriteMessage(element, QZ_TYPE_SDO_REQUEST);
}

std::uint8_t QzEther::QzEtherWriteCRC16Data(const CqElement& element) {
  return WriteMessage(element, QZ_TYPE_DATA_REQUEST);
}

std::uint8_t QzEther::QzEtherWriteBlockData(const CqElement& element) {
  if (channel_ != CHANNEL_UDP) return 1;
  const std::size_t length = element.uwTxLength;
  // An element can hold 1024 bytes but the frame buffer only 512 of them, so this test must
  // precede the copy.
  if (length > kQzMaxBlock) return 1;
  std::array<std::uint8_t, kQzHead + kQzMaxBlock + 2> frame{};
  std::size_t n = BuildHead(frame.data(), QZ_TYPE_BLOCK);
  std::memcpy(frame.data() + n, element.ubTxData.data(), length);
  n += length;
  return Send(frame.data(), n);
}

std::uint8_t QzEther::QzEtherReadCRC16Data(CanMsg& message) {
  auto& udp = udp_;
  if (channel_ != CHANNEL_UDP) return QZ_RX_NOT_OURS;
  std::array<std::uint8_t, kQzMsgFrame> frame{};
  std::uint16_t length = 0;
  if (udp.UdpReceive(frame.data(), length, kQzMsgFrame) != 0) return QZ_RX_NOT_OURS;
  if (length != kQzMsgFrame) return QZ_RX_NOTHING;
  // Only the gateway itself may answer: the datagram's real source address must
  // be the gateway's, whatever the frame claims inside.
  const auto source = ParseDottedAddress(udp.remoteAddr);
  if (!source || *source != udp.ubUdpEthDestIp) return QZ_RX_NOT_OURS;
  const std::uint16_t crc = CRC16calculation(frame.data(), 29);
  if (crc != static_cast<std::uint16_t>(frame[29] | (frame[30] << 8))) return QZ_RX_CRC_ERROR;
  // Kept once the checksum matches, so it can hold a frame that the checks below still reject.
  EtherMsgIn = frame;
  if (std::memcmp(frame.data(), kMarker, sizeof kMarker) != 0) return QZ_RX_NOT_OURS;
  // An answer mirrors the request's addresses: the gateway is now the sender and this side the
  // receiver.
  if (Le32(&frame[7]) != udp.udUdpEthDestIp_DWORD) return QZ_RX_NOT_OURS;
  if (Le32(&frame[11]) != udp.udUdpEthSrcIp_DWORD) return QZ_RX_NOT_OURS;
  const std::uint16_t type = static_cast<std::uint16_t>(frame[5] | (frame[6] << 8));
  // The frame type expected follows the receive-format flags of the switch to
  // bootloader. The gateway answers every SDO request with an SDO answer, also
  // for the variants whose serial frame mode is 0 or 1; while one of those is
  // in flight both answer types are taken, or the switch could never succeed
  // over the gateway with those variants.
  const auto& r = flags_;
  const bool sdoMode2 = (r.ubMcFlag[1] & MF1_SDO_FORMAT2) != 0;
  const bool sdoOther = (r.ubMcFlag[0] & MF0_SDO_FORMAT0) != 0 || (r.ubMcFlag1 & MFX_SDO_FORMAT1) != 0;
  // Format 2 takes precedence: with its flag set, 0x001A is refused even if another format flag is
  // set too. With no flag set, only 0x001A passes.
  const bool accepted = sdoMode2    ? type == QZ_TYPE_SDO_ANSWER
                        : sdoOther ? (type == QZ_TYPE_SDO_ANSWER || type == QZ_TYPE_DATA_ANSWER)
                                   : type == QZ_TYPE_DATA_ANSWER;
  if (!accepted) return QZ_RX_NOT_OURS;
  message.ubDlcRaw = frame[18];
  // A raw length byte of 0x18 gives 8.
  message.ubDlc = static_cast<std::uint8_t>(frame[18] & 0x0F);
  message.udId = static_cast<std::uint32_t>(frame[19] | (frame[20] << 8));
  for (std::size_t i = 0; i < 8; ++i) message.ubData[i] = frame[21 + i];
  return QZ_RX_OK;
}

}  // namespace fwl
