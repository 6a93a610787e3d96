#pragma once
// Decoded firmware image and its segments, and the buffer they refer into.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace fwl {

inline constexpr std::uint8_t IMG_KIND_APP = 0x01;
inline constexpr std::uint8_t IMG_KIND_BOOT = 0x02;
inline constexpr std::uint8_t IMG_KIND_USER = 0x04;

// The bytes of one firmware file, read once into a single allocation that is
// not zero-filled first. Image and segment records refer into it instead of
// holding copies, so it must live as long as they do; moving it moves only the
// pointer, never the bytes, and the views stay valid.
class FileBytes {
 public:
  FileBytes() = default;
  // Room for `n` bytes, undefined until written. Throws std::bad_alloc.
  explicit FileBytes(std::size_t n) : bytes_(n != 0 ? new std::uint8_t[n] : nullptr), size_(n) {}
  // A copy of `n` bytes (tests, benchmarks and fuzzing start from memory).
  FileBytes(const std::uint8_t* src, std::size_t n) : FileBytes(n) {
    if (n != 0) std::memcpy(bytes_.get(), src, n);
  }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> view() const { return {bytes_.get(), size_}; }
  // Keeps the first `n` bytes (a read that returned fewer than asked for).
  void Truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

struct ImgSegData {
  std::uint32_t udAddress = 0;
  std::uint32_t udLength = 0;
  std::uint32_t udType = 0;              // consumers test the top byte
  std::span<const std::uint8_t> pData;   // the data in the file's bytes (types 1 to 3), else empty
  std::uint32_t udAppCrc = 0;            // data bytes 4..7
  std::uint32_t udAppLength = 0;         // data bytes 8..11
  std::array<char, 8> chAppInfo{};      // data bytes 24..31
};

struct ImgFileData {
  std::vector<ImgSegData> pSegData;
  std::uint16_t uwRevNumber = 0;
  std::uint16_t uwRevIndex = 0;
  std::uint32_t udImageLength = 0;
  std::uint32_t udImageCrc = 0;
  std::span<const std::uint8_t> pImage;  // a container image's bytes in the file, until the reader accepts it
  std::uint32_t udSegCount = 0;
  std::uint16_t uwSpare = 0;
  std::array<char, 9> chCpu{};
  std::uint8_t ubKind = 0;
  std::uint32_t udAppCrc = 0;
  std::uint32_t udAppLength = 0;
  std::array<char, 8> chAppInfo{};
  std::uint16_t uwBootRevNumber = 0;
  std::uint16_t uwBootRevIndex = 0;
};

// The opened firmware file: a container's texts and its images, or a single
// image held as a container of one image with empty texts.
struct ContDataRec {
  std::array<char, 11> chDate{};
  std::array<char, 9> chTime{};
  std::array<char, 31> chAuthor{};
  std::array<char, 21> chVersion{};
  std::uint8_t ubImageCount = 0;
  std::vector<ImgFileData> pImages;
  FileBytes pFileBuffer;  // the whole file; pImages and their segments refer into it
};

}  // namespace fwl
