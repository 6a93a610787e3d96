// The flash sequences in virtual time: flash control with its erase and flash
// machines, the bootloader update and reset control, against a scripted node
// on an in-memory serial line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "link/crc.h"
#include "sequencer/block_cutting.h"
#include "sequencer/cpu_state.h"
#include "sequencer/machine_steps.h"
#include "sim/fixtures/image_writer.h"
#include "support/cpu_records.h"
#include "support/fake_target.h"
#include "support/images.h"
#include "support/open_link_rig.h"

namespace fwl {
namespace {

using test::Bytes;
namespace fx = fixtures;

// Node number the rig opens the link with. It also forms the id 0x580 + 3 = 0x583 the fake node is
// attached under, and the log names it as "Node = 3".
constexpr std::uint8_t kNode = 3;
// Address of the application header. As HeaderedApp builds it: a 4-byte tag at offset 0, the
// CRC-32 at 4, the length at 8 and the revision at 12. The CRC-32 covers `length` bytes starting
// at offset 8, so a length of 1000 covers 0x8008..0x83EF.
constexpr std::uint32_t kHeader = 0x8000;

using test::FakeCpu;
using test::Le16;

// One CPU as Connect sets it up. Its position in the list, not its address, gives the index in
// CpuData and outcome.cpu, and the table row is that index plus 1: in {0, 4, 5} the CPU at address
// 5 has index 2 and row 3.
struct CpuSetup {
  std::uint8_t address;
  std::string name;
  std::uint16_t blockSize = 1024;
};

// Fixture of the tests below. The usual order is: load flash and set the node's faults, Connect to
// fill the records, Open to read the images, Run to tick the sequence to its end, then compare the
// log, the outcome record, the node's flash and the requests it saw. A test that runs several
// cases moves `mark` at the end of each one, so NewLines shows the current case alone.
class FlashMachinesTest : public ::testing::Test, protected test::OpenLinkRig {
 protected:
  FlashMachinesTest() : OpenLinkRig(kNode) {}

  // A failed ASSERT here keeps the test body from running. The log mark is set last, so what
  // opening the link logs does not count as new lines in a test.
  void SetUp() override {
    ASSERT_TRUE(OpenLink());
    node.Attach(peer, line, 0x580 + kNode);
    MarkLog();
  }

  // A fresh node with no CPUs and no requests seen, on the open line at 38400,
  // for the next case of a table.
  void FreshNodeOnTheLine() {
    // A failed run can leave the host port closed and UF_LINK_OPEN cleared, so both are restored
    // here along with the node. Faults such as flipAt or eraseDelayTicks have to be set after this
    // call, because the reset comes first.
    node.Reset();
    peer.requests.clear();
    fl->rec.UserData.ubFlags |= UF_LINK_OPEN;
    ASSERT_EQ(fl->uart.UartInitCom(1, 38400), 0);
  }

  // One step of virtual time, 2 ms for the sequencer. The node and the line move before the timer
  // callback, so an answer they deliver can be seen by the sequencer in the same tick; the message
  // queue is served last, so texts queued by the callback can reach the log at once.
  void Tick() {
    // The hook runs before anything moves, so it sees the state the previous tick left. Calling an
    // empty std::function would throw, hence the test.
    if (onTick) onTick();
    node.Pump(peer);
    peer.Step();
    fl->mcycle.MAIN_TIMER_Callback(0, 0, EVENT_TIMER_TICK, nullptr, 0, 0);
    fl->hmi.HmiGetQueue();
    fl->hmi.HmiGetQueue();
  }

  // Fills the records the way a connect leaves them, from what each loader holds.
  void Connect(const std::vector<CpuSetup>& setups, bool blockMode = true) {
    // The records are taken from the node's flash at this moment: Load must come before Connect,
    // and flash changed afterwards no longer agrees with the record, which some tests use on
    // purpose.
    std::vector<CpuDataRec> records;
    for (const auto& setup : setups) {
      // Indexing creates the CPU on the node if it is not there yet, so a test that wants an empty
      // CPU need not load anything first.
      FakeCpu& c = node.cpus[setup.address];
      c.address = setup.address;
      c.name = setup.name;
      c.blockSize = setup.blockSize;
      auto d = test::ConnectedCpu(c.address, c.name, blockMode);
      d.udAppHeaderAddr = kHeader;
      d.uwBlockSize = static_cast<std::uint16_t>(c.blockSize);
      d.udAppLength = c.AppLength();
      // The revision is one 32-bit word with the index in the low half and the number in the high
      // half: P0300-01 is 0x012C0001, giving uwAppRevIdx 1 and uwAppRevNo 300.
      d.uwAppRevIdx = static_cast<std::uint16_t>(c.AppRevision());
      d.uwAppRevNo = static_cast<std::uint16_t>(c.AppRevision() >> 16);
      // Computed over the same area as the header's own CRC-32, from offset 8 for the stated
      // length. Without an application the length is not usable, so the record keeps the CRC value
      // ConnectedCpu gave it.
      if (c.HasApplication()) d.udAppCrc32 = CRC32calculationS(&c.flash[kHeader + 8], d.udAppLength);
      records.push_back(d);
    }
    test::SetConnected(fl->rec, records);
  }

  // Marks the log after loading, so messages about the image file are not taken for messages of
  // the run. A failed ASSERT leaves this helper but not the calling test.
  void Open(const std::vector<fx::ImageLayout>& layouts) {
    ASSERT_TRUE(test::OpenImages(*fl, layouts, "test.fct"));
    MarkLog();
  }

  // Queues a signal and runs until the sequence is back in idle with nothing to resume.
  long Run(std::uint16_t signal, bool eraseOnly = false, long maxTicks = 2'000'000) {
    // The flag lives in the record and would outlast a run, so it is set or cleared explicitly
    // each time; otherwise a flash run after an erase-only run could erase again.
    auto& r = fl->rec;
    if (eraseOnly) r.ubMcFlag[1] |= MF1_ERASE_ONLY;
    else r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_ERASE_ONLY);
    fl->mcycle.McycleSignalQueuePut(signal);
    // This tick lets the sequencer take the signal. The state is still idle when the signal is
    // queued, so checking before any tick would end the run before it began.
    Tick();
    for (long i = 1; i < maxTicks; ++i) {
      Tick();
      // Idle alone is not the end: a non-zero stack pointer means a calling machine still waits to
      // be resumed.
      if (r.uwMcycleState == MC_STATE_IDLE && r.swStackPointer == 0) {
        rig.Drain();
        // The tick before the loop is not counted, so the run took i + 1 ticks. Callers turn the
        // result into milliseconds by doubling it.
        return i;
      }
    }
    // A non-fatal failure, so the caller goes on and gets maxTicks back; tests that compare the
    // result with their limit notice a hang that way.
    ADD_FAILURE() << "sequence did not end, state 0x" << std::hex << r.uwMcycleState;
    return maxTicks;
  }

  // The new lines that hold text (a message ending in a blank line leaves an empty one).
  std::vector<std::string> Texts() {
    std::vector<std::string> t;
    for (auto& l : NewLines())
      if (!l.empty()) t.push_back(l);
    return t;
  }
  // Last new line that holds text. With nothing logged it gives an empty string, so a comparison
  // fails cleanly instead of reading the back of an empty vector.
  std::string Last() {
    const auto t = Texts();
    return t.empty() ? std::string() : t.back();
  }
  // Column 1 shows the bootloader revision and column 2 the firmware state; rows start at 1, so
  // row 2 is the second connected CPU whatever its address.
  HeadlessCell Cell(int column, int row) { return rig.panel.Control(rig.Main(), MAIN_CPU_TABLE).cells[{column, row}]; }
  // Reduces every request to one number. Code 0x40 is shared by many functions told apart by byte
  // 2, so the two are added: the erase-length request 0x40 with function 0x0F becomes 0x4F. Other
  // requests keep their first byte, such as 0x20 for erase and 0x21 for program.
  std::vector<std::uint8_t> RequestCodes() {
    std::vector<std::uint8_t> c;
    for (const auto& r : peer.requests) c.push_back(r[0] == 0x40 ? static_cast<std::uint8_t>(0x40 + r[2]) : r[0]);
    return c;
  }

  // Every data segment of the image file is in the CPU's flash, byte for byte.
  static void ExpectFlashHolds(const FakeCpu& c, const fx::ImageLayout& layout) {
    // The layout is written to file bytes and read back by the program's own reader, so the
    // expected data include what the writer fills in, such as the header's CRC-32, which the
    // layout itself need not hold.
    const auto bytes = fx::BuildImage(layout);
    ImgFileData img;
    ASSERT_GE(Interpreter::McycleReadFwLoadFile(bytes.data(), static_cast<std::uint32_t>(bytes.size()), img), 0);
    for (const auto& s : img.pSegData) {
      // Only segment types 1 to 3 are compared with flash; other entries, for instance an unknown
      // segment, are passed over.
      if (SegmentType(s) < 1 || SegmentType(s) > 3) continue;
      EXPECT_TRUE(std::equal(s.pData.begin(), s.pData.end(), c.flash.begin() + s.udAddress))
          << "segment at 0x" << std::hex << s.udAddress;
    }
  }

