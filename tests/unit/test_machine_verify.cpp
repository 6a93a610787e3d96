// The verify run in virtual time: a node of three CPUs on an in-memory serial
// line, each holding the file's firmware or something else, compared with the
// opened file through the command the command-line runner calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "link/crc.h"
#include "sequencer/block_cutting.h"
#include "sim/fixtures/image_writer.h"
#include "support/cpu_records.h"
#include "support/fake_target.h"
#include "support/images.h"
#include "support/open_link_rig.h"

namespace fwl {
namespace {

using test::Bytes;
using test::FakeCpu;
namespace fx = fixtures;

constexpr std::uint8_t kNode = 3;
// Address of the application header in the fake flash. Connect reads the header's CRC-32 at offset
// 4 and calculates over the bytes from offset 8 on.
constexpr std::uint32_t kHeader = 0x8000;

// The node's CPUs: index, address, name.
struct NodeCpu {
  std::uint8_t address;
  const char* name;
};
// The addresses have a gap, so a record index taken for a CPU address shows: index 1 is address 4,
// index 2 is address 5.
constexpr NodeCpu kCpus[3] = {{0, "DXCU-A"}, {4, "DXCU-B"}, {5, "DXCU-C"}};

// The revision appears in the log as number and index: 300 with the fixed 1 reads P0300-01.
fx::ImageLayout App(const std::string& cpu, std::uint16_t rev, fx::SampleOptions opt = {}) {
  return fx::ApplicationImage(cpu, rev, 1, opt);
}

// Returns the first segment of that type. If there is none, the test is marked failed but runs on
// with address 0.
std::uint32_t AddressOf(const fx::ImageLayout& image, std::uint32_t type) {
  for (const auto& s : image.segments)
    if (s.type == type) return s.address;
  ADD_FAILURE() << "no segment of type 0x" << std::hex << type;
  return 0;
}

// Eight upper-case digits with leading zeros, as in the verify lines: 0x8000 becomes 0x00008000.
std::string Hex8(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
  return b;
}

// Joins an open serial link to a fake node of three CPUs. Build has to come before Connect,
// because Connect derives the records from the flash contents that Build put in place; the run
// then compares those records, and where needed segment checks on the node, with the file that
// Open loaded.
class VerifyTest : public ::testing::Test, protected test::OpenLinkRig {
 protected:
  VerifyTest() : OpenLinkRig(kNode) {}

  void SetUp() override {
    ASSERT_TRUE(OpenLink());
    node.Attach(peer, line, 0x580 + kNode);
    // Sets the log mark, so that lines written while the link was opened do not count as lines of
    // a run.
    MarkLog();
  }

  // The node and the peer move before the timer callback, so a request sent in one tick is
  // answered in a later one at the earliest. The message queue is served last, after the machine
  // has made its step.
  void Tick() {
    node.Pump(peer);
    peer.Step();
    fl->mcycle.MAIN_TIMER_Callback(0, 0, EVENT_TIMER_TICK, nullptr, 0, 0);
    fl->hmi.HmiGetQueue();
    fl->hmi.HmiGetQueue();
  }

  // The node's three CPUs; `hold` puts into each loader what it holds (nothing: erased).
  void Build(const std::function<void(std::size_t, FakeCpu&)>& hold) {
    // hold receives the index into kCpus, not the CPU address. Passing nullptr leaves all three
    // CPUs erased.
    node.Reset();
    peer.requests.clear();
    for (std::size_t i = 0; i < 3; ++i) {
      FakeCpu& c = node.cpus[kCpus[i].address];
      c.address = kCpus[i].address;
      c.name = kCpus[i].name;
      if (hold) hold(i, c);
    }
  }

