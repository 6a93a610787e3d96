// fwloader-cli on a production line: several nodes at once from a line file
// (--line), their log files, the result document and the event stream, and
// --verify, which compares without writing.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include <csignal>

#include "sim/fixtures/demo.h"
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

// Starts simulated nodes, writes a line file that points at them, runs the CLI as a child process
// and compares the records the run leaves behind: exit code, output, JSON document, event stream,
// log files, and the simulator's memory and transcript. A node has to be started before the line
// file is built, because its device path or UDP port is known only then. Failures are provoked by
// fault entries placed in a node's configuration before it starts. The helpers turn the CLI's
// files into strings and JSON values, so that one record can be checked against another.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  // A file that could not be opened ends up as an empty string, which then shows as a discarded
  // document or a missing log text in the caller.
  s << in.rdbuf();
  return s.str();
}

// Parses one JSON value per line. A malformed line stays in the list as a discarded value instead
// of being dropped, so a caller can still notice it; a missing or empty file gives an empty list.
std::vector<json> ReadEvents(const fs::path& p) {
  std::vector<json> events;
  std::istringstream in(ReadText(p));
  for (std::string line; std::getline(in, line);) events.push_back(json::parse(line, nullptr, false));
  return events;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Returns a pointer into doc, or nullptr if no node has that name; it is valid only while doc
// lives unchanged. The document must have a "nodes" key, since operator[] on a const json cannot
// add one.
const json* NodeDoc(const json& doc, const std::string& name) {
  for (const json& n : doc["nodes"])
    if (n["name"] == name) return &n;
  return nullptr;
}

// The two images differ in CPU name, size and seed, so an image written to the wrong CPU does not
// pass for the right one.
fx::ImageLayout ImageA() { return fx::ApplicationImage("DXCU-A", 301, 2, {.appBytes = 3000, .seed = 11}); }
fx::ImageLayout ImageB() { return fx::ApplicationImage("DXCU-B", 302, 3, {.appBytes = 1500, .seed = 12}); }

class CliLine : public ::testing::Test {
 protected:
  // The stream is a temporary that is destroyed at the end of its statement, so the text is
  // flushed and the file closed before the path reaches a child process.
  std::string WriteText(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Has to come before dir_, which is bound to this object's path during member initialisation.
  ScratchDir scratch_{"fwl_cli_line_"};
  const fs::path& dir_ = scratch_.path();
};

// Five nodes at once: two healthy (serial, UDP), one whose port vanishes
// part-way, one that never answers, one whose device is missing. The healthy ones end flashed; the others
// fail alone with their cause; every node's log holds only its own lines; the
// document and the events tell the same story.
TEST_F(CliLine, NodesAtOnceOneFailingOneSilentOneMissing) {
  if (!LoopbackOnly()) GTEST_SKIP() << "another loopback address is present";
  CliSimNode serialOk, udpOk, serialFail, udpSilent;
  std::string error;
  ASSERT_TRUE(serialOk.Start(SimLink::Serial, OldAppNode(3, {{"DXCU-A", 1024}, {"DXCU-B", 256}}), error)) << error;
  ASSERT_TRUE(udpOk.Start(SimLink::Udp, OldAppNode(4, {{"DXCU-A", 512}, {"DXCU-B", 256}}), error)) << error;
  // With 1024-byte blocks the 3000 bytes of image A need at least three program requests, so
  // losing the port at the second one falls inside the image.
  sim::NodeConfig failing = OldAppNode(5, {{"DXCU-A", 1024}, {"DXCU-B", 256}});
  sim::FaultSpec vanish;
  vanish.kind = sim::FaultSpec::Kind::Vanish;
  vanish.req = 0x21;
  vanish.nth = 2;
  failing.faults.push_back(vanish);
  ASSERT_TRUE(serialFail.Start(SimLink::Serial, failing, error)) << error;
  sim::NodeConfig silent = OldAppNode(6, {{"DXCU-A", 512}});
  sim::FaultSpec drop;
  drop.kind = sim::FaultSpec::Kind::Drop;  // every answer
  silent.faults.push_back(drop);
  ASSERT_TRUE(udpSilent.Start(SimLink::Udp, silent, error)) << error;

  const std::string fw = scratch_.Write("line.fct", ContainerOf({ImageA(), ImageB()}));
  // Both UDP nodes ask for local port 0. Left at the default they would share port 49153, and the
  // line file would be refused, as a case in BadLineFilesAreRefusedBeforeAnythingStarts shows. The
  // reduced retries and connect attempts keep the failing nodes from holding up the run.
  json line = {{"firmware", "line.fct"},
               {"actions", {"flash"}},
               {"nodes",
                {{{"name", "ser-ok"}, {"com", 1}, {"device", serialOk.node->devicePath()}, {"node", 3}},
                 {{"name", "udp-ok"},
                  {"udp", "127.0.0.1"},
                  {"gateway_port", udpOk.node->udpPort()},
                  {"local_port", 0},
                  {"node", 4},
                  {"block_mode", "off"}},
                 {{"name", "ser-fail"}, {"com", 2}, {"device", serialFail.node->devicePath()}, {"node", 5}, {"retries", 1}},
                 {{"name", "udp-silent"},
                  {"udp", "127.0.0.1"},
                  {"gateway_port", udpSilent.node->udpPort()},
                  {"local_port", 0},
                  {"node", 6},
                  {"retries", 1},
                  {"connect_attempts", 2}},
                 {{"name", "no-port"}, {"com", 3}, {"device", (dir_ / "no-such-tty").string()}}}}};
  const std::string lineFile = WriteText("line.json", line.dump(2));
  const fs::path logs = dir_ / "logs";
  const fs::path doc = dir_ / "line-result.json";
  const fs::path events = dir_ / "events.jsonl";
  auto r = RunProcess(FWL_CLI_PATH, {"--settings-dir", dir_.string(), "--line", lineFile, "--log-dir", logs.string(),
                                     "--json", doc.string(), "--events", events.string()},
                      {{}, 240s});
  // Two healthy nodes do not outweigh three failed ones: the exit code of the line is 1. The test
  // stops here on any other code, since the checks below rely on this outcome.
  ASSERT_EQ(r.exitCode, 1) << r.out << r.err;

  // The healthy nodes hold the images; the others do not report success.
  ExpectMemoryHolds(*serialOk.node, 0, ImageA());
  // The second argument is the CPU's position in the list given to OldAppNode: 0 is DXCU-A, 1 is
  // DXCU-B.
  ExpectMemoryHolds(*serialOk.node, 1, ImageB());
  ExpectMemoryHolds(*udpOk.node, 0, ImageA());
  ExpectMemoryHolds(*udpOk.node, 1, ImageB());

  const json d = json::parse(ReadText(doc), nullptr, false);
  ASSERT_FALSE(d.is_discarded()) << ReadText(doc);
  EXPECT_EQ(d["summary"]["nodes"], 5);
  EXPECT_EQ(d["summary"]["ok"], 2);
  EXPECT_EQ(d["summary"]["failed"], 3);
  EXPECT_EQ(d["summary"]["exit_code"], 1);
  // Also serves as the list of known nodes further down: an event that names a node outside this
  // map stops the test, and the log and event checks look up their results here.
  const std::map<std::string, std::string> expected = {
      {"ser-ok", "ok"}, {"udp-ok", "ok"}, {"ser-fail", "failed"}, {"udp-silent", "failed"}, {"no-port", "failed"}};
  for (const auto& [name, result] : expected) {
    const json* n = NodeDoc(d, name);
    ASSERT_NE(n, nullptr) << name;
    EXPECT_EQ((*n)["result"], result) << name;
    EXPECT_EQ((*n)["log_file"], (logs / (name + ".log")).string());
  }
  for (const char* name : {"ser-ok", "udp-ok"}) {
    const json& n = *NodeDoc(d, name);
    ASSERT_EQ(n["cpus"].size(), 2u) << name;
    for (const json& c : n["cpus"]) {
      EXPECT_EQ(c["action"], "flashed") << name;
      EXPECT_EQ(c["application_expected"], c["application_after"]) << name;
      EXPECT_EQ(c["crc32_file"].is_string(), true) << name;
    }
  }
  // The vanished port: a CPU failed, with the port's loss as the cause.
  const json& fail = *NodeDoc(d, "ser-fail");
  ASSERT_EQ(fail["errors"].size(), 1u) << fail.dump(2);
  EXPECT_NE(fail["errors"][0].get<std::string>().find("port gone"), std::string::npos) << fail["errors"][0];
  // Stays false when no CPU is marked failed, so the one check after the loop covers both a
  // missing failed CPU and one whose cause differs from the node's error.
  bool failedCpu = false;
  for (const json& c : fail["cpus"])
    if (c["action"] == "failed") failedCpu = c["cause"] == fail["errors"][0];
  EXPECT_TRUE(failedCpu) << fail.dump(2);
  // The silent node never connected.
  const json& quiet = *NodeDoc(d, "udp-silent");
  ASSERT_EQ(quiet["errors"].size(), 1u);
  EXPECT_NE(quiet["errors"][0].get<std::string>().find("cannot connect to Target"), std::string::npos) << quiet["errors"][0];
  // Flash is the third entry although the line file asks for nothing else, because two steps come
  // before it in the list. As the connection was never made it counts as "not-run", not as
  // "failed".
  EXPECT_EQ(quiet["actions"][2], json({{"action", "flash"}, {"result", "not-run"}}));
  // A missing port fails its node alone, with the system's reason.
  const json& noPort = *NodeDoc(d, "no-port");
  ASSERT_EQ(noPort["errors"].size(), 1u);
  EXPECT_NE(noPort["errors"][0].get<std::string>().find("No such file or directory"), std::string::npos) << noPort["errors"][0];

  // Each log holds its own node's lines only, each behind a timestamp.
  // "YYYY-MM-DDThh:mm:ss.mmmZ " before the log text.
  const auto stamped = [](const std::string& l) {
    // A 'd' stands for a digit, and every other character has to match itself. The final blank is
    // part of the shape, so the log text starts at index 25.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    // Shorter lines, empty ones included, are refused first; the loop would otherwise index past
    // their end.
    if (l.size() < shape.size()) return false;
    // The cast is needed because std::isdigit is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return false;
    return true;
  };
  // Per node: first a text its own log must contain, then texts that belong to other nodes and
  // must be absent. A line routed to the wrong log is caught by the second part even when the
  // first one holds.
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> mine = {
      {"ser-ok", {"CONNECT: COM 1: Node = 3", {"COM 2", "CONNECT UDP"}}},
      {"ser-fail", {"CONNECT: COM 2: Node = 5", {"COM 1", "CONNECT UDP"}}},
      {"udp-ok", {"CONNECT UDP: Node = 4", {"CONNECT: COM", "Node = 6"}}},
      {"udp-silent", {"CONNECT UDP: Node = 6", {"CONNECT: COM", "Node = 4"}}},
      {"no-port", {"CONNECT: COM 3:", {"COM 1", "COM 2", "CONNECT UDP"}}}};
  for (const auto& [name, marks] : mine) {
    const std::string log = ReadText(logs / (name + ".log"));
    EXPECT_NE(log.find(marks.first), std::string::npos) << name << "\n" << log;
    for (const auto& other : marks.second) EXPECT_EQ(log.find(other), std::string::npos) << name << ": " << other;
    // A healthy node writes the success line once for the whole flash, not once per CPU, though it
    // has two of them.
    EXPECT_EQ(Count(log, "FW FLASH: FINISHED O.K."), expected.at(name) == "ok" ? 1u : 0u) << name;
    // Only udp-silent was given connect_attempts 2 and never answers, so it alone reaches a second
    // attempt.
    EXPECT_EQ(Count(log, "attempt 2 of 2"), name == "udp-silent" ? 1u : 0u) << name;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) EXPECT_TRUE(stamped(l)) << name << ": " << l;
  }

  // The events agree with the document: per node its end and every CPU's result.
  const auto ev = ReadEvents(events);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front()["event"], "line_start");
  EXPECT_EQ(ev.back()["event"], "line_end");
  EXPECT_EQ(ev.back()["exit_code"], 1);
  std::map<std::string, int> runEnd;
  std::map<std::string, std::map<std::string, std::string>> cpuDone;
  // Keyed by node and table row, because the rate limit checked below is per CPU; progress of
  // different nodes or rows may arrive close together.
  std::map<std::pair<std::string, int>, std::vector<std::chrono::milliseconds>> progressAt;
  for (const json& e : ev) {
    ASSERT_FALSE(e.is_discarded());
    EXPECT_EQ(e["schema_version"], 1);
    // Events about the line as a whole carry a null node. They have to be skipped before the
    // conversion to a string below, which would throw on null.
    if (e["node"].is_null()) continue;
    const std::string node = e["node"];
    ASSERT_TRUE(expected.count(node)) << e.dump();
    if (e["event"] == "run_end") runEnd[node] = e["exit_code"];
    if (e["event"] == "cpu_done") cpuDone[node][e["name"]] = e["result"];
    if (e["event"] == "progress") {
      // hh:mm:ss.mmm of the time field, in ms.
      const std::string t = e["time"];
      // The fields sit at fixed offsets of the time stamp: hours at 11, minutes at 14, seconds at
      // 17, milliseconds at 20. For 01:02:03.045 this gives ((1 * 60 + 2) * 60 + 3) * 1000 + 45 =
      // 3723045.
      const auto ms = std::chrono::milliseconds(((std::stol(t.substr(11, 2)) * 60 + std::stol(t.substr(14, 2))) * 60 +
                                                 std::stol(t.substr(17, 2))) * 1000 + std::stol(t.substr(20, 3)));
      progressAt[{node, e["table_row"].get<int>()}].push_back(ms);
    }
  }
  for (const auto& [name, result] : expected) {
    const json& n = *NodeDoc(d, name);
    EXPECT_EQ(runEnd[name], n["exit_code"].get<int>()) << name;
    // Rebuilds from the document what the cpu_done events should have said. CPUs with action
    // "none" are left out, as they have no such event. For a node without any CPU result,
    // cpuDone[name] creates an empty map, which equals the empty one built here.
    std::map<std::string, std::string> fromDoc;
    for (const json& c : n["cpus"])
      if (c["action"] != "none") fromDoc[c["name"]] = c["action"];
    EXPECT_EQ(cpuDone[name], fromDoc) << name;
  }
  // Without this the loop below would pass on an event stream that holds no progress at all.
  EXPECT_FALSE(progressAt.empty());
  // Five a second means 200 ms between two events; the limit of 190 leaves 10 ms of tolerance. A
  // row with a single event has no pair to compare.
  for (const auto& [key, times] : progressAt)
    for (std::size_t i = 1; i < times.size(); ++i)
      EXPECT_GE((times[i] - times[i - 1]).count(), 190) << key.first << " row " << key.second;  // at most 5 a second
}