  // The scripted target. Its public switches (silentErase, refusePrograms, flipAt and others)
  // choose the fault, and its records (erased, programs, resets, lastRate) show what really
  // reached it.
  test::FakeTarget node;
  // Called at the start of each Tick while set. The tests give it lambdas that capture their
  // locals by reference, so it must not be ticked after those locals are gone.
  std::function<void()> onTick;
};

// The revision index is fixed at 1, so App("DXCU-A", 300) is shown as P0300-01.
fx::ImageLayout App(const std::string& cpu, std::uint16_t rev, fx::SampleOptions opt = {}) {
  return fx::ApplicationImage(cpu, rev, 1, opt);
}

// Application data of `size` bytes at the header address whose header is
// written here: tag, `length` (the CRC-32 is right for the segment's bytes
// behind the tag and CRC-32 field) and the revision the target will report.
fx::Segment HeaderedApp(std::uint32_t size, std::uint32_t length, std::uint16_t revNo, std::uint16_t revIdx,
                        std::uint32_t seed) {
  // `length` must not exceed size - 8, or the CRC-32 would read past the data. Size 1500 with
  // length 1492 covers everything behind the tag and CRC field; with length 1000 the covered area
  // ends at offset 1008, leaving 0x83F0..0x85DB outside it.
  auto data = fx::Pattern(size, seed);
  std::copy_n("QZ-U", 4, data.begin());
  test::PutLe32(&data[8], length);
  test::PutLe32(&data[12], revIdx | (std::uint32_t{revNo} << 16));
  // Written last because the CRC-32 starts at offset 8 and so covers the length and revision
  // fields set just above.
  test::PutLe32(&data[4], fx::Crc32(data.data() + 8, length));
  return fx::ApplicationData(kHeader, std::move(data));
}

// Data whose last four bytes are the CRC-32 of the bytes before them, as a
// type-1 segment of a user data image.
fx::Segment UserApplicationData(std::uint32_t address, std::uint32_t size, std::uint32_t seed) {
  // `size` must be at least 4, since size - 4 is unsigned. For 1500 bytes at 0x8000 the CRC-32
  // sits at offset 1496, that is 0x85D8..0x85DB.
  auto data = fx::Pattern(size, seed);
  test::PutLe32(&data[size - 4], fx::Crc32(data.data(), size - 4));
  return fx::ApplicationData(address, std::move(data));
}


// ---- Flash control ----------------------------------------------------------

TEST_F(FlashMachinesTest, CpuHoldingTheImageIsSkippedAndNothingIsErased) {
  // The node is loaded with the very image that is opened, so the record Connect builds agrees
  // with the file in CRC-32, length and revision, which is what a skip needs.
  const auto image = App("DXCU-A", 300);
  node.cpus[0].Load(image);
  Connect({{0, "DXCU-A"}});
  Open({image});
  Run(SIG_FLASH);
  const auto lines = NewLines();
  // The skip line is searched as a whole line; the block of eight lines behind it is then compared
  // in one piece, so a missing, extra or reordered line shows up.
  const auto skip = std::find(lines.begin(), lines.end(), "FW FLASH: Skip Download Node = 3, CPU = 0");
  ASSERT_NE(skip, lines.end());
  // The skip line plus the eight lines behind it: without nine lines the range taken below would
  // run past the end.
  ASSERT_GE(lines.end() - skip, 9);
  const auto& img = fl->rec.ContData.pImages[0];
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08X", static_cast<unsigned>(img.udAppCrc));
  EXPECT_EQ((std::vector<std::string>(skip + 1, skip + 9)),
            (std::vector<std::string>{"", std::string("CRC32 File:      ") + crc, std::string("CRC32 Target:    ") + crc,
                                      "Length File:     " + std::to_string(img.udAppLength),
                                      "Length Target:   " + std::to_string(img.udAppLength),
                                      "Firmware File:   P0300-01", "Firmware Target: P0300-01", ""}));
  EXPECT_EQ(RequestCodes(), (std::vector<std::uint8_t>{0x40 + FN_APP_REV})) << "only the revision is read back";
  EXPECT_TRUE(node.cpus[0].erased.empty());
  EXPECT_EQ(Cell(2, 1).color, HI_COLOR_GREEN);
  EXPECT_EQ(Cell(2, 1).text, "P0300-01");
  EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
  EXPECT_EQ(fl->rec.outcome.flash, RunState::Ok);
  EXPECT_EQ(fl->rec.outcome.cpu[0].action, CpuAction::Skipped);
  EXPECT_FALSE(rig.panel.waitCursor);
}

// The record differs from the file in a single CRC bit while length and revision still agree; that
// alone must lead to a full erase, program and verify.
TEST_F(FlashMachinesTest, OneBitCrcDifferenceIsErasedProgrammedAndVerified) {
  const auto image = App("DXCU-A", 300, {.appBytes = 3000});
  node.cpus[0].Load(image);
  Connect({{0, "DXCU-A"}});
  // Changed after Connect, so it is the record the comparison uses that is off, not a value
  // computed from flash.
  fl->rec.CpuData[0].udAppCrc32 ^= 0x00000100;
  // Real damage in flash makes the final comparison meaningful: had the run reported success
  // without writing, the 50 zero bytes would still be there.
  std::fill_n(node.cpus[0].flash.begin() + kHeader + 100, 50, 0x00);  // the target's copy is damaged
  Open({image});
  Run(SIG_FLASH);
  ExpectFlashHolds(node.cpus[0], image);
  ASSERT_EQ(node.cpus[0].erased.size(), 1u);
  EXPECT_EQ(node.cpus[0].erased[0], (std::pair<std::uint32_t, std::uint32_t>{0x8000, 0x1000}));
  // 3000 bytes in blocks of 1024 need three program requests: two full ones and one for the
  // remaining 952 bytes. The block line therefore has three dots.
  EXPECT_EQ(node.cpus[0].programs, 3);
  EXPECT_TRUE(Logged("FW FLASH: erasing target memory"));
  EXPECT_TRUE(Logged("FW FLASH: Target CPU = DXCU-A"));
  EXPECT_TRUE(Logged("Block   0: ..."));
  EXPECT_TRUE(Logged("FW FLASH: CRC verification OK"));
  EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
  EXPECT_EQ(Cell(2, 1).color, HI_COLOR_GREEN);
  const auto& out = fl->rec.outcome;
  EXPECT_EQ(out.flash, RunState::Ok);
  EXPECT_EQ(out.cpu[0].action, CpuAction::Flashed);
  // Progress counts whole blocks, so the partly filled last block adds 1024 as well: 3072 bytes,
  // not 3000.
  EXPECT_EQ(out.cpu[0].bytesProgrammed, 3u * 1024);
  EXPECT_EQ(rig.panel.cpuProgress[1], 100);
  EXPECT_EQ(out.progress.bytesDone, out.progress.bytesTotal);
}

// The CPU record follows what the target holds: two builds with the same
// revision flashed one after the other in one connection are each written, and
// the build just written is then skipped.
TEST_F(FlashMachinesTest, RecordFollowsTheBuildJustVerified) {
  // The two builds share revision and size and differ in the seed of their data, so the CRC-32 is
  // what tells them apart.
  const auto buildA = App("DXCU-A", 300, {.appBytes = 1500, .seed = 11});
  const auto buildB = App("DXCU-A", 300, {.appBytes = 1500, .seed = 12});
  // The connection starts with build B in flash. After A is written, a record still left from
  // Connect would match B and wrongly skip it in the second step.
  node.cpus[0].Load(buildB);
  Connect({{0, "DXCU-A"}});
  struct Step {
    const fx::ImageLayout* image;
    CpuAction action;
  };
  // The steps share one connection: Connect is not repeated, so a later step sees the record as
  // the previous run left it. Writing B and then opening it again must end in a skip.
  for (const Step& st : {Step{&buildA, CpuAction::Flashed}, Step{&buildB, CpuAction::Flashed},
                         Step{&buildB, CpuAction::Skipped}}) {
    Open({*st.image});
    Run(SIG_FLASH);
    EXPECT_EQ(fl->rec.outcome.cpu[0].action, st.action);
    EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
    ExpectFlashHolds(node.cpus[0], *st.image);
  }
}

// A skip needs more than a matching application: every checked and extended
// segment of the image must read back with its CRC-32 from the target.
TEST_F(FlashMachinesTest, SkipChecksTheImagesOtherSegmentsOnTheTarget) {
  const auto image = App("DXCU-A", 300, fx::EveryType({.appBytes = 1500, .seed = 31}));
  // The addresses come from the layout so the test does not depend on where EveryType puts its
  // segments; 0 stands for not found and is ruled out by the two ASSERTs.
  std::uint32_t checkedAt = 0, extendedAt = 0;
  for (const auto& seg : image.segments) {
    if (seg.type == fx::kSegChecked) checkedAt = seg.address;
    if (seg.type == fx::kSegExtended) extendedAt = seg.address;
  }
  ASSERT_NE(checkedAt, 0u);
  ASSERT_NE(extendedAt, 0u);
  // `damaged` is an address in the node's flash, five bytes into the segment under test.
  struct Case {
    const char* name;
    std::uint32_t damaged;  // one byte the target holds wrong, 0 for none
    CpuAction action;
  };
  for (const Case c : {Case{"all segments intact", 0, CpuAction::Skipped},
                       Case{"checked segment differs", checkedAt + 5, CpuAction::Flashed},
                       Case{"extended segment differs", extendedAt + 5, CpuAction::Flashed}}) {
    SCOPED_TRACE(c.name);
    node.Reset();
    peer.requests.clear();
    node.cpus[0].Load(image);
    // The byte lies outside the application, so the CRC-32 Connect puts in the record still
    // matches the file. Only reading the segment back from the target can reveal the difference.
    if (c.damaged != 0) node.cpus[0].flash[c.damaged] ^= 0x40;
    Connect({{0, "DXCU-A"}});
    Open({image});
    Run(SIG_FLASH);
    EXPECT_EQ(fl->rec.outcome.cpu[0].action, c.action);
    EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
    EXPECT_EQ(node.cpus[0].erased.empty(), c.action == CpuAction::Skipped);
    EXPECT_EQ(Logged("FW FLASH: Skip Download Node = 3, CPU = 0"), c.action == CpuAction::Skipped);
    // The message names the start of the segment, not the damaged byte, hence the 5 taken off
    // again.
    if (c.damaged != 0) {
      char differs[64];
      std::snprintf(differs, sizeof differs, "FW FLASH: segment at 0x%08X differs from the file",
                    static_cast<unsigned>(c.damaged - 5));
      EXPECT_TRUE(Logged(differs));
    }
    // Holds for all three cases: a skipped target was right already, a damaged one has been
    // rewritten.
    ExpectFlashHolds(node.cpus[0], image);
    mark = rig.LogLines().size();
  }
}

// User data carry no application CRC-32 or length: after an erase all the
// record is zero, and so are the image's values, yet the data are written.
TEST_F(FlashMachinesTest, UserDataAreNeverSkipped) {
  // Neither revision nor application values are given, so a skip rule that just compares numbers
  // would find zero equal to zero.
  const auto user = fx::UserDataImage("DXCU-A", 0, 0);
  Connect({{0, "DXCU-A"}});
  // An erase-only run needs no image. It brings the CPU record to zero, the state in which such a
  // false match would occur.
  Run(SIG_FLASH, true);
  ASSERT_EQ(fl->rec.outcome.flash, RunState::Ok);
  Open({user});
  Run(SIG_FLASH);
  EXPECT_EQ(fl->rec.outcome.cpu[0].action, CpuAction::Flashed);
  EXPECT_FALSE(Logged("FW FLASH: Skip Download Node = 3, CPU = 0"));
  EXPECT_TRUE(Logged("FW FLASH: CRC verification OK"));
  ExpectFlashHolds(node.cpus[0], user);
}

// An application image whose data start with a checked (type-3) segment: that
// segment carries its own CRC-32 and is no application header.
TEST_F(FlashMachinesTest, LeadingCheckedSegmentIsNoApplicationHeader) {
  // The writer would otherwise fill a header into the first data segment. With that switched off,
  // the 700 bytes at the header address stay plain checked data, and the run has to verify them by
  // the segment's own CRC-32.
  fx::ImageLayout image = App("DXCU-A", 300);
  image.fillApplicationHeader = false;
  image.segments = {fx::EraseRange(kHeader, 0x1000), fx::CheckedData(kHeader, fx::Pattern(700, 5))};
  Connect({{0, "DXCU-A"}});
  Open({image});
  Run(SIG_FLASH);
  EXPECT_TRUE(Logged("FW FLASH: CRC verification OK"));
  EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
  ExpectFlashHolds(node.cpus[0], image);
}

// Every written byte is verified: one bit stored wrong anywhere in what a pass
// writes (a segment, the application header's tag and CRC-32 field, data past
// the header's length, a further application segment, the stored CRC-32 of
// user data) fails the CPU, and a clean run logs one verification per checked
// area, the areas the file gives no CRC-32 for adding no line.
TEST_F(FlashMachinesTest, EverySegmentIsVerified) {
  // Building blocks for the table. They lie apart from each other so that an address to flip
  // belongs to exactly one segment.
  const auto app = fx::ApplicationData(kHeader, fx::Pattern(1500, 21));
  const auto checkedA = fx::CheckedData(0xA000, fx::Pattern(300, 22));
  const auto checkedB = fx::CheckedData(0xB000, fx::Pattern(300, 23));
  const auto extA = fx::ExtendedData(0x10000, fx::Pattern(600, 24));
  const auto extB = fx::ExtendedData(0x11000, fx::Pattern(600, 25));
  const auto further = fx::ApplicationData(0x9000, fx::Pattern(300, 26));
  // One image and one bit to spoil. The defaults at the end suit the cases where the writer fills
  // the header and no extra log line is expected.
  struct Case {
    const char* name;
    std::vector<fx::Segment> segments;
    std::uint32_t flip;  // address of the bit stored wrong
    int checks;          // verifications a clean run logs
    std::string faultyLine = {};  // a line the faulty run logs besides the verification error
    bool writtenHeader = false;   // the first segment carries its own header (else the writer fills it)
    bool userData = false;
  };
  // The flip addresses are chosen per area. The checked segment has 300 data bytes, so offset 301
  // falls into the CRC-32 stored behind them; header offset 1 is in the tag and 5 in the CRC
  // field; 1498 is in the user data's last four bytes, 1496..1499. `checks` counts areas with a
  // CRC-32 in the file: application, checkedA and checkedB give 3, while a further application
  // segment adds none.
  const std::vector<Case> cases = {
      {"application followed by checked data", {app, checkedA}, kHeader + 700, 2},
      {"first of two checked segments", {app, checkedA, checkedB}, 0xA010, 3},
      {"stored CRC-32 of a checked segment", {app, checkedA}, 0xA000 + 301, 2},
      {"first of two extended segments", {app, extA, extB}, 0x10010, 3},
      {"tag of the application header", {app}, kHeader + 1, 1,
       "FW FLASH: application header tag on the target differs from the file"},
      {"CRC-32 field of the application header", {app}, kHeader + 5, 1},
      {"data past the length the header states", {HeaderedApp(1500, 1000, 300, 1, 27)}, kHeader + 1200, 1,
       "FW FLASH: data written at 0x000083F0..0x000085DB not verified", true},
      {"a further application segment", {HeaderedApp(1500, 1492, 300, 1, 28), further}, 0x9010, 1,
       "FW FLASH: data written at 0x00009000..0x0000912B not verified", true},
      {"stored CRC-32 of user data in an application segment", {UserApplicationData(kHeader, 1500, 29)},
       kHeader + 1498, 1, "FW FLASH: data written at 0x000085D8..0x000085DB not verified", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx::ImageLayout image = App("DXCU-A", 300);
    // Erases 0x8000..0x17FFF, which takes in every segment of the table, the extended ones at
    // 0x10000 and 0x11000 included.
    image.segments = {fx::EraseRange(kHeader, 0x10000)};
    image.segments.insert(image.segments.end(), c.segments.begin(), c.segments.end());
    // HeaderedApp and UserApplicationData bring their own first bytes; letting the writer fill the
    // header would overwrite them and undo what the case is about.
    image.fillApplicationHeader = !c.writtenHeader;
    if (c.userData) image.kind = fx::ImageKind::UserData;
    // The same image runs clean and then with the fault, so a failure in the second run can be put
    // down to the one flipped bit.
    for (const bool faulty : {false, true}) {
      SCOPED_TRACE(faulty ? "one bit stored wrong" : "clean");
      FreshNodeOnTheLine();
      // Set after the fresh start, which resets the node and so has to come first.
      if (faulty) node.flipAt = c.flip;
      Connect({{0, "DXCU-A"}});
      Open({image});
      Run(SIG_FLASH);
      const auto lines = NewLines();
      const std::uint32_t fileCrc = fl->rec.ContData.pImages[0].udAppCrc;
      if (faulty) {
        EXPECT_FALSE(Logged("FW FLASH: FINISHED O.K."));
        EXPECT_TRUE(Logged("FW FLASH: CRC verification ERROR"));
        if (!c.faultyLine.empty()) {
          EXPECT_TRUE(Logged(c.faultyLine));
        }
        // Byte 5 of the header is bits 8 to 15 of the little-endian CRC-32 field, so its lowest
        // bit is 0x100 of the value. The data are intact: the CRC-32 computed over the target
        // equals the file's, and the value in the header is off by that one bit.
        if (c.flip == kHeader + 5) {
          // The header line shows the CRC-32 field as the target holds it.
          char target[64], header[64];
          std::snprintf(target, sizeof target, "FW FLASH: Target CRC32 = 0x%08X", static_cast<unsigned>(fileCrc));
          std::snprintf(header, sizeof header, "FW FLASH: Header CRC32 = 0x%08X", static_cast<unsigned>(fileCrc ^ 0x100));
          EXPECT_TRUE(Logged(target));
          EXPECT_TRUE(Logged(header));
        }
        EXPECT_EQ(fl->rec.outcome.flash, RunState::Failed);
        EXPECT_EQ(fl->rec.outcome.cpu[0].action, CpuAction::Failed);
      } else {
        // Exactly one OK line per area with a CRC-32, so an area left out and an area checked
        // twice are both noticed.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "FW FLASH: CRC verification OK"), c.checks);
        EXPECT_FALSE(Logged("not verified"));
        EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
        ExpectFlashHolds(node.cpus[0], image);
      }
      mark = rig.LogLines().size();
    }
  }
}

// A run reports success only for what the target is seen to hold: an image
// that only erases ends erased, never verified over no bytes; an image with
// nothing in it, a header stating no bytes, and a revision read back that is
// not the file's (P65535-65535 included: no application) fail the CPU.
TEST_F(FlashMachinesTest, NothingVerifiedIsNoSuccess) {
  // Builds an image from the given segments alone. The revision passed here is the one the file
  // states; the one in the target's header comes from HeaderedApp, so the two can be made to
  // differ, as in 300 against 299.
  const auto withSegments = [](std::vector<fx::Segment> segments, std::uint16_t revNo = 300, std::uint16_t revIdx = 1) {
    fx::ImageLayout image = fx::ApplicationImage("DXCU-A", revNo, revIdx);
    image.segments = std::move(segments);
    image.fillApplicationHeader = false;
    return image;
  };
  // `lines` lists what must appear and in which order, with other lines allowed between;
  // `verified` is an exact count.
  struct Case {
    const char* name;
    fx::ImageLayout image;
    CpuAction action;
    std::vector<std::string> lines;  // logged, in this order
    int verified;                    // "CRC verification OK" lines
  };
  // In the cases with a sound header, 592 is 600 - 8, so the CRC-32 covers the whole segment and
  // the verification passes. Those runs fail afterwards, on the revision read back, which is why
  // they expect one OK line and still CpuAction::Failed.
  const std::vector<Case> cases = {
      {"an image that only erases", withSegments({fx::EraseRange(kHeader, 0x1000)}), CpuAction::Erased,
       {"FW FLASH: erasing target memory", "FW FLASH: FINISHED O.K."}, 0},
      {"an image with nothing to write or erase", withSegments({fx::UnknownSegment(kHeader, 0x100)}), CpuAction::Failed,
       {"FW FLASH: image for CPU 0 holds nothing to write or erase", "FW FLASH: NOT GOOD, TRY AGAIN !"}, 0},
      {"only extended data: one pass", withSegments({fx::EraseRange(0x10000, 0x1000), fx::ExtendedData(0x10000, fx::Pattern(600, 3))}),
       CpuAction::Flashed, {"FW FLASH: CRC verification OK", "FW FLASH: FINISHED O.K."}, 1},
      {"a header stating no bytes", withSegments({fx::EraseRange(kHeader, 0x1000), HeaderedApp(64, 0, 300, 1, 4)}),
       CpuAction::Failed,
       {"FW FLASH: the checked area holds no bytes", "FW FLASH: CRC verification ERROR", "FW FLASH: NOT GOOD, TRY AGAIN !"}, 0},
      {"a header holding another revision", withSegments({fx::EraseRange(kHeader, 0x1000), HeaderedApp(600, 592, 299, 1, 5)}),
       CpuAction::Failed,
       {"FW FLASH: CRC verification OK", "FW FLASH: target revision P0299-01 differs from the file's P0300-01",
        "FW FLASH: NOT GOOD, TRY AGAIN !"},
       1},
      {"an application image that leaves no application",
       withSegments({fx::EraseRange(kHeader, 0x1000), fx::CheckedData(0x9000, fx::Pattern(300, 7))}), CpuAction::Failed,
       {"FW FLASH: CRC verification OK", "FW FLASH: no application on the target after programming"}, 1},
      {"revision P65535-65535, even in a file of that revision",
       withSegments({fx::EraseRange(kHeader, 0x1000), HeaderedApp(600, 592, 0xFFFF, 0xFFFF, 6)}, 0xFFFF, 0xFFFF),
       CpuAction::Failed,
       {"FW FLASH: CRC verification OK", "FW FLASH: no application on the target after programming",
        "FW FLASH: NOT GOOD, TRY AGAIN !"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshNodeOnTheLine();
    // An older application, P0200-01, is on the target beforehand. The erase-only case can thus
    // show that it is really gone, and no case can pass because the target already held the file's
    // revision.
    node.cpus[0].Load(App("DXCU-A", 200));
    Connect({{0, "DXCU-A"}});
    Open({c.image});
    Run(SIG_FLASH);
    const auto lines = Texts();
    auto at = lines.begin();
    // Each search starts at the previous match, which enforces the order. Once a line is missing,
    // `at` stays at the end and the searches after it fail too, without reading past the vector.
    for (const auto& want : c.lines) {
      at = std::find(at, lines.end(), want);
      EXPECT_NE(at, lines.end()) << "missing or out of order: " << want;
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "FW FLASH: CRC verification OK"), c.verified);
    const auto& out = fl->rec.outcome;
    EXPECT_EQ(out.cpu[0].action, c.action);
    // An image that only erases counts as a successful run; Failed is the only action in this
    // table that makes the run fail.
    EXPECT_EQ(out.flash, c.action == CpuAction::Failed ? RunState::Failed : RunState::Ok);
    EXPECT_EQ(Logged("FW FLASH: FINISHED O.K."), c.action != CpuAction::Failed);
    // After an erase the firmware cell is white and empty: no revision is shown for a CPU that
    // holds no application.
    if (c.action == CpuAction::Erased) {
      EXPECT_FALSE(Logged("FW FLASH: Target CPU = DXCU-A")) << "nothing to program";
      EXPECT_EQ(Cell(2, 1).color, HI_COLOR_WHITE);
      EXPECT_EQ(Cell(2, 1).text, "");
      EXPECT_FALSE(node.cpus[0].HasApplication());
    }
    if (c.action == CpuAction::Failed) {
      EXPECT_EQ(Cell(2, 1).color, HI_COLOR_RED);
    }
    mark = rig.LogLines().size();
  }
}

// The erase can end on the very tick the blink queues its text: that text is
// taken back, so it neither stays nor glues itself to the next line.
TEST_F(FlashMachinesTest, EraseEndingOnTheBlinkTickLeavesNoBlinkText) {
  // Checks the moment where the blink's text and the end of the erase meet.
  const auto image = App("DXCU-A", 300);
  // The erase is ended at 21 neighbouring ticks, roughly 380 to 420 ms, so the critical tick is
  // met without the test having to know it exactly.
  for (int delay = 190; delay <= 210; ++delay) {
    SCOPED_TRACE(delay);
    node.Reset();
    node.eraseDelayTicks = delay;
    Connect({{0, "DXCU-A"}});
    Open({image});
    Run(SIG_FLASH);
    const auto lines = NewLines();
    // Looks for the text anywhere in a line, so a remainder glued to the front of the next message
    // is found as well as a line of its own.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("erasing..") != std::string::npos; }),
              0);
    EXPECT_TRUE(Logged("FW FLASH: Target CPU = DXCU-A"));
    EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
    mark = rig.LogLines().size();
  }
}

// Two CPUs with different block sizes in one run, where the first needs a second pass for its
// extended data.
TEST_F(FlashMachinesTest, TwoCpusAnExtendedSecondPassAndAChecked) {
  const auto a = App("DXCU-A", 300, fx::EveryType({.appBytes = 1500}));
  const auto b = App("DXCU-B", 400, {.appBytes = 600, .seed = 9});
  Connect({{0, "DXCU-A"}, {4, "DXCU-B", 256}});
  // The images are opened in the reverse order of the CPUs, so the flash comparisons below hold
  // only if images are matched by CPU name and not by position.
  Open({b, a});
  Run(SIG_FLASH);
  ExpectFlashHolds(node.cpus[0], a);
  ExpectFlashHolds(node.cpus[4], b);
  const auto lines = NewLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FW FLASH: Target CPU = DXCU-A"), 2) << "application, then extended";
  // DXCU-A: the application, its checked segment and its extended segment; DXCU-B: the application.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FW FLASH: CRC verification OK"), 4);
  // The extended pass checks the extended segment with the CRC-32 of its data.
  const auto& ext = a.segments.back();
  // The expected CRC line is built from the last segment of the layout, so it has to be the
  // extended one.
  ASSERT_EQ(ext.type, fx::kSegExtended);
  char want[48];
  std::snprintf(want, sizeof want, "FW FLASH: Header CRC32 = 0x%08X",
                static_cast<unsigned>(CRC32calculation(ext.data.data(), static_cast<std::uint32_t>(ext.data.size()), 0)));
  EXPECT_TRUE(Logged(want));
  EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
  EXPECT_EQ(Cell(2, 1).text, "P0300-01");
  EXPECT_EQ(Cell(2, 2).text, "P0400-01");
}

// The abort key during a flash or erase run takes effect between two CPUs:
// the CPU the run is at is finished (and verified), the next ones are not
// touched, and the link and the connection stay.
class AbortKeyTest : public FlashMachinesTest, public ::testing::WithParamInterface<bool> {};

// The parameter selects the kind of run: true erases only, false flashes. The key must have the
// same effect in both.
TEST_P(AbortKeyTest, EndsTheRunAfterTheCpuInProgress) {
  const bool eraseOnly = GetParam();
  const auto a = App("DXCU-A", 300);
  Connect({{0, "DXCU-A"}, {4, "DXCU-B"}, {5, "DXCU-C"}});
  Open({a, App("DXCU-B", 301), App("DXCU-C", 302)});
  bool pressed = false;
  // Pressed while CPU 0 is being erased or programmed.
  onTick = [&] {
    // The high byte of the sequencer state names the machine that is running. The program count is
    // the second trigger, in case programming starts first; `pressed` limits the test to one key
    // press.
    if (!pressed && ((fl->rec.uwMcycleState >> 8) == static_cast<int>(MachineId::Erase) || node.cpus[0].programs > 0)) {
      pressed = true;
      // Sent through the main panel's callback, the way a real key arrives, so the path from key
      // to request flag is part of the test.
      fl->cmd.MAIN_Callback(rig.Main(), EVENT_KEYPRESS, nullptr, VAL_ESC_VKEY, 0);
    }
  };
  Run(SIG_FLASH, eraseOnly);
  ASSERT_TRUE(pressed);
  const auto& r = fl->rec;
  EXPECT_EQ(r.outcome.flash, RunState::Stopped);
  EXPECT_EQ(r.outcome.cpu[0].action, eraseOnly ? CpuAction::Erased : CpuAction::Flashed);
  EXPECT_EQ(r.outcome.cpu[1].action, CpuAction::None);
  EXPECT_EQ(r.outcome.cpu[2].action, CpuAction::None);
  if (!eraseOnly) ExpectFlashHolds(node.cpus[0], a);
  // Byte 1 of a request is the CPU address. With address 0 in all of them, neither CPU 4 nor CPU 5
  // was even asked for anything.
  for (const auto& req : peer.requests) EXPECT_EQ(req[1], 0) << "a request to CPU " << int{req[1]};
  const auto texts = Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "FW FLASH: stopped by the operator after CPU 0 (DXCU-A)");
  EXPECT_EQ(texts.back(), "FW FLASH: NOT COMPLETE, 2 CPU(s) not touched");
  // The request is used up by the run it stopped; left set, it could stop the next one too.
  EXPECT_EQ(r.ubMcFlag[1] & MF1_ABORT_REQUEST, 0);
  EXPECT_NE(r.ubMcFlag[1] & MF1_TARGET_CONNECTED, 0);
  EXPECT_TRUE(line.host.IsOpen());
  EXPECT_FALSE(rig.panel.waitCursor);
}

// Bool() yields false and true; the name function turns them into the suffixes "Flash" and "Erase"
// in the test output.
INSTANTIATE_TEST_SUITE_P(FlashOrErase, AbortKeyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Erase" : "Flash"; });

// An abort key pressed before the run does not stop it.
TEST_F(FlashMachinesTest, AbortKeyPressedBeforeTheRunDoesNotStopIt) {
  // Two CPUs, because the abort takes effect between CPUs: a key press wrongly kept would show as
  // the second one not being flashed.
  Connect({{0, "DXCU-A"}, {4, "DXCU-B"}});
  Open({App("DXCU-A", 300), App("DXCU-B", 301)});
  fl->cmd.MAIN_Callback(rig.Main(), EVENT_KEYPRESS, nullptr, VAL_ESC_VKEY, 0);
  // Started through the command's callback instead of Run, which puts the signal straight into the
  // queue and would leave out what the command does before a run.
  fl->cmd.CMD_FLASH_ALL_Callback(rig.Main(), MAIN_CMD_TARGET_B, EVENT_COMMIT, nullptr, 0, 0);
  // Waits for an outcome other than None and Running as well as for idle, since the state is also
  // idle before the queued signal is taken. The tick limit keeps a hang from blocking the test.
  for (long i = 0; i < 2'000'000 && !(fl->rec.outcome.flash != RunState::Running && fl->rec.outcome.flash != RunState::None &&
                                      fl->rec.uwMcycleState == MC_STATE_IDLE);
       ++i)
    Tick();
  EXPECT_EQ(fl->rec.outcome.flash, RunState::Ok);
  EXPECT_EQ(fl->rec.outcome.cpu[1].action, CpuAction::Flashed);
}

// A run cut off at once marks the CPU it was at: interrupted, its application
// unknown once its memory began to change; the CPUs done before keep theirs.
TEST_F(FlashMachinesTest, InterruptedRunMarksTheCpuItWasAt) {
  // Three CPUs, so that one is finished, one is in work and one is untouched when the run is cut
  // off at the second.
  Connect({{0, "DXCU-A"}, {4, "DXCU-B"}, {5, "DXCU-C"}});
  Open({App("DXCU-A", 300), App("DXCU-B", 301), App("DXCU-C", 302)});
  onTick = [&] {
    // One program request has reached CPU 4, so its memory has begun to change. The count stays at
    // 1 after the cut, so the hook may act again until Run returns; with nothing running there is
    // then nothing more to mark.
    if (node.cpus[4].programs == 1) {
      // Marked before the reset: McycleInterruptRun needs a run in progress to know the CPU, and
      // after it has ended the call marks nothing, as the end of the test shows.
      fl->mcycle.McycleInterruptRun();
      fl->mcycle.McycleReset();
    }
  };
  Run(SIG_FLASH);
  const auto& out = fl->rec.outcome;
  EXPECT_EQ(out.flash, RunState::Failed);
  EXPECT_EQ(out.cpu[0].action, CpuAction::Flashed);
  EXPECT_FALSE(out.cpu[0].applicationUnknown);
  EXPECT_EQ(out.cpu[1].action, CpuAction::Interrupted);
  EXPECT_TRUE(out.cpu[1].applicationUnknown);
  EXPECT_EQ(out.cpu[2].action, CpuAction::None);
  EXPECT_EQ(CpuRowStateOf(fl->rec, 1, true, "").text, "interrupted: application unknown");
  // Nothing runs: nothing to mark.
  fl->mcycle.McycleInterruptRun();
  EXPECT_EQ(out.cpu[2].action, CpuAction::None);
}

// A target that does not answer the erase leaves its state unknown to the host, so the run gives
// up the connection as well as the CPU.
TEST_F(FlashMachinesTest, EraseFailureClosesTheLinkAndClearsTheConnection) {
  node.silentErase = true;
  Connect({{0, "DXCU-A"}});
  Open({App("DXCU-A", 300)});
  fl->rec.UserData.udRetries = 1;
  Run(SIG_FLASH);
  const auto lines = NewLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FW FLASH: erasing target failed"), 1);
  EXPECT_EQ(Last(), "FW FLASH: NOT GOOD, TRY AGAIN !");
  EXPECT_EQ(Cell(2, 1).color, HI_COLOR_RED);
  EXPECT_EQ(Cell(2, 1).text, "ERROR");
  // The end of the connection shows in three places that must agree: the connected flag, the link
  // flag in the settings and the port itself.
  const auto& r = fl->rec;
  EXPECT_EQ(r.ubMcFlag[1] & MF1_TARGET_CONNECTED, 0);
  EXPECT_EQ(r.UserData.ubFlags & UF_LINK_OPEN, 0);
  EXPECT_FALSE(line.host.IsOpen());
  EXPECT_EQ(node.cpus[0].programs, 0);
  EXPECT_EQ(r.outcome.flash, RunState::Failed);
  EXPECT_EQ(r.outcome.cpu[0].action, CpuAction::Failed);
  // With the connection gone, a command that needs a target must not stay available.
  EXPECT_TRUE(rig.panel.Control(rig.Main(), MAIN_CMD_TARGET_A).dimmed);
}

// Each request carries its own answer time: the erase-length request the
// normal one, the erase requests of a CPU one 200 s budget in all, however
// many repetitions the settings allow. Virtual time: 2 ms per tick.
TEST_F(FlashMachinesTest, EraseWaitsAreBoundedWhateverTheRetries) {
  // Each case makes one request fail or answer late; `maxMs` of 0 means that no upper limit is
  // checked.
  struct Case {
    const char* name;
    bool silentLength;    // the erase-length request (function 0x0F) is never answered
    bool silentErase;     // the erase request is never answered
    int eraseDelayTicks;  // the erase is answered this late
    bool ok;
    long maxMs;           // the whole run ends within this
    int eraseRequests;    // erase requests sent
  };
  // The limits in ticks of 2 ms: 202,000 ms are 101,000 ticks, 2,200 ms are 1,100, and an erase
  // delay of 75,000 ticks is the 150 s of the last case. The extra 1 to 2 s leave room for the
  // rest of the run.
  const std::vector<Case> cases = {
      // One attempt of 200 s spends the budget: no repetition after it.
      {"silent erase", false, true, 0, false, 200'000 + 2'000, 1},
      // 6 attempts of the normal 200 ms, not of the erase's 200 s.
      {"silent erase length", true, false, 0, false, 6 * 200 + 1'000, 0},
      // A slow erase inside the budget still passes.
      {"erase answered after 150 s", false, false, 75'000, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshNodeOnTheLine();
    // Five retries make six attempts for a normal request. If the erase used them with its own
    // long wait, the silent case would last about 20 minutes instead of 200 s.
    fl->rec.UserData.udRetries = 5;
    node.silentErase = c.silentErase;
    node.eraseDelayTicks = c.eraseDelayTicks;
    Connect({{0, "DXCU-A"}});
    Open({App("DXCU-A", 300)});
    // Returning no value leaves the request unanswered; the others are passed to the node, which
    // applies its own switches.
    peer.onRequest = [&](const Bytes& r) -> std::optional<Bytes> {
      if (c.silentLength && r[0] == 0x40 && r[2] == FN_ERASE_LENGTH) return std::nullopt;
      return node.Handle(peer, r);
    };
    const long ticks = Run(SIG_FLASH);
    EXPECT_EQ(fl->rec.outcome.flash, c.ok ? RunState::Ok : RunState::Failed);
    EXPECT_EQ(Logged("FW FLASH: erasing target failed"), !c.ok);
    if (c.maxMs > 0) {
      EXPECT_LE(ticks * 2, c.maxMs);
    }
    const auto codes = RequestCodes();
    // 0x20 is the erase request. A silent erase-length request gives a count of 0, since without
    // the length no erase may be sent.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x20), c.eraseRequests);
    // The lambda above refers to this case through a reference, so it is replaced by the plain
    // handler before the loop moves on.
    peer.onRequest = [this](const Bytes& r) { return node.Handle(peer, r); };
    mark = rig.LogLines().size();
  }
}

// The answer comes after 300 ticks, about 600 ms, long enough for the waiting text to appear.
TEST_F(FlashMachinesTest, SlowEraseBlinksAndRemovesOnlyItsOwnText) {
  node.eraseDelayTicks = 300;
  Connect({{0, "DXCU-A"}});
  Open({App("DXCU-A", 300)});
  // The counter is shared by all waits, so a run can find any value in it; the text must still
  // appear and be removed properly.
  fl->hmi.uwHiBlinkCounter = 399;  // left over from an earlier wait
  bool blinked = false;
  // The text exists only while the erase is waiting, so it has to be caught during the run, as the
  // last line of the log at some tick.
  onTick = [&] {
    const auto l = rig.LogLines();
    blinked = blinked || (!l.empty() && l.back() == "erasing..");
  };
  Run(SIG_FLASH);
  EXPECT_TRUE(blinked);
  EXPECT_TRUE(Logged("FW FLASH: erasing target memory"));
  // Its removal must not take the line before it along, which is why "erasing target memory" is
  // checked together with it.
  EXPECT_FALSE(Logged("erasing.."));
  EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
}

// Covers both sides of the limit: after 8 refusals the ninth attempt succeeds, after 9 there is no
// tenth.
TEST_F(FlashMachinesTest, ProgramRequestIsTriedNineTimes) {
  for (const auto& [refusals, ok] : {std::pair{8, true}, std::pair{9, false}}) {
    SCOPED_TRACE(refusals);
    node.cpus.clear();
    node.refusePrograms = refusals;
    Connect({{0, "DXCU-A"}});
    // 100 bytes fit into one block, so the program count is the number of attempts for that one
    // block.
    Open({App("DXCU-A", 300, {.appBytes = 100})});
    // With no retries in the settings, the nine attempts are shown to be independent of them.
    fl->rec.UserData.udRetries = 0;
    Run(SIG_FLASH);
    EXPECT_EQ(node.cpus[0].programs, 9);
    EXPECT_EQ(Logged("FW FLASH: CRC verification OK"), ok);
    EXPECT_EQ(Logged("FW FLASH: Block trans ERROR"), !ok);
    EXPECT_EQ(fl->rec.outcome.flash, ok ? RunState::Ok : RunState::Failed);
    // Back to a connected state for the next round.
    fl->rec.UserData.ubFlags |= UF_LINK_OPEN;
    // The failed round leaves the link closed, so the flag and the port are set up again for
    // whatever follows.
    ASSERT_EQ(fl->uart.UartInitCom(1, 38400), 0);
    mark = rig.LogLines().size();
  }
}

// Waiting for a quiet line must be bounded; a port that cannot report its queue must cost the
// attempts and not stop the sequence.
TEST_F(FlashMachinesTest, ALineThatNeverFallsSilentFailsTheProgramAttemptsInsteadOfHanging) {
  Connect({{0, "DXCU-A"}});
  Open({App("DXCU-A", 300, {.appBytes = 100})});
  fl->rec.UserData.udRetries = 0;
  // From the program request on, the port never reports its input empty.
  peer.onRequest = [&](const Bytes& r) {
    // Switched on at the program request 0x21, so connecting, erasing and everything else before
    // it still works normally.
    if (r[0] == 0x21) line.host.failQueueLengths = true;
    return node.Handle(peer, r);
  };
  // Run returns the limit itself when the sequence does not end, so a result below 100000 means it
  // ended by itself.
  const long ticks = Run(SIG_FLASH, false, 100000);
  EXPECT_LT(ticks, 100000);
  EXPECT_TRUE(Logged("FW FLASH: Block trans ERROR"));
  // The first program request reached the node before the fault; the later attempts failed on the
  // host's side without arriving there.
  EXPECT_EQ(node.cpus[0].programs, 1);
  EXPECT_EQ(fl->rec.outcome.flash, RunState::Failed);
}

// Without block mode the data go into the target's buffer four bytes at a time: a 256-byte block
// takes 64 writes, and one request then programs the buffer.
TEST_F(FlashMachinesTest, BufferModeBlockTakesOneClearSixtyFourWritesAndOneProgram) {
  // With no erase range in the image the very first request already belongs to the block, so the
  // sequence can be compared from index 0.
  const auto image = App("DXCU-A", 300, {.appBytes = 200, .eraseRange = false});
  Connect({{0, "DXCU-A", 256}}, false);
  Open({image});
  Run(SIG_FLASH);
  // The expected codes: 0x30 once, 0x31 64 times, then 0x21, 66 in all. The requests behind them,
  // for the checks, are not compared here.
  std::vector<std::uint8_t> expected{0x30};
  expected.insert(expected.end(), 64, 0x31);
  expected.push_back(0x21);
  const auto codes = RequestCodes();
  ASSERT_GE(codes.size(), expected.size());
  EXPECT_EQ(std::vector<std::uint8_t>(codes.begin(), codes.begin() + 66), expected) << "no erase request";
  // Bytes 2 and 3 of a write hold the offset in the buffer, low byte first: 0, 4, 8 and so on up
  // to 252.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(Le16(&peer.requests[1 + i][2]), 4 * i);
  // Request 65 is the program request: CPU 0, size 0x0100 and address 0x00008000, both low byte
  // first. The size is the full block of 256 although the image has 200 bytes.
  EXPECT_EQ(peer.requests[65], (Bytes{0x21, 0, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00}));
  ExpectFlashHolds(node.cpus[0], image);
  EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
}

// 70 * 256 bytes make exactly 70 blocks. A progress line holds 32 dots and starts with the index
// of its first block, so the lines begin at 0, 32 and 64 and the last has 6 dots.
TEST_F(FlashMachinesTest, SeventyBlocksShowThreeProgressLines) {
  Connect({{0, "DXCU-A", 256}});
  Open({App("DXCU-A", 300, {.appBytes = 70 * 256})});
  Run(SIG_FLASH);
  const auto lines = NewLines();
  const auto first = std::find(lines.begin(), lines.end(), "Block   0: " + std::string(32, '.'));
  ASSERT_NE(first, lines.end());
  EXPECT_EQ(*(first + 1), "Block  32: " + std::string(32, '.'));
  EXPECT_EQ(*(first + 2), "Block  64: " + std::string(6, '.'));
  EXPECT_EQ(*(first + 3), "FW FLASH: 0 seconds");
  EXPECT_EQ(fl->rec.outcome.progress.blockIndex, 70);
  EXPECT_EQ(fl->rec.outcome.progress.blockCount, 70);
}

// The target reports a CRC-32 that does not fit, so the blocks are written but the final check
// fails. The log then gives the check's own error, an empty line and the general transfer error,
// in that order.
TEST_F(FlashMachinesTest, CrcVerificationErrorFailsTheRun) {
  node.crc32Skew = 1;
  Connect({{0, "DXCU-A"}});
  Open({App("DXCU-A", 300)});
  Run(SIG_FLASH);
  const auto lines = NewLines();
  const auto err = std::find(lines.begin(), lines.end(), "FW FLASH: CRC verification ERROR");
  ASSERT_NE(err, lines.end());
  EXPECT_EQ(*(err + 1), "");
  EXPECT_EQ(*(err + 2), "FW FLASH: Block trans ERROR");
  EXPECT_EQ(Last(), "FW FLASH: NOT GOOD, TRY AGAIN !");
  EXPECT_EQ(Cell(2, 1).color, HI_COLOR_RED);
  EXPECT_EQ(fl->rec.outcome.cpu[0].action, CpuAction::Failed);
}

// The image and block size are checked before the target is touched: a mistake found after the
// erase would leave the CPU without its application.
TEST_F(FlashMachinesTest, ImagesThatCannotBeCutFailBeforeAnythingIsErased) {
  struct Case {
    const char* name;
    fx::ImageLayout layout;
    std::uint16_t blockSize;
    bool blockMode;
    const char* line;
    bool userData = false;
  };
  // The added segment starts at 0x8100 but is listed behind the others, so the addresses no longer
  // rise without overlap from one data segment to the next.
  fx::ImageLayout outOfOrder = App("DXCU-A", 300);
  outOfOrder.segments.push_back(fx::ApplicationData(0x8100, fx::Pattern(64, 3)));
  const std::vector<Case> cases = {
      {"segments out of order", outOfOrder, 1024, true,
       "FW FLASH: image segments out of order or overlapping at 0x00008100"},
      {"block size 0", App("DXCU-A", 300), 0, true, "FW FLASH: block size 0 of CPU 0 cannot be used"},
      {"block size too large for a transfer", App("DXCU-A", 300), 2048, true,
       "FW FLASH: block size 2048 of CPU 0 cannot be used"},
      {"user data, block size 0", fx::UserDataImage("DXCU-A", 1, 0), 0, true,
       "FW FLASH: block size 0 of CPU 0 cannot be used", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.cpus.clear();
    peer.requests.clear();
    // Cells keep their text and colour from one case to the next; without clearing them, the red
    // cell of an earlier case would be seen in the user data case.
    rig.panel.Control(rig.Main(), MAIN_CPU_TABLE).cells.clear();
    fl->rec.UserData.ubFlags |= UF_LINK_OPEN;
    ASSERT_EQ(fl->uart.UartInitCom(1, 38400), 0);
    Connect({{0, "DXCU-A", c.blockSize}}, c.blockMode);
    Open({c.layout});
    Run(SIG_FLASH);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_EQ(Last(), "FW FLASH: NOT GOOD, TRY AGAIN !");
    // Not one request, not even the erase-length one, so the target is exactly as it was.
    EXPECT_TRUE(peer.requests.empty());
    // User data never paint the firmware cell, not even red.
    EXPECT_EQ(Cell(2, 1).text == "ERROR", !c.userData);
    EXPECT_EQ(Cell(2, 1).color == HI_COLOR_RED, !c.userData);
    EXPECT_EQ(fl->rec.outcome.flash, RunState::Failed);
  }
}

// The run works through the CPUs in order and stops at the first without an image. What was
// flashed before stays valid, and since nothing failed on the line, the connection is kept.
TEST_F(FlashMachinesTest, CpuWithoutImageStopsTheRunThere) {
  Connect({{0, "DXCU-A"}, {4, "DXCU-B"}});
  const auto a = App("DXCU-A", 300);
  Open({a});
  Run(SIG_FLASH);
  ExpectFlashHolds(node.cpus[0], a);
  const auto lines = Texts();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"FW FLASH: no correct image found !", "FW FLASH: NOT GOOD, TRY AGAIN !"}));
  EXPECT_TRUE(node.cpus[4].erased.empty());
  EXPECT_EQ(fl->rec.outcome.flash, RunState::Failed);
  EXPECT_EQ(fl->rec.outcome.cpu[1].action, CpuAction::NoImage);
  EXPECT_TRUE(line.host.IsOpen()) << "the link stays open";
  EXPECT_FALSE(rig.panel.waitCursor);
}

// No image is opened, so the range cannot come from a file: 1024 bytes at the header address are
// erased on each CPU, which removes its application header.
TEST_F(FlashMachinesTest, EraseOnlyRunErasesTheHeaderOfEveryCpu) {
  Connect({{0, "DXCU-A"}, {4, "DXCU-B"}, {5, "DXCU-C"}});
  Run(SIG_FLASH, true);
  for (std::uint8_t addr : {std::uint8_t{0}, std::uint8_t{4}, std::uint8_t{5}}) {
    ASSERT_EQ(node.cpus[addr].erased.size(), 1u);
    EXPECT_EQ(node.cpus[addr].erased[0], (std::pair<std::uint32_t, std::uint32_t>{kHeader, 1024}));
  }
  EXPECT_TRUE(Logged("FW FLASH: erase CPU: 5"));
  // Row and index differ by one, hence `row - 1`. The record is zeroed along with the flash so
  // that a later run does not compare a file with an application that is gone.
  for (int row = 1; row <= 3; ++row) {
    EXPECT_EQ(Cell(2, row).color, HI_COLOR_WHITE);
    EXPECT_EQ(fl->rec.CpuData[row - 1].udAppLength, 0u);
    EXPECT_EQ(fl->rec.outcome.cpu[row - 1].action, CpuAction::Erased);
  }
  EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
  EXPECT_EQ(fl->rec.outcome.flash, RunState::Ok);
  // The erase uses a much longer wait than other requests; left in place, it would make the next
  // unanswered request wait 200 s.
  EXPECT_EQ(fl->flash.udM16FlashComTimeoutMs, fl->rec.UserData.udTime2) << "not the erase time-out of 200 s";
}

// A target that falls silent or answers garbage at one request: every phase ends
// in its failure text, in bounded time, and never reports a success.
TEST_F(FlashMachinesTest, SilentOrGarbageTargetFailsEachPhase) {
  // `fn` counts only when `code` is 0x40, which many functions share. `line` is the text expected
  // at the end of a log line.
  struct Case {
    const char* name;
    std::uint8_t code, fn;  // request code, and function number for 0x40
    bool garbage;
    std::uint16_t signal;
    bool bootImage;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"erase silent", 0x20, 0, false, SIG_FLASH, false, "FW FLASH: erasing target failed"},
      {"program garbage", 0x21, 0, true, SIG_FLASH, false, "FW FLASH: Block trans ERROR"},
      {"block CRC16 silent", 0x40, 0x0C, false, SIG_FLASH, false, "FW FLASH: Block trans ERROR"},
      {"CRC-32 garbage", 0x40, 0x06, true, SIG_FLASH, false, "FW FLASH: CRC verification ERROR"},
      {"revision read-back silent", 0x40, 0x11, false, SIG_FLASH, false, "FW FLASH: NOT GOOD, TRY AGAIN !"},
      {"bootloader update: switch to 9600 silent", 0x40, 0x0B, false, SIG_FLASH, true, "BOOT UPDATE: Com ERROR!"},
      {"bootloader update: monitoring time garbage", 0x40, 0x0E, true, SIG_FLASH, true,
       "BOOT UPDATE: set timeout error!"},
      {"reset garbage", 0x01, 0, true, SIG_RESET, false, "DXCU-A: target reset ... ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.Reset();
    peer.requests.clear();
    fl->rec.UserData.ubFlags |= UF_LINK_OPEN;
    fl->rec.UserData.udRetries = 1;
    ASSERT_EQ(fl->uart.UartInitCom(1, 38400), 0);
    Connect({{0, "DXCU-A"}});
    Open({c.bootImage ? test::BootUpdateImage(108, 3) : App("DXCU-A", 300)});
    peer.onRequest = [&](const Bytes& r) -> std::optional<Bytes> {
      // One kind of request is singled out and the rest are answered normally, so the sequence
      // really reaches the phase under test.
      if (r[0] == c.code && (c.code != 0x40 || r[2] == c.fn)) {
        // Garbage is twelve raw bytes written straight to the line, not a framed answer. The
        // temporary buffer lives until the end of the full expression, long enough for the write.
        if (c.garbage) line.device.Write(Bytes(12, 0xA5).data(), 12);
        return std::nullopt;
      }
      return node.Handle(peer, r);
    };
    // As the commands do when they queue the run.
    if (c.signal == SIG_FLASH) fl->rec.outcome.BeginFlash();
    else fl->rec.outcome.BeginReset();
    // Run gives back its limit if the sequence hangs, so staying below it shows that the phase
    // ended by its own time-outs.
    EXPECT_LT(Run(c.signal, false, 1'000'000), 1'000'000);
    // A refused switch to 9600 completes the dot line "BOOT UPDATE: ." it interrupts.
    const auto lines = NewLines();
    // Compares the end of each line only, because the message can stand behind dots that were
    // already in the line.
    const auto said = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() >= std::strlen(c.line) && l.compare(l.size() - std::strlen(c.line), std::string::npos, c.line) == 0;
    });
    ASSERT_NE(said, lines.end());
    // The result record quotes the last line that said why, as the log shows it.
    auto lastSaying = [&](const char* head, std::initializer_list<const char*> words) {
      // Goes through the log from the top and keeps the latest match. It stops at "NOT GOOD",
      // which states the result and not the reason.
      std::string last;
      for (const auto& l : lines) {
        if (l.rfind("FW FLASH: NOT GOOD", 0) == 0) break;
        if (l.rfind(head, 0) != 0) continue;
        for (const char* w : words)
          if (l.find(w) != std::string::npos) last = l;
      }
      return last;
    };
    const RunOutcome& out = fl->rec.outcome;
    // The reset case fails at CPU index 0, the only one connected. For the others the quoted line
    // must equal what the log shows, so the two cannot drift apart.
    if (c.signal == SIG_RESET) EXPECT_EQ(out.resetFailedCpu, 0);
    else if (c.bootImage) EXPECT_EQ(out.bootUpdateErrorLine, lastSaying("BOOT UPDATE:", {"ERROR", "error"}));
    else EXPECT_EQ(out.failureLine, lastSaying("FW FLASH: ", {"ERROR", "failed"}));
    // The silent revision read-back logs no line with "ERROR" or "failed", so an empty reason is
    // accepted there; the other flash phases must give one.
    if (!c.bootImage && c.signal == SIG_FLASH && std::strcmp(c.line, "FW FLASH: NOT GOOD, TRY AGAIN !") != 0) {
      EXPECT_NE(out.failureLine, "");
    }
    if (c.signal == SIG_FLASH) {
      EXPECT_EQ(fl->rec.outcome.flash, RunState::Failed);
      // After a failed bootloader update the log still ends in "FINISHED O.K."; success must
      // therefore be judged by outcome.flash.
      EXPECT_EQ(Logged("FW FLASH: FINISHED O.K."), c.bootImage) << "only a bootloader update keeps that wording";
    } else {
      EXPECT_EQ(fl->rec.outcome.reset, RunState::Failed);
    }
    EXPECT_FALSE(rig.panel.waitCursor);
    peer.onRequest = [this](const Bytes& r) { return node.Handle(peer, r); };
    mark = rig.LogLines().size();
  }
}

