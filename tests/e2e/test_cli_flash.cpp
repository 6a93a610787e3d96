// fwloader-cli flashing the simulated node end to end (connect, open, flash or
// erase, reset, exit) over a pseudo-terminal and over UDP on 127.0.0.1. The
// node's flash memory is compared byte for byte with the image afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "files/interpreter.h"
#include "sequencer/block_cutting.h"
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

// Flashes, erases and resets simulated nodes through the command-line tool and compares the
// simulated flash memory, the log, stderr and the JSON document with what the image files contain.
// The fixture owns a scratch directory for images and documents and builds the common options; a
// test writes its images, starts a node, runs the tool against it and then inspects the node that
// is still running. One test runs the tool twice on the same node, so its second half depends on
// the first. The two table tests start all cases in parallel and afterwards hand each finished
// run, together with its node, to that case's check function.
constexpr std::uint8_t kNode = 5;

// Loaders holding an older application (P0100-01) to be replaced.
sim::NodeConfig Node(std::vector<std::pair<std::string, std::uint32_t>> cpus) { return OldAppNode(kNode, cpus); }

// The number beside the name is the block size in which the CPU is programmed. The byte counts
// expected later are multiples of it: whole blocks of 1024 for A and of 256 for B.
const std::vector<std::pair<std::string, std::uint32_t>> kTwoCpus = {{"DXCU-A", 1024}, {"DXCU-B", 256}};

// The numbers 301 and 2 come back as application "P0301-02". Size and seed are fixed, so calling
// this again builds the same image, and the tests can compare memory with a fresh ImageA() instead
// of keeping the first one.
fx::ImageLayout ImageA(fx::SampleOptions o = {.appBytes = 3000, .seed = 11}) {
  return fx::ApplicationImage("DXCU-A", 301, 2, o);
}
fx::ImageLayout ImageB() { return fx::ApplicationImage("DXCU-B", 302, 3, {.appBytes = 1500, .seed = 12}); }

std::vector<std::uint8_t> Container(const std::vector<fx::ImageLayout>& layouts) { return ContainerOf(layouts); }

// Requests the tool sent to a CPU: erase (0x20) or program (0x21).
bool ErasedOrProgrammed(sim::NodeSim& node) { return RequestsSeen(node, 0x20) + RequestsSeen(node, 0x21) > 0; }

// A file that is missing or not valid JSON gives a discarded value, not an exception. Callers test
// is_discarded() before they read a field.
json ReadJson(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in, nullptr, false);
}

class CliFlashTest : public ::testing::Test {
 protected:
  // The scratch directory doubles as the settings directory, which keeps settings stored elsewhere
  // on the machine out of the runs. The options of the single test come last.
  std::vector<std::string> Args(const CliSimNode& node, std::vector<std::string> more) const {
    auto args = node.LinkArgs();
    args.insert(args.end(), {"--settings-dir", dir_.string(), "--node", std::to_string(kNode)});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) { return scratch_.Write(name, bytes); }
  ScratchDir scratch_{"fwl_cli_flash_"};
  // A reference into scratch_, so scratch_ has to stay declared above it: members are initialised
  // in the order of declaration.
  const fs::path& dir_ = scratch_.path();
};

// ---- two CPUs flashed, then skipped and reset -------------------------------------------

class CliFlashTwoCpus : public CliFlashTest, public ::testing::WithParamInterface<SimLink> {};