  // The CPU records as the connect leaves them, read from what each loader
  // holds: the application's revision and length from its header, its CRC-32
  // as the loader computes it, confirmed when it equals the header's CRC-32.
  void Connect() {
    std::vector<CpuDataRec> records;
    for (const auto& nc : kCpus) {
      const FakeCpu& c = node.cpus[nc.address];
      auto d = test::ConnectedCpu(c.address, c.name, true);
      d.udAppHeaderAddr = kHeader;
      d.uwBlockSize = static_cast<std::uint16_t>(c.blockSize);
      // Set first and cleared further down on a matching CRC-32, so an erased CPU or one with a
      // damaged application keeps the flag.
      d.udCpuFlags |= CPU_APP_NOT_CONFIRMED;
      if (c.HasApplication()) {
        // The low half is the index, the high half the number: 0x012C0001 splits into index 1 and
        // number 300.
        d.uwAppRevIdx = static_cast<std::uint16_t>(c.AppRevision());
        d.uwAppRevNo = static_cast<std::uint16_t>(c.AppRevision() >> 16);
        d.udAppLength = c.AppLength();
        // A length of 0xFFFFFFFF is what erased flash reads as; calculating over it would run far
        // past the end of the flash.
        if (d.udAppLength != 0xFFFFFFFF) {
          // Calculated from the flash contents instead of copied from the header, so a bit flipped
          // by a test inside the application shows as a mismatch.
          d.udAppCrc32 = CRC32calculationS(&c.flash[kHeader + 8], d.udAppLength);
          if (d.udAppCrc32 == test::Le32(&c.flash[kHeader + 4])) d.udCpuFlags &= ~CPU_APP_NOT_CONFIRMED;
        }
      }
      records.push_back(d);
    }
    test::SetConnected(fl->rec, records);
  }

  void Open(const std::vector<fx::ImageLayout>& layouts) {
    ASSERT_TRUE(test::OpenImages(*fl, layouts, "test.fct"));
    MarkLog();
  }

  // The verify command, then ticks until the run has settled. Returns false
  // when the command refused to start it.
  bool Verify(long maxTicks = 1'000'000) {
    // The command only queues the run, and a nonzero return means it was refused. The work happens
    // in the ticks that follow.
    if (fl->cmd.VerifyAll() != 0) return false;
    for (long i = 0; i < maxTicks; ++i) {
      Tick();
      if (fl->cmd.IsSettled()) return true;
    }
    // A run that hangs is reported here, yet the result stays true, since false is reserved for a
    // refused command.
    ADD_FAILURE() << "verify did not settle, state 0x" << std::hex << fl->rec.uwMcycleState;
    return true;
  }

  // Leaves out empty lines, so a test that cares about the empty line at the end of a run has to
  // look at NewLines itself.
  std::vector<std::string> Texts() {
    std::vector<std::string> t;
    for (auto& l : NewLines())
      if (!l.empty()) t.push_back(l);
    return t;
  }

  // CRC-32 calculations (function 0x06) the loader at `address` was asked for.
  int CrcCalculations(std::uint8_t address) const {
    // Counts over the whole node.seen list, so a test that wants the number for one run has to
    // start that run with an empty list.
    return static_cast<int>(std::count_if(node.seen.begin(), node.seen.end(), [&](const test::FakeTarget::Seen& s) {
      return s.req[0] == 0x40 && s.req[1] == address && s.req[2] == FN_CRC_CALC;
    }));
  }

  // Every request the node got only read: the three requests of a CRC-32 check.
  void ExpectOnlyReadingRequests() const {
    for (const auto& s : node.seen) {
      const bool crcRequest =
          s.req[0] == 0x40 && (s.req[2] == FN_CRC_START || s.req[2] == FN_CRC_STEP || s.req[2] == FN_CRC_CALC);
      EXPECT_TRUE(crcRequest) << "request code 0x" << std::hex << int{s.req[0]} << " function 0x" << int{s.req[2]};
    }
    // Looks at the effects as well as the requests: an erase, a programming step or a block buffer
    // access would leave its trace in the fake CPU.
    for (const auto& [addr, c] : node.cpus) {
      EXPECT_TRUE(c.erased.empty()) << "CPU " << int{addr};
      EXPECT_EQ(c.programs, 0) << "CPU " << int{addr};
      EXPECT_EQ(c.block.clears, 0) << "CPU " << int{addr};
      EXPECT_TRUE(c.block.buffer.empty()) << "CPU " << int{addr};
    }
  }

