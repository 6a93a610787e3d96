#pragma once
// The scripted target of the unit tests: a node of CPU loaders answering the
// flash protocol on the in-memory serial line (through a ScriptedSerialPeer)
// or through the in-memory gateway, with the faults a test switches on. Each
// CPU has flash memory, a block buffer and the facts a connect reads.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/fixtures/image_writer.h"
#include "support/link_frames.h"
#include "support/link_rig.h"
#include "support/scripted_serial_peer.h"

namespace fwl::test {

inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A loader's block buffer: emptied by buffer clear (0x30), 4 bytes at an
// offset from buffer write (0x31), a raw block after block start (0x33); its
// CRC16 (function 0x0C) is over whole 256-byte pages, and what never arrived
// reads 0xFF.
class FakeBlockBuffer {
 public:
  Bytes buffer;     // what arrived since the last clear
  int crcSkew = 0;  // added to the CRC16 the loader reports
  int clears = 0;

  void Clear() {
    ++clears;
    buffer.clear();
  }
  void Write4(std::size_t offset, const std::uint8_t* data) {
    if (buffer.size() < offset + 4) buffer.resize(offset + 4, 0xFF);
    std::copy_n(data, 4, buffer.begin() + static_cast<long>(offset));
  }
  std::uint8_t At(std::size_t i) const { return i < buffer.size() ? buffer[i] : 0xFF; }
  std::uint16_t Crc16(std::uint8_t pages) const {
    Bytes full = buffer;
    full.resize(static_cast<std::size_t>(pages) * 256, 0xFF);
    return static_cast<std::uint16_t>(CRC16calculation(full.data(), static_cast<std::uint32_t>(full.size())) + crcSkew);
  }
};

inline constexpr std::uint32_t kFakeHeader = 0x8000;     // where the application header lies
inline constexpr std::uint32_t kFakeFlashSize = 0x40000;

// One CPU's loader. The application header at headerAddr: tag (4 bytes),
// CRC-32 (4), length (4), revision index (2), revision number (2).
struct FakeCpu {
  std::uint8_t address = 0;
  std::string name;                     // in the information block: function 0x22 at infoAddr + 24 and + 28
  std::uint32_t blockSize = 1024;       // bytes; function 0x10 answers blockSize / 256
  std::uint16_t bootRevNo = 107, bootRevIdx = 2;
  std::uint32_t infoAddr = 0x2000, headerAddr = kFakeHeader;
  // Function 0x06 answers this whatever the range; none: the CRC-32 over the memory.
  std::optional<std::uint32_t> reportedCrc32;
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFakeFlashSize, 0xFF);
  FakeBlockBuffer block;
  std::uint32_t crcStart = 0;           // function 0x00
  std::uint32_t eraseLength = 0;        // function 0x0F
  bool updater = false;                 // the updater program was started (0x04 at 0x5000)
  bool gone = false;                    // vanished: answers nothing any more
  std::vector<std::pair<std::uint32_t, std::uint32_t>> erased;  // address, length
  int programs = 0;

  bool HasApplication() const;
  std::uint32_t AppLength() const;     // 0xFFFFFFFF without an application
  std::uint32_t AppRevision() const;   // index | number << 16; 0xFFFFFFFF without an application
  // Puts every data segment of the image into the memory.
  void Load(const fixtures::ImageLayout& layout);

  // The header fields as they stand in the memory.
  void SetTag(const std::string& tag);  // its first 4 bytes, NUL-padded
  void SetHeaderCrc(std::uint32_t crc) { PutLe32(&flash[headerAddr + 4], crc); }
  void SetAppLength(std::uint32_t length) { PutLe32(&flash[headerAddr + 8], length); }
  void SetAppRevision(std::uint16_t number, std::uint16_t index) {
    PutLe32(&flash[headerAddr + 12], index | (std::uint32_t{number} << 16));
  }
};

// A loader named DXCU-A with block size 256 holding application P0100-01 of
// 0x1000 bytes whose header CRC and computed CRC agree (0x12345678).
FakeCpu LoaderWithApplication(std::uint8_t address);

enum class Fault { None, Silence, Garbage, Corrupt, Foreign, Refuse, Vanish, Ignore };
const char* FaultName(Fault f);

