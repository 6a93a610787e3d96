/*
 * Builds and takes apart the simulator's serial data frames, its three SDO framings and the
 * gateway's frames. The decoders test length and check value before they hand out any field, and
 * the encoders write the same layouts. Identifiers and the gateway type go low byte first, but the
 * check values differ: the data frame sends its CRC high byte first, SDO mode 1 and the gateway
 * low byte first, and SDO modes 0 and 2 use a single XOR byte. No state is kept between calls.
 */
#include "sim/frames.h"

#include <cstring>
#include <string_view>

#include "link/crc.h"

namespace fwl::sim {

namespace {

std::uint8_t xorOf(const std::uint8_t* p, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint8_t>(x ^ p[i]);
  return x;
}

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
  return fwl::CRC16calculation(p, static_cast<std::uint32_t>(n));
}

// Five characters without a closing NUL, so it is compared and copied by length, not as a C
// string.
const std::uint8_t kMarker[5] = {'Q', 'Z', 'C', 'A', 'N'};

}  // namespace

std::size_t serialFrameLength(SerialFrame::Kind kind) {
  switch (kind) {
    case SerialFrame::Kind::Data: return kDataFrameLen;
    case SerialFrame::Kind::Sdo0: return kSdoMode0Len;
    case SerialFrame::Kind::Sdo1: return kSdoMode1Len;
    case SerialFrame::Kind::Sdo2: return kSdoMode2Len;
  }
  return 0;
}

