// Ctrl-C while fwloader-cli flashes a node of three CPUs over a paced
// pseudo-terminal: the first one finishes the CPU in progress and stops before
// the next, saying so at once; a second one aborts at once, and the document
// then says which CPU was left half-written. Either way the log is saved and
// the exit code is 130.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sim/fixtures/image_writer.h"
#include "support/cli_sim.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;
namespace fx = fwl::fixtures;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint8_t kNode = 7;
constexpr std::uint32_t kBlockSize = 256;
const char* const kNames[] = {"DXCU-A", "DXCU-B", "DXCU-C"};

// CPU 0's image takes some seconds on the paced line, so that Ctrl-C surely
// comes while it is being written; the others are small.
fx::ImageLayout Image(int cpu) {
  return fx::ApplicationImage(kNames[cpu], 301, 2,
                              {.appBytes = cpu == 0 ? 16000u : 2000u, .seed = 40u + static_cast<std::uint32_t>(cpu)});
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Requests with this code the node has been sent for this CPU address.
std::size_t RequestsTo(const sim::NodeSim& node, std::uint8_t code, int cpuAddress) {
  std::size_t n = 0;
  for (const auto& e : node.transcript())
    if (e.dir == "in" && e.data && (*e.data)[0] == code && e.cpu == cpuAddress) ++n;
  return n;
}

class CliFlashCtrlC : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions o;
    o.node = OldAppNode(kNode, {{kNames[0], kBlockSize}, {kNames[1], kBlockSize}, {kNames[2], kBlockSize}});
    o.pace = true;  // bytes take their line time, as on a real line
    node_ = std::make_unique<sim::NodeSim>(o);
    std::string error;
    ASSERT_TRUE(node_->start(error)) << error;
    fx::ContainerLayout container;
    for (int i = 0; i < 3; ++i) container.images.push_back(fx::Entry(kNames[i], fx::BuildImage(Image(i))));
    ASSERT_TRUE(fx::WriteFile(firmware_.string(), fx::BuildContainer(container)));
  }
  void TearDown() override {
    if (node_) node_->stop();
  }

  std::vector<std::string> Args() const {
    return {"--com", "1", "--device", node_->devicePath(), "--settings-dir", dir().string(), "--node",
            std::to_string(kNode), "--open", firmware_.string(), "--flash", "--reset", "--save-log", log_.string(),
            "--json", doc_.string()};
  }
  // Starts the run and waits until CPU 0's second block has been programmed.
  void WaitForCpu0Programming(ChildProcess& cli) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (RequestsTo(*node_, 0x21, 0) < 2 && std::chrono::steady_clock::now() < until)
      cli.WaitForOutput("\x01", 5ms);  // keeps its output flowing meanwhile
    ASSERT_GE(RequestsTo(*node_, 0x21, 0), 2u) << cli.out();
  }
  json Document() const {
    const json doc = json::parse(ReadText(doc_), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << ReadText(doc_);
    return doc;
  }
  const fs::path& dir() const { return scratch_.path(); }

  ScratchDir scratch_{"fwl_cli_ctrl_c_"};
  std::unique_ptr<sim::NodeSim> node_;
  fs::path firmware_ = dir() / "fw.fct";
  fs::path log_ = dir() / "run.log";
  fs::path doc_ = dir() / "result.json";
};

const std::string kNote =
    "stopping after CPU DXCU-A (Ctrl-C again aborts now and leaves it without an application)\n";