TEST_P(CliFlashTwoCpus, FlashedThenSkippedAndReset) {
  const SimLink link = GetParam();
  if (link == SimLink::Udp && !LoopbackOnly()) GTEST_SKIP() << "another loopback address is present";
  CliSimNode node;
  std::string error;
  ASSERT_TRUE(node.Start(link, Node(kTwoCpus), error)) << error;
  // The images are stored in the order B, A while the node has A first. The memory checks below
  // therefore also show that an image is matched by CPU name and not by its place in the file.
  const std::string fw = Write("two.fct", Container({ImageB(), ImageA()}));
  // Serial: block mode at 38400 (the defaults); UDP: buffer mode.
  std::vector<std::string> mode;
  // Over UDP the block mode is switched off, so the two instances of this test cover both ways of
  // transferring data.
  if (link == SimLink::Udp) mode = {"--block-mode", "off"};

  auto args = Args(node, mode);
  args.insert(args.end(), {"--open", fw, "--flash", "--json", (dir_ / "first.json").string()});
  auto r = RunProcess(FWL_CLI_PATH, args, {{}, 180s});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
  ExpectMemoryHolds(*node.node, 0, ImageA());
  ExpectMemoryHolds(*node.node, 1, ImageB());
  // Without --reset the exit's "Reset before Quit?" was answered no.
  node.node->withNode([](sim::Node& n) {
    for (const auto& c : n.cpus()) EXPECT_EQ(c.mode, sim::CpuMode::Loader) << c.cfg.name;
    return 0;
  });
  const auto transcript = node.node->transcript();
  if (link == SimLink::Serial) {
    // Connecting also uses other requests and rates, so one incoming block at 38400 is enough
    // here; asking it of every entry would fail.
    EXPECT_TRUE(std::any_of(transcript.begin(), transcript.end(), [](const sim::TranscriptEntry& e) {
      return e.dir == "in" && e.kind == "block" && e.baud == 38400;
    })) << "blocks at 38400";
  } else {
    EXPECT_TRUE(std::none_of(transcript.begin(), transcript.end(), [](const sim::TranscriptEntry& e) {
      return e.dir == "in" && e.data && (*e.data)[0] == 0x33;
    })) << "no block transfer in buffer mode";
  }
  json doc = ReadJson(dir_ / "first.json");
  ASSERT_FALSE(doc.is_discarded());
  // The document lists the file being opened before the connect: an unreadable file can thus end a
  // run before the node is touched.
  EXPECT_EQ(doc["actions"], json::parse(R"([{"action":"open","result":"ok"},{"action":"connect","result":"ok"},
                                            {"action":"flash","result":"ok"}])"));
  ASSERT_EQ(doc["cpus"].size(), 2u);
  const json& a = doc["cpus"][0];
  const json& b = doc["cpus"][1];
  EXPECT_EQ(a["address"], 0);
  // The first CPU sits at address 0 and the second at the node number plus one, here 5 + 1 = 6.
  // The skip messages of the second run name the same two addresses.
  EXPECT_EQ(b["address"], kNode + 1);
  for (const json* c : {&a, &b}) {
    EXPECT_EQ((*c)["application_before"], "P0100-01");
    EXPECT_EQ((*c)["crc"], "ok");
    EXPECT_EQ((*c)["action"], "flashed");
    EXPECT_GT((*c)["seconds"].get<double>(), 0.0);
  }
  EXPECT_EQ(a["application_after"], "P0301-02");
  EXPECT_EQ(b["application_after"], "P0302-03");
  // Bytes are counted in whole blocks: 3000 application bytes need three blocks of 1024, which is
  // 3072, and 1500 bytes need six blocks of 256, which is 1536.
  EXPECT_EQ(a["bytes"], 3 * 1024);
  EXPECT_EQ(b["bytes"], 6 * 256);
  EXPECT_EQ(doc["result"], "ok");

  // The same container again: both CPUs hold it and are skipped; then the
  // reset starts the new applications and the exit asks nothing.
  node.node->clearTranscript();
  // The node is not restarted, so its CPUs still hold what the first run flashed and are still in
  // the loader. This is what makes the second run skip them.
  args = Args(node, mode);
  args.insert(args.end(), {"--open", fw, "--flash", "--reset", "--json", (dir_ / "second.json").string()});
  r = RunProcess(FWL_CLI_PATH, args, {{}, 180s});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "FW FLASH: Skip Download Node = 5, CPU = 0")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "FW FLASH: Skip Download Node = 5, CPU = 6")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "DXCU-B: target reset ... Done")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "DXCU-A: target reset ... Done")) << r.out;
  // This looks through the transcript, which was emptied between the runs. Without that the erase
  // and program requests of the first run would be found here.
  EXPECT_FALSE(ErasedOrProgrammed(*node.node));
  node.node->withNode([](sim::Node& n) {
    // The counterpart of the check after the first run: without --reset the CPUs stayed in the
    // loader, with it they have to be running their applications, although nothing was flashed
    // this time.
    for (const auto& c : n.cpus()) EXPECT_EQ(c.mode, sim::CpuMode::Application) << c.cfg.name;
    return 0;
  });
  doc = ReadJson(dir_ / "second.json");
  ASSERT_FALSE(doc.is_discarded());
  for (const json& c : doc["cpus"]) {
    EXPECT_EQ(c["application_before"], c["application_after"]);
    EXPECT_EQ(c["action"], "skipped");
    EXPECT_EQ(c["reset"], "done");
    EXPECT_EQ(c["bytes"], 0);
  }
  EXPECT_EQ(doc["actions"].back(), json({{"action", "reset"}, {"result", "ok"}}));
}

