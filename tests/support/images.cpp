/*
 * Turns image layouts into an in-memory container and has a loader open it, each step feeding the
 * next: layout, built image, container entry, file buffer.
 */
#include "support/images.h"

namespace fwl::test {

fixtures::ImageLayout BootUpdateImage(std::uint16_t bootNo, std::uint16_t bootIdx) {
  namespace fx = fixtures;
  fx::ImageLayout l;
  l.kind = fx::ImageKind::BootloaderUpdate;
  l.cpu = "DXCU-A";
  l.revNumber = 900;
  l.revIndex = 1;
  l.bootRevNumber = bootNo;
  l.bootRevIndex = bootIdx;
  // The erase range runs from 0x8000 to 0x8000 + 0x19000 = 0x21000, past the end of the second
  // segment at 0x20000 + 1100 = 0x2044C.
  l.segments = {fx::EraseRange(0x8000, 0x19000), fx::ApplicationData(0x8000, fx::Pattern(600, 4)),
                fx::ApplicationData(0x20000, fx::Pattern(1100, 5))};
  return l;
}

std::vector<std::uint8_t> ContainerOf(const std::vector<fixtures::ImageLayout>& layouts) {
  fixtures::ContainerLayout c;
  for (const auto& l : layouts) c.images.push_back(fixtures::Entry(l.cpu, fixtures::BuildImage(l)));
  return fixtures::BuildContainer(c);
}

bool OpenImages(FirmwareLoader& fl, const std::vector<fixtures::ImageLayout>& layouts, const std::string& name) {
  // Clears what an earlier open left behind before the new buffer goes in.
  fl.rec.ContData = {};
  const std::vector<std::uint8_t> file = ContainerOf(layouts);
  fl.rec.ContData.pFileBuffer = FileBytes(file.data(), file.size());
  return fl.interp.OpenLoadedFile(name, "fct");
}

}  // namespace fwl::test