// Ctrl-C reaches every node of the line; a second one closes every link at
// once and the run ends with 130, each node's end saying it was interrupted.
TEST_F(CliLine, CtrlCStopsEveryNode) {
  // The simulators are built directly from SimOptions here, because pacing is set there and not in
  // the node configuration.
  std::vector<std::unique_ptr<sim::NodeSim>> nodes;
  json list = json::array();
  for (int i = 1; i <= 2; ++i) {
    sim::SimOptions o;
    // Both nodes may have number 3, since each sits on a serial port of its own.
    o.node = OldAppNode(3, {{"DXCU-A", 1024}});
    o.pace = true;  // a flash that takes as long as on a real line
    nodes.push_back(std::make_unique<sim::NodeSim>(o));
    std::string error;
    ASSERT_TRUE(nodes.back()->start(error)) << error;
    list.push_back({{"name", "n" + std::to_string(i)}, {"com", i}, {"device", nodes.back()->devicePath()}, {"node", 3}});
  }
  // Large enough that both nodes are still programming when the second signal comes: 64 KiB in
  // blocks of 1024 bytes is at least 64 paced program requests per node.
  const auto big = fx::ApplicationImage("DXCU-A", 301, 2, {.appBytes = 64 * 1024, .seed = 5});
  scratch_.Write("big.fct", ContainerOf({big}));
  const std::string lineFile =
      WriteText("line.json", json({{"firmware", "big.fct"}, {"actions", {"flash"}}, {"nodes", list}}).dump());
  const fs::path events = dir_ / "events.jsonl";
  ChildProcess cli(FWL_CLI_PATH, {"--settings-dir", dir_.string(), "--line", lineFile, "--events", events.string()});
  // Both nodes have to be flashing before the first signal. Otherwise one of them could be
  // interrupted while still connecting, and the test would no longer cover a cut during
  // programming.
  ASSERT_TRUE(cli.WaitForOutput("n1: flash CPU DXCU-A", 90s)) << cli.out();
  ASSERT_TRUE(cli.WaitForOutput("n2: flash CPU DXCU-A", 90s)) << cli.out();
  cli.Signal(SIGINT);
  // Two pending signals of the same number merge into one, so without a pause the CLI might see a
  // single Ctrl-C and merely finish its CPUs.
  std::this_thread::sleep_for(300ms);
  cli.Signal(SIGINT);
  const auto r = cli.Wait(30s);
  // 130 is the shell's convention for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  // The line_end event has a null node and is stored under the empty name, so two nodes and the
  // line make the three entries expected below.
  std::map<std::string, json> ends;
  for (const json& e : ReadEvents(events))
    if (e["event"] == "run_end" || e["event"] == "line_end") ends[e["node"].is_null() ? "" : e["node"].get<std::string>()] = e;
  ASSERT_EQ(ends.size(), 3u);
  for (const auto& [node, e] : ends) {
    EXPECT_EQ(e["result"], "interrupted") << node;
    EXPECT_EQ(e["exit_code"], 130) << node;
  }
  // Shows that the second signal really cut the programming short: a node that holds the whole
  // image would have been finished first.
  for (auto& n : nodes) EXPECT_FALSE(MemoryHolds(*n, 0, big));
}