INSTANTIATE_TEST_SUITE_P(Links, CliFlashTwoCpus, ::testing::Values(SimLink::Serial, SimLink::Udp),
                         [](const auto& p) { return std::string(LinkName(p.param)); });

// ---- erase, extended data, bootloader update, faults, refusals: side by side --------------

TEST_F(CliFlashTest, EraseExtendedBootUpdateFaultsAndRefusals) {
  // One run of the tool. Unlike a table of expected lines, all expectations including the exit
  // code are in check, because the outcomes differ too much. The terminal flag comes last and has
  // a default, so most entries leave it out.
  struct Case {
    std::string name;
    SimLink link;
    sim::NodeConfig cfg;
    std::vector<std::string> args;
    std::function<void(sim::NodeSim&, const ProcessResult&)> check;
    bool stderrTerminal = false;
  };
  // Several check functions refer to images and paths that are locals of this test. They are
  // called in the loop at the end of the same function, while those locals still exist.
  std::vector<Case> cases;

  cases.push_back({"erase all", SimLink::Serial, Node(kTwoCpus), {"--erase", "--json", (dir_ / "erase.json").string()},
                   [&](sim::NodeSim& n, const ProcessResult& r) {
                     EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                     EXPECT_TRUE(HasLine(r.out, "FW FLASH: erase CPU: 0")) << r.out;
                     EXPECT_TRUE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
                     n.withNode([](sim::Node& node) {
                       for (const auto& c : node.cpus()) {
                         // The application area begins at 0x8000 and erased flash reads 0xFF. The
                         // first 1024 bytes include the application header, so the CPU cannot
                         // count as holding a valid application any more.
                         EXPECT_TRUE(std::all_of(c.at(0x8000), c.at(0x8000) + 1024, [](std::uint8_t b) { return b == 0xFF; }));
                         EXPECT_FALSE(c.appValid());
                       }
                       return 0;
                     });
                     const json doc = ReadJson(dir_ / "erase.json");
                     ASSERT_FALSE(doc.is_discarded());
                     for (const json& c : doc["cpus"]) {
                       EXPECT_EQ(c["action"], "erased");
                       EXPECT_EQ(c["application_after"], nullptr);
                     }
                   }});

  const auto extended = ImageA(fx::EveryType({.appBytes = 2000, .seed = 21}));
  // Written as a bare image and not wrapped in a container, so this case also covers opening that
  // kind of file.
  const std::string extendedBin = Write("extended.bin", fx::BuildImage(extended));
  // On a terminal, stderr also shows the live progress line.
  cases.push_back({"extended data, progress on a terminal", SimLink::Serial, Node({{"DXCU-A", 1024}}),
                   {"--level", "9", "--open", extendedBin, "--flash"},
                   [&](sim::NodeSim& n, const ProcessResult& r) {
                     EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                     ExpectMemoryHolds(n, 0, extended);
                     // The number of matches matters, not just their presence: a segment left out
                     // of the verification would still leave the line in the log, but fewer than
                     // three times.
                     std::size_t ok = 0;
                     for (std::size_t at = r.out.find("FW FLASH: CRC verification OK\n"); at != std::string::npos;
                          at = r.out.find("FW FLASH: CRC verification OK\n", at + 1))
                       ++ok;
                     EXPECT_EQ(ok, 3u) << r.out;  // application, checked and extended segment
                     // A carriage return followed by the escape sequence that clears to the end of
                     // the line comes before the progress text, so each update overwrites the
                     // previous one in place.
                     EXPECT_NE(r.err.find("\r\x1b[KDXCU-A  block 1/"), std::string::npos) << r.err;
                     EXPECT_NE(r.err.find(" kB/s "), std::string::npos) << r.err;
                     EXPECT_NE(r.err.find(" left"), std::string::npos) << r.err;
                     EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
                     // The clearing sequence is four characters long: carriage return, escape,
                     // bracket and K. With nothing after it, no progress text remains on the
                     // terminal.
                     EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\x1b[K") << "the line is removed at the end";
                   },
                   true});

  const fx::ImageLayout boot = BootUpdateImage(108, 3);
  const std::string bootFct = Write("boot.fct", Container({boot}));
  cases.push_back({"bootloader update over the pty", SimLink::Serial, Node({{"DXCU-A", 1024}}),
                   {"--open", bootFct, "--flash", "--json", (dir_ / "boot.json").string()},
                   [&](sim::NodeSim& n, const ProcessResult& r) {
                     EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                     EXPECT_TRUE(HasLine(r.out, "BOOT UPDATE: Update successfully!")) << r.out;
                     // withNode passes on what the function returns, so the revision is copied out
                     // and compared outside the call. Revision 108, 3 is the same one the document
                     // shows as "P0108-03".
                     const sim::Revision rev = n.withNode([](sim::Node& node) { return node.cpus()[0].bootRev; });
                     EXPECT_EQ(rev, (sim::Revision{108, 3}));
                     const json doc = ReadJson(dir_ / "boot.json");
                     ASSERT_FALSE(doc.is_discarded());
                     EXPECT_EQ(doc["cpus"][0]["bootloader"], "P0108-03");
                     EXPECT_EQ(doc["cpus"][0]["action"], "flashed");
                   }});

  // The update start refused: the log still ends "FINISHED O.K.", the run failed.
  sim::NodeConfig refusing = Node({{"DXCU-A", 1024}});
  // Request 0xF0 starts the bootloader update. Everything before it works normally, so the connect
  // succeeds and the failure comes from the update itself.
  sim::FaultSpec refuse;
  refuse.kind = sim::FaultSpec::Kind::Refuse;
  refuse.req = 0xF0;
  refusing.faults = {refuse};
  cases.push_back({"bootloader update refused", SimLink::Serial, refusing, {"--open", bootFct, "--flash"},
                   [](sim::NodeSim&, const ProcessResult& r) {
                     EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                     EXPECT_TRUE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
                     // Only the beginning of the message is fixed; the reason given after "BOOT
                     // UPDATE: " is left open.
                     EXPECT_EQ(r.err.rfind("fwloader-cli: bootloader update of CPU DXCU-A failed: BOOT UPDATE: ", 0), 0u)
                         << r.err;
                   }});

  if (LoopbackOnly())
    cases.push_back({"bootloader update image over UDP", SimLink::Udp, Node({{"DXCU-A", 256}}),
                     {"--open", bootFct, "--flash"}, [](sim::NodeSim& n, const ProcessResult& r) {
                       EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                       EXPECT_TRUE(HasLine(r.out, "FW FLASH: bootloader update only possible with data channel RS232!"));
                       EXPECT_EQ(r.err, "fwloader-cli: a bootloader update image needs the COM port link (--com), "
                                        "not UDP; nothing was sent\n");
                       // The refusal has to come before the first change to the flash memory,
                       // otherwise the CPU would have lost its old application for a run that
                       // could not succeed.
                       EXPECT_FALSE(ErasedOrProgrammed(n));
                     }});

  const std::string onlyB = Write("only_b.fct", Container({ImageB()}));
  // CPU B does have an image in this file, yet it must not be touched either: the missing image
  // for A is found before anything is erased, and the node keeps both old applications.
  cases.push_back({"no image for a CPU", SimLink::Serial, Node(kTwoCpus), {"--open", onlyB, "--flash", "--reset"},
                   [](sim::NodeSim& n, const ProcessResult& r) {
                     EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                     EXPECT_TRUE(HasLine(r.out, "FW FLASH: no correct image found !"));
                     EXPECT_EQ(r.err, "fwloader-cli: no image for CPU DXCU-A in only_b.fct\n");
                     EXPECT_FALSE(ErasedOrProgrammed(n));
                     EXPECT_EQ(r.out.find("target reset"), std::string::npos) << "no reset after a failed flash";
                   }});

  // A bit the node stores wrong in the application header, which the CRC-32
  // area behind it leaves out: read back, it fails the run.
  const std::string onlyA = Write("only_a.fct", Container({ImageA()}));
  // The header begins at 0x8000 with its tag, and the stored CRC-32 follows at 0x8004. Each gets a
  // case of its own because the tool reports them differently.
  for (const std::uint32_t at : {0x8000u, 0x8004u}) {
    sim::NodeConfig flipping = Node({{"DXCU-A", 1024}});
    sim::FaultSpec flip;
    flip.kind = sim::FaultSpec::Kind::BitFlip;
    flip.addr = at;
    flipping.faults = {flip};
    // The address is captured by value, since the check runs long after this loop and its variable
    // have ended.
    cases.push_back({at == 0x8000 ? "bit stored wrong in the header's tag" : "bit stored wrong in the header's CRC-32",
                     SimLink::Serial, flipping, {"--open", onlyA, "--flash"},
                     [at](sim::NodeSim& n, const ProcessResult& r) {
                       EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                       EXPECT_TRUE(HasLine(r.out, "FW FLASH: CRC verification ERROR")) << r.out;
                       EXPECT_FALSE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
                       EXPECT_FALSE(HasLine(r.out, "FW FLASH: CRC verification OK")) << r.out;
                       // Only the damaged tag has a message of its own. A damaged CRC-32 shows in
                       // the header line below, whose value then differs from the file's.
                       if (at == 0x8000) {
                         EXPECT_TRUE(HasLine(r.out, "FW FLASH: application header tag on the target differs from the file"))
                             << r.out;
                       }
                       // The header line shows what the node holds.
                       const std::uint32_t held = n.withNode([](sim::Node& node) { return node.cpus()[0].headerCrc(); });
                       char line[64];
                       // The text needs 35 characters plus the terminator, which fits the buffer
                       // of 64. The hexadecimal digits are padded to eight and in capitals, as in
                       // the log.
                       std::snprintf(line, sizeof line, "FW FLASH: Header CRC32 = 0x%08X", static_cast<unsigned>(held));
                       EXPECT_TRUE(HasLine(r.out, line)) << r.out;
                       const auto t = n.transcript();
                       // Shows that the fault really took effect; a run failing for some other
                       // reason would not satisfy this.
                       EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const auto& e) { return e.fault == "bitflip"; }));
                     }});
  }

  // Dropped and corrupted answers: either a verified success or exit 1, never a false success.
  sim::NodeConfig faulty = Node(kTwoCpus);
  faulty.seed = 1234;
  // Both kinds of fault act on the same run, so the tool has to cope with silence and with damaged
  // answers mixed together.
  for (auto kind : {sim::FaultSpec::Kind::Drop, sim::FaultSpec::Kind::Corrupt}) {
    sim::FaultSpec f;
    f.kind = kind;
    f.rate = 0.04;
    faulty.faults.push_back(f);
  }
  const std::string twoFct = Write("two.fct", Container({ImageA(), ImageB()}));
  cases.push_back({"seeded faults", SimLink::Serial, faulty, {"--open", twoFct, "--flash"},
                   [](sim::NodeSim& n, const ProcessResult& r) {
                     // The branches below rely on the code being 0 or 1. A failed ASSERT here
                     // leaves only this check function, and the remaining cases are still judged.
                     ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << r.err;
                     const auto t = n.transcript();
                     // A run without disturbance would succeed and prove nothing, so more than
                     // three transcript entries must carry a fault.
                     EXPECT_GT(std::count_if(t.begin(), t.end(), [](const auto& e) { return !e.fault.empty(); }), 3)
                         << "the faults were applied";
                     if (r.exitCode == 0) {
                       EXPECT_TRUE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
                       // An exit code of 0 is not taken at its word: the memory of both CPUs has
                       // to match the images although answers were lost on the way.
                       ExpectMemoryHolds(n, 0, ImageA());
                       ExpectMemoryHolds(n, 1, ImageB());
                     } else {
                       EXPECT_FALSE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
                       EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                     }
                   }});

  std::vector<std::unique_ptr<CliSimNode>> nodes;
  // Runs are declared after the nodes and so are destroyed first, which also holds when a failed
  // start ends the test halfway.
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (const auto& c : cases) {
    nodes.push_back(std::make_unique<CliSimNode>());
    std::string error;
    ASSERT_TRUE(nodes.back()->Start(c.link, c.cfg, error)) << c.name << ": " << error;
    ProcessOptions po;
    po.stderrTerminal = c.stderrTerminal;
    // Several real-time runs share the machine: answers get more time than the
    // defaults give, so that a busy moment is not taken for a silent target.
    auto args = Args(*nodes.back(), {"--time2", "500", "--time3", "500"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    runs.push_back(std::make_unique<ChildProcess>(FWL_CLI_PATH, args, po));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The other runs carry on while this one is waited for. A run over its limit is reported as
    // timed out, and its check still follows with the output it has.
    const auto r = runs[i]->Wait(240s);
    EXPECT_FALSE(r.timedOut);
    cases[i].check(*nodes[i]->node, r);
  }
}

// ---- images no CPU takes, and a bootloader update with CPUs after it ------------------------

TEST_F(CliFlashTest, ImagesWithoutACpuAndABootloaderUpdateInTheMiddle) {
  const auto imageC = fx::ApplicationImage("DXCU-C", 303, 4, {.appBytes = 900, .seed = 13});
  const std::string three = Write("three.fct", Container({ImageA(), ImageB(), imageC}));
  // The exact stderr line for an image without a CPU. The checks compare the complete stderr text
  // with it, so any further message fails them.
  const std::string note = "fwloader-cli: three.fct holds an image for CPU DXCU-C, which no connected CPU has\n";
  auto boot = BootUpdateImage(108, 3);
  // The helper's update image is meant for another CPU, so the name is replaced. In the container
  // it stands between the application images for A and C, and the update has to be followed by
  // more work.
  boot.cpu = "DXCU-B";
  const std::string middle = Write("middle.fct", Container({ImageA(), boot, imageC}));
  const std::vector<std::pair<std::string, std::uint32_t>> threeCpus = {{"DXCU-A", 1024}, {"DXCU-B", 1024}, {"DXCU-C", 256}};

  // The check gets the whole CliSimNode and not just the simulation inside it, because the first
  // case needs its link options for another run of the tool.
  struct Case {
    std::string name;
    sim::NodeConfig cfg;
    std::vector<std::string> args;
    std::function<void(CliSimNode&, const ProcessResult&)> check;
  };
  std::vector<Case> cases;
  // A container may serve several node variants: the flash succeeds, and the
  // image nobody took is named on stderr and in the document. Then a verify
  // of the very same node counts it as not current.
  cases.push_back({"flash, then verify", Node(kTwoCpus), {"--open", three, "--flash", "--json", (dir_ / "a.json").string()},
                   [&](CliSimNode& n, const ProcessResult& r) {
                     // The leftover image is mentioned on stderr but does not change the exit
                     // code: every connected CPU had an image and was flashed.
                     EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                     EXPECT_EQ(r.err, note);
                     EXPECT_TRUE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
                     const json doc = ReadJson(dir_ / "a.json");
                     ASSERT_FALSE(doc.is_discarded());
                     EXPECT_EQ(doc["images_without_cpu"], json::array({"DXCU-C"}));
                     EXPECT_EQ(doc["settings"]["require_all_cpus"], false);
                     EXPECT_EQ(doc["errors"], json::array()) << "a note, not a failure";

                     // The first run has ended when the check is called, so the link is free for a
                     // second one. It sees the applications just flashed, which is why two CPUs
                     // count as current.
                     auto args = Args(n, {"--time2", "500", "--time3", "500"});
                     args.insert(args.end(), {"--open", three, "--verify"});
                     const auto v = RunProcess(FWL_CLI_PATH, args, {{}, 120s});
                     // The same leftover image that was a mere note for the flash makes the verify
                     // fail, even though nothing is left to update.
                     EXPECT_EQ(v.exitCode, 1) << v.out << v.err;
                     EXPECT_TRUE(HasLine(v.out, "VERIFY: image DXCU-C: no connected CPU of that name")) << v.out;
                     EXPECT_TRUE(HasLine(v.out, "VERIFY: 2 current, 0 to update, 1 image(s) without a CPU")) << v.out;
                     // The text appears twice, once from the opening and connecting stage and once
                     // as the reason for the failed verify.
                     EXPECT_EQ(v.err, note + note) << "named after the connect, and as the verify's cause";
                   }});
  cases.push_back({"--require-all-cpus", Node(kTwoCpus),
                   {"--open", three, "--flash", "--require-all-cpus", "--json", (dir_ / "b.json").string()},
                   [&](CliSimNode& n, const ProcessResult& r) {
                     EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                     const std::string cause =
                         "three.fct holds an image for CPU DXCU-C, which no connected CPU has (all CPUs required)";
                     EXPECT_EQ(r.err, note + "fwloader-cli: " + cause + "\n");
                     // The option changes the verdict, not the work: both CPUs are flashed
                     // completely, and the run is then counted as failed because of the image for
                     // C.
                     ExpectMemoryHolds(*n.node, 0, ImageA());
                     ExpectMemoryHolds(*n.node, 1, ImageB());
                     const json doc = ReadJson(dir_ / "b.json");
                     ASSERT_FALSE(doc.is_discarded());
                     // The cause in the document is the stderr line without the program name and
                     // the line end, so both come from one string here.
                     EXPECT_EQ(doc["actions"].back(), json({{"action", "flash"}, {"result", "failed"}, {"error", cause}}));
                     EXPECT_EQ(doc["settings"]["require_all_cpus"], true);
                     EXPECT_EQ(doc["exit_code"], 1);
                   }});
  // The update of the middle CPU is followed by the CPU after it.
  cases.push_back({"bootloader update in the middle", Node(threeCpus), {"--open", middle, "--flash"},
                   [&](CliSimNode& n, const ProcessResult& r) {
                     EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                     EXPECT_EQ(r.err, "");
                     EXPECT_TRUE(HasLine(r.out, "BOOT UPDATE: Update successfully!")) << r.out;
                     EXPECT_TRUE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
                     ExpectMemoryHolds(*n.node, 0, ImageA());
                     // Index 2 is CPU C, which comes after the updated CPU B. Its new content
                     // shows that the run went on once the update was done.
                     ExpectMemoryHolds(*n.node, 2, imageC);
                     const sim::Revision rev = n.node->withNode([](sim::Node& node) { return node.cpus()[1].bootRev; });
                     EXPECT_EQ(rev, (sim::Revision{108, 3}));
                   }});
  // The update start refused: the run cannot go on and says which CPUs it left.
  sim::NodeConfig refusing = Node(threeCpus);
  // Only the update of CPU B uses request 0xF0, so A is handled as usual and the run breaks off in
  // the middle of the node.
  sim::FaultSpec refuse;
  refuse.kind = sim::FaultSpec::Kind::Refuse;
  refuse.req = 0xF0;
  refusing.faults = {refuse};
  cases.push_back({"bootloader update in the middle refused", refusing, {"--open", middle, "--flash"},
                   [&](CliSimNode& n, const ProcessResult& r) {
                     EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                     // With a single CPU the refused update still ends in "FINISHED O.K."; here a
                     // CPU is left over, so the log has to end differently and name it.
                     EXPECT_FALSE(HasLine(r.out, "FW FLASH: FINISHED O.K.")) << r.out;
                     EXPECT_TRUE(HasLine(r.out, "FW FLASH: NOT GOOD, TRY AGAIN !")) << r.out;
                     // The address follows from the node number: CPU A is at 0, B at 5 + 1 = 6 and
                     // C at 5 + 2 = 7.
                     EXPECT_TRUE(HasLine(r.out, "FW FLASH: the run cannot go on after the bootloader update; not done: "
                                                "CPU 7 (DXCU-C)")) << r.out;
                     EXPECT_EQ(r.err.rfind("fwloader-cli: bootloader update of CPU DXCU-B failed: BOOT UPDATE: ", 0), 0u)
                         << r.err;
                     EXPECT_NE(r.err.find("; not done: CPU 7 (DXCU-C)\n"), std::string::npos) << r.err;
                     // C has an image in the file but is never reached, so it must not have been
                     // erased in advance.
                     EXPECT_EQ(n.node->withNode([](sim::Node& node) { return node.cpus()[2].appValid(); }), true)
                         << "CPU C keeps its old application";
                   }});

  std::vector<std::unique_ptr<CliSimNode>> nodes;
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (const auto& c : cases) {
    nodes.push_back(std::make_unique<CliSimNode>());
    std::string error;
    ASSERT_TRUE(nodes.back()->Start(SimLink::Serial, c.cfg, error)) << c.name << ": " << error;
    // The node has to be started before its options are asked for. The longer answer times match
    // the other table test, as these runs also share the machine.
    auto args = Args(*nodes.back(), {"--time2", "500", "--time3", "500"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    runs.push_back(std::make_unique<ChildProcess>(FWL_CLI_PATH, args, ProcessOptions{}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto r = runs[i]->Wait(240s);
    EXPECT_FALSE(r.timedOut);
    // Called only after the run has ended, so the check sees the final state of the node and may
    // start another run on it.
    cases[i].check(*nodes[i], r);
  }
}

}  // namespace
}  // namespace fwl::test