// ---- Bootloader update --------------------------------------------------------

TEST_F(FlashMachinesTest, BootloaderUpdateImageOverUdpIsRefusedBeforeAnyRequest) {
  // The bootloader image is second in the file and the first one belongs to a CPU that is not
  // connected, so the refusal has to come from looking through the whole file.
  Connect({{0, "DXCU-A"}});
  Open({App("DXCU-B", 1), test::BootUpdateImage(108, 0)});
  // Set after Open so that only the run sees the UDP channel. The refusal must come before any
  // request, or the target could be left half updated.
  fl->rec.UserData.ubChannel = CHANNEL_UDP;
  Run(SIG_FLASH);
  EXPECT_TRUE(peer.requests.empty());
  EXPECT_EQ(NewLines(), (std::vector<std::string>{"FW FLASH: bootloader update image was found!",
                                                  "FW FLASH: bootloader update only possible with data channel RS232!",
                                                  "FW FLASH: abord!", ""}));
  EXPECT_EQ(fl->rec.outcome.flash, RunState::Failed);
  EXPECT_FALSE(rig.panel.waitCursor);
}

// The good path: the updater image is flashed and started, the line goes to 9600 and back up, and
// the revision read afterwards is compared with the one in the image.
TEST_F(FlashMachinesTest, BootloaderUpdateSucceedsAndChecksTheRevision) {
  Connect({{0, "DXCU-A"}});
  Open({test::BootUpdateImage(108, 3)});
  Run(SIG_FLASH);
  const auto lines = NewLines();
  EXPECT_TRUE(Logged("Bootloader Update"));
  EXPECT_TRUE(Logged("DO NOT DISCONNECT POWER SUPPLY!"));
  EXPECT_TRUE(Logged("BOOT UPDATE: Current Revision       = P0108-03"));
  EXPECT_TRUE(Logged("BOOT UPDATE: Source Revision        = P0108-03"));
  EXPECT_TRUE(Logged("BOOT UPDATE: Update successfully!"));
  EXPECT_TRUE(Logged("BOOT UPDATE: FINISHED O.K."));
  EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
  // Column 1 takes the new bootloader revision. The firmware cell is empty and the length 0,
  // because the update leaves no application behind.
  EXPECT_EQ(Cell(1, 1).text, "P0108-03");
  EXPECT_EQ(Cell(2, 1).text, "");
  EXPECT_EQ(Cell(2, 1).color, HI_COLOR_WHITE);
  EXPECT_EQ(fl->rec.CpuData[0].udAppLength, 0u);
  EXPECT_EQ(node.lastRate, 2) << "back to 38400 with the default speed bit";
  // Both ends are checked: the node was told the rate and the host's port was set to it. With just
  // one of them changed, the next request would fail.
  EXPECT_EQ(line.host.baud, 38400u);
  EXPECT_TRUE(Logged("BOOT UPDATE: COM 1: connect 38.4 kBaud"));
  EXPECT_EQ(fl->rec.outcome.flash, RunState::Ok);
  EXPECT_TRUE(fl->rec.outcome.cpu[0].bootUpdate);
  EXPECT_FALSE(fl->rec.outcome.cpu[0].bootUpdateFailed);
  EXPECT_FALSE(rig.panel.waitCursor);
}