// The first Ctrl-C: CPU 0 is finished and verified, CPUs 1 and 2 are not
// touched, the reset does not run, the log is saved, exit 130.
TEST_F(CliFlashCtrlC, FirstCtrlCFinishesTheCpuInProgressAndTouchesNoOther) {
  ChildProcess cli(FWL_CLI_PATH, Args());
  WaitForCpu0Programming(cli);
  cli.Signal(SIGINT);
  const ProcessResult r = cli.Wait(120s);
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  // The note comes at once, before the run has ended.
  EXPECT_EQ(r.err.rfind(kNote, 0), 0u) << r.err;
  EXPECT_EQ(r.err, kNote + "fwloader-cli: interrupted: the flash stopped at the operator's request after CPU DXCU-A; "
                           "2 CPU(s) not touched\n");
  EXPECT_TRUE(HasLine(r.out, "FW FLASH: CRC verification OK")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "FW FLASH: stopped by the operator after CPU 0 (DXCU-A)")) << r.out;
  EXPECT_FALSE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
  EXPECT_FALSE(HasLine(r.out, "FW FLASH: Target CPU = DXCU-B")) << r.out;

  ExpectMemoryHolds(*node_, 0, Image(0));
  for (int address : {kNode + 1, kNode + 2}) {
    EXPECT_EQ(RequestsTo(*node_, 0x20, address), 0u) << "erase of CPU " << address;
    EXPECT_EQ(RequestsTo(*node_, 0x21, address), 0u) << "program of CPU " << address;
  }
  EXPECT_EQ(RequestsSeen(*node_, 0x01), 0u) << "no reset";

  const json doc = Document();
  EXPECT_EQ(doc["result"], "interrupted");
  EXPECT_EQ(doc["exit_code"], 130);
  EXPECT_EQ(doc["actions"], json::parse(R"([{"action":"open","result":"ok"},{"action":"connect","result":"ok"},
    {"action":"flash","result":"interrupted","error":"interrupted: the flash stopped at the operator's request after CPU DXCU-A; 2 CPU(s) not touched"},
    {"action":"reset","result":"not-run"},{"action":"save-log","result":"ok"}])"));
  ASSERT_EQ(doc["cpus"].size(), 3u);
  EXPECT_EQ(doc["cpus"][0]["action"], "flashed");
  EXPECT_EQ(doc["cpus"][0]["application_after"], "P0301-02");
  for (int i : {1, 2}) {
    const json& c = doc["cpus"][i];
    EXPECT_EQ(c["action"], "none") << i;
    EXPECT_EQ(c["application_after"], "P0100-01") << i;
    EXPECT_EQ(c["bytes"], 0) << i;
    EXPECT_FALSE(c.contains("application_state")) << i;
  }
  // The saved log is the log as shown, up to the stop.
  const std::string saved = ReadText(log_);
  EXPECT_NE(saved.find("FW FLASH: stopped by the operator after CPU 0 (DXCU-A)\n"), std::string::npos) << saved;
}

// A second Ctrl-C aborts at once: CPU 0 is left half-written and the document
// says so (interrupted, application unknown); the others and the reset are
// not run; the log is still saved.
TEST_F(CliFlashCtrlC, SecondCtrlCAbortsAtOnceAndNamesTheHalfWrittenCpu) {
  ChildProcess cli(FWL_CLI_PATH, Args());
  WaitForCpu0Programming(cli);
  cli.Signal(SIGINT);
  std::this_thread::sleep_for(300ms);  // CPU 0 takes seconds more
  cli.Signal(SIGINT);
  const ProcessResult r = cli.Wait(60s);
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_EQ(r.err, kNote + "fwloader-cli: interrupted: the link is closed\n");
  EXPECT_FALSE(HasLine(r.out, "FW FLASH: CRC verification OK")) << r.out;
  EXPECT_FALSE(MemoryHolds(*node_, 0, Image(0)));

  const json doc = Document();
  EXPECT_EQ(doc["result"], "interrupted");
  EXPECT_EQ(doc["exit_code"], 130);
  EXPECT_EQ(doc["actions"], json::parse(R"([{"action":"open","result":"ok"},{"action":"connect","result":"ok"},
    {"action":"flash","result":"interrupted"},{"action":"reset","result":"not-run"},{"action":"save-log","result":"ok"}])"));
  EXPECT_EQ(doc["log_file"], log_.string());
  ASSERT_EQ(doc["cpus"].size(), 3u);
  const json& a = doc["cpus"][0];
  EXPECT_EQ(a["action"], "interrupted");
  EXPECT_EQ(a["application_state"], "unknown");
  EXPECT_TRUE(a["application_after"].is_null()) << a;
  EXPECT_GT(a["bytes"].get<int>(), 0);
  ASSERT_TRUE(a["cause"].is_string()) << a;
  EXPECT_NE(a["cause"].get<std::string>().find("unknown"), std::string::npos) << a;
  for (int i : {1, 2}) {
    EXPECT_EQ(doc["cpus"][i]["action"], "none") << i;
    EXPECT_EQ(doc["cpus"][i]["application_after"], "P0100-01") << i;
  }
  const std::string saved = ReadText(log_);
  EXPECT_NE(saved.find("FW FLASH: Target CPU = DXCU-A\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Block   0: "), std::string::npos) << saved;
}

}  // namespace
}  // namespace fwl::test