  test::FakeTarget node;
};

// One CPU's situation and its expected verdict.
struct CpuCase {
  std::function<void(FakeCpu&)> hold;  // what the loader holds
  bool inFile;                         // the file has an image for the CPU
  VerifyVerdict verdict;
  std::string detail;
  // 2 when both segment checks of an image run, 1 when the first already differs, 0 when the
  // record decides alone or the image has no segment to check.
  int crcRequests;  // CRC-32 calculations asked of this CPU
};

// A CPU that differs or is corrupt does not stop the run: the remaining CPUs are still compared
// and the outcome is Ok, even with three CPUs to update.
TEST_F(VerifyTest, VerdictsOfEveryCpuOfTheNode) {
  // DXCU-A and DXCU-C carry a checked (type-3) and an extended (type-2) segment.
  const auto a = App("DXCU-A", 300, fx::EveryType({.appBytes = 1500, .seed = 31}));
  // DXCU-B has neither of these segments, so its record settles the verdict and no CRC-32 request
  // is expected for it.
  const auto b = App("DXCU-B", 300, {.appBytes = 600, .seed = 9});
  const auto bOld = App("DXCU-B", 200, {.appBytes = 600, .seed = 9});
  const auto c = App("DXCU-C", 300, fx::EveryType({.appBytes = 800, .seed = 41}));
  const std::uint32_t aChecked = AddressOf(a, fx::kSegChecked);
  const std::uint32_t aExtended = AddressOf(a, fx::kSegExtended);
  // The returned function holds its own copy of the image. The flip comes after loading and
  // toggles one bit: inside the application it breaks the header's CRC-32 and leads to AppCorrupt,
  // while in the checked or extended segment the record stays confirmed and the segment check has
  // to find it.
  const auto loads = [](const fx::ImageLayout& l, std::optional<std::uint32_t> flip = std::nullopt) {
    return [l, flip](FakeCpu& cpu) {
      cpu.Load(l);
      if (flip) cpu.flash[*flip] ^= 0x40;
    };
  };
  const auto erased = [](FakeCpu&) {};
  const fx::ImageLayout* images[3] = {&a, &b, &c};

  struct Case {
    const char* name;
    CpuCase cpu[3];
    const char* summary;
    const char* imageWithoutCpu = nullptr;  // the file also holds an image for this CPU name, which the node lacks
  };
  // The summary counts a corrupt application as to update, but a CPU without an image in neither
  // number: the third case has three CPUs and reads 0 current, 2 to update. Having no image also
  // outranks corruption, as the fourth case shows for DXCU-B.
  const std::vector<Case> cases = {
      {"every CPU current",
       {{loads(a), true, VerifyVerdict::Current, "", 2},
        {loads(b), true, VerifyVerdict::Current, "", 0},
        {loads(c), true, VerifyVerdict::Current, "", 2}},
       "VERIFY: 3 current, 0 to update"},
      {"checked segment differs, older revision, corrupt application",
       {{loads(a, aChecked + 5), true, VerifyVerdict::Differs, "segment at " + Hex8(aChecked), 1},
        {loads(bOld), true, VerifyVerdict::Differs, "revision target P0200-01, file P0300-01", 0},
        {loads(c, kHeader + 200), true, VerifyVerdict::AppCorrupt, "", 0}},
       "VERIFY: 0 current, 3 to update"},
      {"extended segment differs, no image, no application",
       {{loads(a, aExtended + 5), true, VerifyVerdict::Differs, "segment at " + Hex8(aExtended), 2},
        {loads(b), false, VerifyVerdict::NoImage, "", 0},
        {erased, true, VerifyVerdict::Differs, "no application on the target", 0}},
       "VERIFY: 0 current, 2 to update"},
      {"a corrupt application without an image in the file",
       {{loads(a), true, VerifyVerdict::Current, "", 2},
        {loads(b, kHeader + 100), false, VerifyVerdict::NoImage, "", 0},
        {loads(c), true, VerifyVerdict::Current, "", 2}},
       "VERIFY: 2 current, 0 to update"},
      {"an image for a CPU the node does not have",
       {{loads(a), true, VerifyVerdict::Current, "", 2},
        {loads(b), true, VerifyVerdict::Current, "", 0},
        {loads(c), true, VerifyVerdict::Current, "", 2}},
       "VERIFY: 3 current, 0 to update, 1 image(s) without a CPU", "DXCU-X"},
  };
  // Builds the expected line from the table. The detail is printed for Differs alone; None stands
  // for a CPU the run did not judge and has no line.
  const auto lineOf = [](std::size_t i, const CpuCase& cc) {
    std::string head = "VERIFY: CPU " + std::to_string(kCpus[i].address) + " (" + kCpus[i].name + "): ";
    switch (cc.verdict) {
      case VerifyVerdict::Current: return head + "current";
      case VerifyVerdict::Differs: return head + "differs (" + cc.detail + ")";
      case VerifyVerdict::AppCorrupt: return head + "application corrupt";
      case VerifyVerdict::NoImage: return head + "no image in the file";
      case VerifyVerdict::None: break;
    }
    return head;
  };

  // The cases share one loader, so the sequence number carries on from case to case and must grow
  // by exactly one for each run.
  std::uint32_t seq = fl->rec.outcome.verifySeq;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Build([&](std::size_t i, FakeCpu& cpu) { cs.cpu[i].hold(cpu); });
    Connect();
    std::vector<fx::ImageLayout> file;
    for (std::size_t i = 0; i < 3; ++i)
      if (cs.cpu[i].inFile) file.push_back(*images[i]);
    if (cs.imageWithoutCpu) file.push_back(App(cs.imageWithoutCpu, 300));
    Open(file);
    // Taken after the flips and before the run, so the later comparison sees what the verify
    // itself changed and not the damage the case put in.
    std::map<std::uint8_t, std::vector<std::uint8_t>> memory;
    for (const auto& [addr, cpu] : node.cpus) memory[addr] = cpu.flash;
    const auto records = fl->rec.CpuData;

    ASSERT_TRUE(Verify());

    // The order is fixed: opening line, the CPUs in record order, images without a CPU, then the
    // summary.
    std::vector<std::string> want = {"VERIFY: comparing the target with the file"};
    for (std::size_t i = 0; i < 3; ++i) want.push_back(lineOf(i, cs.cpu[i]));
    if (cs.imageWithoutCpu) want.push_back(std::string("VERIFY: image ") + cs.imageWithoutCpu + ": no connected CPU of that name");
    want.push_back(cs.summary);
    EXPECT_EQ(Texts(), want);
    EXPECT_EQ(NewLines().back(), "") << "the run ends with an empty line";
    const RunOutcome& out = fl->rec.outcome;
    EXPECT_EQ(out.verify, RunState::Ok);
    EXPECT_EQ(out.verifySeq, ++seq);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(kCpus[i].name);
      EXPECT_EQ(out.cpu[i].verdict, cs.cpu[i].verdict);
      EXPECT_EQ(out.cpu[i].verifyDetail, cs.cpu[i].detail);
      EXPECT_EQ(CrcCalculations(kCpus[i].address), cs.cpu[i].crcRequests);
    }

