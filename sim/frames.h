#pragma once
// Frames as the node sees them: the serial SDO frames (modes 0, 1, 2), the
// 12-byte data frame, and the datagrams of the Ethernet gateway. Written on the
// node's side on purpose, independent of the tool's link code, so that a
// misreading on one side shows up as a failure on the other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fwl::sim {

using Bytes8 = std::array<std::uint8_t, 8>;

inline constexpr std::size_t kSdoMode0Len = 11;
inline constexpr std::size_t kSdoMode1Len = 13;
inline constexpr std::size_t kSdoMode2Len = 9;
inline constexpr std::size_t kDataFrameLen = 12;
inline constexpr std::size_t kSerialMaxFrame = 13;

inline constexpr std::size_t kGwMessageLen = 31;
inline constexpr std::size_t kGwBlockOverhead = 20;
inline constexpr std::size_t kGwMaxBlock = 512;

inline constexpr std::uint16_t kGwSdoRequest = 0x0012;
inline constexpr std::uint16_t kGwSdoAnswer = 0x0013;
inline constexpr std::uint16_t kGwBlock = 0x0014;
inline constexpr std::uint16_t kGwDataRequest = 0x0019;
inline constexpr std::uint16_t kGwDataAnswer = 0x001A;

// One serial frame taken off the line.
struct SerialFrame {
  enum class Kind { Data, Sdo0, Sdo1, Sdo2 };
  Kind kind = Kind::Data;
  std::uint16_t id = 0;  // not carried by SDO mode 2
  Bytes8 data{};
};

// Checks a complete candidate of exactly one format; nothing when the length or
// the check byte/CRC does not fit. Mode 1 also needs the leading 0x08.
std::optional<SerialFrame> decodeSerial(SerialFrame::Kind kind, const std::uint8_t* p,
                                        std::size_t n);
std::size_t serialFrameLength(SerialFrame::Kind kind);

std::vector<std::uint8_t> encodeDataFrame(std::uint16_t id, const Bytes8& data);
std::vector<std::uint8_t> encodeSdoFrame(int mode, std::uint16_t id, const Bytes8& data);

// A gateway datagram after its length, marker and CRC16 checks.
struct GatewayFrame {
  std::uint16_t type = 0;
  std::array<std::uint8_t, 4> sender{};    // as on the wire: last number first
  std::array<std::uint8_t, 4> receiver{};  // as on the wire
  std::array<std::uint8_t, 3> fixed{};     // bytes 15..17, 0x01 0x01 0x00 in a good frame
  std::uint8_t lengthByte = 0;             // message frames only
  std::uint16_t id = 0;                    // message frames only
  Bytes8 data{};                           // message frames only
  std::vector<std::uint8_t> block;         // block frames only
};

enum class GatewayDecode { Ok, TooShort, BadMarker, BadCrc, BadLength };

GatewayDecode decodeGateway(const std::uint8_t* p, std::size_t n, GatewayFrame& out);

std::vector<std::uint8_t> encodeGatewayMessage(std::uint16_t type,
                                               const std::array<std::uint8_t, 4>& sender,
                                               const std::array<std::uint8_t, 4>& receiver,
                                               std::uint16_t id, const Bytes8& data);
std::vector<std::uint8_t> encodeGatewayBlock(const std::array<std::uint8_t, 4>& sender,
                                             const std::array<std::uint8_t, 4>& receiver,
                                             const std::uint8_t* block, std::size_t n);

// "a.b.c.d" to the wire form (d, c, b, a); nothing for anything else.
std::optional<std::array<std::uint8_t, 4>> ipv4WireForm(const std::string_view dotted);

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void putLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace fwl::sim
