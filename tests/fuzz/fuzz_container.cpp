// Feeds arbitrary bytes through the open-firmware command's decoding of a
// container file: the interpreter, then the image reader for every image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/loader_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fwl::test::LoaderRig rig;
  auto& fl = rig.Start();
  // The interpreter on its own, over an exact-size copy.
  {
    std::vector<std::uint8_t> bytes(data, data + size);
    fwl::ContDataRec cont;
    const auto r = fl.interp.IntInterpreter(bytes, cont);
    if (r == 0 && cont.pImages.size() != cont.ubImageCount) std::abort();
  }
  // The whole decoding as the open command does it after reading the file.
  fl.rec.ContData.pFileBuffer.assign(data, data + size);
  const bool open = fl.interp.OpenLoadedFile("fuzz.fct", "fct");
  if (open != ((fl.rec.ubMcFlag1 & fwl::MFX_FIRMWARE_OPEN) != 0)) std::abort();
  if (!open && !fl.rec.ContData.pImages.empty()) std::abort();
  return 0;
}
