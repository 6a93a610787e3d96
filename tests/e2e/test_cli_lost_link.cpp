// fwloader-cli when the node vanishes in the middle of programming: the far
// end of the pseudo-terminal is closed while blocks are on their way. The run
// must end on its own, promptly, with the failure text, exit 1 and the cause.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sim/fixtures/image_writer.h"
#include "support/cli_sim.h"
#include "support/run_process.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;
namespace fx = fwl::fixtures;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


TEST(CliLostLink, NodeVanishingMidFlashEndsTheRunWithExitOne) {
  const fs::path dir = fs::temp_directory_path() / ("fwl_cli_lost_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  sim::NodeConfig cfg;
  cfg.node = 5;
  sim::CpuConfig cpu;
  cpu.name = "DXCU-A";
  cpu.startInLoader = true;
  cfg.cpus.push_back(cpu);
  CliSimNode node;
  std::string error;
  ASSERT_TRUE(node.Start(SimLink::Serial, cfg, error)) << error;

  // Block mode at 38400 (the defaults); about sixty blocks, so that the node
  // can be taken away while they are on their way.
  const std::string image = (dir / "big.bin").string();
  ASSERT_TRUE(fx::WriteFile(image, fx::BuildImage(fx::ApplicationImage("DXCU-A", 301, 2, {.appBytes = 60000}))));
  auto args = node.LinkArgs();
  args.insert(args.end(), {"--level", "9", "--settings-dir", dir.string(), "--node", "5", "--open", image, "--flash"});
  ChildProcess cli(FWL_CLI_PATH, args);
  if (!cli.WaitForOutput("FW FLASH: Target CPU = DXCU-A\n", 60s)) {
    const auto early = cli.Wait(10s);
    FAIL() << early.out << early.err;
  }
  const auto deadline = Clock::now() + 20s;
  while (RequestsSeen(*node.node, 0x21) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_GE(RequestsSeen(*node.node, 0x21), 2u) << cli.out();
  node.node->stop();  // closes the master: the tool's line hangs up

  const auto gone = Clock::now();
  const auto r = cli.Wait(30s);
  const auto took = Clock::now() - gone;
  EXPECT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_LT(took, 10s);
  EXPECT_EQ(r.out.find("FINISHED O.K."), std::string::npos) << r.out;
  EXPECT_TRUE(HasLine(r.out, "FW FLASH: NOT GOOD, TRY AGAIN !")) << r.out;
  // On a line of its own, not glued to the progress dots.
  EXPECT_NE(r.out.find("\nCOM 1: port gone: "), std::string::npos) << r.out;
  // The cause a person can act on: the port, and that its device went away.
  EXPECT_NE(r.err.find("COM 1: port gone: " + node.node->devicePath()), std::string::npos) << r.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fwl::test
