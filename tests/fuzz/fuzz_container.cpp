// Feeds arbitrary bytes through the open-firmware command's decoding of a
// container file: the interpreter, then the image reader for every image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/loader_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fwl::test::LoaderRig rig;
  auto& fl = rig.Start();
  // The interpreter on its own, over an exact-size copy: every image it
  // accepts lies inside the bytes.
  {
    fwl::ContDataRec cont;
    cont.pFileBuffer = fwl::FileBytes(data, size);
    const auto file = cont.pFileBuffer.view();
    const auto r = fl.interp.IntInterpreter(file, cont);
    if (r == 0 && cont.pImages.size() != cont.ubImageCount) std::abort();
    if (r == 0)
      for (const auto& img : cont.pImages)
        if (img.pImage.size() != img.udImageLength ||
            (!img.pImage.empty() &&
             (img.pImage.data() < file.data() || img.pImage.data() + img.pImage.size() > file.data() + file.size())))
          std::abort();
  }
  // The whole decoding as the open command does it after reading the file.
  fl.rec.ContData.pFileBuffer = fwl::FileBytes(data, size);
  const bool open = fl.interp.OpenLoadedFile("fuzz.fct", "fct");
  if (open != ((fl.rec.ubMcFlag1 & fwl::MFX_FIRMWARE_OPEN) != 0)) std::abort();
  if (!open && (!fl.rec.ContData.pImages.empty() || !fl.rec.ContData.pFileBuffer.empty())) std::abort();
  if (open) {
    // The decoded segments stay readable inside the held file.
    const auto file = fl.rec.ContData.pFileBuffer.view();
    for (const auto& img : fl.rec.ContData.pImages)
      for (const auto& seg : img.pSegData)
        if (!seg.pData.empty() &&
            (seg.pData.data() < file.data() || seg.pData.data() + seg.pData.size() > file.data() + file.size()))
          std::abort();
  }
  return 0;
}
