#pragma once
// Description of a simulated controller node: its CPUs, their memory layout,
// revisions, applications and switch variants, and the faults to inject.
// Read from a small JSON node file or built in code by tests.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fwl::sim {

struct Revision {
  std::uint16_t number = 0;
  std::uint16_t index = 0;
  bool operator==(const Revision&) const = default;
};

// Where a CPU's application comes from at start.
struct AppSource {
  enum class Kind { Empty, Image, Synthetic };
  Kind kind = Kind::Empty;
  std::string imagePath;       // Kind::Image, relative to the node file's folder
  Revision revision{};         // Kind::Synthetic
  std::uint32_t length = 4096; // Kind::Synthetic: header length field (bytes from header + 8)
  std::uint32_t fillSeed = 1;  // Kind::Synthetic: pseudo-random code bytes
};

struct CpuConfig {
  std::uint8_t index = 0;            // position 0..7; address 0 for index 0, node + index else
  std::string name = "DXCU-A";       // up to 8 characters, at info block + 24
  Revision bootRevision{107, 2};
  std::uint32_t flashBase = 0x0;
  std::uint32_t flashSize = 0x40000;
  std::uint32_t protectedStart = 0x0;  // the loader's own area: never erased or programmed
  std::uint32_t protectedLength = 0x4000;
  std::uint32_t infoAddr = 0x2000;
  std::uint32_t appHeaderAddr = 0x8000;
  std::uint32_t updateEntry = 0x5000;   // application start here runs the bootloader updater
  std::uint32_t updateSource = 0x20000; // staged bootloader; its revision at + 0x410
  std::uint32_t blockSize = 1024;       // multiple of 256, 0..65280
  std::optional<std::uint8_t> switchVariant;  // 0..3; none: the application speaks no variant
  std::uint32_t appBaud = 9600;
  std::vector<std::uint32_t> loaderRates{9600, 19200, 38400};
  bool startInLoader = false;  // else the application runs when it is valid
  bool bufferWrite8 = false;   // request 0x31 read as 8-bit offset + count form
  AppSource app{};
};

// Most copies a duplicate fault sends of one answer.
inline constexpr std::uint32_t kMaxAnswerCopies = 16;

struct FaultSpec {
  enum class Kind { Drop, Corrupt, Delay, Refuse, Deaf, ProgFail, Garbage, BitFlip, Vanish, PowerCycle, Duplicate };
  Kind kind = Kind::Drop;
  // Which answers (drop, corrupt, delay, garbage, duplicate) or requests (refuse, vanish,
  // powercycle; bitflip: program requests only) it applies to.
  std::optional<std::uint32_t> nth;   // the nth matching one (1-based); with neither nth nor rate: all
  std::optional<double> rate;         // a fraction of the matching ones, drawn from the seed
  std::optional<std::uint8_t> req;    // request code filter
  std::optional<std::uint8_t> fn;     // function number filter (request 0x40)
  std::optional<std::uint8_t> cpu;    // CPU address filter
  std::optional<std::uint32_t> addr;  // progfail: programs at this address; bitflip: programs holding it
  std::optional<std::uint32_t> bit;   // bitflip: bit of the programmed bytes (byte bit / 8, bit bit % 8)
  std::uint32_t ms = 0;               // delay; vanish: this long after the request that sets it off
  std::uint32_t count = 0;            // refuse: how many (0 = every); progfail: failures per block;
                                      // duplicate: copies sent right behind the answer (0 = one)
  std::uint32_t baud = 0;             // deaf
  std::uint32_t len = 4;              // garbage bytes
};

struct NodeConfig {
  std::uint8_t node = 0;
  // The address the gateway names as sender in its frames and expects as
  // receiver; empty: the address it is bound to.
  std::string gatewayIp;
  std::uint64_t seed = 1;
  std::vector<CpuConfig> cpus;
  std::vector<FaultSpec> faults;
};

// The node the simulator plays when no file is given: CPU index 0 "DXCU-A" running
// an application P0100-01 that answers switch variant 0, and CPU index 1 "DXCU-B"
// in its loader with application P0200-03.
NodeConfig defaultNodeConfig();

// Fills cfg from a parsed node file; false with a message naming the member.
bool nodeConfigFromJson(const nlohmann::json& root, NodeConfig& cfg, std::string& error);
// Reads and parses a node file (at most 1 MiB).
bool loadNodeFile(const std::string& path, NodeConfig& cfg, std::string& error);
// Checks ranges and cross-field rules (unique positions, CPU index 0 present, memory
// areas inside the flash, ...).
bool validateNodeConfig(const NodeConfig& cfg, std::string& error);

// The memory of one CPU as it stands: flash contents and the running loader's
// revision (a bootloader update changes it). Saved at exit and loaded at the next
// start, so that a node keeps what was flashed into it from one run to the next.
struct CpuMemory {
  std::uint8_t index = 0;
  std::uint32_t flashBase = 0;
  Revision bootRevision{};
  std::vector<std::uint8_t> flash;
};

// Writes the memory file (through a temporary file that then replaces path).
bool saveNodeMemory(const std::string& path, const std::vector<CpuMemory>& cpus, std::string& error);
// Reads a memory file and checks it against cfg: one entry per CPU position of the
// node, each with the configured flash base and size.
bool loadNodeMemory(const std::string& path, const NodeConfig& cfg, std::vector<CpuMemory>& out,
                    std::string& error);

// "kind:key=value,key=value" as given on the command line, e.g. "drop:nth=3",
// "refuse:req=0x40,fn=0x0B", "deaf:baud=38400", "progfail:count=2",
// "bitflip:nth=2,cpu=0", "vanish:req=0x21,nth=5", "powercycle:req=0x21,nth=3",
// "duplicate:rate=0.1,count=3".
bool parseFaultSpec(const std::string& text, FaultSpec& out, std::string& error);
const char* faultKindName(FaultSpec::Kind k);

// "P0107-02" -> {107, 2}.
std::optional<Revision> parseRevisionText(const std::string& s);
// Decimal or 0x-hex, at most max.
std::optional<std::uint64_t> parseUnsigned(const std::string& s, std::uint64_t max);

}  // namespace fwl::sim