// One Ctrl-C while both nodes flash: the node whose port then vanishes has
// failed and is counted so; the other finishes its CPU and counts as
// interrupted; each says at once that it stops after its CPU.
TEST_F(CliLine, ANodeThatFailsAfterCtrlCIsCountedFailed) {
  // About seven seconds of programming per node on the paced line.
  const auto image = fx::ApplicationImage("DXCU-A", 301, 2, {.appBytes = 24 * 1024, .seed = 6});
  std::vector<std::unique_ptr<sim::NodeSim>> nodes;
  json list = json::array();
  // The order matters: "keeps" becomes nodes[0] and "lost" nodes[1], and the checks below use
  // these indices. The COM number is taken after the push, so the two nodes get 1 and 2.
  for (const char* name : {"keeps", "lost"}) {
    sim::SimOptions o;
    o.node = OldAppNode(3, {{"DXCU-A", 256}});
    o.pace = true;
    if (std::string(name) == "lost") {
      sim::FaultSpec vanish;  // gone 4 s after the second block, while the CPU is still being written
      vanish.kind = sim::FaultSpec::Kind::Vanish;
      vanish.req = 0x21;
      vanish.nth = 2;
      vanish.ms = 4000;
      o.node.faults.push_back(vanish);
    }
    nodes.push_back(std::make_unique<sim::NodeSim>(o));
    std::string error;
    ASSERT_TRUE(nodes.back()->start(error)) << error;
    list.push_back({{"name", name}, {"com", nodes.size()}, {"device", nodes.back()->devicePath()}, {"node", 3}});
  }
  scratch_.Write("fw.fct", ContainerOf({image}));
  const std::string lineFile =
      WriteText("line.json", json({{"firmware", "fw.fct"}, {"actions", {"flash"}}, {"nodes", list}}).dump());
  const fs::path doc = dir_ / "result.json";
  ChildProcess cli(FWL_CLI_PATH, {"--settings-dir", dir_.string(), "--line", lineFile, "--json", doc.string()});
  const auto until = std::chrono::steady_clock::now() + 120s;
  // Waits until both nodes have been sent their second program request, or until the deadline. The
  // awaited byte is not expected in the output; the call just passes 5 ms while it keeps reading,
  // so that the child does not block on a full pipe.
  while ((RequestsSeen(*nodes[0], 0x21) < 2 || RequestsSeen(*nodes[1], 0x21) < 2) &&
         std::chrono::steady_clock::now() < until)
    cli.WaitForOutput("\x01", 5ms);
  // The loop also ends at its deadline, so the counts are checked again before the signal is sent.
  ASSERT_GE(RequestsSeen(*nodes[1], 0x21), 2u) << cli.out();
  ASSERT_GE(RequestsSeen(*nodes[0], 0x21), 2u) << cli.out();
  // Sent soon after the second block, while the port of "lost" stays up for 4 s after it. The
  // request to stop therefore comes before the failure, which is the order this test is about.
  cli.Signal(SIGINT);
  const auto r = cli.Wait(120s);
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  for (const char* name : {"keeps", "lost"})
    EXPECT_EQ(Count(r.out, std::string(name) + ": stopping after CPU DXCU-A (Ctrl-C again aborts now"), 1u) << r.out;
  // A single Ctrl-C lets the current CPU finish, so the image has to be complete here, unlike
  // after a second one.
  ExpectMemoryHolds(*nodes[0], 0, image);
  EXPECT_TRUE(nodes[1]->vanished());

  const json d = json::parse(ReadText(doc), nullptr, false);
  ASSERT_FALSE(d.is_discarded()) << ReadText(doc);
  EXPECT_EQ(d["summary"]["ok"], 0);
  EXPECT_EQ(d["summary"]["failed"], 1);
  EXPECT_EQ(d["summary"]["interrupted"], 1);
  // The interruption outranks the failure in the overall result, although the failed node is still
  // counted under "failed".
  EXPECT_EQ(d["summary"]["result"], "interrupted");
  EXPECT_EQ(d["summary"]["exit_code"], 130);
  const json* lost = NodeDoc(d, "lost");
  const json* keeps = NodeDoc(d, "keeps");
  ASSERT_TRUE(lost && keeps);
  EXPECT_EQ((*lost)["result"], "failed");
  EXPECT_EQ((*lost)["actions"][2]["action"], "flash");
  EXPECT_EQ((*lost)["actions"][2]["result"], "failed");
  EXPECT_EQ((*lost)["cpus"][0]["action"], "failed");
  // The node is "interrupted" although its only CPU was written completely: the CPU entry tells
  // what was done, the node's result that the run was asked to stop.
  EXPECT_EQ((*keeps)["result"], "interrupted");
  EXPECT_EQ((*keeps)["cpus"][0]["action"], "flashed");
}

