// The examples that end fwloader-cli --help (and so its man page) are real:
// each one is run against the simulated node with the paths and addresses
// swapped for the test's, and must end with exit 0.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <memory>
#include <sstream>
#include <thread>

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

// One example's run: its own settings folder (COM1 is `serial`'s pty, the
// gateway port `udp`'s), the example's words with the test's paths.
ProcessResult RunExample(const std::string& example, const fs::path& dir, const CliSimNode& serial,
                         const CliSimNode& udp) {
  std::ofstream(dir / "Tessarin.ini") << "[Options]\ncom1=" << serial.node->devicePath()
                                      << "\nudp_gateway_port=" << udp.node->udpPort()
                                      << "\nudp_local_port=0\n[OptionsEnd]\n";
  std::vector<std::string> args = {"--settings-dir", dir.string()};
  const auto words = Words(example);
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string w = words[i];
    if (w.rfind("/dev/serial/by-id/", 0) == 0) {
      // A stable name as udev makes it: a link to the device.
      fs::create_directories(dir / "by-id");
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
  return RunProcess(FWL_CLI_PATH, args, {{}, 240s});
}

TEST(CliHelpExamples, EveryExampleRunsAgainstTheSimulatedNode) {
  if (!LoopbackOnly()) GTEST_SKIP() << "another loopback address is present";
  const auto help = RunProcess(FWL_CLI_PATH, {"--help"});
  ASSERT_EQ(help.exitCode, 0);
  const auto examples = Examples(help.out);
  ASSERT_EQ(examples.size(), 5u) << help.out;

  // Each example has a node of its own and runs beside the others; the verify
  // follows the first example's flash on the same node.
  ScratchDir scratch("fwl_cli_examples_");
  const auto imageA = fx::ApplicationImage("DXCU-A", 301, 2, {.appBytes = 3000, .seed = 11});
  const auto imageB = fx::ApplicationImage("DXCU-B", 302, 3, {.appBytes = 1500, .seed = 12});
  const auto firmware = ContainerOf({imageA, imageB});
  struct Group {
    std::vector<std::size_t> examples;
    CliSimNode serial, udp;
    fs::path dir;
    std::vector<ProcessResult> results;
  };
  std::vector<std::unique_ptr<Group>> groups;
  for (const auto& list : std::vector<std::vector<std::size_t>>{{0, 2}, {1}, {3}, {4}}) {
    auto g = std::make_unique<Group>();
    g->examples = list;
    std::string error;
    ASSERT_TRUE(g->serial.Start(SimLink::Serial, OldAppNode(3, {{"DXCU-A", 1024}, {"DXCU-B", 256}}), error)) << error;
    ASSERT_TRUE(g->udp.Start(SimLink::Udp, OldAppNode(3, {{"DXCU-A", 512}, {"DXCU-B", 256}}), error)) << error;
    g->dir = scratch.path() / ("example" + std::to_string(list.front() + 1));
    fs::create_directories(g->dir);
    std::ofstream(g->dir / "firmware.fct", std::ios::binary)
        .write(reinterpret_cast<const char*>(firmware.data()), static_cast<std::streamsize>(firmware.size()));
    std::ofstream(g->dir / "line.json") << json({{"firmware", "firmware.fct"},
                                                 {"actions", {"flash"}},
                                                 {"nodes", {{{"name", "bench-1"}, {"com", 1}, {"node", 3}}}}})
                                               .dump();
    groups.push_back(std::move(g));
  }
  std::vector<std::thread> threads;
  for (auto& g : groups)
    threads.emplace_back([&examples, group = g.get()] {
      for (std::size_t i : group->examples)
        group->results.push_back(RunExample(examples[i], group->dir, group->serial, group->udp));
    });
  for (auto& t : threads) t.join();

  for (const auto& g : groups) {
    for (std::size_t k = 0; k < g->examples.size(); ++k) {
      const std::string& example = examples[g->examples[k]];
      const ProcessResult& r = g->results[k];
      EXPECT_EQ(r.exitCode, 0) << example << "\n" << r.out << r.err;
      const auto words = Words(example);
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "--json") {
          EXPECT_TRUE(fs::exists(g->dir / words[i + 1])) << example;
        }
      }
    }
  }
  // What the examples did: flashed on the adapter (then verified current),
  // flashed over the gateway, flashed on the line with a log, erased.
  ExpectMemoryHolds(*groups[0]->serial.node, 0, imageA);
  ExpectMemoryHolds(*groups[0]->serial.node, 1, imageB);
  ExpectMemoryHolds(*groups[1]->udp.node, 0, imageA);
  ExpectMemoryHolds(*groups[2]->serial.node, 1, imageB);
  EXPECT_TRUE(fs::exists(groups[2]->dir / "logs" / "bench-1.log"));
  const json erased = json::parse(std::ifstream(groups[3]->dir / "result.json"), nullptr, false);
  ASSERT_FALSE(erased.is_discarded());
  ASSERT_EQ(erased["cpus"].size(), 2u);
  for (const json& c : erased["cpus"]) EXPECT_EQ(c["action"], "erased");
}

}  // namespace
}  // namespace fwl::test