    // Nothing written: only CRC-32 requests, memory and records as they were,
    // the link open and the node still connected.
    ExpectOnlyReadingRequests();
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole flash.
    for (const auto& [addr, cpu] : node.cpus) EXPECT_TRUE(cpu.flash == memory[addr]) << "CPU " << int{addr};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(fl->rec.CpuData[i].udAppCrc32, records[i].udAppCrc32);
      EXPECT_EQ(fl->rec.CpuData[i].udCpuFlags, records[i].udCpuFlags);
      EXPECT_EQ(fl->rec.CpuData[i].appUnknown, records[i].appUnknown);
    }
    EXPECT_TRUE(line.host.IsOpen());
    EXPECT_TRUE(fl->rec.UserData.ubFlags & UF_LINK_OPEN);
    EXPECT_TRUE(fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED);
    EXPECT_EQ(fl->rec.uwMcycleState, MC_STATE_IDLE);
    EXPECT_FALSE(rig.panel.waitCursor);
    // The time-out is shared by later commands, so the run has to leave the normal value behind.
    EXPECT_EQ(fl->flash.udM16FlashComTimeoutMs, fl->rec.UserData.udTime2);
    MarkLog();
  }
}

// The same revision of another build: the application's CRC-32 tells them
// apart, and a record the last write left unknown is never current.
TEST_F(VerifyTest, RecordThatDoesNotConfirmTheImageDiffers) {
  // All three files are compared with the same loaded build: the other seed changes the data at
  // equal length, and the longer one changes the length.
  const auto built = App("DXCU-A", 300, {.appBytes = 1500, .seed = 11});
  const auto other = App("DXCU-A", 300, {.appBytes = 1500, .seed = 12});
  const auto longer = App("DXCU-A", 300, {.appBytes = 1600, .seed = 11});
  Build([&](std::size_t i, FakeCpu& c) {
    if (i == 0) c.Load(built);
  });
  fl->rec.ubMcConnectedCpuCnt = 1;
  enum class Differs { Crc, Length, Unknown };
  struct Case {
    const char* name;
    const fx::ImageLayout* file;
    Differs what;
  };
  for (const Case c : {Case{"other build", &other, Differs::Crc},
                       Case{"longer build with the same CRC-32 in the record", &longer, Differs::Length},
                       Case{"record unknown since the last write", &built, Differs::Unknown}}) {
    SCOPED_TRACE(c.name);
    Connect();
    // Connect registers all three CPUs. Cutting the count to one limits the run to DXCU-A, so the
    // two erased CPUs play no part.
    fl->rec.ubMcConnectedCpuCnt = 1;
    Open({*c.file});
    const auto& img = fl->rec.ContData.pImages[0];
    auto& cpu = fl->rec.CpuData[0];
    // The longer build would already differ by its CRC-32. Copying the file's value into the
    // record leaves the length as the one thing that tells them apart.
    if (c.what == Differs::Length) cpu.udAppCrc32 = img.udAppCrc;
    // File and flash hold the same build here, so nothing but this mark can make the verdict
    // Differs.
    if (c.what == Differs::Unknown) cpu.appUnknown = true;
    ASSERT_TRUE(Verify());
    std::string want;
    switch (c.what) {
      case Differs::Crc:
        // Guards the premise of the case: with equal values the expected text would describe a
        // difference that does not exist.
        ASSERT_NE(cpu.udAppCrc32, img.udAppCrc);
        want = "CRC-32 target " + Hex8(cpu.udAppCrc32) + ", file " + Hex8(img.udAppCrc);
        break;
      case Differs::Length:
        ASSERT_NE(cpu.udAppLength, img.udAppLength);
        want = "length target " + std::to_string(cpu.udAppLength) + ", file " + std::to_string(img.udAppLength);
        break;
      case Differs::Unknown: want = "target application unknown, connect again"; break;
    }
    EXPECT_EQ(fl->rec.outcome.cpu[0].verdict, VerifyVerdict::Differs);
    EXPECT_EQ(fl->rec.outcome.cpu[0].verifyDetail, want);
    EXPECT_TRUE(Logged("VERIFY: CPU 0 (DXCU-A): differs (" + want + ")"));
    EXPECT_TRUE(node.seen.empty()) << "a record that differs needs no request";
    MarkLog();
  }
}

