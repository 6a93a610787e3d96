// fwloader-cli connecting to the simulated node over a pseudo-terminal and
// over UDP on 127.0.0.1: its link options, its log on stdout, its result
// document, its exit codes and failure lines, and Ctrl-C.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "sim/fixtures/image_writer.h"
#include "support/cli_sim.h"
#include "support/images.h"
#include "support/run_process.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the command-line tool as a child process against a simulated node and checks what its
// caller sees: the log on stdout, the stderr lines, the exit code and the JSON result document. A
// test starts its CliSimNode first, because LinkArgs() of the running node supplies the options
// that lead the tool to it. RunProcess then takes a run to its end, while ChildProcess leaves it
// in the background, so that a test can wait for a log line and send a signal at that point. The
// table of connect cases starts every run before it waits for the first, and matches nodes, runs
// and cases by index. Expected log lines carry a prefix that depends on the link.
std::size_t CountLines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// The process id keeps test processes running at the same time apart; within one process the tag
// has to differ between directories in use together. Whatever an earlier process with the same id
// left behind is deleted first, so the directory starts empty. The caller removes it at its end,
// which a failed ASSERT skips.
fs::path TempDir(const std::string& what) {
  const fs::path dir = fs::temp_directory_path() / ("fwl_cli_" + what + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---- a node of three CPUs: the whole log and the result document -------------------

class CliThreeCpuNode : public ::testing::TestWithParam<SimLink> {};

TEST_P(CliThreeCpuNode, WholeLogAndResultDocument) {
  const SimLink link = GetParam();
  if (link == SimLink::Udp && !LoopbackOnly()) GTEST_SKIP() << "another loopback address is present";
  const sim::NodeConfig cfg = NodeOfThreeCpus();
  CliSimNode node;
  std::string error;
  ASSERT_TRUE(node.Start(link, cfg, error)) << error;
  // The link name is part of the tag, so the serial and the UDP instance do not share a directory.
  // It is new and empty, which is why the expected log begins with the settings file not being
  // found.
  const fs::path dir = TempDir(std::string("three_") + LinkName(link));

  auto args = node.LinkArgs();
  // The node number as typed into the node field, in hexadecimal for one of the runs.
  args.insert(args.end(), {"--settings-dir", dir.string(), "--node", link == SimLink::Serial ? "0x03" : "3", "--json",
                           (dir / "result.json").string()});
  const auto r = RunProcess(FWL_CLI_PATH, args, {{}, 120s});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Both links log the same connect steps and differ in this prefix, so the expected text below is
  // put together once for both.
  const std::string p = link == SimLink::Udp ? "CONNECT UDP: " : "CONNECT: COM 1: ";
  // The date, time and host name change from run to run. MaskedLog puts fixed placeholders in the
  // output, and the same placeholders stand in the expected text.
  std::string expected =
      "File not found: Tessarin.ini\n"
      "Using default parameters and settings\n"
      "\n"
      "Software Rev. SW0077-03\n"
      "Date: YYYY-MM-DD\n"
      "Time: hh:mm:ss\n"
      "Operating system: unknown\n"
      "\n";
  if (link == SimLink::Udp)
    expected +=
        "UDP Ethernet connection\n"
        "Hostname: <host>\n"
        "Selected LAN 127.0.0.1 \n"
        "\n"
        "CONNECT UDP: 127.0.0.1\n";
  // Over UDP there is no rate to negotiate, and the empty string makes the line vanish from the
  // shared expressions below.
  const std::string rate = link == SimLink::Serial ? p + "connect 38.4 kBaud ... ok\n" : "";
  // The bootloader command line is expected for CPU 0 alone; the blocks for CPUs 4 and 5 go
  // straight from "opened ..." to the target's data.
  expected += p + "Node = 3, CPU = 0\n" + p + "opened ...\n" + p + "bootloader command ok\n" + p +
              "Target CPU         = DXCU-A\n" + p + "Target bootloader  = P0107-02\n" + p +
              "Target CRC32       = " + node.HeaderCrc(0) + "\n" + p + "Header CRC32       = " + node.HeaderCrc(0) +
              "\n" + p + "Target application = P0300-04\n" + rate + p + "using block mode\n\n";
  // The second CPU answers at the node number plus one, 3 + 1 = 4, and the third at 5. The CPU at
  // address 0 stands outside that numbering.
  expected += p + "Node = 3, CPU = 4\n" + p + "opened ...\n" + p + "Target CPU         = DXCU-B\n" + p +
              "Target bootloader  = P0107-02\n" + p + "Target CRC32       = " + node.HeaderCrc(1) + "\n" + p +
              "Header CRC32       = " + node.HeaderCrc(1) + "\n" + p + "Target application = P0200-03\n" + rate + p +
              "using block mode\n\n";
  // Without an application there is no CRC-32 to report, so both CRC lines are missing and one
  // line says that no application is there.
  expected += p + "Node = 3, CPU = 5\n" + p + "opened ...\n" + p + "Target CPU         = DXCU-C\n" + p +
              "Target bootloader  = P0108-01\n" + p + "No current target application\n" + rate + p +
              "using block mode\n\n";
  // The scan goes on after the last CPU found: positions 6 to 10 stay silent, which gives five
  // "none" blocks before the closing line.
  for (int address = 6; address <= 10; ++address)
    expected += p + "Node = 3, CPU = " + std::to_string(address) + "\n" + p + "opened ... none\n\n";
  // The spelling belongs to the tool's log text and is compared letter for letter, here and in the
  // other tests.
  expected += p + "connection succesful !\n\n";
  // One comparison of the whole text also catches an additional, missing or reordered line, which
  // a search for single lines would let through.
  EXPECT_EQ(MaskedLog(r.out), expected);

  std::ifstream in(dir / "result.json");
  // With exceptions switched off, a missing or malformed document gives a discarded value instead
  // of a throw, and the ASSERT ends the test before any field is read.
  const json doc = json::parse(in, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  if (link == SimLink::Serial) {
    // The serial link object is compared whole, so an additional key fails the test; for UDP the
    // three named fields are checked one by one.
    EXPECT_EQ(doc["link"], json({{"kind", "serial"}, {"com", 1}, {"device", node.node->devicePath()}}));
  } else {
    EXPECT_EQ(doc["link"]["kind"], "udp");
    EXPECT_EQ(doc["link"]["gateway"], "127.0.0.1");
    EXPECT_EQ(doc["link"]["gateway_port"], node.node->udpPort());
  }
  EXPECT_EQ(doc["node"], 3);
  EXPECT_EQ(doc["actions"], json::parse(R"([{"action":"connect","result":"ok"}])"));
  const json cpus = json::parse(R"([
    {"index":0,"table_row":1,"address":0,"name":"DXCU-A","bootloader":"P0107-02","application_before":"P0300-04",
     "application_after":"P0300-04","application_expected":null,"crc":"ok","crc32_file":null,"action":"none",
     "verdict":null,"cause":null,"reset":null,"bytes":0,"seconds":0.0},
    {"index":1,"table_row":2,"address":4,"name":"DXCU-B","bootloader":"P0107-02","application_before":"P0200-03",
     "application_after":"P0200-03","application_expected":null,"crc":"ok","crc32_file":null,"action":"none",
     "verdict":null,"cause":null,"reset":null,"bytes":0,"seconds":0.0},
    {"index":2,"table_row":3,"address":5,"name":"DXCU-C","bootloader":"P0108-01","application_before":null,
     "application_after":null,"application_expected":null,"crc":"no-application","crc32_file":null,"action":"none",
     "verdict":null,"cause":null,"reset":null,"bytes":0,"seconds":0.0}])");
  // The CRC-32 the target reported: its own value for an application, none without one.
  json found = doc["cpus"];
  // The CRC values are not written out in the expected list. The loop checks that one is present,
  // then removes the key so that the rest can be compared exactly. It works on a copy, which
  // leaves the full list in doc for the failure message.
  for (json& c : found) {
    // Both sides must agree: CPUs A and B have crc "ok" and a string, CPU C has "no-application"
    // and must not have a string.
    EXPECT_EQ(c["crc32_target"].is_string(), c["crc"] == "ok") << c.dump();
    c.erase("crc32_target");
  }
  EXPECT_EQ(found, cpus) << doc["cpus"].dump(1);
  EXPECT_EQ(doc["result"], "ok");
  EXPECT_EQ(doc["exit_code"], 0);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Links, CliThreeCpuNode, ::testing::Values(SimLink::Serial, SimLink::Udp),
                         [](const auto& p) { return std::string(LinkName(p.param)); });

// ---- the connect cases through the command line, run side by side ------------------

TEST(CliConnect, VariantsRatesSettingsAndADeadTarget) {
  // One run of the tool: the node to simulate, the options added to the common ones, and what must
  // come out. The general expectations are data; what they cannot express goes into check, which
  // may be left empty.
  struct Case {
    std::string name;
    SimLink link;
    sim::NodeConfig cfg;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> lines;  // whole log lines that must be there ("P:" = the link's prefix)
    std::string err;                 // a part of the one stderr line; empty: stderr stays empty
    std::function<void(sim::NodeSim&, const ProcessResult&)> check;
  };
  std::vector<Case> cases;
  for (std::uint8_t v = 0; v <= 3; ++v)
    cases.push_back({"serial variant " + std::to_string(v), SimLink::Serial, OneCpu(AppCpu(v)), {}, 0,
                     {"P:bootloader command ok", "P:Target application = P0300-04", "P:connection succesful !"}, "", {}});
  if (LoopbackOnly())
    for (std::uint8_t v = 0; v <= 2; ++v)
      cases.push_back({"udp variant " + std::to_string(v), SimLink::Udp, OneCpu(AppCpu(v)), {}, 0,
                       {"P:bootloader command ok", "P:Target application = P0300-04", "P:connection succesful !"}, "",
                       {}});
  {
    // This CPU is already in its loader and accepts 19200 only, so the tool has to find the rate
    // by probing and has no application to leave. That is why the bootloader command line must be
    // absent.
    sim::CpuConfig c = LoaderCpu(0, "DXCU-A");
    c.loaderRates = {19200};
    cases.push_back({"loader only at 19200", SimLink::Serial, OneCpu(c), {}, 0, {"P:connection succesful !"}, "",
                     [](sim::NodeSim& n, const ProcessResult& r) {
                       EXPECT_FALSE(HasLine(r.out, "CONNECT: COM 1: bootloader command ok"));
                       // The search stops at the first data request the node heard; requests after
                       // it are left out of the check.
                       for (const auto& e : n.transcript())
                         if (e.dir == "in" && e.kind == "data") {
                           EXPECT_EQ(e.baud, 19200u) << "the first request heard is the probe at 19200";
                           break;
                         }
                     }});
  }
  {
    // Refusing request 0x33 makes the block-mode test fail at 38400. Once the 16 refusals are used
    // up the test passes at the next lower rate, so the log shows an error at 38.4 and ok at 19.2
    // kBaud.
    sim::NodeConfig cfg = OneCpu(LoaderCpu(0, "DXCU-A"));
    sim::FaultSpec refuse;
    refuse.kind = sim::FaultSpec::Kind::Refuse;
    refuse.req = 0x33;
    refuse.count = 16;  // every attempt of the block-mode test at 38400
    cfg.faults = {refuse};
    cases.push_back({"block mode failing at 38400", SimLink::Serial, cfg, {}, 0,
                     {"P:connect 38.4 kBaud ... Error", "P:connect 19.2 kBaud ... ok", "P:using block mode",
                      "P:connection succesful !"},
                     "", {}});
  }
  // The settings panel's options: 9600 without block mode sends no rate change.
  cases.push_back({"9600 without block mode", SimLink::Serial, OneCpu(LoaderCpu(0, "DXCU-A")),
                   {"--baud", "9600", "--block-mode", "off", "--retries", "3"}, 0,
                   {"P:connect  9.6 kBaud ... ok", "P:no block mode for Target", "P:connection succesful !"}, "",
                   [](sim::NodeSim& n, const ProcessResult&) {
                     // No rate change (function 0x0B) and no block (0x33) was asked for.
                     for (const auto& e : n.transcript()) {
                       // Answers sent by the node and entries without data bytes say nothing about
                       // what the tool asked for. The test for data also has to come before the
                       // dereference.
                       if (e.dir != "in" || !e.data) continue;
                       const auto& d = *e.data;
                       // The first byte is the request code, and for request 0x40 the third is the
                       // function. The third byte is read only if the first one matches.
                       EXPECT_FALSE(d[0] == 0x40 && d[2] == 0x0B) << "rate change requested";
                       EXPECT_NE(d[0], 0x33) << "block transfer started";
                     }
                   }});
  {
    sim::NodeConfig cfg = OneCpu(LoaderCpu(0, "DXCU-A"));
    // One deaf fault for each of the three rates leaves no rate at which the node hears the tool.
    // The --reset option is there to show that a failed connect does not go on to the reset.
    for (std::uint32_t baud : {9600u, 19200u, 38400u}) {
      sim::FaultSpec deaf;
      deaf.kind = sim::FaultSpec::Kind::Deaf;
      deaf.baud = baud;
      cfg.faults.push_back(deaf);
    }
    cases.push_back({"dead target", SimLink::Serial, cfg, {"--reset"}, 1,
                     {"P:connection error !", "P:cannot connect to Target"},
                     "cannot connect to Target over COM 1 (", [](sim::NodeSim&, const ProcessResult& r) {
                       EXPECT_NE(r.err.find("(node 0, CPU 0): no answer"), std::string::npos) << r.err;
                       EXPECT_EQ(r.out.find("target reset"), std::string::npos) << "no reset after a failed connect";
                     }});
  }

  // Every node and every run at once: each takes the 4 s firmware-load wait and a scan.
  std::vector<std::unique_ptr<CliSimNode>> nodes;
  // Declared after the nodes and therefore destroyed before them: if an ASSERT leaves the test
  // early, the child processes go first and their nodes after.
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (const auto& c : cases) {
    nodes.push_back(std::make_unique<CliSimNode>());
    std::string error;
    ASSERT_TRUE(nodes.back()->Start(c.link, c.cfg, error)) << c.name << ": " << error;
    auto args = nodes.back()->LinkArgs();
    // Eleven real-time runs share the machine: answers get more time than the
    // defaults give, so that a busy moment is not taken for a silent target.
    args.insert(args.end(), {"--settings-dir", "/nonexistent-fwl", "--time2", "500", "--time3", "500"});
    // The case's own options come last, after the link options and the common ones.
    args.insert(args.end(), c.args.begin(), c.args.end());
    runs.push_back(std::make_unique<ChildProcess>(FWL_CLI_PATH, args));
  }
  // Waiting in table order costs little, as the other runs continue meanwhile; the whole loop
  // takes about as long as the slowest run.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto r = runs[i]->Wait(180s);
    EXPECT_EQ(r.exitCode, c.exit) << r.out << r.err;
    const std::string p = c.link == SimLink::Udp ? "CONNECT UDP: " : "CONNECT: COM 1: ";
    // Taken by value because the marker is replaced in place: "P:using block mode" becomes
    // "CONNECT: COM 1: using block mode" on the serial link.
    for (std::string line : c.lines) {
      if (line.rfind("P:", 0) == 0) line = p + line.substr(2);
      EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(CountLines(r.err), 1u) << r.err;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    if (c.check) c.check(*nodes[i]->node, r);
  }
}

// A port that cannot be opened: the log line, exit 1, and why on stderr.
TEST(CliConnect, PortThatCannotBeOpenedExitsOneWithTheReason) {
  const fs::path dir = TempDir("ports");
  std::ofstream(dir / "plain") << "not a device";
  struct Case {
    std::string device;
    const char* why;
  };
  // The first letter of "Is a directory" is left out so that either capitalisation matches.
  const Case cases[] = {{(dir / "missing").string(), "No such file or directory"},
                        {dir.string(), "s a directory"},
                        {(dir / "plain").string(), ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    // The path opened comes from --device, while --com gives the number used in the messages; the
    // checks below therefore look for COM 2 in the log and for the path on stderr.
    const auto r = RunProcess(FWL_CLI_PATH, {"--settings-dir", dir.string(), "--com", "2", "--device", c.device});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(HasLine(r.out, "CONNECT: COM 2: error while opening")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "CONNECT: COM 2: cannot connect to Target")) << r.out;
    EXPECT_EQ(r.err.rfind("fwloader-cli: COM 2: ", 0), 0u) << r.err;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.device), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  fs::remove_all(dir);
}

// ---- Ctrl-C -----------------------------------------------------------------------------

// The first Ctrl-C is the operator's abort key: the scan stops at the CPU
// position being probed, the CPUs found so far stay connected, exit 130. The
// partial node is judged as the node it is: the file's image for a CPU it
// did not reach is named on stderr and in the document.
TEST(CliConnect, CtrlCDuringTheScanStopsIt) {
  CliSimNode node;
  std::string error;
  ASSERT_TRUE(node.Start(SimLink::Serial, OneCpu(AppCpu(0)), error)) << error;
  const fs::path dir = TempDir("ctrlc_scan");
  const std::string fw = (dir / "ab.fct").string();
  // The file holds images for A and B, but the node has only CPU A. The scan stops before any
  // other CPU is found, so B is the image to be reported.
  ASSERT_TRUE(fixtures::WriteFile(fw, ContainerOf({fixtures::ApplicationImage("DXCU-A", 300, 4, {}),
                                                   fixtures::ApplicationImage("DXCU-B", 300, 4, {})})));
  auto args = node.LinkArgs();
  args.insert(args.end(), {"--settings-dir", "/nonexistent-fwl", "--open", fw, "--json", (dir / "r.json").string()});
  ChildProcess cli(FWL_CLI_PATH, args);
  // The signal has to arrive while a position is being probed. CPU 0 is connected and position 1
  // is past when this line appears, so the abort falls on position 2 and position 3 must never
  // show up.
  ASSERT_TRUE(cli.WaitForOutput("CONNECT: COM 1: Node = 0, CPU = 2\n", 90s)) << cli.out();
  cli.Signal(SIGINT);
  const auto r = cli.Wait(60s);
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "CONNECT: COM 1: opened ... abord")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "CONNECT: COM 1: connection succesful !")) << r.out;
  EXPECT_EQ(r.out.find("CPU = 3"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "fwloader-cli: ab.fct holds an image for CPU DXCU-B, which no connected CPU has\n"
                   "fwloader-cli: interrupted: the connect stopped at the operator's request with 1 CPU(s) connected\n");
  std::ifstream in(dir / "r.json");
  const json doc = json::parse(in, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["images_without_cpu"], json::array({"DXCU-B"}));
  EXPECT_EQ(doc["result"], "interrupted");
  fs::remove_all(dir);
}

