// fwloader-cli --connect-attempts: a connect that ends in "cannot connect to
// Target" is made again, the link chosen anew, until one succeeds or the
// attempts are used up; every attempt's lines stay in the log.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "sim/fixtures/demo.h"
#include "sim/fixtures/image_writer.h"
#include "support/cli_sim.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;
namespace fx = fwl::fixtures;
using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CliConnectAttempts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, bytes] : fx::DemoFiles()) scratch_.Write(name, bytes);
    std::string error;
    ASSERT_TRUE(sim::loadNodeFile((dir_ / fx::kDemoNodeFile).string(), demo_, error)) << error;
    for (auto& c : demo_.cpus)
      if (c.app.kind == sim::AppSource::Kind::Image) c.app.imagePath = (dir_ / c.app.imagePath).string();
  }
  // The demo node with the fifth answer it sends corrupted: without
  // repetitions that answer ends the first connect in "cannot connect".
  sim::NodeConfig Garbled() const {
    sim::NodeConfig cfg = demo_;
    sim::FaultSpec corrupt;
    corrupt.kind = sim::FaultSpec::Kind::Corrupt;
    corrupt.nth = 5;
    cfg.faults.push_back(corrupt);
    return cfg;
  }
  std::vector<std::string> Args(const CliSimNode& node, std::vector<std::string> more) const {
    auto args = node.LinkArgs();
    args.insert(args.end(), {"--settings-dir", dir_.string(), "--retries", "0"});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  ScratchDir scratch_{"fwl_cli_attempts_"};
  const fs::path& dir_ = scratch_.path();
  sim::NodeConfig demo_;
};

// One garbled answer: with one attempt the run fails as before; with three
// the second attempt connects and the flash ends O.K.
TEST_F(CliConnectAttempts, ALaterAttemptConnectsAndFlashes) {
  const std::string fw = (dir_ / fx::kDemoContainer).string();
  // The two runs side by side, each against a node of its own.
  CliSimNode once, node;
  std::string error;
  ASSERT_TRUE(once.Start(SimLink::Serial, Garbled(), error)) << error;
  ASSERT_TRUE(node.Start(SimLink::Serial, Garbled(), error)) << error;
  ProcessResult single;
  std::thread beside([&] { single = RunProcess(FWL_CLI_PATH, Args(once, {"--open", fw, "--flash"}), {{}, 120s}); });
  const auto r = RunProcess(FWL_CLI_PATH, Args(node, {"--connect-attempts", "3", "--open", fw, "--flash"}), {{}, 180s});
  beside.join();
  EXPECT_EQ(single.exitCode, 1) << single.out << single.err;
  EXPECT_TRUE(HasLine(single.out, "CONNECT: COM 1: cannot connect to Target")) << single.out;
  EXPECT_EQ(single.out.find("attempt"), std::string::npos) << single.out;

  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The first attempt's lines, the new attempt's line, then the connect as usual.
  const auto failed = r.out.find("CONNECT: COM 1: cannot connect to Target\n");
  const auto again = r.out.find("CONNECT: COM 1: attempt 2 of 3\n");
  const auto connected = r.out.find("CONNECT: COM 1: connection succesful !\n");
  ASSERT_NE(failed, std::string::npos) << r.out;
  ASSERT_NE(again, std::string::npos) << r.out;
  ASSERT_NE(connected, std::string::npos) << r.out;
  EXPECT_LT(failed, again);
  EXPECT_LT(again, connected);
  EXPECT_EQ(Count(r.out, "attempt "), 1u) << r.out;
  EXPECT_TRUE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
  EXPECT_EQ(r.err, "");
}

// A node that never answers: every attempt runs into its time-outs, the run
// ends with exit 1; Ctrl-C during an attempt ends the attempts.
TEST_F(CliConnectAttempts, ASilentNodeUsesEveryAttemptAndCtrlCStopsThem) {
  sim::NodeConfig silent = demo_;
  sim::FaultSpec drop;
  drop.kind = sim::FaultSpec::Kind::Drop;
  silent.faults.push_back(drop);
  CliSimNode node;
  std::string error;
  ASSERT_TRUE(node.Start(SimLink::Udp, silent, error)) << error;
  auto r = RunProcess(FWL_CLI_PATH, Args(node, {"--connect-attempts", "3"}), {{}, 120s});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "CONNECT UDP: attempt 2 of 3")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "CONNECT UDP: attempt 3 of 3")) << r.out;
  EXPECT_EQ(Count(r.out, "CONNECT UDP: cannot connect to Target\n"), 3u) << r.out;
  EXPECT_NE(r.err.find("cannot connect to Target over the gateway"), std::string::npos) << r.err;

  ChildProcess cli(FWL_CLI_PATH, Args(node, {"--connect-attempts", "10"}));
  ASSERT_TRUE(cli.WaitForOutput("CONNECT UDP: attempt 2 of 10", 60s)) << cli.out();
  cli.Signal(SIGINT);
  r = cli.Wait(60s);
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_EQ(r.out.find("attempt 3 of 10"), std::string::npos) << r.out;
}

TEST_F(CliConnectAttempts, OutOfRangeIsAUsageError) {
  for (const char* n : {"0", "11", "-1", "x"}) {
    const auto r = RunProcess(FWL_CLI_PATH, {"--com", "1", "--connect-attempts", n});
    EXPECT_EQ(r.exitCode, 2) << n;
    EXPECT_EQ(r.out, "") << n;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find("--connect-attempts"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace fwl::test
