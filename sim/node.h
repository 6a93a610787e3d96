#pragma once
// The controller node itself, free of any transport: its CPUs with their flash
// memory, block buffers, loaders and applications, the flash command protocol
// and the SDO switch-to-bootloader objects, and the state of its serial line.
// The transports feed requests in and send what comes back.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/frames.h"
#include "sim/node_config.h"

namespace fwl::sim {

using SimClock = std::chrono::steady_clock;

enum class CpuMode { Application, Loader, Updater };
const char* cpuModeName(CpuMode m);

// Answer code and reason codes of a refused flash request (byte 0 and bytes 4..7).
inline constexpr std::uint8_t kRefused = 0xEE;
enum class Refusal : std::uint32_t {
  UnknownRequest = 1,
  UnknownFunction = 2,
  OutOfRange = 3,
  Protected = 4,
  TooLong = 5,
  WrongMode = 6,
  Sequence = 7,
  BadParameter = 8,
  Injected = 9,
};
const char* refusalName(Refusal r);

// SDO abort codes the application answers with (command byte 0x80).
inline constexpr std::uint32_t kSdoAbortNoObject = 0x06020000;
inline constexpr std::uint32_t kSdoAbortNoSubindex = 0x06090011;
inline constexpr std::uint32_t kSdoAbortValue = 0x06090030;
inline constexpr std::uint32_t kSdoAbortLength = 0x06070010;
inline constexpr std::uint32_t kSdoAbortCommand = 0x05040001;

// The switch-to-bootloader variants an application may answer: the object it
// exposes, the write that hands over to the loader, and the serial frame mode.
struct SwitchVariant {
  std::uint32_t value;
  std::uint16_t index;
  std::uint8_t subindex;
  std::uint8_t command;
  std::uint8_t frameMode;
};
extern const std::array<SwitchVariant, 4> kSwitchVariants;

struct Cpu {
  CpuConfig cfg;
  std::uint8_t address = 0;
  CpuMode mode = CpuMode::Loader;
  bool fwLoad = false;  // firmware-load mode entered (request 0x03)
  Revision bootRev{};
  std::vector<std::uint8_t> flash;
  std::vector<std::uint8_t> buffer;  // block buffer, cfg.blockSize bytes
  std::optional<std::uint32_t> eraseLength;
  std::optional<std::uint32_t> crcStart;
  bool crcPrepared = false;
  std::uint16_t time1 = 50;    // ms: an SDO request complete after its first byte
  std::uint16_t time4 = 2000;  // ms: first block byte after the block acknowledgement
  std::uint16_t time5 = 1000;  // ms: block complete after its first byte
  std::uint16_t gatewayTimeout = 0;

  // Memory helpers (addresses are target addresses).
  bool inFlash(std::uint64_t addr, std::uint64_t len) const;
  bool touchesProtected(std::uint64_t addr, std::uint64_t len) const;
  std::uint8_t* at(std::uint32_t addr) { return flash.data() + (addr - cfg.flashBase); }
  const std::uint8_t* at(std::uint32_t addr) const { return flash.data() + (addr - cfg.flashBase); }

  // The application header: tag "QZ-U", CRC-32, length; revision index at +12 and
  // number at +14 (LE16 each).
  bool headerTagValid() const;
  std::uint32_t appLength() const;  // 0xFFFFFFFF without a header tag
  std::uint32_t headerCrc() const;
  std::uint32_t appRevisionWord() const;  // index | number << 16, 0xFFFFFFFF without a tag
  bool appValid() const;                  // tag, length inside the flash, CRC-32 matches
};

// A block the node waits for after acknowledging request 0x33.
struct BlockExpect {
  std::size_t cpu = 0;  // index into cpus()
  std::uint16_t length = 0;
  std::uint16_t number = 0;
  SimClock::time_point firstByteDeadline{};
  std::uint16_t completeMs = 1000;  // after the first byte
};

struct Reply {
  bool silent = true;  // nothing goes back
  Bytes8 data{};
  std::string note;    // for the transcript (refusals, ignored requests)
  std::string fault;   // fault the node applied to the request: refuse, progfail, bitflip,
                       // powercycle or vanish
  int cpu = -1;        // CPU address that answered
  // Effects once the answer has left the node (or would have, when a fault drops it).
  std::function<void(SimClock::time_point)> after;
};

class Node {
 public:
  // Builds the node: flash erased, information blocks written, applications loaded.
  static std::unique_ptr<Node> create(const NodeConfig& cfg, const std::string& baseDir,
                                      std::string& error);

