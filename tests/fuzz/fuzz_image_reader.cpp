// Feeds arbitrary bytes to the image reader and checks what it reports. Each
// input is read twice: as it is, and with its image checksum made to match, so
// that mutations reach the segment walk behind the checksum test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "files/interpreter.h"
#include "link/crc.h"

namespace {

void Check(const std::vector<std::uint8_t>& bytes) {
  // An exact-size heap copy, so that a read past the end is caught.
  const fwl::FileBytes file(bytes.data(), bytes.size());
  fwl::ImgFileData rec;
  const auto r = fwl::Interpreter::McycleReadFwLoadFile(file.data(), static_cast<std::uint32_t>(file.size()), rec);
  // A rejection leaves no segments; an acceptance counts them and sets the kind.
  if (r < 0 && (!rec.pSegData.empty() || rec.udSegCount != 0)) std::abort();
  if (r >= 0 && (rec.udSegCount != rec.pSegData.size() || rec.ubKind == 0)) std::abort();
  // Data segments are their stated length and lie inside the file.
  if (r >= 0)
    for (const auto& s : rec.pSegData)
      if (!s.pData.empty() && (s.pData.size() != s.udLength || s.pData.data() < file.data() ||
                               s.pData.data() + s.pData.size() > file.data() + file.size()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  Check(bytes);
  if (bytes.size() >= 12) {
    const std::uint32_t crc = fwl::CRC32calculation(bytes.data() + 12, static_cast<std::uint32_t>(bytes.size() - 12), 0);
    for (int i = 0; i < 4; ++i) bytes[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    Check(bytes);
  }
  return 0;
}