// User data carry no application CRC-32 or length: they are compared through
// their segment checks, and only when those cover all of their data.
TEST_F(VerifyTest, UserDataAreComparedByTheirSegmentsOnly) {
  const auto user = fx::UserDataImage("DXCU-A", 0, 0, {.appBytes = 700, .seed = 5});
  auto uncovered = user;
  // These 64 bytes have no check of their own. Matching checks elsewhere would say nothing about
  // them, so the image cannot become Current and no request is sent at all.
  uncovered.segments.push_back(fx::ApplicationData(0x20000, fx::Pattern(64, 6)));
  struct Case {
    const char* name;
    const fx::ImageLayout* file;
    bool damaged;
    VerifyVerdict verdict;
    std::string detail;
    int crcRequests;
  };
  for (const Case& c : {Case{"intact", &user, false, VerifyVerdict::Current, "", 1},
                       Case{"damaged", &user, true, VerifyVerdict::Differs, "segment at " + Hex8(kHeader), 1},
                       Case{"with data no check covers", &uncovered, false, VerifyVerdict::Differs,
                            "user data are not compared", 0}}) {
    SCOPED_TRACE(c.name);
    Build([&](std::size_t i, FakeCpu& cpu) {
      if (i != 0) return;
      // The CPU holds the plain user data in each case, also when the file is the one with the
      // uncovered bytes.
      cpu.Load(user);
      if (c.damaged) cpu.flash[kHeader + 40] ^= 0x01;
    });
    Connect();
    fl->rec.ubMcConnectedCpuCnt = 1;
    Open({*c.file});
    // An image taken for an application would be judged by its record, and the segment path would
    // go untested.
    ASSERT_EQ(fl->rec.ContData.pImages[0].ubKind, IMG_KIND_USER);
    ASSERT_TRUE(Verify());
    EXPECT_EQ(fl->rec.outcome.verify, RunState::Ok);
    EXPECT_EQ(fl->rec.outcome.cpu[0].verdict, c.verdict);
    EXPECT_EQ(fl->rec.outcome.cpu[0].verifyDetail, c.detail);
    EXPECT_EQ(CrcCalculations(0), c.crcRequests);
    ExpectOnlyReadingRequests();
    MarkLog();
  }
}

