#pragma once
// The line file of a production-line run (fwloader-cli --line FILE): the
// nodes, each with its name, link, node number and link settings, plus the
// firmware file and the actions. It is read and checked whole before anything
// starts, so that a mistake in it never reaches a target.

#include <array>
#include <string>
#include <vector>

#include "app/cli/cli_options.h"

namespace fwl::cli {

// A line file larger than this is refused unread.
inline constexpr unsigned long long kLineFileMaxBytes = 1024 * 1024;
// Objects and arrays nested deeper than this are refused before parsing.
inline constexpr int kLineFileMaxDepth = 8;
inline constexpr std::size_t kLineMaxNodes = 64;

// What the settings file says of the links when a node gives no value of its own.
struct LinkDefaults {
  std::array<std::string, 8> comDevice;  // COM1..COM8
  int udpLocalPort = 49153;
};

struct LineNode {
  std::string name;
  CliOptions options;  // a single run's options for this node
};

struct LineConfig {
  std::string firmware;  // as the nodes open it (relative names taken from the line file's folder)
  std::vector<LineNode> nodes;
};

// Reads and checks the line file; `base` gives the level and the settings
// folder. Returns "" when the file can run, else one line naming the node and
// the key that are wrong (and `line` is left empty).
std::string ReadLineFile(const std::string& path, const CliOptions& base, const LinkDefaults& defaults,
                         LineConfig& line);

// The same check on a text already read (for tests and the fuzz target).
std::string ParseLineText(const std::string& text, const std::string& folder, const CliOptions& base,
                          const LinkDefaults& defaults, LineConfig& line);

}  // namespace fwl::cli