TEST_F(FlashMachinesTest, BootloaderUpdateFailuresAreReportedBeyondTheLog) {
  // `bootInDoubt` separates faults after which the bootloader itself is uncertain from those that
  // leave it known; only the former turn its cell red.
  struct Case {
    const char* name;
    std::function<void(test::FakeTarget&)> fault;
    const char* line;       // the one line that says why
    bool finishedLogged;    // the bootloader update still logs its own "FINISHED O.K."
    bool bootInDoubt;       // the bootloader cell turns red
    bool atOnce = false;    // the fault strikes before the updater starts
  };
  // The faults follow the steps of the update. With the line never lowered to 9600 the updater
  // does not start, so the old bootloader is untouched; with an application left behind, the
  // loader is new and just the erased area is wrong. Neither puts the bootloader in doubt.
  const std::vector<Case> cases = {
      {"revision differs", [](test::FakeTarget& n) { n.updateKeepsOldLoader = true; }, "BOOT UPDATE: Update ERROR!", true, true},
      {"update start never answered", [](test::FakeTarget& n) { n.silentUpdateStart = true; },
       "BOOT UPDATE: start update error!", false, true},
      {"application left behind", [](test::FakeTarget& n) { n.keepApplicationOnUpdate = true; },
       "BOOT UPDATE: application area not empty after the update", false, false},
      {"rate not raised again", [](test::FakeTarget& n) { n.refuseRates = true; },
       "BOOT UPDATE: raising the baud rate failed", false, true},
      {"line not lowered to 9600", [](test::FakeTarget& n) { n.refuseAllRates = true; }, "BOOT UPDATE: Com ERROR!", false,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.Reset();
    peer.requests.clear();
    // A red bootloader cell from an earlier case would otherwise be taken for the result of this
    // one.
    rig.panel.Control(rig.Main(), MAIN_CPU_TABLE).cells.clear();
    fl->rec.UserData.ubFlags |= UF_LINK_OPEN;
    Connect({{0, "DXCU-A"}});
    Open({test::BootUpdateImage(108, 3)});
    // The fault strikes once the image is in flash, or at the first rate request.
    peer.onRequest = [&](const Bytes& r) {
      // Request 0x04 marks the point where the image is already in flash. Setting the fault any
      // earlier would make the flashing fail instead of the update.
      if (r[0] == 0x04 || (c.atOnce && r[0] == 0x40 && r[2] == 0x0B)) c.fault(node);
      return node.Handle(peer, r);
    };
    const long ticks = Run(SIG_FLASH);
    const auto lines = NewLines();
    // The reason is logged exactly once, so a later step does not repeat it or hide it behind a
    // second error.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(c.line) != std::string::npos; }),
              1);
    EXPECT_EQ(Logged("BOOT UPDATE: FINISHED O.K."), c.finishedLogged);
    EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.") << "the log keeps its wording";
    // The log's last line says O.K. while the record says Failed, both for the run and for the
    // CPU; callers have to rely on the record.
    EXPECT_EQ(fl->rec.outcome.flash, RunState::Failed);
    EXPECT_TRUE(fl->rec.outcome.bootUpdateFailed);
    EXPECT_TRUE(fl->rec.outcome.cpu[0].bootUpdateFailed);
    EXPECT_EQ(Cell(1, 1).color == HI_COLOR_RED, c.bootInDoubt);
    if (std::string(c.name) == "update start never answered") {
      const auto start = std::find_if(peer.requests.begin(), peer.requests.end(), [](const Bytes& r) { return r[0] == 0xF0; });
      // The start request 0xF0 is sent once and not repeated when its answer is missing, since the
      // updater may be at work already.
      EXPECT_EQ(std::count_if(start, peer.requests.end(), [](const Bytes& r) { return r[0] == 0xF0; }), 1);
      // 5000 / 2 is the 5 s wait in ticks of 2 ms: the run must have waited that long for the
      // updater before giving up.
      EXPECT_GT(ticks, 5000 / 2);
    }
    EXPECT_FALSE(rig.panel.waitCursor);
    peer.onRequest = [this](const Bytes& r) { return node.Handle(peer, r); };
    mark = rig.LogLines().size();
  }
}

