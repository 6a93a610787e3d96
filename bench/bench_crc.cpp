// Throughput of the table-driven CRC-32 and CRC-16 over a 1 MiB buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "link/crc.h"

namespace {

constexpr std::uint32_t kSize = 1u << 20;

const std::vector<std::uint8_t>& Buffer() {
  static const std::vector<std::uint8_t> buf = [] {
    std::vector<std::uint8_t> b(kSize);
    std::uint32_t x = 0x12345678;
    for (auto& v : b) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
  }();
  return buf;
}

void BM_Crc32_1MiB(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(fwl::CRC32calculationS(b.data(), kSize));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Crc32_1MiB);

void BM_Crc16_1MiB(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(fwl::CRC16calculation(b.data(), kSize));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Crc16_1MiB);

}  // namespace
