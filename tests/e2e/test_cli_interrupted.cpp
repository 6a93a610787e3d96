// A flash interrupted half way is finished by running the same command again:
// fwloader-cli killed, the node power-cycled, the link lost, each in the middle
// of programming, over a pseudo-terminal and over UDP on 127.0.0.1. The
// interrupted run never reports success and ends within its time-out budget;
// the next run leaves the node holding the image byte for byte.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "files/interpreter.h"
#include "sequencer/block_cutting.h"
#include "sim/fixtures/image_writer.h"
#include "support/cli_sim.h"
#include "support/run_process.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;
namespace fx = fwl::fixtures;
using namespace std::chrono_literals;

constexpr std::uint8_t kNode = 7;
// Twelve blocks of 256 bytes: programming lasts long enough to be cut into.
constexpr std::uint32_t kBlockSize = 256;
// Short answer time-outs and few retries, so that a silent node is given up
// on soon; generous enough for a machine busy with other tests.
const std::vector<std::string> kTimes = {"--time2", "400", "--time3", "400", "--retries", "2"};
// What an interrupted run may take at most before it has to have ended, and
// what a complete run may take: far above what either needs, far below the
// CLI's own 300 s watchdog, so that a run that hangs shows as a failure.
constexpr auto kFailBudget = 45s;
constexpr auto kRunLimit = 90s;

enum class Cut { Kill, PowerCycle, LinkLost };

const char* CutName(Cut c) {
  switch (c) {
    case Cut::Kill: return "Killed";
    case Cut::PowerCycle: return "PowerCycled";
    case Cut::LinkLost: return "LinkLost";
  }
  return "?";
}

// A loader holding an older application, to be replaced.
sim::NodeConfig LoaderNode() { return OldAppNode(kNode, {{"DXCU-A", kBlockSize}}); }

fx::ImageLayout Image() { return fx::ApplicationImage("DXCU-A", 301, 2, {.appBytes = 3000, .seed = 31}); }

// Program requests (0x21) the node has seen so far.
std::size_t Programs(sim::NodeSim& node) { return RequestsSeen(node, 0x21); }


// One interrupted flash and its second run, on a node of its own.
void InterruptThenRunAgain(Cut cut, SimLink link, const fs::path& dir) {
  SCOPED_TRACE(std::string(CutName(cut)) + " over " + LinkName(link));
  sim::NodeConfig cfg = LoaderNode();
  // The cut comes at the fourth program request. To be killed there for sure,
  // the CLI is held by a late answer to it.
  sim::FaultSpec f;
  f.kind = cut == Cut::Kill         ? sim::FaultSpec::Kind::Delay
           : cut == Cut::PowerCycle ? sim::FaultSpec::Kind::PowerCycle
                                    : sim::FaultSpec::Kind::Vanish;
  f.ms = cut == Cut::Kill ? 1000 : 0;
  f.req = 0x21;
  f.nth = 4;
  cfg.faults = {f};
  CliSimNode node;
  std::string error;
  ASSERT_TRUE(node.Start(link, cfg, error)) << error;
  fs::create_directories(dir);
  const std::string fw = (dir / "a.fct").string();
  fx::ContainerLayout container;
  container.images.push_back(fx::Entry("DXCU-A", fx::BuildImage(Image())));
  ASSERT_TRUE(fx::WriteFile(fw, fx::BuildContainer(container)));
  // Built afresh for each run: a new link after a lost one has a new device.
  const auto args = [&] {
    auto a = node.LinkArgs();
    a.insert(a.end(), {"--settings-dir", dir.string(), "--node", std::to_string(kNode), "--open", fw, "--flash"});
    a.insert(a.end(), kTimes.begin(), kTimes.end());
    return a;
  };

  // ---- the interrupted run
  const auto started = std::chrono::steady_clock::now();
  ProcessResult first;
  {
    ChildProcess cli(FWL_CLI_PATH, args());
    if (cut == Cut::Kill) {
      // Killed while it waits for the fourth block's program answer.
      while (Programs(*node.node) < 4 && std::chrono::steady_clock::now() - started < kFailBudget)
        cli.WaitForOutput("\x01", 2ms);  // keeps its output flowing meanwhile
      cli.Signal(SIGKILL);
    }
    first = cli.Wait(kFailBudget);
  }
  EXPECT_FALSE(first.timedOut) << "the interrupted run did not end within its budget\n" << first.out << first.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, kFailBudget);
  EXPECT_FALSE(HasLine(first.out, "FW FLASH: FINISHED O.K.")) << first.out;
  EXPECT_GE(Programs(*node.node), 4u) << "cut in the middle of programming";
  EXPECT_FALSE(MemoryHolds(*node.node, 0, Image())) << "the image was not all in";
  if (cut != Cut::Kill) {
    EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
    EXPECT_EQ(first.err.rfind("fwloader-cli: ", 0), 0u) << "a cause on stderr: " << first.err;
  }

  // ---- after a lost link: a new one, to the node as it was
  if (cut == Cut::LinkLost) {
    EXPECT_TRUE(node.node->vanished());
    ASSERT_TRUE(node.node->reopenLinks(error)) << error;
  }

  // ---- the same command again
  node.node->clearTranscript();
  const ProcessResult second = RunProcess(FWL_CLI_PATH, args(), {{}, kRunLimit});
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_TRUE(HasLine(second.out, "FW FLASH: FINISHED O.K.")) << second.out;
  EXPECT_TRUE(MemoryHolds(*node.node, 0, Image()));
  EXPECT_GT(Programs(*node.node), 0u) << "programmed again, not skipped";
}

// The six cases run side by side: each spends most of its time waiting for
// answers that do not come (the CPU positions the node lacks, the time-outs
// after the cut), so together they take about as long as one.
TEST(CliInterrupted, RunningTheSameCommandAgainFinishesTheFlash) {
  const fs::path root = fs::temp_directory_path() / ("fwl_cli_interrupted_" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::vector<std::thread> runs;
  for (SimLink link : {SimLink::Serial, SimLink::Udp}) {
    if (link == SimLink::Udp && !LoopbackOnly()) {
      ::testing::Test::RecordProperty("udp", "skipped: another loopback address is present");
      continue;
    }
    for (Cut cut : {Cut::Kill, Cut::PowerCycle, Cut::LinkLost}) {
      const fs::path dir = root / (std::string(CutName(cut)) + LinkName(link));
      runs.emplace_back([cut, link, dir] { InterruptThenRunAgain(cut, link, dir); });
    }
  }
  for (auto& t : runs) t.join();
  fs::remove_all(root);
}

}  // namespace
}  // namespace fwl::test
