#pragma once
// The tool's side of the wire, as small as the tests need it: frames built and
// checked here by hand (not with the simulator's own codecs), a pseudo-terminal
// client that sets its line rate like a serial port, a UDP client, and a
// minimal image-file builder.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using B8 = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t kRefused = 0xEE;

std::uint16_t crc16(const Bytes& b, std::size_t n);

// 12-byte data frame: id LE, 8 bytes, CRC16 high byte first.
Bytes dataFrame(std::uint16_t id, const B8& d);
// SDO frames: mode 0 (11 bytes, XOR), 1 (13 bytes, 0x08, CRC16 low first), 2 (9 bytes, XOR).
Bytes sdoFrame(int mode, std::uint16_t id, const B8& d);
std::optional<B8> parseDataFrame(const Bytes& f, std::uint16_t id);
std::optional<B8> parseSdoFrame(int mode, const Bytes& f, std::uint16_t id);

B8 req(std::uint8_t code, std::uint8_t cpu, std::uint8_t b2 = 0, std::uint8_t b3 = 0,
       std::uint32_t word = 0);
B8 fn(std::uint8_t cpu, std::uint8_t function, std::uint32_t data = 0, std::uint8_t param = 0);
B8 sdo(std::uint8_t cmd, std::uint16_t index, std::uint8_t sub, std::uint32_t value);
std::uint32_t word(const B8& a);  // bytes 4..7 little-endian
std::uint16_t lo16(const B8& a);  // bytes 4..5
std::uint16_t hi16(const B8& a);  // bytes 6..7

// A client on the terminal side of the simulator's pseudo-terminal.
class PtyClient {
 public:
  explicit PtyClient(const std::string& path);
  ~PtyClient();
  PtyClient(const PtyClient&) = delete;
  PtyClient& operator=(const PtyClient&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void setBaud(std::uint32_t baud);
  void send(const Bytes& b);
  Bytes readFor(int ms);                      // everything arriving within ms
  Bytes readN(std::size_t n, int timeoutMs);  // stops at n bytes
  void drain() { readFor(30); }

  // Sends a data frame for node and returns the answer's eight bytes.
  std::optional<B8> request(const B8& r, std::uint8_t node = 0, int timeoutMs = 1500);

 private:
  int fd_ = -1;
};

class UdpClient {
 public:
  explicit UdpClient(std::uint16_t port);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  void sendRaw(const Bytes& b);
  std::optional<Bytes> recv(int timeoutMs);

  static Bytes message(std::uint16_t type, const std::array<std::uint8_t, 4>& sender,
                       const std::array<std::uint8_t, 4>& receiver, std::uint16_t id,
                       const B8& d);
  static Bytes block(const std::array<std::uint8_t, 4>& sender,
                     const std::array<std::uint8_t, 4>& receiver, const Bytes& data);

  // A data (0x19) or SDO (0x12) request; returns the answer bytes after checking
  // the answer's length, CRC, marker, addresses, type and identifier.
  std::optional<B8> request(const B8& r, std::uint8_t node = 0, bool sdo = false,
                            int timeoutMs = 1000);
  void sendBlock(const Bytes& data);

  std::array<std::uint8_t, 4> local{1, 0, 0, 127};    // 127.0.0.1 in wire order
  std::array<std::uint8_t, 4> gateway{1, 0, 0, 127};
  std::string lastProblem;

 private:
  int fd_ = -1;
  std::uint16_t port_;
};

// Either link, for the flash sequences the tests run over both.
struct Link {
  virtual ~Link() = default;
  virtual std::optional<B8> ask(const B8& r) = 0;
  virtual void block(const Bytes& data) = 0;
  virtual void afterFwLoad() {}
};

struct SerialLink : Link {
  PtyClient& pty;
  std::uint8_t node;
  SerialLink(PtyClient& p, std::uint8_t n) : pty(p), node(n) {}
  std::optional<B8> ask(const B8& r) override { return pty.request(r, node); }
  void block(const Bytes& data) override { pty.send(data); }
  void afterFwLoad() override { pty.setBaud(9600); }
};

struct UdpLink : Link {
  UdpClient& udp;
  std::uint8_t node;
  UdpLink(UdpClient& u, std::uint8_t n) : udp(u), node(n) {}
  std::optional<B8> ask(const B8& r) override { return udp.request(r, node); }
  void block(const Bytes& data) override { udp.sendBlock(data); }
};

// ---------------------------------------------------------------- images

// A segment to program (the tests' flash sequences work segment by segment).
struct Segment {
  std::uint32_t addr = 0;
  std::uint32_t type = 1;  // top byte of the type word
  Bytes data;
};

// Application data starting with the header as the simulated node reads it:
// tag "QZ-U", CRC-32 and length of the bytes from header + 8, revision index at
// +12 and number at +14.
Bytes appData(std::uint16_t revNumber, std::uint16_t revIndex, std::size_t totalLen,
              std::uint32_t seed);

// Flash sequence as the tool would run it: firmware-load mode, erase, program
// every block of seg (block or buffer mode), then the CRC-32 from start over len.
struct FlashResult {
  bool ok = false;
  std::string step;
  std::uint32_t crc = 0;
};
FlashResult programSegment(Link& link, std::uint8_t cpu, const Segment& seg, std::uint32_t blockSize,
                           bool blockMode, bool erase = true, bool checkCrc = true);
std::optional<std::uint32_t> targetCrc(Link& link, std::uint8_t cpu, std::uint32_t start,
                                       std::uint32_t len);

// A fresh folder under /tmp, removed with everything in it at the end of the test.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

}  // namespace simtest
