// The connect sequences and connection control in virtual time, against a
// scripted node on the in-memory serial line or the in-memory gateway.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "link/crc.h"
#include "support/fake_target.h"
#include "support/link_rig.h"
#include "support/scripted_serial_peer.h"

namespace fwl {
namespace {

using test::Bytes;
using Lines = std::vector<std::string>;

constexpr std::uint8_t kNode = 5;

using test::Fault;
using test::FaultName;

enum class Link { Serial, Udp };

// A loader with the scripted node on one link.
struct ConnectRig {
  // The peer is built from lr.line.device, so lr must stay declared before peer: members are
  // initialised in declaration order. The node begins with a single CPU at address 0, the one a
  // connect deals with first.
  explicit ConnectRig(std::uint8_t nodeNumber = kNode) : nodeNo(nodeNumber), peer{lr.line.device, nodeNumber} {
    node.Add(test::LoaderWithApplication(0));
  }

  // Has to run before any other method, since fl is null until here. The assertion inside returns
  // from Start only, not from the calling test. The UDP link is opened with kNode whatever number
  // the constructor got, so a rig with another node number belongs on the serial link.
  void Start(Link link) {
    link_ = link;
    fl = &lr.StartAccepted();
    auto& u = fl->rec.UserData;
    if (link == Link::Udp) {
      ASSERT_TRUE(lr.OpenUdp(kNode));
    } else {
      u.ubNode = nodeNo;
      u.uwComPort = 1;
      u.ubChannel = CHANNEL_SERIAL;
    }
    node.Attach(peer, lr.line, static_cast<std::uint16_t>(0x580 + nodeNo));
    lr.rig.Drain();
    // Remembers how many lines exist before the test acts, so that Log() returns only what came
    // later. The drain must come first, or lines still on their way would be counted as the test's
    // own.
    logStart_ = lr.rig.LogLines().size();
  }

  void Tick() {
    // The node takes over the loader's timer count before it handles anything, so the times stored
    // in node.seen can be compared with the loader's waits. The node then acts before the loader
    // in the same tick.
    node.now = fl->cq.udCqTimerCnt;
    if (link_ == Link::Serial) peer.Step();
    else node.GatewayStep(lr, kNode);
    lr.Tick();
  }

  // Runs from a start state (or a queued signal) until the sequencer is idle again.
  bool RunUntilIdle(long maxTicks = 200000) {
    for (long i = 0; i < maxTicks; ++i) {
      Tick();
      const auto& r = fl->rec;
      // An idle state alone is not the end: a signal may still wait in the queue, or a calling
      // sequence may still be on the stack. The test on i keeps the very first tick from counting
      // as the end of a run.
      if (i > 0 && r.uwMcycleState == MC_STATE_IDLE && r.swStackPointer == 0 && r.ubMcSignalQueueCounter == 0) {
        lr.rig.Drain();
        return true;
      }
    }
    ADD_FAILURE() << "the sequence did not end; state " << std::hex << fl->rec.uwMcycleState;
    return false;
  }
  bool Connect() {
    fl->mcycle.McycleSignalQueuePut(SIG_CONNECT);
    return RunUntilIdle();
  }
  // Connects one CPU record with the connect sequence of the link alone.
  bool ConnectOne(CpuDataRec& cpu) {
    // The loader keeps a pointer to the caller's record, so the record must live for as long as
    // the rig is ticked. Starting at the link's own state bypasses connection control, so there is
    // no scan and CpuData is not used for this CPU.
    fl->rec.ptrCpuData = &cpu;
    fl->rec.uwMcycleState = link_ == Link::Udp ? 0x0F00 : 0x0200;
    return RunUntilIdle();
  }

