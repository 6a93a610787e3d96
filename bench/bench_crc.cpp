// Throughput of CRC-32 and CRC-16 over a 1 MiB buffer: the sliced functions the
// tool uses and their per-byte forms (one table step per byte) as the baseline.
// The Speedup benchmarks time both forms alternately in the same loop and
// report the ratio, so that a busy machine slows both alike.
#include <benchmark/benchmark.h>

#include <time.h>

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

void BM_Crc32PerByte_1MiB(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(fwl::CRC32calculationPerByte(b.data(), kSize));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Crc32PerByte_1MiB);

void BM_Crc16PerByte_1MiB(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(fwl::CRC16calculationPerByte(b.data(), kSize));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Crc16PerByte_1MiB);

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times `fast` and `slow` alternately on the same buffer; counters in GB/s
// (10^9 bytes per second of thread CPU time) and their ratio.
template <typename Fast, typename Slow>
void Speedup(benchmark::State& state, Fast fast, Slow slow) {
  const auto& b = Buffer();
  double fastSec = 0, slowSec = 0;
  for (auto _ : state) {
    double t0 = ThreadCpuSeconds();
    benchmark::DoNotOptimize(fast(b.data(), kSize));
    double t1 = ThreadCpuSeconds();
    benchmark::DoNotOptimize(slow(b.data(), kSize));
    double t2 = ThreadCpuSeconds();
    fastSec += t1 - t0;
    slowSec += t2 - t1;
  }
  const double bytes = static_cast<double>(state.iterations()) * kSize;
  state.counters["sliced_GBps"] = bytes / fastSec / 1e9;
  state.counters["per_byte_GBps"] = bytes / slowSec / 1e9;
  state.counters["speedup"] = slowSec / fastSec;
}

void BM_Crc32Speedup(benchmark::State& state) {
  Speedup(
      state, [](const std::uint8_t* d, std::uint32_t n) { return fwl::CRC32calculationS(d, n); },
      [](const std::uint8_t* d, std::uint32_t n) { return fwl::CRC32calculationPerByte(d, n); });
}
BENCHMARK(BM_Crc32Speedup)->Unit(benchmark::kMillisecond);

void BM_Crc16Speedup(benchmark::State& state) {
  Speedup(
      state, [](const std::uint8_t* d, std::uint32_t n) { return fwl::CRC16calculation(d, n); },
      [](const std::uint8_t* d, std::uint32_t n) { return fwl::CRC16calculationPerByte(d, n); });
}
BENCHMARK(BM_Crc16Speedup)->Unit(benchmark::kMillisecond);

}  // namespace