// A CRC-32 request without a valid answer stops the run: the CPUs before keep
// their verdicts, that CPU and the later ones get none, and the run failed.
TEST_F(VerifyTest, RequestWithoutValidAnswerStopsTheRun) {
  const auto a = App("DXCU-A", 300, fx::EveryType({.appBytes = 1500, .seed = 31}));
  const auto b = App("DXCU-B", 300, fx::EveryType({.appBytes = 900, .seed = 32}));
  const auto c = App("DXCU-C", 300, fx::EveryType({.appBytes = 800, .seed = 41}));
  fl->rec.UserData.udRetries = 1;
  for (const test::Fault fault : {test::Fault::Silence, test::Fault::Refuse, test::Fault::Garbage}) {
    SCOPED_TRACE(test::FaultName(fault));
    Build([&](std::size_t i, FakeCpu& cpu) { cpu.Load(*(i == 0 ? &a : i == 1 ? &b : &c)); });
    Connect();
    Open({a, b, c});
    // This clean run fills in a verdict for each CPU; without it, None after the failed run would
    // not show that old verdicts are cleared.
    ASSERT_TRUE(Verify());
    ASSERT_EQ(fl->rec.outcome.cpu[2].verdict, VerifyVerdict::Current) << "a clean run first";
    MarkLog();
    // Drops the clean run's requests, so the count for CPU 5 below covers the failing run alone.
    node.seen.clear();

    // DXCU-B's second segment check gets no valid answer.
    node.fault = fault;
    node.faultCode = 0x40;
    node.faultFn = FN_CRC_CALC;
    // The CPU address, not the record index: 4 is DXCU-B, the second record.
    node.faultCpu = 4;
    node.faultParam = -1;
    int calcs = 0;
    // Lets DXCU-B's first calculation through: calcs becomes 1, which is below 2, and the fault is
    // lifted for that one call. From the second on the fault applies, repeats included. Other
    // requests do not count, because the comparisons before the increment fail first.
    peer.onRequest = [&](const Bytes& r) -> std::optional<Bytes> {
      if (r[0] == 0x40 && r[1] == 4 && r[2] == FN_CRC_CALC && ++calcs < 2) {
        const auto saved = node.fault;
        node.fault = test::Fault::None;
        auto answer = node.Handle(peer, r);
        node.fault = saved;
        return answer;
      }
      return node.Handle(peer, r);
    };
    ASSERT_TRUE(Verify());
    const RunOutcome& out = fl->rec.outcome;
    EXPECT_EQ(out.verify, RunState::Failed);
    EXPECT_EQ(out.failureLine, "VERIFY: CPU 4: no valid answer, verify stopped");
    // The stopped run prints no summary, and its failure line names the CPU by address alone.
    EXPECT_EQ(Texts(), (std::vector<std::string>{"VERIFY: comparing the target with the file",
                                                 "VERIFY: CPU 0 (DXCU-A): current",
                                                 "VERIFY: CPU 4: no valid answer, verify stopped"}));
    EXPECT_EQ(out.cpu[0].verdict, VerifyVerdict::Current);
    EXPECT_EQ(out.cpu[1].verdict, VerifyVerdict::None);
    EXPECT_EQ(out.cpu[2].verdict, VerifyVerdict::None) << "the earlier run's verdict is gone";
    EXPECT_EQ(CrcCalculations(5), 0);
    ExpectOnlyReadingRequests();
    EXPECT_EQ(fl->rec.uwMcycleState, MC_STATE_IDLE);
    EXPECT_EQ(fl->rec.CpuSwitch, 0);
    EXPECT_FALSE(rig.panel.waitCursor);
    EXPECT_EQ(fl->flash.udM16FlashComTimeoutMs, fl->rec.UserData.udTime2);
    // The handler above refers to calcs, a variable of this loop pass, and must be replaced before
    // the pass ends. The next pass also needs its clean run without a fault.
    peer.onRequest = [this](const Bytes& r) { return node.Handle(peer, r); };
    node.fault = test::Fault::None;
    MarkLog();
  }
}