  Lines Log() {
    const auto all = lr.rig.LogLines();
    // The clamp keeps the start inside the list if the log is shorter than it was at Start; the
    // result is then empty.
    return Lines(all.begin() + static_cast<long>(std::min(logStart_, all.size())), all.end());
  }
  bool Logged(const std::string& line) {
    const auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::vector<std::uint32_t> ProbeBauds() {  // rates of the loader probes before firmware-load mode
    std::vector<std::uint32_t> v;
    for (const auto& s : node.seen) {
      // Function 0x0A is also used later to read the bootloader revision. Stopping at the first
      // firmware-load request (0x03) keeps those reads out of the list of probes.
      if (s.req[0] == 0x03) break;
      if (s.req[0] == 0x40 && s.req[2] == 0x0A) v.push_back(s.baud);
    }
    return v;
  }
  // (request code, port rate) of every request on the line, in order.
  std::vector<std::pair<int, std::uint32_t>> Wire() {
    std::vector<std::pair<int, std::uint32_t>> v;
    // Requests the node could not hear are included, unlike in Params and Count. That is how a
    // probe at a rate the loader does not listen to still shows up.
    for (const auto& s : node.seen) v.push_back({s.req[0], s.baud});
    return v;
  }
  std::vector<int> Params(std::uint8_t fn) {  // parameters of every function request fn that reached the node
    std::vector<int> v;
    for (const auto& s : node.seen)
      if (s.heard && s.req[0] == 0x40 && s.req[2] == fn) v.push_back(s.req[3]);
    return v;
  }
  std::size_t Count(std::uint8_t code) {
    return static_cast<std::size_t>(std::count_if(node.seen.begin(), node.seen.end(),
                                                  [&](const auto& s) { return s.heard && s.req[0] == code; }));
  }
  // Row 0 is not a CPU: the record with index i is shown in row i + 1. Column 1 holds the
  // bootloader revision and column 2 the application revision.
  std::string Cell(int column, int row) {
    return lr.rig.panel.Control(lr.rig.Main(), MAIN_CPU_TABLE).cells[{column, row}].text;
  }
  std::uint32_t CellColor(int column, int row) {
    return lr.rig.panel.Control(lr.rig.Main(), MAIN_CPU_TABLE).cells[{column, row}].color;
  }
  std::string Label(int row) { return lr.rig.panel.Control(lr.rig.Main(), MAIN_CPU_TABLE).rowLabels[row]; }
  bool Dimmed(int control) { return lr.rig.panel.Control(lr.rig.Main(), control).dimmed; }
  CpuDataRec& Cpu0() { return fl->rec.CpuData[0]; }
  void NoFurtherCpus() { fl->rec.ubMcCpuCounter = 1; }  // scan index 0 only

  Link link_ = Link::Serial;
  std::uint8_t nodeNo = kNode;
  test::LinkRig lr;
  test::ScriptedSerialPeer peer;
  test::FakeTarget node;
  FirmwareLoader* fl = nullptr;
  std::size_t logStart_ = 0;
};


using Wire = std::vector<std::pair<int, std::uint32_t>>;
// Tests mostly compare udCpuFlags as a whole with a combination of these, so an unexpected extra
// flag fails as well as a missing one.
constexpr std::uint32_t C = CPU_CONNECTED, B = CPU_BLOCK_MODE, R = CPU_RAISED_BAUD;
const std::string kCom = "CONNECT: COM 1: ";
const std::string kUdp = "CONNECT UDP: ";

// With fewer than n lines the whole list is returned, so the iterator never moves before the
// beginning.
Lines Tail(const Lines& l, std::size_t n) { return Lines(l.end() - static_cast<long>(std::min(n, l.size())), l.end()); }

// ---- serial connect: rate search ----------------------------------------------------

TEST(ConnectCom, RateSearchOfTheFirstCpu) {
  struct Case {
    const char* name;
    std::set<std::uint32_t> loaderRates;
    bool dead;   // no CPU answers at all
    Wire wire;   // the first requests on the line: (code, port rate)
  };
  // The search goes downwards from 38400. For "only 19200" the first probe finds nobody, the
  // second is answered at 19200, firmware-load mode is requested at that same rate, and the next
  // request goes out at 9600, whatever rate was found.
  const Case cases[] = {
      {"only 38400", {38400}, false, {{0x40, 38400}, {0x03, 38400}, {0x40, 9600}}},
      {"only 19200", {19200}, false, {{0x40, 38400}, {0x40, 19200}, {0x03, 19200}, {0x40, 9600}}},
      {"only 9600", {9600}, false, {{0x40, 38400}, {0x40, 19200}, {0x40, 9600}, {0x03, 9600}, {0x40, 9600}}},
      // Three failed probes, firmware-load mode without an answer, one more probe at 9600.
      {"never", {9600, 19200, 38400}, true, {{0x40, 38400}, {0x40, 19200}, {0x40, 9600}, {0x03, 9600}, {0x40, 9600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRig t;
    t.Start(Link::Serial);
    t.NoFurtherCpus();
    t.node.loaderRates = c.loaderRates;
    // Without a CPU the listed loader rates have no effect, since nobody is left to answer at any
    // of them.
    if (c.dead) t.node.cpus.clear();
    ASSERT_TRUE(t.Connect());
    const Wire wire = t.Wire();
    if (c.dead) {
      // The whole list is compared here, because the connect must stop after the last probe. A
      // successful connect continues with many more requests, so the other branch compares only
      // the beginning.
      EXPECT_EQ(wire, c.wire) << "nothing more after the last probe";
      EXPECT_EQ(Tail(t.Log(), 5), (Lines{kCom + "opened ...", kCom + "connection error !", "",
                                         kCom + "cannot connect to Target", ""}));
      EXPECT_EQ(t.Cpu0().udCpuFlags & C, 0u);
      EXPECT_TRUE(t.fl->rec.UserData.ubFlags & UF_LINK_OPEN) << "the port stays open";
    } else {
      // Must be fatal: the next line forms an iterator c.wire.size() entries in, which would lie
      // past the end of a shorter list.
      ASSERT_GE(wire.size(), c.wire.size());
      EXPECT_EQ(Wire(wire.begin(), wire.begin() + static_cast<long>(c.wire.size())), c.wire);
      EXPECT_EQ(t.Cpu0().uwBootRevNo, 107);
      EXPECT_TRUE(t.Logged(kCom + "connection succesful !"));
    }
  }
}

TEST(ConnectCom, EachSwitchVariantAnsweredLeadsToAProbeAt9600) {
  for (int v = 0; v < 4; ++v) {
    SCOPED_TRACE(v);
    ConnectRig t;
    t.Start(Link::Serial);
    t.NoFurtherCpus();
    t.node.appVariant = v;
    ASSERT_TRUE(t.Connect());
    ASSERT_FALSE(t.node.sdo.empty());
    // Variant 0 switches with a two-byte write (0x2B), variants 1 to 3 with a four-byte write
    // (0x23), as in the SDO command codes.
    EXPECT_EQ(t.node.sdo.back()[0], v == 0 ? 0x2B : 0x23) << "the last SDO request is the variant's switch";
    EXPECT_TRUE(t.Logged(kCom + "bootloader command ok"));
    // A confirmed switch makes the rate search unnecessary: there is one probe, at 9600, and none
    // at 38400 or 19200.
    EXPECT_EQ(t.ProbeBauds(), (std::vector<std::uint32_t>{9600}));
    EXPECT_TRUE(t.Cpu0().udCpuFlags & C);
  }
}

TEST(ConnectCom, CpuFoundByTheProbeSkipsTheSwitch) {
  ConnectRig t;
  t.Start(Link::Serial);
  CpuDataRec cpu{};
  // Set by hand, as a scan would leave it. The address is 0 and the port is still closed, so the
  // sequence has to open the port itself.
  cpu.udCpuFlags = CPU_PROBE_ANSWERED;
  ASSERT_TRUE(t.ConnectOne(cpu));
  EXPECT_TRUE(t.peer.sdoRequests.empty());
  EXPECT_EQ(t.ProbeBauds(), (std::vector<std::uint32_t>{38400})) << "probed at 38400 at once";
  EXPECT_TRUE(cpu.udCpuFlags & C);
}

TEST(ConnectCom, FurtherCpuStartsWithFirmwareLoadOverTheOpenPort) {
  ConnectRig t;
  t.Start(Link::Serial);
  t.node.Add(test::LoaderWithApplication(kNode + 1)).name = "DXCU-B";
  // ConnectOne leaves out the connect of CPU 0, which would normally have opened the port. Port,
  // link flag and the node's rate are therefore set by hand, and all three must agree or the first
  // request would go unheard.
  ASSERT_EQ(t.fl->uart.UartInitCom(1, 38400), 0);
  t.fl->rec.UserData.ubFlags |= UF_LINK_OPEN;
  t.node.lineRate = 38400;
  // Counted after the manual open above, so only the reopenings done by the sequence are measured.
  const int opens = t.lr.line.host.opens;
  CpuDataRec cpu{};
  cpu.ubCpuAddr = kNode + 1;
  cpu.udCpuFlags = CPU_PROBE_ANSWERED;
  ASSERT_TRUE(t.ConnectOne(cpu));
  const Wire wire = t.Wire();
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(t.node.seen[0].req, (Bytes{0x03, kNode + 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(wire[0].second, 38400u) << "sent on the port as it was";
  EXPECT_EQ(wire[1].second, 9600u) << "the port is reopened at 9600 after firmware-load mode";
  // The times come from the loader's own timer, so this shows that the second request really
  // waited for the CPU instead of following at once.
  EXPECT_GE(t.node.seen[1].ms - t.node.seen[0].ms, 4000u) << "firmware-load mode is given its 4 s";
  EXPECT_EQ(t.lr.line.host.opens, opens + 2) << "reopened at 9600, then at the agreed rate";
  // A CPU behind CPU 0 also hands CPU 0 the block times.
  std::vector<int> blockTimes;
  for (const auto& s : t.node.seen)
    if (s.req[0] == 0x40 && s.req[2] == 0x0D) blockTimes.push_back(s.req[1]);
  EXPECT_EQ(blockTimes, (std::vector<int>{kNode + 1, 0}));
  EXPECT_STREQ(cpu.chCpuName.data(), "DXCU-B");
  EXPECT_TRUE(cpu.udCpuFlags & C);
}

// ---- serial connect: what is read from the CPU ------------------------------------------

TEST(ConnectCom, FullConnectReadsTheCpuAndLogsIt) {
  ConnectRig t;
  t.Start(Link::Serial);
  t.NoFurtherCpus();
  t.node.appVariant = 0;
  auto& c = t.node.cpus[0];
  c.name = "PCU8CHAR";
  c.bootRevNo = 7;
  c.bootRevIdx = 3;
  c.SetAppRevision(1234, 56);
  // The CRC the CPU calculates and the one in its header are given the same value; only then is
  // the application accepted and its revision logged.
  c.reportedCrc32 = 0x00ABCDEF;
  c.SetHeaderCrc(0x00ABCDEF);
  ASSERT_TRUE(t.Connect());
  const auto& cpu = t.Cpu0();
  EXPECT_STREQ(cpu.chCpuName.data(), "PCU8CHAR");
  // The addresses and the length come from the fake CPU's answers. They return below as the range
  // of the CRC request.
  EXPECT_EQ(cpu.udAppHeaderAddr, 0x8000u);
  EXPECT_EQ(cpu.udBootInfoAddr, 0x2000u);
  EXPECT_EQ(cpu.udAppLength, 0x1000u);
  EXPECT_EQ(cpu.udAppCrc32, 0x00ABCDEFu);
  EXPECT_EQ(cpu.uwBlockSize, 256);
  EXPECT_EQ(cpu.udCpuFlags, C | B | R);
  // The complete list is compared, so an extra, missing or reordered line fails. Revisions are
  // padded to four and two digits: 7 and 3 become P0007-03.
  EXPECT_EQ(t.Log(), (Lines{kCom + "Node = 5, CPU = 0",
                            kCom + "opened ...",
                            kCom + "bootloader command ok",
                            kCom + "Target CPU         = PCU8CHAR",
                            kCom + "Target bootloader  = P0007-03",
                            kCom + "Target CRC32       = 0x00ABCDEF",
                            kCom + "Header CRC32       = 0x00ABCDEF",
                            kCom + "Target application = P1234-56",
                            kCom + "connect 38.4 kBaud ... ok",
                            kCom + "using block mode",
                            "",
                            kCom + "connection succesful !",
                            ""}));
  const auto& u = t.fl->rec.UserData;
  // Returns the first request with this function number, or an empty value if there was none. The
  // comparison then fails without reading past anything.
  auto find = [&](std::uint8_t fn) {
    for (const auto& s : t.node.seen)
      if (s.req[0] == 0x40 && s.req[2] == fn) return s.req;
    return Bytes{};
  };
  // Two 16-bit times share the four parameter bytes, each low byte first: udTime4 in bytes 4 and
  // 5, udTime5 in bytes 6 and 7.
  EXPECT_EQ(find(0x0D), (Bytes{0x40, 0, 0x0D, 0, static_cast<std::uint8_t>(u.udTime4 & 0xFF),
                               static_cast<std::uint8_t>(u.udTime4 >> 8), static_cast<std::uint8_t>(u.udTime5 & 0xFF),
                               static_cast<std::uint8_t>(u.udTime5 >> 8)}));
  // Only the low byte of udTime1 is compared and the upper ones are expected to be zero, so this
  // holds for a setting below 256.
  EXPECT_EQ(find(0x0E), (Bytes{0x40, 0, 0x0E, 0, static_cast<std::uint8_t>(u.udTime1), 0, 0, 0}));
  // The header is at 0x8000, so the range starts at 0x8008, sent as 08 80 00 00.
  EXPECT_EQ(find(0x00), (Bytes{0x40, 0, 0x00, 0, 0x08, 0x80, 0, 0})) << "CRC from the header + 8";
  EXPECT_EQ(find(0x06), (Bytes{0x40, 0, 0x06, 0, 0x00, 0x10, 0, 0})) << "over the application length";
  // Parameter 2 stands for 38400, 1 for 19200 and 0 for 9600, as the rate change table further
  // down shows.
  EXPECT_EQ(t.Params(0x0B), (std::vector<int>{2}));
  EXPECT_EQ(t.lr.line.host.baud, 38400u) << "the port stays open at the agreed rate";
  // Fatal so that the loop below cannot index a buffer that is too short.
  ASSERT_EQ(c.block.buffer.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(c.block.buffer[i], i) << "the block-mode test pattern";
  EXPECT_TRUE(t.fl->rec.ubMcGlobalData.empty()) << "the test buffer is released";
  EXPECT_EQ(t.fl->rec.BlockData.pBlockBuffer, nullptr);
}

TEST(ConnectCom, ApplicationStatesOfTheCpu) {
  struct Case {
    const char* name;
    std::string tag;
    std::uint32_t length;
    std::uint32_t headerCrc;
    const char* line;  // the log line that tells it
    bool crcChecked;
    bool confirmed;
  };
  // The fake CPU calculates 0x12345678, so the last case differs by one in its header only. A
  // wrong tag or a length of all ones is recognised before any CRC is requested, which is why
  // crcChecked is false there.
  const Case cases[] = {
      {"valid", "QZ-U", 0x1000, 0x12345678, "Target application = P0100-01", true, true},
      {"other tag", "QZ-X", 0x1000, 0x12345678, "No current target application", false, false},
      {"erased header", std::string(4, '\xFF'), 0x1000, 0x12345678, "No current target application", false, false},
      {"no length", "QZ-U", 0xFFFFFFFF, 0x12345678, "No current target application", false, false},
      {"crc differs", "QZ-U", 0x1000, 0x12345679, "Firmware corrupt !", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRig t;
    t.Start(Link::Serial);
    t.NoFurtherCpus();
    t.node.cpus[0].SetTag(c.tag);
    t.node.cpus[0].SetAppLength(c.length);
    t.node.cpus[0].SetHeaderCrc(c.headerCrc);
    ASSERT_TRUE(t.Connect());
    EXPECT_TRUE(t.Logged(kCom + c.line));
    // Function 0x06 delivers the calculated CRC, so counting it tells whether the check was
    // started at all.
    EXPECT_EQ(t.Params(0x06).size(), c.crcChecked ? 1u : 0u);
    EXPECT_TRUE(t.Cpu0().udCpuFlags & C) << "connected in every case";
    // A missing or corrupt application does not stop the connect; it only sets this flag, and the
    // revision cell stays empty.
    EXPECT_EQ((t.Cpu0().udCpuFlags & CPU_APP_NOT_CONFIRMED) == 0, c.confirmed);
    EXPECT_EQ(t.Label(1), "DXCU-A");
    EXPECT_EQ(t.Cell(1, 1), "P0107-02");
    EXPECT_EQ(t.Cell(2, 1), c.confirmed ? "P0100-01" : "") << "the application revision only when confirmed";
  }
}

TEST(ConnectCom, FailedInformationBlockRequestUsesTheDefaultAddress) {
  ConnectRig t;
  t.Start(Link::Serial);
  t.NoFurtherCpus();
  // The block is placed where the loader's default points, so the reads that follow the failed
  // request still find valid contents.
  t.node.cpus[0].infoAddr = 0x2000;
  t.node.faultCode = 0x40;
  t.node.faultFn = 0x15;
  t.node.fault = Fault::Silence;
  ASSERT_TRUE(t.Connect());
  EXPECT_EQ(t.Cpu0().udBootInfoAddr, 0x2000u);
  std::vector<Bytes> reads;
  for (const auto& s : t.node.seen)
    if (s.req[0] == 0x22) reads.push_back(s.req);
  ASSERT_GE(reads.size(), 2u);
  // Four bytes are read at 0x2018 and then at 0x201C, low address byte first. Both lie in the
  // block at 0x2000, which proves that the default address was used.
  EXPECT_EQ(reads[0], (Bytes{0x22, 0, 4, 0, 0x18, 0x20, 0, 0}));
  EXPECT_EQ(reads[1], (Bytes{0x22, 0, 4, 0, 0x1C, 0x20, 0, 0}));
  EXPECT_TRUE(t.Cpu0().udCpuFlags & C);
}

TEST(ConnectCom, CrcCheckThatFailsEndsTheConnect) {
  ConnectRig t;
  t.Start(Link::Serial);
  t.NoFurtherCpus();
  t.node.faultCode = 0x40;
  // Only the request that fetches the CRC stays silent. The name and revision steps before it
  // succeed, so the result can say that the CPU answered although the connect failed.
  t.node.faultFn = 0x06;
  t.node.fault = Fault::Silence;
  ASSERT_TRUE(t.Connect());
  EXPECT_TRUE(t.Logged(kCom + "can't calculate CRC ! "));
  EXPECT_TRUE(t.Logged(kCom + "cannot connect to Target"));
  EXPECT_FALSE(t.Cpu0().udCpuFlags & C);
  const ConnectResult& result = t.fl->rec.outcome.connect;
  EXPECT_EQ(result.end, ConnectEnd::CannotConnect);
  EXPECT_EQ(result.state, RunState::Failed);
  EXPECT_TRUE(result.answered) << "the CPU named itself before the CRC step failed";
  EXPECT_FALSE(result.openFailed);
}

// ---- serial connect: rate change and block-mode test ----------------------------------

TEST(ConnectCom, RateChangeAndBlockModeTest) {
  struct Case {
    const char* name;
    std::uint8_t speedBits;            // the settings' speed choice
    bool blockMode;
    std::set<std::uint32_t> blockOk;   // rates at which blocks arrive intact
    bool refuseBaud;                   // the target refuses function 0x0B
    std::vector<int> baudParams;       // parameters of the function 0x0B requests
    std::uint32_t portBaud;            // the port's rate at the end
    std::uint8_t speedAfter;           // the speed choice at the end
    std::uint32_t flags;               // udCpuFlags at the end
    Lines lines;                       // the log from the rate line to the CPU's end
  };
  const std::set<std::uint32_t> all{9600, 19200, 38400};
  // In "fails once at 38400" the target accepts parameter 2, the test block arrives damaged,
  // parameter 1 follows, and the block passes at 19200. The speed choice in the settings moves
  // down with it. A refused rate change keeps the choice at 38400 although the port ends at 9600.
  // Where block mode fails for good, the rate text has no "ok" and the next message follows on the
  // same line.
  const Case cases[] = {
      {"38400 works", UF_SPEED_38400, true, all, false, {2}, 38400, UF_SPEED_38400, C | B | R,
       {kCom + "connect 38.4 kBaud ... ok", kCom + "using block mode"}},
      {"19200 works", UF_SPEED_19200, true, all, false, {1}, 19200, UF_SPEED_19200, C | B | R,
       {kCom + "connect 19.2 kBaud ... ok", kCom + "using block mode"}},
      {"fails once at 38400", UF_SPEED_38400, true, {9600, 19200}, false, {2, 1}, 19200, UF_SPEED_19200, C | B | R,
       {kCom + "connect 38.4 kBaud ... Error", kCom + "connect 19.2 kBaud ... ok", kCom + "using block mode"}},
      // Target and port really go back to 9600, so the rate line tells the truth.
      {"back to 9600", UF_SPEED_19200, true, {9600}, false, {1, 0}, 9600, UF_SPEED_9600, C | B,
       {kCom + "connect 19.2 kBaud ... Error", kCom + "connect  9.6 kBaud ... ok", kCom + "using block mode"}},
      {"no rate works", UF_SPEED_38400, true, {}, false, {2, 1, 0}, 9600, UF_SPEED_9600, C,
       {kCom + "connect 38.4 kBaud ... Error", kCom + "connect 19.2 kBaud ... Error",
        kCom + "connect  9.6 kBaud " + kCom + "no block mode for Target"}},
      {"9600, block mode off", UF_SPEED_9600, false, all, false, {}, 9600, UF_SPEED_9600, C,
       {kCom + "connect  9.6 kBaud ... ok", kCom + "no block mode for Target"}},
      {"no speed bit is 9600", 0, false, all, false, {}, 9600, 0, C,
       {kCom + "connect  9.6 kBaud ... ok", kCom + "no block mode for Target"}},
      {"no speed bit, block fails", 0, true, {}, false, {}, 9600, 0, C,
       {kCom + "connect  9.6 kBaud " + kCom + "no block mode for Target"}},
      {"rate change refused", UF_SPEED_38400, true, all, true, {2}, 9600, UF_SPEED_38400, C | B,
       {kCom + "connect  9.6 kBaud ... ok", kCom + "using block mode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRig t;
    t.Start(Link::Serial);
    t.NoFurtherCpus();
    auto& u = t.fl->rec.UserData;
    // The old speed and block-mode bits must be cleared first, or the defaults would mix with the
    // case's choice. The cast is needed because the bit operations yield an int.
    u.ubFlags = static_cast<std::uint8_t>(
        (u.ubFlags & ~(UF_SPEED_38400 | UF_SPEED_9600 | UF_SPEED_19200 | UF_BLOCK_MODE)) | c.speedBits |
        (c.blockMode ? UF_BLOCK_MODE : 0));
    t.node.blockOkRates = c.blockOk;
    if (c.refuseBaud) {
      t.node.faultCode = 0x40;
      t.node.faultFn = 0x0B;
      t.node.fault = Fault::Refuse;
    }
    ASSERT_TRUE(t.Connect());
    auto params = t.Params(0x0B);  // a refused request is sent again: count each once
    // Only equal neighbours are merged: 2, 2, 1, 1 becomes 2, 1. A parameter that came back after
    // a different one would stay visible as a separate step.
    params.erase(std::unique(params.begin(), params.end()), params.end());
    EXPECT_EQ(params, c.baudParams);
    EXPECT_EQ(t.lr.line.host.baud, c.portBaud);
    EXPECT_EQ(u.ubFlags & (UF_SPEED_38400 | UF_SPEED_9600 | UF_SPEED_19200), c.speedAfter);
    EXPECT_EQ(t.Cpu0().udCpuFlags, c.flags);
    const Lines log = t.Log();
    // Cuts out the part from the first rate line to the next empty line, which closes the CPU's
    // section. If no rate line exists, both iterators are the end, and the empty result fails the
    // comparison.
    const auto first = std::find_if(log.begin(), log.end(),
                                    [](const std::string& l) { return l.find("kBaud") != std::string::npos; });
    const auto end = std::find(first, log.end(), "");
    EXPECT_EQ(Lines(first, end), c.lines);
    EXPECT_TRUE(t.Logged(kCom + "connection succesful !"));
  }
}

// A target asked to come down from a raised rate after a failed block test
// that refuses or ignores the request is still at the raised rate: the port
// stays with it and the CPU connects without block mode.
TEST(ConnectCom, FallbackTheTargetDoesNotTakeKeepsThePortAtTheTargetsRate) {
  struct Case {
    const char* name;
    std::uint8_t speedBits;
    Fault fault;              // what the target does with the lowering request
    int loweredParam;         // its parameter
    std::vector<int> params;  // parameters of the function 0x0B requests
    std::uint32_t baud;       // the rate target and port stay at
    std::uint8_t speedAfter;
    Lines lines;
  };
  // In "19200 refused" the step up to 38400 works, its block test fails, and the step down with
  // parameter 1 is refused. Both sides then remain at 38400, although the settings already say
  // 19200.
  const Case cases[] = {
      {"9600 refused", UF_SPEED_19200, Fault::Refuse, 0, {1, 0}, 19200, UF_SPEED_9600,
       {kCom + "connect 19.2 kBaud ... Error", kCom + "connect 19.2 kBaud " + kCom + "no block mode for Target"}},
      {"9600 ignored", UF_SPEED_19200, Fault::Ignore, 0, {1, 0}, 19200, UF_SPEED_9600,
       {kCom + "connect 19.2 kBaud ... Error", kCom + "connect 19.2 kBaud " + kCom + "no block mode for Target"}},
      {"19200 refused", UF_SPEED_38400, Fault::Refuse, 1, {2, 1}, 38400, UF_SPEED_19200,
       {kCom + "connect 38.4 kBaud ... Error", kCom + "connect 38.4 kBaud " + kCom + "no block mode for Target"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRig t;
    t.Start(Link::Serial);
    t.NoFurtherCpus();
    auto& u = t.fl->rec.UserData;
    u.ubFlags = static_cast<std::uint8_t>((u.ubFlags & ~(UF_SPEED_38400 | UF_SPEED_9600 | UF_SPEED_19200)) |
                                          c.speedBits | UF_BLOCK_MODE);
    // Blocks get through at 9600 only, so the test fails at whichever raised rate the case begins
    // with and a fallback is forced.
    t.node.blockOkRates = {9600};
    t.node.faultCode = 0x40;
    t.node.faultFn = 0x0B;
    // Limits the fault to the lowering request. The earlier request that raises the rate is
    // accepted, so the target really is at the raised rate when the fault strikes.
    t.node.faultParam = c.loweredParam;
    t.node.fault = c.fault;
    ASSERT_TRUE(t.Connect());
    auto params = t.Params(0x0B);
    params.erase(std::unique(params.begin(), params.end()), params.end());
    EXPECT_EQ(params, c.params);
    // Both sides are checked, because a port that moved alone would lose the target.
    EXPECT_EQ(t.node.lineRate, c.baud);
    EXPECT_EQ(t.lr.line.host.baud, c.baud) << "the port went where the target is not";
    EXPECT_EQ(u.ubFlags & (UF_SPEED_38400 | UF_SPEED_9600 | UF_SPEED_19200), c.speedAfter);
    // The raised-rate flag stays and the block-mode flag is absent: no second block test is passed
    // at the rate that has already failed.
    EXPECT_EQ(t.Cpu0().udCpuFlags, C | R);
    const Lines log = t.Log();
    const auto first = std::find_if(log.begin(), log.end(),
                                    [](const std::string& l) { return l.find("kBaud") != std::string::npos; });
    EXPECT_EQ(Lines(first, std::find(first, log.end(), "")), c.lines);
    EXPECT_TRUE(t.Logged(kCom + "connection succesful !"));
  }
}

// A port that does not open again at a rate change is a lost link: the
// connect ends in "connection error !", whether block mode would follow or not.
TEST(ConnectCom, FailedReopenOnTheWayEndsTheConnect) {
  struct Case {
    const char* name;
    std::uint8_t trigger;  // the port stops opening once this request (or function) reached the target
    bool refuseRate;       // the target refuses function 0x0B (the reopen is then at 9600)
  };
  // The last case differs in where the port is heading: after a refusal it is reopened at 9600,
  // after an accepted change at the new rate. Neither opening may be skipped over silently.
  const Case cases[] = {
      {"after firmware-load mode", 0x03, false},
      {"after the rate change", 0x0B, false},
      {"after a refused rate change", 0x0B, true},
  };
  for (const auto& c : cases) {
    for (const bool blockMode : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (blockMode ? ", block mode" : ", no block mode"));
      ConnectRig t;
      t.Start(Link::Serial);
      t.NoFurtherCpus();
      auto& u = t.fl->rec.UserData;
      if (!blockMode) u.ubFlags = static_cast<std::uint8_t>(u.ubFlags & ~UF_BLOCK_MODE);
      if (c.refuseRate) {
        t.node.faultCode = 0x40;
        t.node.faultFn = 0x0B;
        t.node.fault = Fault::Refuse;
      }
      // Replaces the handler that Start attached, so it must come after Start and has to pass each
      // request to the node itself.
      t.peer.onRequest = [&t, &c](const Bytes& r) {
        // Set before the node handles the request, so the answer still arrives over the open port
        // and only the next opening fails.
        if (r[0] == c.trigger || (r[0] == 0x40 && r[2] == c.trigger)) t.lr.line.host.failOpen = true;
        return t.node.Handle(t.peer, r);
      };
      ASSERT_TRUE(t.Connect());
      EXPECT_EQ(Tail(t.Log(), 5), (Lines{kCom + "error while opening", kCom + "connection error !", "",
                                         kCom + "cannot connect to Target", ""}));
      EXPECT_FALSE(t.Logged(kCom + "connection succesful !"));
      EXPECT_EQ(t.Cpu0().udCpuFlags & C, 0u);
      // The flag and the port must agree at the end; a flag left set would claim a link that is
      // closed.
      EXPECT_EQ(u.ubFlags & UF_LINK_OPEN, 0);
      EXPECT_FALSE(t.lr.line.host.IsOpen());
    }
  }
}

TEST(ConnectCom, BlockSizesNoTransferCanCarryFailTheBlockTestWithoutATransfer) {
  struct Case {
    Link link;
    std::uint8_t sizeByte;  // block size / 256
    bool connected;
  };
  // The sizes lie on both sides of the limits: 4 * 256 = 1024 still fits on serial and 5 * 256 =
  // 1280 does not; on UDP 512 fits and 768 does not. A serial CPU then connects without block
  // mode, whereas on UDP the connect fails.
  for (const Case c : {Case{Link::Serial, 0, true}, Case{Link::Serial, 4, true}, Case{Link::Serial, 5, true},
                       Case{Link::Serial, 0xFF, true}, Case{Link::Udp, 0, false}, Case{Link::Udp, 3, false},
                       Case{Link::Udp, 2, true}}) {
    SCOPED_TRACE(::testing::Message() << (c.link == Link::Udp ? "udp " : "serial ") << int(c.sizeByte) * 256);
    ConnectRig t;
    t.Start(c.link);
    t.NoFurtherCpus();
    t.node.cpus[0].blockSize = c.sizeByte * 256u;
    ASSERT_TRUE(t.Connect());
    const bool fits = c.sizeByte != 0 && c.sizeByte * 256 <= (c.link == Link::Udp ? 512 : 1024);
    // Code 0x33 is the block write. It must not appear for a size that does not fit, because the
    // size is rejected before anything is sent.
    EXPECT_EQ(t.Count(0x33) > 0, fits);
    EXPECT_EQ((t.Cpu0().udCpuFlags & C) != 0, c.connected);
    EXPECT_EQ((t.Cpu0().udCpuFlags & B) != 0, fits);
    EXPECT_EQ(t.Cpu0().uwBlockSize, c.sizeByte * 256);
  }
}

TEST(ConnectCom, PortThatCannotBeOpenedEndsTheConnect) {
  ConnectRig t;
  t.Start(Link::Serial);
  t.lr.line.host.failOpen = true;
  ASSERT_TRUE(t.Connect());
  EXPECT_EQ(t.Log(), (Lines{kCom + "Node = 5, CPU = 0", kCom + "opened ...", kCom + "error while opening",
                            kCom + "connection error !", "", kCom + "cannot connect to Target", ""}));
  EXPECT_EQ(t.fl->rec.UserData.ubFlags & UF_LINK_OPEN, 0);
  EXPECT_TRUE(t.node.seen.empty());
  const ConnectResult& result = t.fl->rec.outcome.connect;
  // The end is LinkError here, not the CannotConnect of a CPU that fails on a working link.
  EXPECT_EQ(result.end, ConnectEnd::LinkError);
  EXPECT_TRUE(result.openFailed);
  // Node and CPU address are known before the port is opened, so the result names the position
  // although nothing was ever sent.
  EXPECT_TRUE(result.located);
  EXPECT_EQ(result.node, 5);
  EXPECT_EQ(result.cpuAddress, 0);
  EXPECT_FALSE(result.answered);
  EXPECT_EQ(result.cpusFound, 0);
}

// ---- UDP connect -------------------------------------------------------------------

TEST(ConnectUdp, WholeConnectOfOneCpu) {
  ConnectRig t;
  t.Start(Link::Udp);
  t.NoFurtherCpus();
  t.node.appVariant = 1;
  ASSERT_TRUE(t.Connect());
  EXPECT_EQ(t.Cpu0().udCpuFlags, C | B);
  // There is no line rate to agree on over UDP, so function 0x0B is not sent, the raised-rate flag
  // stays clear and the log has no rate line.
  EXPECT_TRUE(t.Params(0x0B).empty());
  EXPECT_EQ(t.lr.line.host.opens, 0) << "no serial port is touched";
  EXPECT_EQ(t.Params(0x0A).size(), 2u) << "one probe, one revision read";
  EXPECT_EQ(t.Log(), (Lines{kUdp + "Node = 5, CPU = 0",
                            kUdp + "opened ...",
                            kUdp + "bootloader command ok",
                            kUdp + "Target CPU         = DXCU-A",
                            kUdp + "Target bootloader  = P0107-02",
                            kUdp + "Target CRC32       = 0x12345678",
                            kUdp + "Header CRC32       = 0x12345678",
                            kUdp + "Target application = P0100-01",
                            kUdp + "using block mode",
                            "",
                            kUdp + "connection succesful !",
                            ""}));
}

TEST(ConnectUdp, DifferencesFromTheSerialConnect) {
  struct Case {
    const char* name;
    bool cpuAnswers;
    bool blockMode;
    bool blockOk;
    const char* line;
    bool connected;
  };
  // A failed block test ends the connect here, while the serial connect falls back to a lower rate
  // or to no block mode. Switching block mode off in the settings is still a normal, successful
  // connect.
  const Case cases[] = {
      {"no loader answer", false, true, true, "connection error !", false},
      {"block test fails", true, true, false, "connection error !", false},
      {"block mode off", true, false, true, "no block mode for Target", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRig t;
    t.Start(Link::Udp);
    t.NoFurtherCpus();
    if (!c.cpuAnswers) t.node.cpus.clear();
    t.node.udpBlockOk = c.blockOk;
    if (!c.blockMode) t.fl->rec.UserData.ubFlags &= static_cast<std::uint8_t>(~UF_BLOCK_MODE);
    ASSERT_TRUE(t.Connect());
    EXPECT_TRUE(t.Logged(kUdp + c.line));
    EXPECT_EQ((t.Cpu0().udCpuFlags & C) != 0, c.connected);
    EXPECT_EQ(t.Logged(kUdp + "cannot connect to Target"), !c.connected);
    if (!c.cpuAnswers) {
      // The rate is recorded as 0 because no serial port takes part. There is also no search
      // through other rates, hence the one request.
      EXPECT_EQ(t.Wire(), (Wire{{0x40, 0}})) << "a single probe";
    }
    for (const auto& l : t.Log()) EXPECT_EQ(l.find("kBaud"), std::string::npos) << l;
  }
}

TEST(ConnectUdp, FurtherCpuStartsWithFirmwareLoad) {
  ConnectRig t;
  t.Start(Link::Udp);
  t.node.Add(test::LoaderWithApplication(kNode + 2));
  CpuDataRec cpu{};
  cpu.ubCpuAddr = kNode + 2;
  cpu.udCpuFlags = CPU_PROBE_ANSWERED;
  ASSERT_TRUE(t.ConnectOne(cpu));
  ASSERT_FALSE(t.node.seen.empty());
  EXPECT_EQ(t.node.seen[0].req, (Bytes{0x03, kNode + 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_GE(t.node.seen[1].ms - t.node.seen[0].ms, 4000u) << "firmware-load mode is given its 4 s";
  // The CPU already counts as found by the probe, so no application has to be switched over and no
  // SDO request is sent.
  EXPECT_TRUE(t.node.sdo.empty());
  EXPECT_TRUE(cpu.udCpuFlags & C);
}

// ---- bad answers ----------------------------------------------------------------------

TEST(ConnectBadInput, BadAnswersAtEveryStepEndInConnectionError) {
  struct Step {
    std::uint8_t code;
    int fn;
  };
  // Every request whose failure ends the connect (0x15 has a default, 0x0B a fallback).
  const Step steps[] = {{0x40, 0x0D}, {0x40, 0x0E}, {0x40, 0x14}, {0x22, -1}, {0x40, 0x11},
                        {0x40, 0x12}, {0x40, 0x06}, {0x40, 0x13}, {0x40, 0x10}};
  const Fault faults[] = {Fault::Silence, Fault::Garbage, Fault::Corrupt, Fault::Foreign, Fault::Refuse, Fault::Vanish};
  for (Link link : {Link::Serial, Link::Udp}) {
    const std::string p = link == Link::Udp ? kUdp : kCom;
    for (const auto& s : steps) {
      for (Fault f : faults) {
        SCOPED_TRACE(::testing::Message() << p << std::hex << int(s.code) << " fn " << s.fn << " " << FaultName(f));
        // Nine steps, six faults and two links give 108 connects. Each one gets a fresh rig, so no
        // flag, log line or node fault is carried over into the next.
        ConnectRig t;
        t.Start(link);
        t.NoFurtherCpus();
        // One retry keeps the virtual time short for the faults that end in a time-out, while the
        // repeat path is still used.
        t.fl->rec.UserData.udRetries = 1;
        t.node.faultCode = s.code;
        t.node.faultFn = s.fn;
        t.node.fault = f;
        ASSERT_TRUE(t.Connect());
        EXPECT_FALSE(t.Cpu0().udCpuFlags & C);
        EXPECT_FALSE(t.Logged(p + "connection succesful !"));
        EXPECT_EQ(Tail(t.Log(), 4), (Lines{p + "connection error !", "", p + "cannot connect to Target", ""}));
        // The overall flag is checked besides the CPU's own, because it reports the whole target
        // as connected.
        EXPECT_FALSE(t.fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED);
      }
    }
  }
}

TEST(ConnectBadInput, TargetVanishingAtTheRateChangeIsNotConnected) {
  // Once the target is gone the rate change falls back and the block-mode test
  // fails at every rate; neither may end in a connected CPU.
  for (bool blockMode : {true, false}) {
    SCOPED_TRACE(blockMode);
    ConnectRig t;
    t.Start(Link::Serial);
    t.NoFurtherCpus();
    if (!blockMode) t.fl->rec.UserData.ubFlags &= static_cast<std::uint8_t>(~UF_BLOCK_MODE);
    t.node.faultCode = 0x40;
    t.node.faultFn = 0x0B;
    // Differs from the refusal case above: a target that refuses still answers afterwards and ends
    // up connected, whereas here every later request stays unanswered.
    t.node.fault = Fault::Vanish;
    ASSERT_TRUE(t.Connect());
    EXPECT_FALSE(t.Cpu0().udCpuFlags & C);
    EXPECT_EQ(Tail(t.Log(), 4), (Lines{kCom + "connection error !", "", kCom + "cannot connect to Target", ""}));
  }
}

// ---- connection control -----------------------------------------------------------

TEST(ConnectControl, OneCpuAndSevenEmptyPositions) {
  // NoFurtherCpus is not called, so the scan runs through all eight positions: CPU 0 and then
  // addresses 6 to 12.
  ConnectRig t;
  t.Start(Link::Serial);
  ASSERT_TRUE(t.Connect());
  const Lines log = t.Log();
  const auto it = std::find(log.begin(), log.end(), kCom + "using block mode");
  ASSERT_NE(it, log.end());
  // The expected log starts at the last line of CPU 0. Each empty position then adds three lines:
  // its name, "none" and a blank line.
  Lines expected = {kCom + "using block mode", ""};
  for (int cpu = kNode + 1; cpu <= kNode + 7; ++cpu) {
    expected.push_back(kCom + "Node = 5, CPU = " + std::to_string(cpu));
    expected.push_back(kCom + "opened ... none");
    expected.push_back("");
  }
  expected.insert(expected.end(), {kCom + "connection succesful !", ""});
  EXPECT_EQ(Lines(it, log.end()), expected);
  std::vector<int> probed;  // function 0x0A to node + index, one retry each
  for (const auto& s : t.node.seen)
    if (s.req[0] == 0x40 && s.req[2] == 0x0A && s.req[1] != 0) probed.push_back(s.req[1]);
  EXPECT_EQ(probed, (std::vector<int>{6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12}));
  const auto& r = t.fl->rec;
  // Empty positions do not count and do not spoil the result: one connected CPU is enough for the
  // target to be reported as connected.
  EXPECT_EQ(r.ubMcConnectedCpuCnt, 1);
  EXPECT_TRUE(r.ubMcFlag[1] & MF1_TARGET_CONNECTED);
  EXPECT_EQ(t.Label(1), "DXCU-A");
  EXPECT_EQ(t.Cell(1, 1), "P0107-02");
  EXPECT_EQ(t.Cell(2, 1), "P0100-01");
  EXPECT_EQ(t.Label(2), "");
  for (int id : {MAIN_CMD_TARGET_A, MAIN_CMD_TARGET_B, MAIN_CMD_TARGET_C}) EXPECT_FALSE(t.Dimmed(id));
  EXPECT_FALSE(t.lr.rig.panel.waitCursor);
}

// Anything that answers a probe shows that something is there: a damaged
// frame, a refusal, bytes that never make a frame. The position is probed
// again; a CPU that is there is never taken for an empty position, and one
// that never answers clearly fails the connect.
TEST(ConnectControl, AProbeAnsweredUnclearlyIsRepeatedAndNeverBecomesNone) {
  struct Case {
    const char* name;
    Link link;
    test::Fault fault;
    bool once;  // only the first probe of the position is hit
  };
  const Case cases[] = {
      {"serial, damaged once", Link::Serial, test::Fault::Corrupt, true},
      {"serial, refused once", Link::Serial, test::Fault::Refuse, true},
      {"serial, garbage once", Link::Serial, test::Fault::Garbage, true},
      {"udp, damaged once", Link::Udp, test::Fault::Corrupt, true},
      {"udp, refused once", Link::Udp, test::Fault::Refuse, true},
      {"serial, damaged always", Link::Serial, test::Fault::Corrupt, false},
      {"serial, garbage always", Link::Serial, test::Fault::Garbage, false},
      {"udp, damaged always", Link::Udp, test::Fault::Corrupt, false},
      {"udp, refused always", Link::Udp, test::Fault::Refuse, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRig t;
    test::FakeCpu second = test::LoaderWithApplication(kNode + 1);
    second.name = "DXCU-B";
    t.node.Add(second);
    t.Start(c.link);
    // The counter bounds the scan, as in NoFurtherCpus, where 1 leaves index 0 only. Index 1, the
    // one under test, is still included.
    t.fl->rec.ubMcCpuCounter = 3;
    t.node.faultCode = 0x40;
    t.node.faultFn = FN_BOOT_REV;
    // The fault hits only the second CPU, so CPU 0 connects normally and the scan gets as far as
    // the unclear position.
    t.node.faultCpu = kNode + 1;
    t.node.fault = c.fault;
    t.fl->mcycle.McycleSignalQueuePut(SIG_CONNECT);
    bool idle = false;
    // A loop of its own is needed because RunUntilIdle gives no chance to change the fault while
    // the sequence is running.
    for (long i = 0; i < 200000 && !idle; ++i) {
      t.Tick();
      // Checked after the tick, when the first probe has already met the fault. Lifting it now
      // lets the repeated probe and the connect that follows succeed.
      if (c.once &&
          std::any_of(t.node.seen.begin(), t.node.seen.end(),
                      [](const auto& s) { return s.req[0] == 0x40 && s.req[2] == FN_BOOT_REV && s.req[1] == kNode + 1; }))
        t.node.fault = test::Fault::None;
      const auto& r = t.fl->rec;
      idle = i > 0 && r.uwMcycleState == MC_STATE_IDLE && r.swStackPointer == 0 && r.ubMcSignalQueueCounter == 0;
    }
    ASSERT_TRUE(idle);
    // RunUntilIdle would have drained the log; this loop has to do it before the log is read.
    t.lr.rig.Drain();
    const std::string prefix = c.link == Link::Udp ? kUdp : kCom;
    const auto& out = t.fl->rec.outcome.connect;
    if (c.once) {
      EXPECT_TRUE(t.Logged(prefix + "connection succesful !"));
      EXPECT_EQ(t.fl->rec.ubMcConnectedCpuCnt, 2);
      EXPECT_EQ(t.Label(2), "DXCU-B");
      EXPECT_FALSE(out.unclearProbe);
    } else {
      EXPECT_TRUE(t.Logged(prefix + "opened ... no clear answer"));
      EXPECT_TRUE(t.Logged(prefix + "cannot connect to Target"));
      EXPECT_FALSE(t.Logged(prefix + "connection succesful !"));
      EXPECT_TRUE(out.unclearProbe);
      // The result names the position that gave no clear answer, address 6, and not the CPU that
      // was connected last.
      EXPECT_EQ(out.cpuAddress, kNode + 1);
      EXPECT_EQ(out.end, ConnectEnd::CannotConnect);
      EXPECT_FALSE(t.fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED);
    }
  }
}

// Each scanned position is logged as node + index in full, also where the
// 8-bit address on the wire wraps round.
TEST(ConnectControl, PositionLineNamesNodePlusIndexInFull) {
  // With node 250, index 6 gives 256, which would be 0 in eight bits and therefore the address of
  // CPU 0.
  ConnectRig t(250);
  t.Start(Link::Serial);
  ASSERT_TRUE(t.Connect());
  std::vector<int> scanned;
  const std::string head = kCom + "Node = 250, CPU = ";
  for (const auto& l : t.Log())
    if (l.rfind(head, 0) == 0) scanned.push_back(std::stoi(l.substr(head.size())));
  EXPECT_EQ(scanned, (std::vector<int>{0, 251, 252, 253, 254, 255, 256, 257}));
  // Positions past address 255 are not probed, so CPU 0 is not found twice.
  std::vector<int> probed;
  for (const auto& s : t.node.seen)
    if (s.req[0] == 0x40 && s.req[2] == 0x0A && s.req[1] != 0) probed.push_back(s.req[1]);
  EXPECT_EQ(probed, (std::vector<int>{251, 251, 252, 252, 253, 253, 254, 254, 255, 255}));
  EXPECT_EQ(t.fl->rec.ubMcConnectedCpuCnt, 1);
}

// The line hangs up while further positions are probed: the scan ends as a
// failed connect instead of "connection succesful !" on a dead port.
TEST(ConnectControl, LinkLostDuringTheScanFailsTheConnect) {
  ConnectRig t;
  t.Start(Link::Serial);
  // The loss is tied to the first probe of address 7, so CPU 0 is already connected and index 1
  // already found empty when the port goes away.
  t.peer.onRequest = [&t](const Bytes& r) -> std::optional<Bytes> {
    if (r[0] == 0x40 && r[2] == 0x0A && r[1] == kNode + 2) {
      t.lr.line.host.lost = true;
      return std::nullopt;
    }
    return t.node.Handle(t.peer, r);
  };
  ASSERT_TRUE(t.Connect());
  EXPECT_FALSE(t.Logged(kCom + "connection succesful !"));
  EXPECT_TRUE(t.Logged(kCom + "cannot connect to Target"));
  // Address 8 is the next position. Without this check a scan that continued on the dead port
  // could go unnoticed, since it would find only silence.
  EXPECT_FALSE(t.Logged(kCom + "Node = 5, CPU = 8")) << "no position after the loss is probed";
  EXPECT_EQ(t.fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED, 0);
  EXPECT_EQ(t.fl->rec.outcome.connect.end, ConnectEnd::LinkError);
  // The loss is counted once, however many ticks pass on the dead port afterwards.
  EXPECT_EQ(t.fl->uart.loss().count, 1u);
  EXPECT_EQ(t.fl->uart.loss().line.rfind("COM 1: port gone: ", 0), 0u) << t.fl->uart.loss().line;
}

TEST(ConnectControl, AccessLevelNineNeverScansIndexTwo) {
  ConnectRig t;
  t.Start(Link::Serial);
  t.fl->rec.ubMcAccessLevel = 9;
  // All eight positions are occupied, so a missing address can only come from the scan skipping
  // it.
  for (int i = 1; i < 8; ++i) {
    t.node.Add(test::LoaderWithApplication(static_cast<std::uint8_t>(kNode + i)));
  }
  ASSERT_TRUE(t.Connect());
  std::vector<int> scanned;
  const std::string head = kCom + "Node = 5, CPU = ";
  for (const auto& l : t.Log())
    if (l.rfind(head, 0) == 0) scanned.push_back(std::stoi(l.substr(head.size())));
  // Index 2 would be address 7. It is left out of the log as well, and seven of the eight CPUs are
  // connected.
  EXPECT_EQ(scanned, (std::vector<int>{0, 6, 8, 9, 10, 11, 12}));
  EXPECT_EQ(t.fl->rec.ubMcConnectedCpuCnt, 7);
  for (const auto& s : t.node.seen) EXPECT_NE(s.req[1], kNode + 2);
}

TEST(ConnectControl, EightCpusAnsweringFillEightRecords) {
  ConnectRig t;
  t.Start(Link::Serial);
  for (int i = 1; i < 8; ++i) {
    auto& cpu = t.node.Add(test::LoaderWithApplication(static_cast<std::uint8_t>(kNode + i)));
    cpu.name = "CPU" + std::to_string(i);
    // Each CPU gets its own name and revision index, so data that ended up in the wrong record or
    // table row is noticed.
    cpu.bootRevIdx = static_cast<std::uint16_t>(i);
  }
  ASSERT_TRUE(t.Connect());
  EXPECT_EQ(t.fl->rec.ubMcConnectedCpuCnt, 8);
  for (int i = 0; i < 8; ++i) {
    const auto& cpu = t.fl->rec.CpuData[static_cast<std::size_t>(i)];
    EXPECT_EQ(cpu.ubCpuAddr, i == 0 ? 0 : kNode + i);
    // The raised-rate flag is masked out, as this test does not deal with rates.
    // CPU_PROBE_ANSWERED remains set on the CPUs that were found by scanning; CPU 0 is not found
    // that way.
    EXPECT_EQ(cpu.udCpuFlags & ~R, i == 0 ? C | B : C | B | CPU_PROBE_ANSWERED);
    EXPECT_EQ(t.Label(i + 1), i == 0 ? "DXCU-A" : "CPU" + std::to_string(i));
    EXPECT_EQ(t.Cell(1, i + 1), "P0107-0" + std::to_string(i == 0 ? 2 : i));
  }
  // Eight positions are scanned, so the records behind them must stay untouched.
  for (std::size_t i : {8u, 9u}) EXPECT_EQ(t.fl->rec.CpuData[i].udCpuFlags, 0u);
  EXPECT_TRUE(t.Logged(kCom + "connection succesful !"));
  const ConnectResult& result = t.fl->rec.outcome.connect;
  EXPECT_EQ(result.end, ConnectEnd::Connected);
  EXPECT_EQ(result.state, RunState::Ok);
  // Fatal so that the loop below reads only entries that were filled in.
  ASSERT_EQ(result.cpusFound, 8);
  for (int i = 0; i < 8; ++i) {
    const ConnectCpuResult& cpu = result.cpus[static_cast<std::size_t>(i)];
    EXPECT_EQ(cpu.address, i == 0 ? 0 : kNode + i);
    EXPECT_EQ(std::string(cpu.name.data()), i == 0 ? "DXCU-A" : "CPU" + std::to_string(i));
    EXPECT_EQ(cpu.bootRevIdx, i == 0 ? 2 : i);
    EXPECT_TRUE(cpu.blockMode);
    EXPECT_NE(cpu.baud, 0u);
  }
}

TEST(ConnectControl, AbortSeenAtAFailedProbeEndsTheScanWithSuccess) {
  ConnectRig t;
  t.Start(Link::Serial);
  t.node.Add(test::LoaderWithApplication(kNode + 1));
  // The signal is queued directly instead of through Connect(), which would run to the end and
  // leave no moment for the key press.
  t.fl->mcycle.McycleSignalQueuePut(SIG_CONNECT);
  // Run until the probe of index 3 is on the line, then the operator presses Escape.
  for (long i = 0; i < 200000 && (t.node.seen.empty() || t.node.seen.back().req[1] != kNode + 3); ++i) t.Tick();
  ASSERT_EQ(t.node.seen.back().req[1], kNode + 3);
  t.fl->cmd.MAIN_Callback(t.lr.rig.Main(), EVENT_KEYPRESS, nullptr, VAL_ESC_VKEY, 0);
  ASSERT_TRUE(t.RunUntilIdle());
  EXPECT_EQ(Tail(t.Log(), 5), (Lines{kCom + "Node = 5, CPU = 8", kCom + "opened ... abord", "",
                                     kCom + "connection succesful !", ""}));
  // CPU 0 and the CPU at address 6 were connected before the abort and stay connected.
  EXPECT_EQ(t.fl->rec.ubMcConnectedCpuCnt, 2);
  // The request has to be used up by this abort, or it would still be pending when the next
  // sequence starts.
  EXPECT_EQ(t.fl->rec.ubMcFlag[1] & MF1_ABORT_REQUEST, 0);
  EXPECT_TRUE(t.fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED);
  // The log says "connection succesful !"; the record says the operator ended it.
  EXPECT_EQ(t.fl->rec.outcome.connect.end, ConnectEnd::Aborted);
  EXPECT_EQ(t.fl->rec.outcome.connect.cpusFound, 2);
}

TEST(ConnectControl, AbortSeenAtAnAnsweredProbeEndsTheScanBeforeThatCpu) {
  ConnectRig t;
  t.Start(Link::Serial);
  t.node.Add(test::LoaderWithApplication(kNode + 1));
  // The operator presses Escape while the probe of index 1 is on its way; the CPU answers it.
  t.peer.onRequest = [&t](const Bytes& r) {
    if (r[0] == 0x40 && r[2] == 0x0A && r[1] == kNode + 1)
      t.fl->cmd.MAIN_Callback(t.lr.rig.Main(), EVENT_KEYPRESS, nullptr, VAL_ESC_VKEY, 0);
    return t.node.Handle(t.peer, r);
  };
  ASSERT_TRUE(t.Connect());
  EXPECT_EQ(Tail(t.Log(), 5), (Lines{kCom + "Node = 5, CPU = 6", kCom + "opened ... abord", "",
                                     kCom + "connection succesful !", ""}));
  // The second CPU did answer, but it is not connected: the abort wins over the answer.
  EXPECT_EQ(t.fl->rec.ubMcConnectedCpuCnt, 1);
  EXPECT_EQ(t.fl->rec.outcome.connect.end, ConnectEnd::Aborted);
  EXPECT_EQ(t.fl->rec.outcome.connect.cpuAddress, 6);
}

TEST(ConnectControl, FailedConnectShowsErrorInItsRowAndDimsTheCommands) {
  struct Case {
    const char* name;
    int failingCpu;      // address of the CPU that stops answering
    std::uint8_t rows;   // rows that keep their CPU
  };
  // With the first CPU failing no row is kept and the error appears in row 1. With the second
  // failing, row 1 keeps its CPU and the error appears in row 2.
  for (const Case c : {Case{"first CPU", 0, 0}, Case{"second CPU", kNode + 1, 1}}) {
    SCOPED_TRACE(c.name);
    ConnectRig t;
    t.Start(Link::Serial);
    t.node.Add(test::LoaderWithApplication(kNode + 1));
    t.node.faultCode = 0x40;
    // Function 0x14 is silent for the chosen address only, so the other CPU can still pass the
    // same step.
    t.node.faultFn = 0x14;
    t.node.faultCpu = c.failingCpu;
    t.node.fault = Fault::Silence;
    // The buttons are enabled first; otherwise they might have been dimmed from the start and the
    // check below would prove nothing.
    for (int id : {MAIN_CMD_TARGET_A, MAIN_CMD_TARGET_B, MAIN_CMD_TARGET_C})
      t.fl->hmi.HmiButtonActive(static_cast<std::uint8_t>(t.lr.rig.Main()), static_cast<std::uint16_t>(id));
    ASSERT_TRUE(t.Connect());
    const int row = c.rows + 1;
    EXPECT_EQ(t.Cell(1, row), "ERROR");
    EXPECT_EQ(t.CellColor(1, row), HI_COLOR_RED);
    EXPECT_EQ(t.CellColor(2, row), HI_COLOR_WHITE);
    if (c.rows > 0) {
      EXPECT_EQ(t.Label(1), "DXCU-A");
      EXPECT_EQ(t.Cell(1, 1), "P0107-02");
      // The row of the CPU that did connect must not take on the red of the failed one.
      EXPECT_EQ(t.CellColor(1, 1), HI_COLOR_WHITE);
    }
    for (int id : {MAIN_CMD_TARGET_A, MAIN_CMD_TARGET_B, MAIN_CMD_TARGET_C}) EXPECT_TRUE(t.Dimmed(id));
    // Only completed CPUs are counted: 0 in the first case and 1 in the second.
    EXPECT_EQ(t.fl->rec.ubMcConnectedCpuCnt, c.rows);
    // The address after the failing one: 5 + 0 + 1 = 6 in the first case and 5 + 1 + 1 = 7 in the
    // second.
    EXPECT_FALSE(t.Logged(kCom + "Node = 5, CPU = " + std::to_string(kNode + c.rows + 1)))
        << "no further index is scanned";
    EXPECT_EQ(Tail(t.Log(), 2), (Lines{kCom + "cannot connect to Target", ""}));
    EXPECT_EQ(t.fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED, 0);
    // The wait cursor must be removed on the failure path too, not only after a successful
    // connect.
    EXPECT_FALSE(t.lr.rig.panel.waitCursor);
  }
}

}  // namespace
}  // namespace fwl