  std::uint8_t nodeNumber() const { return cfg_.node; }
  std::uint16_t requestId() const { return static_cast<std::uint16_t>(0x600 + cfg_.node); }
  std::uint16_t answerId() const { return static_cast<std::uint16_t>(0x580 + cfg_.node); }
  const NodeConfig& config() const { return cfg_; }

  // A flash-protocol request (8 bytes) from either link, arriving at `now` (a
  // driver in virtual time passes its own clock; only the vanish fault reads it).
  Reply flashRequest(const Bytes8& req, bool serial, SimClock::time_point now = SimClock::now());
  // An SDO request; frameMode 0..2 on the serial line, -1 through the gateway.
  Reply sdoRequest(const Bytes8& req, int frameMode, SimClock::time_point now = SimClock::now());

  // Power cycle: every CPU starts again as at power-up (its application when
  // valid and not configured to start in the loader, else its loader) with its
  // flash as it is; block buffers, firmware-load mode, CRC start, erase length
  // and the monitoring times are lost, the line is back at the CPU 0's own rates.
  void powerCycle();
  std::uint32_t powerCycles() const { return powerCycles_; }

  // The node has vanished (a vanish fault fired, or vanishAt): from then on it
  // answers nothing, its links are gone. reappear() brings the links back with
  // the node as it was (it kept running while nobody could reach it).
  bool vanished(SimClock::time_point now) const { return vanishAt_ && now >= *vanishAt_; }
  const std::optional<SimClock::time_point>& vanishTime() const { return vanishAt_; }
  void vanishAt(SimClock::time_point t) { vanishAt_ = t; }
  void reappear() { vanishAt_.reset(); }

  // Serial line: whether bytes sent at this rate are heard, and which SDO frame
  // mode the CPU on the cable currently reads (-1: none, its loader runs).
  bool lineAccepts(std::uint32_t baud) const;
  int sdoFrameMode() const;
  std::string lineDescription() const;
  std::uint16_t frameTimeoutMs() const;

  // Block transfer after request 0x33.
  const std::optional<BlockExpect>& expectedBlock() const { return block_; }
  void blockReceived(const std::uint8_t* p, std::size_t n);
  void blockAbort() { block_.reset(); }

  std::vector<Cpu>& cpus() { return cpus_; }
  const std::vector<Cpu>& cpus() const { return cpus_; }
  Cpu* cpuByAddress(std::uint8_t address);
  Cpu* cpuByIndex(std::uint8_t index);

  FaultEngine& faults() { return faults_; }
  // Remarks made while building the node (an image whose header revision differs).
  const std::vector<std::string>& notes() const { return notes_; }

  // Status word of request 0x02: bit 0 loader runs, bit 1 firmware-load mode,
  // bit 2 updater runs, bit 3 application valid.
  static std::uint32_t statusWord(const Cpu& c);

 private:
  explicit Node(const NodeConfig& cfg);
  Reply refuse(const Cpu* c, std::uint8_t code, std::uint8_t fn, Refusal why);
  Reply answer(const Cpu& c, std::uint8_t code, const Bytes8& req);
  Reply functionRequest(Cpu& c, const Bytes8& req);
  void startCpu(Cpu& c);  // after reset: the application when valid, else the loader
  // Vanish and power-cycle rules for a request that reached CPU address cpu;
  // a reply when the request is lost to them.
  std::optional<Reply> requestFaults(const FaultSubject& s, SimClock::time_point now);

  NodeConfig cfg_;
  std::vector<Cpu> cpus_;
  FaultEngine faults_;
  std::optional<std::uint32_t> lineFixed_;  // set by firmware-load mode, function 0x0B and the switch to the loader
  std::optional<BlockExpect> block_;
  std::vector<std::string> notes_;
  std::optional<SimClock::time_point> vanishAt_;
  std::uint32_t powerCycles_ = 0;
};

// Builds a valid application into a CPU's flash at its header address.
void writeSyntheticApp(Cpu& c, const Revision& rev, std::uint32_t length, std::uint32_t seed);
// Programs the data segments of an image file into a CPU's flash; false with a
// message when the file is not a readable image or a segment lies outside.
bool loadImageIntoCpu(Cpu& c, const std::vector<std::uint8_t>& file, std::string& error,
                      std::string& warning);

}  // namespace fwl::sim