// A bootloader update for a CPU in the middle of the node: the run goes on
// with the CPUs after it, or, when it cannot, fails and names them.
TEST_F(FlashMachinesTest, BootloaderUpdateInTheMiddleGoesOnWithTheCpusAfterIt) {
  // Both ways out of the update are tried with the same three images; only the node's silence at
  // the update start differs.
  for (const bool updateFails : {false, true}) {
    SCOPED_TRACE(updateFails ? "update fails" : "update succeeds");
    FreshNodeOnTheLine();
    // Assigned after the fresh start, because that call resets the node.
    node.silentUpdateStart = updateFails;
    Connect({{0, "DXCU-A"}, {4, "DXCU-B"}, {5, "DXCU-C"}});
    auto boot = test::BootUpdateImage(108, 3);
    // The image is redirected to the second CPU, so one CPU comes before the update and one after
    // it.
    boot.cpu = "DXCU-B";
    const auto a = App("DXCU-A", 300);
    const auto c = App("DXCU-C", 500);
    Open({a, boot, c});
    Run(SIG_FLASH);
    const RunOutcome& out = fl->rec.outcome;
    EXPECT_TRUE(out.cpu[1].bootUpdate);
    EXPECT_FALSE(rig.panel.waitCursor);
    if (!updateFails) {
      EXPECT_TRUE(Logged("BOOT UPDATE: FINISHED O.K."));
      // CPU 5 can be flashed only if the link works again after the update, so this also covers
      // the return from 9600.
      ExpectFlashHolds(node.cpus[5], c);
      EXPECT_EQ(out.cpu[2].action, CpuAction::Flashed);
      EXPECT_EQ(Cell(2, 3).text, "P0500-01");
      EXPECT_EQ(Last(), "FW FLASH: FINISHED O.K.");
      EXPECT_EQ(out.flash, RunState::Ok);
      EXPECT_TRUE(out.cpusNotDone.empty());
    } else {
      // A failed update leaves the line in an unknown state, so nothing may be sent to the CPUs
      // behind it; they are named in the log and in cpusNotDone instead.
      EXPECT_TRUE(node.cpus[5].erased.empty()) << "nothing sent to CPU C";
      EXPECT_EQ(node.cpus[5].programs, 0);
      EXPECT_EQ(out.cpu[2].action, CpuAction::None);
      EXPECT_TRUE(Logged("FW FLASH: the run cannot go on after the bootloader update; not done: CPU 5 (DXCU-C)"));
      EXPECT_FALSE(Logged("FW FLASH: FINISHED O.K."));
      EXPECT_EQ(Last(), "FW FLASH: NOT GOOD, TRY AGAIN !");
      EXPECT_EQ(out.flash, RunState::Failed);
      EXPECT_EQ(out.cpusNotDone, "CPU 5 (DXCU-C)");
    }
    mark = rig.LogLines().size();
  }
}