// The node. On the serial line CPU 0 owns the line: its application listens at
// 9600, its loader at loaderRates until firmware-load mode fixes the line at
// 9600, and function 0x0B moves the line.
class FakeTarget {
 public:
  std::map<std::uint8_t, FakeCpu> cpus;  // by address
  FakeCpu& Add(FakeCpu c) {
    const std::uint8_t a = c.address;
    return cpus[a] = std::move(c);
  }

  // ---- the line and the application of CPU 0
  std::optional<int> appVariant;  // CPU 0 runs an application that speaks this switch variant
  std::set<std::uint32_t> loaderRates{9600, 19200, 38400};
  std::uint32_t lineRate = 0;     // 0: the loader's own rates
  std::set<std::uint32_t> blockOkRates{9600, 19200, 38400};  // serial rates at which blocks arrive intact
  bool udpBlockOk = true;                                      // blocks through the gateway arrive intact

  // ---- one fault for a request (code, function or -1, parameter or -1, CPU address or -1)
  std::uint8_t faultCode = 0;
  int faultFn = -1;
  int faultParam = -1;  // byte 3 of the request, -1: any
  int faultCpu = -1;
  Fault fault = Fault::None;

  // ---- the loaders' own refusals and delays
  int refusePrograms = 0;        // refuse the next n program requests
  bool silentErase = false;
  int eraseDelayTicks = 0;       // answer erase requests this many ticks late
  int crc32Skew = 0;             // added to the CRC-32 the loader computes
  bool silentUpdateStart = false;
  bool refuseRates = false;      // function 0x0B with a raised rate is refused
  bool refuseAllRates = false;   // every function 0x0B is refused
  bool keepApplicationOnUpdate = false;
  bool updateKeepsOldLoader = false;  // the update "succeeds" but the old bootloader stays
  std::optional<std::uint8_t> refuseResetOf;
  std::optional<std::uint32_t> flipAt;  // a program request over this address stores one bit wrong, answering OK

  // ---- what it was sent
  struct Seen {
    Bytes req;
    std::uint32_t baud;  // the tool's port rate (0 through the gateway)
    bool heard;
    std::uint32_t ms;    // the tool's clock when it arrived
  };
  std::uint32_t now = 0;   // the tool's clock, set by the test
  std::vector<Seen> seen;  // every flash request on the link, heard or not
  std::vector<Bytes> sdo;  // every SDO request heard
  std::optional<std::uint8_t> lastRate;  // parameter of the last function 0x0B taken
  std::vector<std::uint8_t> resets;      // CPU addresses reset, in order

  FakeCpu* Cpu(std::uint8_t addr);  // a CPU that is there and answers

  // Back to a fresh node without CPUs, answering where it was attached.
  void Reset() {
    MemorySerialLine* line = line_;
    const std::uint16_t id = answerId_;
    *this = FakeTarget{};
    line_ = line;
    answerId_ = id;
  }

  // The answer to a flash request, and the fault applied to it; expectBlock:
  // the length of a raw block that follows.
  std::optional<Bytes> Answer(const Bytes& r, bool serial, std::uint32_t baud, Fault& applied,
                              std::size_t& expectBlock);
  // A raw block arrived.
  void Block(const Bytes& b, bool serial, std::uint32_t baud);
  // An SDO request to CPU 0's application (frame mode 0..2 on the line, -1 through the gateway).
  std::optional<Bytes> Sdo(int mode, const Bytes& d, bool serial, std::uint32_t baud);

  // ---- on the serial line
  // The target answers through the peer on the device end of the line, at the rate of its host end.
  void Attach(ScriptedSerialPeer& peer, MemorySerialLine& line, std::uint16_t answerId);
  // The answer to one request taken by the peer, the faults put on the wire.
  std::optional<Bytes> Handle(ScriptedSerialPeer& peer, const Bytes& r);
  // Sends the answers that were held back and are due (once per tick).
  void Pump(ScriptedSerialPeer& peer);

  // ---- through the gateway 192.168.1.50 of the rig, answering as node `node`
  void GatewayStep(LinkRig& lr, std::uint8_t node);

 private:
  bool Heard(bool serial, std::uint32_t baud) const;
  std::optional<Bytes> Function(FakeCpu& c, const Bytes& r, bool serial);

  struct Later {
    int ticks;
    Bytes answer;
  };
  std::deque<Later> later_;
  std::uint8_t blockCpu_ = 0;
  MemorySerialLine* line_ = nullptr;
  std::uint16_t answerId_ = 0;
};

}  // namespace fwl::test
