// Feeds arbitrary bytes to the image reader and checks what it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "files/interpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fwl::ImgFileData rec;
  const auto r = fwl::Interpreter::McycleReadFwLoadFile(data, static_cast<std::uint32_t>(size), rec);
  // A rejection leaves no segments; an acceptance counts them and sets the kind.
  if (r < 0 && (!rec.pSegData.empty() || rec.udSegCount != 0)) std::abort();
  if (r >= 0 && (rec.udSegCount != rec.pSegData.size() || rec.ubKind == 0)) std::abort();
  if (r >= 0)
    for (const auto& s : rec.pSegData)
      if (!s.pData.empty() && s.pData.size() != s.udLength) std::abort();

  // The owning form releases its buffer exactly when the image is accepted.
  std::vector<std::uint8_t> buffer(data, data + size);
  fwl::ImgFileData again;
  if (fwl::Interpreter::McycleReadFwLoadFile(buffer, again) != r) std::abort();
  if ((r >= 0) != buffer.empty() && size != 0) std::abort();
  return 0;
}