// Expects exactly one whole frame of the kind the caller names; it does not search a longer buffer
// for one.
std::optional<SerialFrame> decodeSerial(SerialFrame::Kind kind, const std::uint8_t* p,
                                        std::size_t n) {
  if (p == nullptr || n != serialFrameLength(kind)) return std::nullopt;
  SerialFrame f;
  f.kind = kind;
  switch (kind) {
    case SerialFrame::Kind::Data: {
      // Header low byte first, payload, CRC16 over bytes 0..9 high byte first.
      std::uint16_t crc = crc16(p, 10);
      if (p[10] != static_cast<std::uint8_t>(crc >> 8) || p[11] != static_cast<std::uint8_t>(crc))
        return std::nullopt;
      f.id = le16(p);
      std::memcpy(f.data.data(), p + 2, 8);
      return f;
    }
    case SerialFrame::Kind::Sdo0:
      if (xorOf(p, 10) != p[10]) return std::nullopt;
      f.id = le16(p);
      std::memcpy(f.data.data(), p + 2, 8);
      return f;
    case SerialFrame::Kind::Sdo1: {
      std::uint16_t crc = crc16(p, 11);
      // The reverse of the data frame's order: a CRC of 0x1234 is 0x34 in p[11] and 0x12 in p[12],
      // where the data frame has 0x12 first.
      if (p[11] != static_cast<std::uint8_t>(crc) || p[12] != static_cast<std::uint8_t>(crc >> 8))
        return std::nullopt;
      if (p[0] != 0x08) return std::nullopt;
      f.id = le16(p + 1);
      std::memcpy(f.data.data(), p + 3, 8);
      return f;
    }
    case SerialFrame::Kind::Sdo2:
      // This framing carries no identifier, so f.id keeps its default and the caller has to know
      // whom the frame belongs to.
      if (xorOf(p, 8) != p[8]) return std::nullopt;
      std::memcpy(f.data.data(), p, 8);
      return f;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> encodeDataFrame(std::uint16_t id, const Bytes8& data) {
  std::vector<std::uint8_t> f(kDataFrameLen);
  putLe16(f.data(), id);
  std::memcpy(f.data() + 2, data.data(), 8);
  std::uint16_t crc = crc16(f.data(), 10);
  f[10] = static_cast<std::uint8_t>(crc >> 8);
  f[11] = static_cast<std::uint8_t>(crc);
  return f;
}

// A mode other than 1 or 2 gets the mode 0 layout.
std::vector<std::uint8_t> encodeSdoFrame(int mode, std::uint16_t id, const Bytes8& data) {
  std::vector<std::uint8_t> f;
  if (mode == 1) {
    f.resize(kSdoMode1Len);
    f[0] = 0x08;
    putLe16(f.data() + 1, id);
    std::memcpy(f.data() + 3, data.data(), 8);
    // The CRC covers the lead byte, identifier and data, bytes 0 to 10, so it must come after all
    // of them are filled in.
    std::uint16_t crc = crc16(f.data(), 11);
    f[11] = static_cast<std::uint8_t>(crc);
    f[12] = static_cast<std::uint8_t>(crc >> 8);
  } else if (mode == 2) {
    f.resize(kSdoMode2Len);
    std::memcpy(f.data(), data.data(), 8);
    f[8] = xorOf(f.data(), 8);
  } else {
    f.resize(kSdoMode0Len);
    putLe16(f.data(), id);
    std::memcpy(f.data() + 2, data.data(), 8);
    f[10] = xorOf(f.data(), 10);
  }
  return f;
}

// On TooShort, BadCrc and BadMarker `out` is left as it was; on BadLength it already holds the
// type and the addresses, so only an Ok result makes it complete.
GatewayDecode decodeGateway(const std::uint8_t* p, std::size_t n, GatewayFrame& out) {
  if (p == nullptr || n < kGwBlockOverhead) return GatewayDecode::TooShort;
  std::uint16_t crc = crc16(p, n - 2);
  if (le16(p + n - 2) != crc) return GatewayDecode::BadCrc;
  if (std::memcmp(p, kMarker, 5) != 0) return GatewayDecode::BadMarker;
  // Clears what an earlier decode left, since a block fills only `block` and a message only the
  // length byte, identifier and data.
  out = GatewayFrame{};
  out.type = le16(p + 5);
  std::memcpy(out.sender.data(), p + 7, 4);
  std::memcpy(out.receiver.data(), p + 11, 4);
  std::memcpy(out.fixed.data(), p + 15, 3);
  if (out.type == kGwBlock) {
    // The type alone tells the two forms apart. A block has no length field: its size is whatever
    // lies between the head and the CRC.
    std::size_t len = n - kGwBlockOverhead;
    if (len == 0 || len > kGwMaxBlock) return GatewayDecode::BadLength;
    out.block.assign(p + 18, p + 18 + len);
    return GatewayDecode::Ok;
  }
  if (n != kGwMessageLen) return GatewayDecode::BadLength;
  // Passed on unchecked; the eight data bytes are copied whatever it says.
  out.lengthByte = p[18];
  out.id = le16(p + 19);
  std::memcpy(out.data.data(), p + 21, 8);
  return GatewayDecode::Ok;
}

namespace {
// Writes the 18 bytes both forms share: marker 5, type 2, sender 4, receiver 4 and 3 fixed bytes.
// That is why decodeGateway finds the block or the length byte at offset 18.
void gatewayHead(std::vector<std::uint8_t>& f, std::uint16_t type,
                 const std::array<std::uint8_t, 4>& sender,
                 const std::array<std::uint8_t, 4>& receiver) {
  f.insert(f.end(), kMarker, kMarker + 5);
  f.push_back(static_cast<std::uint8_t>(type));
  f.push_back(static_cast<std::uint8_t>(type >> 8));
  f.insert(f.end(), sender.begin(), sender.end());
  f.insert(f.end(), receiver.begin(), receiver.end());
  f.push_back(0x01);
  f.push_back(0x01);
  f.push_back(0x00);
}
// Must be the last step, as it covers everything in the vector so far and whatever is appended
// later would fall outside the CRC.
void gatewayCrc(std::vector<std::uint8_t>& f) {
  std::uint16_t crc = crc16(f.data(), f.size());
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
}
}  // namespace

std::vector<std::uint8_t> encodeGatewayMessage(std::uint16_t type,
                                               const std::array<std::uint8_t, 4>& sender,
                                               const std::array<std::uint8_t, 4>& receiver,
                                               std::uint16_t id, const Bytes8& data) {
  std::vector<std::uint8_t> f;
  f.reserve(kGwMessageLen);
  gatewayHead(f, type, sender, receiver);
  f.push_back(0x08);
  f.push_back(static_cast<std::uint8_t>(id));
  f.push_back(static_cast<std::uint8_t>(id >> 8));
  f.insert(f.end(), data.begin(), data.end());
  gatewayCrc(f);
  return f;
}

std::vector<std::uint8_t> encodeGatewayBlock(const std::array<std::uint8_t, 4>& sender,
                                             const std::array<std::uint8_t, 4>& receiver,
                                             const std::uint8_t* block, std::size_t n) {
  std::vector<std::uint8_t> f;
  f.reserve(n + kGwBlockOverhead);
  gatewayHead(f, kGwBlock, sender, receiver);
  // A null block adds nothing, which leaves only head and CRC; decodeGateway does not accept such
  // an empty block.
  if (block != nullptr) f.insert(f.end(), block, block + n);
  gatewayCrc(f);
  return f;
}

// Gives the address bytes in reverse order: parts 10, 20, 30, 40 come out as 40, 30, 20, 10.
std::optional<std::array<std::uint8_t, 4>> ipv4WireForm(const std::string_view dotted) {
  std::array<unsigned, 4> parts{};
  std::size_t part = 0;
  std::size_t digits = 0;
  for (char c : dotted) {
    if (c >= '0' && c <= '9') {
      // Leading zeros count as digits and the value stays decimal: 007 is 7, while 0007 is
      // refused.
      if (++digits > 3) return std::nullopt;
      parts[part] = parts[part] * 10u + static_cast<unsigned>(c - '0');
      if (parts[part] > 255) return std::nullopt;
    } else if (c == '.') {
      // An empty part, from a leading or doubled dot, is refused here. So is a fourth dot, before
      // `part` could index past the array.
      if (digits == 0 || ++part > 3) return std::nullopt;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  // Catches what the loop cannot: an empty text, too few parts, or a dot at the end.
  if (part != 3 || digits == 0) return std::nullopt;
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(parts[3]),
                                     static_cast<std::uint8_t>(parts[2]),
                                     static_cast<std::uint8_t>(parts[1]),
                                     static_cast<std::uint8_t>(parts[0])};
}

}  // namespace fwl::sim