TEST_F(FlashMachinesTest, BootloaderUpdateRaisesTheRateTheSettingsAsk) {
  // `code` is the rate code sent to the node; no value means the line stays at 9600 and no connect
  // line is logged.
  struct Case {
    std::uint8_t flags;
    std::optional<std::uint8_t> code;
    std::uint32_t baud;
    const char* connect;
  };
  // The last two cases, the 9600 bit and no speed bit at all, must behave alike: there is no
  // higher rate to return to.
  for (const Case c : {Case{UF_SPEED_19200, 1, 19200, "BOOT UPDATE: COM 1: connect 19.2 kBaud"},
                       Case{UF_SPEED_38400, 2, 38400, "BOOT UPDATE: COM 1: connect 38.4 kBaud"},
                       Case{UF_SPEED_9600, std::nullopt, 9600, nullptr}, Case{0, std::nullopt, 9600, nullptr}}) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    node.Reset();
    // The whole byte is assigned, not just one bit added, so that no speed bit from the default
    // settings or the previous case remains beside the one under test.
    fl->rec.UserData.ubFlags = static_cast<std::uint8_t>(UF_LINK_OPEN | UF_BLOCK_MODE | c.flags);
    Connect({{0, "DXCU-A"}});
    Open({test::BootUpdateImage(108, 3)});
    Run(SIG_FLASH);
    EXPECT_TRUE(Logged("BOOT UPDATE: Update successfully!"));
    EXPECT_EQ(line.host.baud, c.baud);
    // The update first switches to 9600, whose code is 0. Without a raise that stays the last rate
    // the node was given, hence the 0 for a missing code.
    EXPECT_EQ(node.lastRate, c.code.value_or(0)) << "without a speed to raise to, only the switch to 9600";
    const auto lines = NewLines();
    const bool connectLine = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("connect") != std::string::npos;
    });
    EXPECT_EQ(connectLine, c.connect != nullptr);
    if (c.connect) {
      EXPECT_TRUE(Logged(c.connect));
    }
    mark = rig.LogLines().size();
  }
}

