// Opening a 4 MiB container of four 1 MiB application images: from the file
// (the open-firmware command with its pop-up answered) and from memory (the
// decoding alone: interpreter, image checksums, segment copies).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/headless/headless_panel.h"
#include "platform/headless/null_links.h"
#include "platform/system_info.h"
#include "sequencer/firmware_loader.h"
#include "sim/fixtures/image_writer.h"

namespace {

namespace fx = fwl::fixtures;

constexpr std::uint32_t kImageBytes = 1u << 20;

std::vector<std::uint8_t> FourMiBContainer() {
  fx::ContainerLayout layout;
  const char* cpus[] = {"DXCU-B", "DXCU-C", "DXCU-D", "DXCU-E"};
  for (int i = 0; i < 4; ++i) {
    // One application segment sized so that the whole image file is exactly 1 MiB:
    // 26 header bytes, 12 + 12 segment headers (erase range and data), 8 terminator bytes.
    fx::SampleOptions o;
    o.appBytes = kImageBytes - 26 - 24 - 8;
    o.seed = static_cast<std::uint32_t>(i + 1);
    layout.images.push_back(fx::Entry(cpus[i], fx::BuildImage(fx::ApplicationImage(cpus[i], 1, 0, o))));
  }
  return fx::BuildContainer(layout);
}

struct Rig {
  fwl::HeadlessPanel panel;
  fwl::NullSerialPort serial;
  fwl::NullSocketApi sockets;
  fwl::FixedSystemInfo system;
  fwl::FirmwareLoader loader{{panel, serial, sockets, system}};
  Rig() {
    system.dir = "/nonexistent-fwl-bench";
    loader.cmd.Startup({"-l9"});
  }
  void Tidy() {
    while (loader.hmi.uwHiQueueCounter != 0) loader.hmi.HmiGetQueue();
    panel.ResetTextBox(loader.rec.panelMain, fwl::MAIN_LOG);
  }
};

void BM_OpenContainerFile(benchmark::State& state) {
  const auto bytes = FourMiBContainer();
  const std::string path =
      (std::filesystem::temp_directory_path() / ("fwl_bench_open_" + std::to_string(::getpid()) + ".fct")).string();
  fx::WriteFile(path, bytes);
  Rig rig;
  for (auto _ : state) {
    rig.panel.fileAnswers.push_back({1, path});
    rig.loader.interp.CMD_OPEN_FW_Callback(rig.loader.rec.panelMain, 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
    if (!(rig.loader.rec.ubMcFlag1 & fwl::MFX_FIRMWARE_OPEN)) state.SkipWithError("open failed");
    rig.Tidy();
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_OpenContainerFile)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_DecodeContainerInMemory(benchmark::State& state) {
  const auto bytes = FourMiBContainer();
  Rig rig;
  for (auto _ : state) {
    rig.loader.rec.ContData = {};
    rig.loader.rec.ContData.pFileBuffer = bytes;
    if (!rig.loader.interp.OpenLoadedFile("bench.fct", "fct")) state.SkipWithError("open failed");
    rig.Tidy();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeContainerInMemory)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
