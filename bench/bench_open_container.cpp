// Opening a 4 MiB container of four 1 MiB application images:
// - from the file: the open-firmware command with its pop-up answered;
// - from memory: the decoding alone (interpreter, image checksums, segment
//   walk), with the file's bytes already in their buffer;
// - the peak memory of `fwloader-cli --open` on the file, against the same
//   program started without an action, in the same run (FWL_BENCH_CLI=PATH
//   measures another build of the program instead of this one's).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/headless/headless_panel.h"
#include "platform/headless/null_links.h"
#include "platform/system_info.h"
#include "sequencer/firmware_loader.h"
#include "sim/fixtures/image_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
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

// The container written to a temporary file for as long as the object lives.
struct TempContainer {
  std::vector<std::uint8_t> bytes = FourMiBContainer();
  fs::path dir = fs::temp_directory_path() / ("fwl_bench_open_" + std::to_string(::getpid()));
  std::string path = (dir / "four.fct").string();
  TempContainer() {
    fs::create_directories(dir);
    fx::WriteFile(path, bytes);
  }
  ~TempContainer() { fs::remove_all(dir); }
};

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
  TempContainer file;
  Rig rig;
  for (auto _ : state) {
    rig.panel.fileAnswers.push_back({1, file.path});
    rig.loader.interp.CMD_OPEN_FW_Callback(rig.loader.rec.panelMain, 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
    if (!(rig.loader.rec.ubMcFlag1 & fwl::MFX_FIRMWARE_OPEN)) state.SkipWithError("open failed");
    rig.Tidy();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(file.bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(file.bytes.size());
}
BENCHMARK(BM_OpenContainerFile)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_DecodeContainerInMemory(benchmark::State& state) {
  const auto bytes = FourMiBContainer();
  Rig rig;
  for (auto _ : state) {
    // Untimed: the previous firmware goes and the file's bytes are put in place, as after reading.
    state.PauseTiming();
    rig.loader.rec.ContData = {};
    rig.loader.rec.ContData.pFileBuffer = fwl::FileBytes(bytes.data(), bytes.size());
    state.ResumeTiming();
    if (!rig.loader.interp.OpenLoadedFile("bench.fct", "fct")) state.SkipWithError("open failed");
    state.PauseTiming();
    rig.Tidy();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeContainerInMemory)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

// Runs fwloader-cli with `args` under /usr/bin/time and returns its peak
// resident set in bytes, or -1. The program is measured by a small parent: a
// child started straight from this (large) process would count this process's
// memory too, since the peak carries over a fork and an exec.
double CliPeakRss(const std::vector<std::string>& args, const std::string& report) {
  // FWL_BENCH_CLI measures another build of the program (an older one, for comparison).
  const char* cli = std::getenv("FWL_BENCH_CLI");
  std::vector<std::string> all{"/usr/bin/time", "-f", "%M", "-o", report, cli != nullptr ? cli : FWL_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::ifstream in(report);
  double kib = -1;
  if (!(in >> kib)) return -1;
  return kib * 1024.0;
}

void BM_CliOpenPeakRss(benchmark::State& state) {
  TempContainer file;
  const std::string settings = file.dir.string();  // holds no settings file: defaults are used
  double base = 0, open = 0;
  for (auto _ : state) {
    const std::string report = (file.dir / "rss.txt").string();
    const double b = CliPeakRss({"--settings-dir", settings}, report);
    const double o = CliPeakRss({"--settings-dir", settings, "--open", file.path}, report);
    if (b < 0 || o < 0) {
      state.SkipWithError("fwloader-cli failed, or /usr/bin/time (Debian package time) is missing");
      return;
    }
    base = std::max(base, b);
    open = std::max(open, o);
  }
  constexpr double MiB = 1024.0 * 1024.0;
  const auto fileBytes = static_cast<double>(file.bytes.size());
  state.counters["file_MiB"] = fileBytes / MiB;
  state.counters["rss_no_open_MiB"] = base / MiB;
  state.counters["rss_open_MiB"] = open / MiB;
  // Memory the open adds, per byte of the file.
  state.counters["added_per_file_byte"] = (open - base) / fileBytes;
  // The peak against the allowance of 3.7 MiB + 1.2 x the file (at most 1 to meet it).
  state.counters["of_allowance"] = open / (3.7 * MiB + 1.2 * fileBytes);
}
BENCHMARK(BM_CliOpenPeakRss)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