// The command accepts this run, since the node still counts as connected; the run itself then
// finds no CPU record and fails without sending anything.
TEST_F(VerifyTest, NoConnectedCpuFailsTheRun) {
  Build(nullptr);
  Open({App("DXCU-A", 300)});
  test::SetConnected(fl->rec, {});
  ASSERT_TRUE(Verify());
  EXPECT_EQ(fl->rec.outcome.verify, RunState::Failed);
  EXPECT_EQ(fl->rec.outcome.failureLine, "VERIFY: no connected CPU");
  EXPECT_TRUE(node.seen.empty());
}

// While the run is queued or runs the system is not settled, the wait cursor
// shows and the CPU under work is named; afterwards all is back at rest.
TEST_F(VerifyTest, RunIsUnsettledUntilItEndsAndNamesTheCpuUnderWork) {
  const auto a = App("DXCU-A", 300, fx::EveryType({.appBytes = 1500, .seed = 31}));
  const auto b = App("DXCU-B", 300, fx::EveryType({.appBytes = 900, .seed = 32}));
  const auto c = App("DXCU-C", 300, fx::EveryType({.appBytes = 800, .seed = 41}));
  Build([&](std::size_t i, FakeCpu& cpu) { cpu.Load(*(i == 0 ? &a : i == 1 ? &b : &c)); });
  Connect();
  Open({a, b, c});
  ASSERT_TRUE(fl->cmd.IsSettled());
  ASSERT_EQ(fl->cmd.VerifyAll(), 0);
  EXPECT_FALSE(fl->cmd.IsSettled()) << "queued";
  // The first run has not had a tick yet, so being queued is already enough to refuse another.
  EXPECT_EQ(fl->cmd.VerifyAll(), 1) << "a second run is refused while the first is queued";
  std::vector<int> worked;  // CpuSwitch while a CRC-32 request is on the link, in order, without repeats
  long ticks = 0;
  for (; ticks < 1'000'000; ++ticks) {
    Tick();
    if (fl->cmd.IsSettled()) break;
    // The idle machine only sets the start state; the run's first step shows the cursor.
    const std::uint16_t state = fl->rec.uwMcycleState;
    // An idle state with a positive swStackPointer still belongs to the run, so the cursor and the
    // Running outcome are required there too.
    if (state != State(VerifyStep::Start) && (state != MC_STATE_IDLE || fl->rec.swStackPointer > 0)) {
      EXPECT_TRUE(rig.panel.waitCursor);
      EXPECT_EQ(fl->rec.outcome.verify, RunState::Running);
    }
    // Samples CpuSwitch while the CRC machine has control. A value is stored when it differs from
    // the last one, so many ticks on one CPU give one entry.
    if (MachineOf(fl->rec.uwMcycleState) == MachineId::Crc &&
        (worked.empty() || worked.back() != fl->rec.CpuSwitch))
      worked.push_back(fl->rec.CpuSwitch);
    // Asked again on each tick until the run settles: a command accepted by mistake in some
    // intermediate state would queue a second run.
    EXPECT_EQ(fl->cmd.VerifyAll(), 1) << "refused while it runs";
  }
  ASSERT_TRUE(fl->cmd.IsSettled());
  // These are record indices; the CPU addresses would read 0, 4, 5.
  EXPECT_EQ(worked, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(fl->rec.CpuSwitch, 0);
  EXPECT_EQ(fl->rec.uwMcycleState, MC_STATE_IDLE);
  EXPECT_FALSE(rig.panel.waitCursor);
  EXPECT_EQ(fl->rec.outcome.verify, RunState::Ok);
  EXPECT_EQ(fl->rec.outcome.refusal.seq, 0u) << "a busy refusal leaves no refusal record";
  EXPECT_TRUE(Logged("VERIFY: 3 current, 0 to update"));
}

// With neither firmware nor target the firmware line appears, so that condition is tested first.
// Unlike a run that fails, a refused command queues nothing and leaves the run's sequence number
// alone.
TEST_F(VerifyTest, RefusedWithoutFirmwareOrTargetOrWhileBusy) {
  struct Case {
    const char* name;
    bool firmware, connected, busy;
    const char* line;  // logged at once; none for a busy refusal
  };
  for (const Case c : {Case{"no firmware, no target", false, false, false, "VERIFY: ERROR, no firmware opened"},
                       Case{"no firmware", false, true, false, "VERIFY: ERROR, no firmware opened"},
                       Case{"no target", true, false, false, "VERIFY: ERROR, no target connected"},
                       Case{"busy", true, true, true, nullptr}}) {
    SCOPED_TRACE(c.name);
    Build(nullptr);
    Connect();
    // Connect has just marked the node as connected, so the case takes back that one bit and
    // leaves the other flags as they are.
    if (!c.connected) fl->rec.ubMcFlag[1] = static_cast<std::uint8_t>(fl->rec.ubMcFlag[1] & ~MF1_TARGET_CONNECTED);
    if (c.firmware) Open({App("DXCU-A", 300)});
    else fl->rec.ubMcFlag1 = static_cast<std::uint8_t>(fl->rec.ubMcFlag1 & ~MFX_FIRMWARE_OPEN);
    // The wait cursor alone makes the command treat the system as busy; no run has to be in
    // progress.
    rig.panel.waitCursor = c.busy;
    MarkLog();
    const auto refusals = fl->rec.outcome.refusal.seq;
    const auto seq = fl->rec.outcome.verifySeq;
    EXPECT_EQ(fl->cmd.VerifyAll(), 1);
    EXPECT_EQ(fl->rec.ubMcSignalQueueCounter, 0) << "nothing queued";
    EXPECT_EQ(fl->rec.outcome.verifySeq, seq);
    if (c.line) {
      EXPECT_EQ(NewLines(), (std::vector<std::string>{c.line}));
      // A refusal with a reason is recorded for the caller along with its line. The busy case
      // below leaves both the log and this counter untouched.
      EXPECT_EQ(fl->rec.outcome.refusal.seq, refusals + 1);
      EXPECT_EQ(fl->rec.outcome.refusal.line, c.line);
    } else {
      EXPECT_TRUE(NewLines().empty());
      EXPECT_EQ(fl->rec.outcome.refusal.seq, refusals);
    }
    // Gives a run that was queued in spite of the refusal the time to start and send a request.
    for (int i = 0; i < 10; ++i) Tick();
    EXPECT_TRUE(node.seen.empty());
    rig.panel.waitCursor = false;
  }
}

}  // namespace
}  // namespace fwl