// On a terminal the display keeps one line per node and redraws it in place;
// a node whose port another program holds fails alone, the other one runs.
TEST_F(CliLine, LiveLinesOnATerminalAndABusyPortFailsAlone) {
  if (!LoopbackOnly()) GTEST_SKIP() << "another loopback address is present";
  CliSimNode held, udp;
  std::string error;
  ASSERT_TRUE(held.Start(SimLink::Serial, OldAppNode(3, {{"DXCU-A", 1024}}), error)) << error;
  ASSERT_TRUE(udp.Start(SimLink::Udp, OldAppNode(4, {{"DXCU-A", 512}}), error)) << error;
  // Opened before the CLI starts and kept in scope until the end of the test, so the port is taken
  // for the whole run.
  PosixSerialPort other;  // another program has the port
  ASSERT_EQ(other.Open(held.node->devicePath(), 9600), 0) << other.LastError();
  json line = {{"firmware", "fw.fct"},
               {"actions", {"erase"}},
               {"nodes",
                {{{"name", "held"}, {"com", 1}, {"device", held.node->devicePath()}, {"node", 3}},
                 {{"name", "gateway"}, {"udp", "127.0.0.1"}, {"gateway_port", udp.node->udpPort()}, {"local_port", 0}, {"node", 4}}}}};
  scratch_.Write("fw.fct", ContainerOf({ImageA()}));
  const std::string lineFile = WriteText("line.json", line.dump());
  ProcessOptions terminal;
  terminal.stderrTerminal = true;
  terminal.timeout = 120s;
  // The document takes stdout, so the display is on stderr, a terminal here.
  const auto r = RunProcess(FWL_CLI_PATH, {"--settings-dir", dir_.string(), "--line", lineFile, "--json", "-"}, terminal);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // The escape sequence moves the cursor up two lines, one for each node of this line file, before
  // the display is written again.
  EXPECT_NE(r.err.find("\x1b[2A"), std::string::npos) << "no redraw in place: " << r.err;
  EXPECT_NE(r.err.find("fwloader-cli: held: COM 1: " + held.node->devicePath() + ": busy, in use by another program"),
            std::string::npos)
      << r.err;
  // Parsing all of stdout also shows that no part of the live display strayed into it.
  const json d = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(d.is_discarded()) << r.out;
  EXPECT_EQ(NodeDoc(d, "held")->at("result"), "failed");
  EXPECT_EQ(NodeDoc(d, "gateway")->at("result"), "ok");
  EXPECT_EQ(NodeDoc(d, "gateway")->at("cpus")[0]["action"], "erased");
}

