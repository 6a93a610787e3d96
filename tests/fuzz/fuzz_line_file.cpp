// Feeds arbitrary bytes to the line file reader of fwloader-cli --line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/cli/line_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fwl::cli::CliOptions base;
  fwl::cli::LinkDefaults defaults;
  for (std::size_t i = 0; i < defaults.comDevice.size(); ++i) defaults.comDevice[i] = "/dev/ttyS" + std::to_string(i);
  fwl::cli::LineConfig line;
  const std::string error = fwl::cli::ParseLineText(text, "/tmp", base, defaults, line);
  // Either the file runs or it says why; never both, never neither.
  if (error.empty() == line.nodes.empty()) __builtin_trap();
  return 0;
}