// The connect of a CPU does not look at the abort key; a second Ctrl-C ends the
// run at once, with the link closed.
TEST(CliConnect, SecondCtrlCEndsTheRunAtOnce) {
  CliSimNode node;
  std::string error;
  ASSERT_TRUE(node.Start(SimLink::Serial, OneCpu(AppCpu(0)), error)) << error;
  const fs::path dir = TempDir("ctrlc");
  auto args = node.LinkArgs();
  args.insert(args.end(), {"--settings-dir", dir.string(), "--json", (dir / "r.json").string()});
  ChildProcess cli(FWL_CLI_PATH, args);
  // This line appears in the middle of connecting CPU 0, where the first signal has no effect yet
  // and the second one has to end the run.
  ASSERT_TRUE(cli.WaitForOutput("CONNECT: COM 1: bootloader command ok\n", 60s)) << cli.out();
  cli.Signal(SIGINT);
  // Two signals of the same number sent back to back can merge into one while the first is still
  // pending. The pause lets the tool take the first before the second is sent.
  std::this_thread::sleep_for(200ms);
  cli.Signal(SIGINT);
  const auto r = cli.Wait(60s);
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_EQ(r.out.find("connection succesful"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "fwloader-cli: interrupted: the link is closed\n");
  std::ifstream in(dir / "r.json");
  const json doc = json::parse(in, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["result"], "interrupted");
  EXPECT_EQ(doc["exit_code"], 130);
  EXPECT_EQ(doc["actions"], json::parse(R"([{"action":"connect","result":"interrupted"}])"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fwl::test
