// The examples that end fwloader-cli --help (and so its man page) are real:
// each one is run against the simulated node with the paths and addresses
// swapped for the test's, and must end with exit 0.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/fixtures/image_writer.h"
#include "support/cli_sim.h"
#include "support/images.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;
namespace fx = fwl::fixtures;
using namespace std::chrono_literals;
using nlohmann::json;

// The example command lines after "Examples:", continuation lines joined.
std::vector<std::string> Examples(const std::string& help) {
  std::vector<std::string> commands;
  std::istringstream in(help.substr(help.find("\nExamples:\n")));
  std::string line, pending;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::string text = line.substr(start);
    if (!pending.empty()) {
      pending += " " + text;
    } else if (text.rfind("fwloader-cli ", 0) == 0) {
      pending = text;
    } else {
      continue;
    }
    if (!pending.empty() && pending.back() == '\\') {
      pending.pop_back();
      while (!pending.empty() && pending.back() == ' ') pending.pop_back();
      continue;
    }
    commands.push_back(pending);
    pending.clear();
  }
  return commands;
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

TEST(CliHelpExamples, EveryExampleRunsAgainstTheSimulatedNode) {
  if (!LoopbackOnly()) GTEST_SKIP() << "another loopback address is present";
  const auto help = RunProcess(FWL_CLI_PATH, {"--help"});
  ASSERT_EQ(help.exitCode, 0);
  const auto examples = Examples(help.out);
  ASSERT_EQ(examples.size(), 5u) << help.out;

  ScratchDir scratch("fwl_cli_examples_");
  const fs::path& dir = scratch.path();
  CliSimNode serial, udp;
  std::string error;
  ASSERT_TRUE(serial.Start(SimLink::Serial, OldAppNode(3, {{"DXCU-A", 1024}, {"DXCU-B", 256}}), error)) << error;
  ASSERT_TRUE(udp.Start(SimLink::Udp, OldAppNode(3, {{"DXCU-A", 512}, {"DXCU-B", 256}}), error)) << error;
  const auto imageA = fx::ApplicationImage("DXCU-A", 301, 2, {.appBytes = 3000, .seed = 11});
  const auto imageB = fx::ApplicationImage("DXCU-B", 302, 3, {.appBytes = 1500, .seed = 12});
  const std::string fw = scratch.Write("firmware.fct", ContainerOf({imageA, imageB}));
  // COM1 is the serial node (in the settings file and behind a stable-name
  // link); the gateway's ports are the UDP node's.
  std::ofstream(dir / "Tessarin.ini") << "[Options]\ncom1=" << serial.node->devicePath()
                                      << "\nudp_gateway_port=" << udp.node->udpPort()
                                      << "\nudp_local_port=0\n[OptionsEnd]\n";
  fs::create_directories(dir / "by-id");
  const std::string line = (dir / "line.json").string();
  std::ofstream(line) << json({{"firmware", "firmware.fct"},
                               {"actions", {"flash"}},
                               {"nodes", {{{"name", "bench-1"}, {"com", 1}, {"node", 3}}}}})
                             .dump();

  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    std::vector<std::string> args = {"--settings-dir", dir.string()};
    const auto words = Words(example);
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string w = words[i];
      if (w.rfind("/dev/serial/by-id/", 0) == 0) {
        const fs::path link = dir / "by-id" / fs::path(w).filename();
        fs::remove(link);
        fs::create_symlink(serial.node->devicePath(), link);
        w = link.string();
      } else if (w == "192.168.1.10") {
        w = "127.0.0.1";
      } else if (w == "firmware.fct" || w == "logs" || (w.size() > 5 && w.substr(w.size() - 5) == ".json")) {
        w = (dir / w).string();
      }
      args.push_back(w);
    }
    const auto r = RunProcess(FWL_CLI_PATH, args, {{}, 240s});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--json") {
        EXPECT_TRUE(fs::exists(dir / words[i + 1])) << words[i + 1];
      }
    }
  }
  // Flashed, verified, flashed again on the line (skipped), then erased.
  const json erased = json::parse(std::ifstream(dir / "result.json"), nullptr, false);
  ASSERT_FALSE(erased.is_discarded());
  for (const json& c : erased["cpus"]) EXPECT_EQ(c["action"], "erased");
  ExpectMemoryHolds(*udp.node, 0, imageA);
  ExpectMemoryHolds(*udp.node, 1, imageB);
  EXPECT_TRUE(fs::exists(dir / "logs" / "bench-1.log"));
}

}  // namespace
}  // namespace fwl::test
