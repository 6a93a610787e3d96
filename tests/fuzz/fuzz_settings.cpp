// Feeds arbitrary bytes to the settings file reader.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "support/loader_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fwl::test::LoaderRig rig;
  rig.Start();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  rig.loader->settings.ReadSettings(in);
  return 0;
}