TEST_F(FlashMachinesTest, BootloaderUpdateDotsRunInLinesOfThirtyTwo) {
  node.silentUpdateStart = true;  // a 5 s wait: about 2500 ticks, 39 dots
  Connect({{0, "DXCU-A"}});
  Open({test::BootUpdateImage(108, 3)});
  Run(SIG_FLASH);
  const auto lines = NewLines();
  std::vector<std::string> dotLines;
  // Keeps the lines that begin with at least one dot, which leaves out the update's text messages
  // with the same head.
  for (const auto& l : lines)
    if (l.rfind("BOOT UPDATE: .", 0) == 0) dotLines.push_back(l);
  ASSERT_GE(dotLines.size(), 2u);
  // The line break comes after the 32nd counted dot, behind the line's own first dot.
  EXPECT_EQ(dotLines[0], "BOOT UPDATE: ." + std::string(32, '.'));
  EXPECT_EQ(dotLines[1].rfind("BOOT UPDATE: ..", 0), 0u);
  EXPECT_LE(dotLines[1].size(), dotLines[0].size());
}

// ---- Reset control --------------------------------------------------------------

TEST_F(FlashMachinesTest, ResetRunsFromTheLastCpuDown) {
  Connect({{0, "DXCU-A"}, {4, "DXCU-B"}, {5, "DXCU-C"}});
  Run(SIG_RESET);
  EXPECT_EQ(node.resets, (std::vector<std::uint8_t>{5, 4, 0}));
  EXPECT_EQ(NewLines(), (std::vector<std::string>{"DXCU-C: target reset ... Done", "DXCU-B: target reset ... Done",
                                                  "DXCU-A: target reset ... Done", ""}));
  for (int row = 1; row <= 3; ++row) EXPECT_EQ(Cell(2, row).text, "Reset");
  // The flag keeps the fact that the targets were reset beyond the end of the sequence. No quit
  // was asked for, so the program must stay open.
  EXPECT_TRUE(fl->rec.ubMcFlag[0] & MF0_TARGETS_RESET);
  EXPECT_EQ(fl->rec.outcome.reset, RunState::Ok);
  EXPECT_EQ(fl->rec.outcome.cpusReset, 3);
  EXPECT_FALSE(rig.panel.quitRequested);
}