// A line file that cannot run is refused whole, in one line naming the node
// and the key, before anything is sent to a target.
TEST_F(CliLine, BadLineFilesAreRefusedBeforeAnythingStarts) {
  // A real node stands behind the device path so that its transcript can show, after all the
  // cases, that nothing reached it.
  CliSimNode node;
  std::string error;
  ASSERT_TRUE(node.Start(SimLink::Serial, OldAppNode(3, {{"DXCU-A", 1024}}), error)) << error;
  const std::string dev = node.node->devicePath();
  scratch_.Write("fw.fct", ContainerOf({ImageA()}));
  // Inserts extra right after the closing quote of the device value, so it has to start with a
  // comma, as in , "baud": 12345. An empty string gives a line file without the added key.
  auto nodeWith = [&](const std::string& extra) {
    return R"({"firmware": "fw.fct", "actions": ["flash"], "nodes": [{"name": "a", "com": 1, "device": ")" + dev +
           "\"" + extra + "}]}";
  };
  // Ends up as 201 opening brackets and no closing one. The expected message speaks of the depth,
  // so the limit has to take effect before the parser reaches the end of the text.
  std::string deep = "[";
  for (int i = 0; i < 200; ++i) deep += "[";
  // One line file and a fragment of the message it has to cause.
  struct Case {
    std::string text;
    std::string says;
  };
  // The oversized text is one byte above 1 MiB and consists of blanks, so the size has to be
  // reported rather than a parse error. The "colour" case also has an empty node list, yet the
  // unknown key is the complaint expected. The two-node cases break a rule only in combination:
  // the same name, the same device, or the same default local port.
  const std::vector<Case> cases = {
      {"{\"firmware\": ", "not JSON: parse error"},
      {"[1e999999]", "not JSON: number overflow"},
      {"[1, 2]", "not a JSON object"},
      {deep, "nested deeper than 8 levels"},
      {std::string(1024 * 1024 + 1, ' '), "larger than 1 MiB"},
      {R"({"firmware": "fw.fct", "actions": ["flash"], "nodes": [], "colour": 1})", "key \"colour\": unknown"},
      {nodeWith(R"(, "speed": 9600)"), "node \"a\": key \"speed\": unknown"},
      {nodeWith(R"(, "baud": 12345)"), "node \"a\": key \"baud\": 12345 is not 9600, 19200 or 38400"},
      {nodeWith(R"(, "retries": 1000)"), "node \"a\": key \"retries\": 1000 is outside 0..100"},
      {nodeWith(R"(, "node": 256)"), "node \"a\": key \"node\": 256 is outside 0..255"},
      {nodeWith(R"(, "time2": -5)"), "node \"a\": key \"time2\": -5 is outside 0..65535"},
      {nodeWith(R"(, "udp": "127.0.0.1")"), "node \"a\": key \"udp\": give either \"com\" or \"udp\""},
      {R"({"firmware": "fw.fct", "actions": ["flash", "erase"], "nodes": [{"name": "a", "com": 1}]})",
       "only one of \"flash\", \"erase\" and \"verify\""},
      {R"({"firmware": "fw.bin", "actions": ["flash"], "nodes": [{"name": "a", "com": 1}]})",
       "key \"firmware\": at access level 0 only .fct"},
      {R"({"firmware": "fw.fct", "actions": ["flash"], "nodes": [{"name": "a", "com": 1, "device": ")" + dev +
           R"("}, {"name": "a", "com": 2}]})",
       "node \"a\": key \"name\": \"a\" is the name of node 1 too"},
      {R"({"firmware": "fw.fct", "actions": ["flash"], "nodes": [{"name": "a", "com": 1, "device": ")" + dev +
           R"("}, {"name": "b", "com": 2, "device": ")" + dev + R"("}]})",
       "node \"b\": key \"device\": " + dev + " is the device of node \"a\" too"},
      {R"({"firmware": "fw.fct", "actions": ["flash"], "nodes": [{"name": "a", "udp": "127.0.0.1"},
           {"name": "b", "udp": "127.0.0.1"}]})",
       "node \"b\": key \"local_port\": local UDP port 49153 is the port of node \"a\" too"},
      {R"({"firmware": "fw.fct", "actions": ["flash"], "nodes": [{"name": "../x", "com": 1}]})",
       "node 1: key \"name\": a name of 1 to 64"},
      {R"({"firmware": "fw.fct", "actions": ["flash"], "require_all_cpus": "yes", "nodes": [{"name": "a", "com": 1}]})",
       "key \"require_all_cpus\": \"yes\" is not true or false"},
      {R"({"firmware": "fw.fct", "actions": ["erase"], "require_all_cpus": true, "nodes": [{"name": "a", "com": 1}]})",
       "key \"require_all_cpus\": goes with \"flash\" or \"verify\""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string file = WriteText("bad" + std::to_string(i) + ".json", cases[i].text);
    const auto r = RunProcess(FWL_CLI_PATH, {"--settings-dir", dir_.string(), "--line", file, "--json",
                                             (dir_ / "bad.json").string()});
    // Exit code 2 stands for input that was refused, as opposed to 1 for a run that was started
    // and failed.
    EXPECT_EQ(r.exitCode, 2) << cases[i].says << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << cases[i].says;
    // One newline in the whole of stderr means the refusal is a single line, with no log around
    // it.
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test: the
    // message opens with the program name and the path of the file at fault.
    EXPECT_EQ(r.err.rfind("fwloader-cli: line file " + file + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(cases[i].says), std::string::npos) << cases[i].says << "\n" << r.err;
  }
  // Every case asked for a result document, but a refused line file must not leave one behind.
  EXPECT_FALSE(fs::exists(dir_ / "bad.json"));
  const auto transcript = node.node->transcript();
  // Entries marked "in" are what the node received. None may exist, even though many cases name
  // its device.
  EXPECT_TRUE(std::none_of(transcript.begin(), transcript.end(), [](const sim::TranscriptEntry& e) { return e.dir == "in"; }));
  // --line goes with the output options only.
  const auto r = RunProcess(FWL_CLI_PATH, {"--line", WriteText("l.json", nodeWith("")), "--com", "1"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--line takes the nodes"), std::string::npos) << r.err;
}

// require_all_cpus: a node that lacks a CPU the file has an image for fails
// its flash, the images it has a CPU for written; without the key it succeeds.
TEST_F(CliLine, RequireAllCpusFailsANodeThatLacksACpuOfTheFile) {
  CliSimNode strict, lenient;
  std::string error;
  ASSERT_TRUE(strict.Start(SimLink::Serial, OldAppNode(3, {{"DXCU-A", 1024}}), error)) << error;
  ASSERT_TRUE(lenient.Start(SimLink::Serial, OldAppNode(3, {{"DXCU-A", 1024}}), error)) << error;
  scratch_.Write("two.fct", ContainerOf({ImageA(), ImageB()}));
  // Flashes the two-image container to a node that has only DXCU-A and returns the process result
  // with the parsed document. An empty requireAll leaves the key out altogether, so the lenient
  // run tests the default and not an explicit false. The name keeps the files of the two runs
  // apart.
  auto run = [&](CliSimNode& n, const std::string& name, std::optional<bool> requireAll) {
    json line = {{"firmware", "two.fct"},
                 {"actions", {"flash"}},
                 {"nodes", {{{"name", "bench"}, {"com", 1}, {"device", n.node->devicePath()}, {"node", 3}}}}};
    if (requireAll) line["require_all_cpus"] = *requireAll;
    const fs::path doc = dir_ / (name + ".json");
    const auto r = RunProcess(FWL_CLI_PATH, {"--settings-dir", dir_.string(), "--line", WriteText(name + "-line.json", line.dump()),
                                             "--json", doc.string()},
                              {{}, 120s});
    // Checked for both runs: even when the flash counts as failed, the image that has a CPU must
    // have been written.
    ExpectMemoryHolds(*n.node, 0, ImageA());
    const json d = json::parse(ReadText(doc), nullptr, false);
    EXPECT_FALSE(d.is_discarded());
    return std::make_pair(r, d);
  };
  const auto [r, d] = run(strict, "strict", true);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // Points into d, which therefore has to stay alive for the checks below.
  const json* node = NodeDoc(d, "bench");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->at("images_without_cpu"), json::array({"DXCU-B"}));
  EXPECT_EQ(node->at("settings")["require_all_cpus"], true);
  EXPECT_EQ(node->at("actions").back()["result"], "failed");
  EXPECT_EQ(node->at("actions").back()["error"],
            "two.fct holds an image for CPU DXCU-B, which no connected CPU has (all CPUs required)");
  const auto [r2, d2] = run(lenient, "lenient", std::nullopt);
  EXPECT_EQ(r2.exitCode, 0) << r2.out << r2.err;
  ASSERT_NE(NodeDoc(d2, "bench"), nullptr);
  // The image without a CPU is listed here as well; the setting decides only whether it makes the
  // flash fail.
  EXPECT_EQ(NodeDoc(d2, "bench")->at("images_without_cpu"), json::array({"DXCU-B"}));
  EXPECT_EQ(NodeDoc(d2, "bench")->at("result"), "ok");
}

// --verify on the demo node (one CPU current, one older, one corrupt): three
// verdicts, exit 1, and nothing but reading requests beyond what a connect sends.
TEST_F(CliLine, VerifyGivesThreeVerdictsAndWritesNothing) {
  for (const auto& [name, bytes] : fx::DemoFiles()) scratch_.Write(name, bytes);
  sim::NodeConfig cfg;
  std::string error;
  ASSERT_TRUE(sim::loadNodeFile((dir_ / fx::kDemoNodeFile).string(), cfg, error)) << error;
  // The images the node file names lie beside it.
  for (auto& c : cfg.cpus)
    if (c.app.kind == sim::AppSource::Kind::Image) c.app.imagePath = (dir_ / c.app.imagePath).string();
  const std::string fw = (dir_ / fx::kDemoContainer).string();

  // What a connect alone sends, then what a connect and the verify send, each
  // to a node fresh from the same description.
  auto requests = [](const sim::NodeSim& n) {
    std::multiset<std::string> seen;
    for (const auto& e : n.transcript())
      if (e.dir == "in" && e.data && (*e.data)[0] != 0x40) seen.insert(e.kind + ":" + std::to_string((*e.data)[0]));
    return seen;
  };
  // Both runs side by side, each against a node of its own.
  CliSimNode first, node;
  ASSERT_TRUE(first.Start(SimLink::Serial, cfg, error)) << error;
  ASSERT_TRUE(node.Start(SimLink::Serial, cfg, error)) << error;
  auto connectArgs = first.LinkArgs();
  connectArgs.insert(connectArgs.end(), {"--settings-dir", dir_.string(), "--open", fw});
  auto args = node.LinkArgs();
  args.insert(args.end(), {"--settings-dir", dir_.string(), "--open", fw, "--verify", "--json",
                           (dir_ / "verify.json").string(), "--events", (dir_ / "verify.jsonl").string()});
  ProcessResult connected;
  // Writes connected by reference, so it must not be read before the join. No assertion that
  // returns may stand between here and the join either: destroying a joinable std::thread ends the
  // whole process.
  std::thread beside([&] { connected = RunProcess(FWL_CLI_PATH, connectArgs, {{}, 120s}); });
  const auto r = RunProcess(FWL_CLI_PATH, args, {{}, 120s});
  beside.join();
  // If the plain connect failed, its transcript would be no measure for the verify, so the test
  // stops here.
  ASSERT_EQ(connected.exitCode, 0) << connected.out << connected.err;
  const auto connectOnly = requests(*first.node);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(requests(*node.node), connectOnly) << "the verify sent a request other than function requests";
  // Checked apart from the comparison above, which would also hold if both runs had sent these
  // codes. 0x21 is the program request the flash tests count.
  for (const std::uint8_t code : {std::uint8_t{0x20}, std::uint8_t{0x21}}) EXPECT_EQ(RequestsSeen(*node.node, code), 0u) << int(code);
  EXPECT_TRUE(HasLine(r.out, "VERIFY: CPU 0 (DXCU-A): current")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "VERIFY: CPU 3 (DXCU-C): application corrupt")) << r.out;

  const json d = json::parse(ReadText(dir_ / "verify.json"), nullptr, false);
  ASSERT_FALSE(d.is_discarded());
  // The map is compared as a whole, so a missing or additional CPU fails as well as a wrong
  // verdict. DXCU-B appears only here, as the output lines above are checked for the other two.
  std::map<std::string, std::string> verdicts;
  for (const json& c : d["cpus"]) verdicts[c["name"]] = c["verdict"];
  EXPECT_EQ(verdicts, (std::map<std::string, std::string>{
                          {"DXCU-A", "current"}, {"DXCU-B", "differs"}, {"DXCU-C", "application corrupt"}}));
  EXPECT_EQ(d["actions"].back()["action"], "verify");
  // A verify that ran to its end still counts as failed when CPUs are not current, which matches
  // exit code 1.
  EXPECT_EQ(d["actions"].back()["result"], "failed");
  std::map<std::string, std::string> fromEvents;
  for (const json& e : ReadEvents(dir_ / "verify.jsonl"))
    if (e["event"] == "cpu_done") fromEvents[e["name"]] = e["verdict"];
  EXPECT_EQ(fromEvents, verdicts);
}

}  // namespace
}  // namespace fwl::test
