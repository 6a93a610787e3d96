// Idle cost of the running program as the headless front-end runs it: the main
// and text ticks in real time with nothing to do (terms accepted, no link, the
// sequencer idle). Reports the CPU time spent as a share of the wall time, the
// main ticks per second (500 when no tick is lost) and the wake-ups per second.
// BM_IdleTicks is the driver as the program uses it (quiet ticks batched);
// BM_IdleTicksPacedEveryTick the same driver without the hints, waking for
// every tick, as the baseline of the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "platform/headless/headless_panel.h"
#include "platform/headless/null_links.h"
#include "platform/system_info.h"
#include "sequencer/firmware_loader.h"

namespace {

void RunIdle(benchmark::State& state, bool hints) {
  fwl::HeadlessPanel panel;
  fwl::NullSerialPort serial;
  fwl::NullSocketApi sockets;
  fwl::FixedSystemInfo system;
  system.dir = "/nonexistent";
  fwl::FirmwareLoader loader({panel, serial, sockets, system});
  loader.cmd.Startup({});
  loader.cmd.INTRO_CMD_ACCEPT_Callback(loader.rec.panelIntro, 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
  if (!hints) panel.SetTickHints(nullptr, nullptr);
  const auto seconds = std::chrono::seconds(state.range(0));
  double cpu = 0, wall = 0;
  long ticks = 0, sleeps = 0;
  for (auto _ : state) {
    const std::clock_t c0 = std::clock();
    const auto w0 = std::chrono::steady_clock::now();
    const long t0 = panel.ticks;
    const long s0 = panel.sleeps;
    panel.RunRealTimeUntil([] { return false; }, seconds);
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    ticks += panel.ticks - t0;
    sleeps += panel.sleeps - s0;
  }
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
  state.counters["main_ticks_per_s"] = static_cast<double>(ticks) / wall;
  state.counters["wakeups_per_s"] = static_cast<double>(sleeps) / wall;
}

void BM_IdleTicks(benchmark::State& state) { RunIdle(state, true); }
BENCHMARK(BM_IdleTicks)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleTicksPacedEveryTick(benchmark::State& state) { RunIdle(state, false); }
BENCHMARK(BM_IdleTicksPacedEveryTick)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