// CPU 4 is the middle one: the one before it in the run is already reset, and the CPU at address 0
// must not be tried any more.
TEST_F(FlashMachinesTest, ResetFailingAtTheSecondCpuStopsAndDoesNotQuit) {
  node.refuseResetOf = 4;
  Connect({{0, "DXCU-A"}, {4, "DXCU-B"}, {5, "DXCU-C"}});
  // With the quit request set, the test shows that a failed reset keeps the program open, so the
  // operator can see the error.
  fl->rec.ubMcFlag[1] |= MF1_QUIT_AFTER_RESET;
  Run(SIG_RESET);
  EXPECT_EQ(node.resets, (std::vector<std::uint8_t>{5}));
  EXPECT_EQ(NewLines(), (std::vector<std::string>{"DXCU-C: target reset ... Done", "DXCU-B: target reset ... ERROR"}));
  EXPECT_EQ(Cell(2, 3).text, "Reset");
  EXPECT_FALSE(rig.panel.quitRequested);
  EXPECT_EQ(fl->rec.ubMcFlag[1], 0) << "the sequencer flags are cleared, the quit request included";
  EXPECT_EQ(fl->rec.outcome.reset, RunState::Failed);
}

// CPU 4 is the last record and so the first to be reset; the failure comes before any CPU has been
// reset.
TEST_F(FlashMachinesTest, ResetFailingAtTheFirstCpuEndsTheConnectionAndDimsTheCommands) {
  node.refuseResetOf = 4;
  Connect({{0, "DXCU-A"}, {4, "DXCU-B"}});
  Run(SIG_RESET);
  EXPECT_EQ(NewLines(), (std::vector<std::string>{"DXCU-B: target reset ... ERROR"}));
  EXPECT_EQ(fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED, 0);
  // Without a connection none of the three target commands may be used, so all of them are dimmed.
  for (int id : {MAIN_CMD_TARGET_A, MAIN_CMD_TARGET_B, MAIN_CMD_TARGET_C})
    EXPECT_TRUE(rig.panel.Control(rig.Main(), id).dimmed);
}

// The walk starts at the last record, so an empty list has to be caught first. It ends within
// three ticks, sends nothing and logs just the closing empty line.
TEST_F(FlashMachinesTest, ResetWithNoConnectedCpuEndsAtOnce) {
  Connect({});
  EXPECT_LE(Run(SIG_RESET), 3);
  EXPECT_TRUE(peer.requests.empty());
  EXPECT_EQ(NewLines(), (std::vector<std::string>{""}));
}

TEST_F(FlashMachinesTest, ResetOnAClosedLinkEndsAtOnceAndSaysSo) {
  Connect({{0, "DXCU-A"}, {4, "DXCU-B"}});
  fl->link.Close();
  // No request goes out and none waits for its time-outs.
  EXPECT_LE(Run(SIG_RESET), 3);
  EXPECT_TRUE(peer.requests.empty());
  EXPECT_EQ(NewLines(), (std::vector<std::string>{"FW FLASH: ERROR, link closed, no target reset"}));
  // Counted as a failure even though no reset was tried: the operator asked for one and no target
  // was reset.
  EXPECT_EQ(fl->rec.outcome.reset, RunState::Failed);
  EXPECT_EQ(fl->rec.outcome.cpusReset, 0);
  EXPECT_EQ(fl->rec.ubMcFlag[1] & MF1_TARGET_CONNECTED, 0);
}

TEST_F(FlashMachinesTest, ExitWithResetQuitsAfterTheLastReset) {
  Connect({{0, "DXCU-A"}, {4, "DXCU-B"}});
  // The answer is queued beforehand because the question is asked within the callback below; 1
  // stands for yes.
  rig.panel.confirmAnswers.push_back(1);
  fl->cmd.CMD_EXIT_Callback(rig.Main(), 0, EVENT_COMMIT, nullptr, 0, 0);
  ASSERT_EQ(rig.panel.popups.back().message, "Reset before Quit?");
  // The callback only starts the reset. Quitting at once would end the program before the resets
  // have gone out.
  EXPECT_FALSE(rig.panel.quitRequested);
  // Ticks directly instead of through Run, which would queue a second signal on top of the one the
  // callback has queued. 10000 ticks are 20 s of virtual time.
  for (int i = 0; i < 10000 && !rig.panel.quitRequested; ++i) Tick();
  EXPECT_TRUE(rig.panel.quitRequested);
  // Both resets have reached the node, in descending order, by the time the quit is requested.
  EXPECT_EQ(node.resets, (std::vector<std::uint8_t>{4, 0}));
  EXPECT_EQ(fl->rec.uwMcycleState, MC_STATE_IDLE);
  EXPECT_EQ(fl->rec.outcome.reset, RunState::Ok);
}

}  // namespace
}  // namespace fwl
