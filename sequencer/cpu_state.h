#pragma once
// What each CPU row needs, at a glance, from the records alone: the CPU record
// the connect read (and the flash runs kept up to date), the opened file's
// images and the last flash run's per-CPU outcome. Nothing is asked of the
// target; the comparison is the same skip test flash control makes before it
// decides to write a CPU.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fwl {

struct Records;

enum class CpuRowKind : std::uint8_t {
  None,      // no CPU connected in this row, or nothing to compare with yet
  UpToDate,  // the CPU holds the file's image: a flash would skip it
  Update,    // the CPU holds another revision (or unconfirmed data): a flash writes it
  Corrupt,   // its application fails its CRC-32
  Empty,     // no application at all
  NoImage,   // the opened file has no image for this CPU
  Unknown,   // a pass changed the target and was not verified: only a new connect tells
  Running,   // the running flash or erase run is at this CPU
  Flashed,   // the last run wrote and verified it
  Skipped,   // the last run found it current
  Failed,    // the last run failed on it
};

// The colour group a front-end shows a row's state in.
enum class CpuRowTone : std::uint8_t { None, Good, Pending, Bad, Neutral };

struct CpuRowState {
  CpuRowKind kind = CpuRowKind::None;
  CpuRowTone tone = CpuRowTone::None;
  std::string text;  // "up to date", "update P0310-01 → P0310-02", "failed: port lost", ...
};

// The state of CPU index `index` (row index + 1). With `afterRun` the last
// flash or erase run's outcome for that CPU is shown where it has one;
// `failureCause` is what the failed CPU is marked with ("port lost", ...).
CpuRowState CpuRowStateOf(const Records& rec, std::size_t index, bool afterRun, const std::string& failureCause);

// The CPU names of the opened file's images that no connected CPU carries,
// each once, in the file's order: a flash or verify run leaves those images
// unused. Empty when no file is open or no CPU is connected (a scan stopped by
// the operator leaves the CPUs found before the stop connected).
std::vector<std::string> ImagesWithoutCpu(const Records& rec);

// The names as a person reads them: "DXCU-C" or "DXCU-C, DXCU-D".
std::string NameList(const std::vector<std::string>& names);

// The cause of a failed flash or erase run in a few words: "port lost" when
// the port went away during it, else the reason of the log line that said why
// it failed ("Block trans ERROR"), else "failed".
std::string RunFailureCause(const Records& rec, bool portLost);

}  // namespace fwl
