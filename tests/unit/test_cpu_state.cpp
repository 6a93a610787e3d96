// The CPU rows' states from the records: what a flash would do to each CPU
// after connect and open, and what the last run did to it.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "display/text_format.h"
#include "sequencer/cpu_state.h"
#include "support/cpu_records.h"

namespace fwl {
namespace {

struct App {
  std::uint16_t revNo, revIdx;
  std::uint32_t crc, length;
};

// A connected CPU whose application the connect read: confirmed unless `confirmed` is false.
CpuDataRec Cpu(const char* name, App a, bool confirmed = true) {
  CpuDataRec c = test::ConnectedCpu(1, name);
  c.uwAppRevNo = a.revNo;
  c.uwAppRevIdx = a.revIdx;
  c.udAppCrc32 = a.crc;
  c.udAppLength = a.length;
  if (!confirmed) c.udCpuFlags |= CPU_APP_NOT_CONFIRMED;
  return c;
}

ImgFileData Image(const char* name, App a, std::uint8_t kind = IMG_KIND_APP) {
  ImgFileData i;
  std::strncpy(i.chCpu.data(), name, 8);
  i.ubKind = kind;
  i.uwRevNumber = a.revNo;
  i.uwRevIndex = a.revIdx;
  i.udAppCrc = a.crc;
  i.udAppLength = a.length;
  return i;
}

void Open(Records& r, std::vector<ImgFileData> images) {
  r.ContData.ubImageCount = static_cast<std::uint8_t>(images.size());
  r.ContData.pImages = std::move(images);
  r.ubMcFlag1 |= MFX_FIRMWARE_OPEN;
}

constexpr App kNew{310, 2, 0xCAFE0001, 8192};
constexpr App kOld{310, 1, 0x12345678, 8192};

TEST(CpuRowState, AfterConnectAndOpenEachCpuShowsWhatAFlashWouldDo) {
  Records r;
  test::SetConnected(r, {Cpu("DXCU-A", kNew), Cpu("DXCU-B", kOld), Cpu("DXCU-C", {310, 1, 0xBAD, 8192}, false),
                         Cpu("DXCU-D", {0, 0, 0, 0xFFFFFFFF}, false), Cpu("DXCU-E", kNew),
                         Cpu("DXCU-F", {310, 2, 0xCAFE0002, 8192}), Cpu("DXCU-G", kNew)});
  Open(r, {Image("DXCU-A", kNew), Image("DXCU-B", kNew), Image("DXCU-C", kNew), Image("DXCU-D", kNew),
           Image("DXCU-F", kNew), Image("DXCU-G", kNew, IMG_KIND_USER)});
  struct Case {
    CpuRowKind kind;
    CpuRowTone tone;
    const char* text;
  };
  const Case expected[] = {
      {CpuRowKind::UpToDate, CpuRowTone::Good, "up to date"},
      {CpuRowKind::Update, CpuRowTone::Pending, "update P0310-01 \u2192 P0310-02"},
      {CpuRowKind::Corrupt, CpuRowTone::Bad, "application corrupt"},
      {CpuRowKind::Empty, CpuRowTone::Bad, "empty"},
      {CpuRowKind::NoImage, CpuRowTone::Neutral, "no image in file"},
      // Same revision, another CRC-32: the skip test writes it, and so does the state.
      {CpuRowKind::Update, CpuRowTone::Pending, "update P0310-02 \u2192 P0310-02"},
      // User data are always written.
      {CpuRowKind::Update, CpuRowTone::Pending, "update P0310-02 \u2192 P0310-02"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const CpuRowState s = CpuRowStateOf(r, i, false, "");
    EXPECT_EQ(s.kind, expected[i].kind) << "row " << i + 1;
    EXPECT_EQ(s.tone, expected[i].tone) << "row " << i + 1;
    EXPECT_EQ(s.text, expected[i].text) << "row " << i + 1;
  }
  // Rows without a connected CPU have no state.
  EXPECT_EQ(CpuRowStateOf(r, 7, false, "").kind, CpuRowKind::None);
  EXPECT_EQ(CpuRowStateOf(r, 99, true, "x").kind, CpuRowKind::None);
}

TEST(CpuRowState, BeforeAFileIsOpenOnlyTheCrcStateShows) {
  Records r;
  test::SetConnected(r, {Cpu("DXCU-A", kNew), Cpu("DXCU-C", {310, 1, 0xBAD, 8192}, false)});
  EXPECT_EQ(CpuRowStateOf(r, 0, false, "").kind, CpuRowKind::None);
  EXPECT_EQ(CpuRowStateOf(r, 1, false, "").text, "application corrupt");
  // A pass that began and was not verified leaves the record unknown, whatever it held.
  r.CpuData[0].appUnknown = true;
  Open(r, {Image("DXCU-A", kNew)});
  EXPECT_EQ(CpuRowStateOf(r, 0, false, "").kind, CpuRowKind::Unknown);
}

TEST(CpuRowState, AfterARunTheOutcomeShowsAndCpusNotReachedKeepTheirState) {
  Records r;
  test::SetConnected(r, {Cpu("DXCU-A", kNew), Cpu("DXCU-B", kNew), Cpu("DXCU-C", kOld), Cpu("DXCU-D", kOld)});
  Open(r, {Image("DXCU-A", kNew), Image("DXCU-B", kNew), Image("DXCU-C", kNew), Image("DXCU-D", kNew)});
  r.outcome.cpu[0].action = CpuAction::Skipped;
  r.outcome.cpu[1].action = CpuAction::Flashed;
  r.outcome.cpu[2].action = CpuAction::Failed;
  EXPECT_EQ(CpuRowStateOf(r, 0, true, "").text, "skipped (current)");
  EXPECT_EQ(CpuRowStateOf(r, 1, true, "").text, "flashed");
  EXPECT_EQ(CpuRowStateOf(r, 2, true, "port lost").text, "failed: port lost");
  EXPECT_EQ(CpuRowStateOf(r, 2, true, "port lost").tone, CpuRowTone::Bad);
  EXPECT_EQ(CpuRowStateOf(r, 3, true, "port lost").text, "update P0310-01 \u2192 P0310-02");
  // The CPU a running pass is writing, and the same CPU once the run has ended without verifying it.
  r.CpuData[3].appUnknown = true;
  r.outcome.flash = RunState::Running;
  EXPECT_EQ(CpuRowStateOf(r, 3, true, "").text, "flashing");
  r.outcome.eraseOnly = true;
  EXPECT_EQ(CpuRowStateOf(r, 3, true, "").text, "erasing");
  r.outcome.flash = RunState::Failed;
  EXPECT_EQ(CpuRowStateOf(r, 3, true, "").text, "unknown: connect again");
  // Without the run (a new connect or open since), the records speak.
  EXPECT_EQ(CpuRowStateOf(r, 1, false, "").text, "up to date");
  r.outcome.cpu[0].action = CpuAction::Erased;
  EXPECT_EQ(CpuRowStateOf(r, 0, true, "").text, "empty");
  r.outcome.cpu[0].action = CpuAction::NoImage;
  EXPECT_EQ(CpuRowStateOf(r, 0, true, "").text, "no image in file");
}

// The images no connected CPU takes: by the name flash control looks for,
// each name once, and nothing without an open file or a connected CPU.
TEST(ImagesWithoutCpu, NamesEachImageNoConnectedCpuTakes) {
  struct Case {
    const char* name;
    std::vector<const char*> cpus;    // connected, in table order
    std::vector<const char*> images;  // in the file, in order; none: no file open
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"every image taken", {"DXCU-A", "DXCU-B"}, {"DXCU-A", "DXCU-B"}, {}},
      {"three images, two CPUs", {"DXCU-A", "DXCU-B"}, {"DXCU-A", "DXCU-B", "DXCU-C"}, {"DXCU-C"}},
      {"two unused, one named twice", {"DXCU-B"}, {"DXCU-D", "DXCU-B", "DXCU-C", "DXCU-D"}, {"DXCU-D", "DXCU-C"}},
      {"names compare in full, case included", {"DXCU-A"}, {"DXCU-A1", "dxcu-a"}, {"DXCU-A1", "dxcu-a"}},
      {"no CPU connected", {}, {"DXCU-A"}, {}},
      {"no file open", {"DXCU-A"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Records r;
    std::vector<CpuDataRec> cpus;
    for (const char* n : c.cpus) cpus.push_back(Cpu(n, kNew));
    test::SetConnected(r, cpus);
    std::vector<ImgFileData> images;
    for (const char* n : c.images) images.push_back(Image(n, kNew));
    if (!images.empty()) Open(r, images);
    EXPECT_EQ(ImagesWithoutCpu(r), c.want);
  }
  EXPECT_EQ(NameList({"DXCU-C", "DXCU-D"}), "DXCU-C, DXCU-D");
}

TEST(CpuRowState, TheCauseOfAFailedRun) {
  Records r;
  r.outcome.failureLine = "FW FLASH: Block trans ERROR";
  EXPECT_EQ(RunFailureCause(r, true), "port lost");
  EXPECT_EQ(RunFailureCause(r, false), "Block trans ERROR");
  r.outcome.failureLine.clear();
  EXPECT_EQ(RunFailureCause(r, false), "failed");
}

TEST(RateText, OneUnitWhateverTheRate) {
  EXPECT_EQ(RateText(0), "0.0 kB/s");
  EXPECT_EQ(RateText(95), "0.1 kB/s");
  EXPECT_EQ(RateText(3140), "3.1 kB/s");
  EXPECT_EQ(RateText(2.5e6), "2500.0 kB/s");
  EXPECT_EQ(RateText(-1), "0.0 kB/s");
  EXPECT_EQ(RateText(std::numeric_limits<double>::infinity()), "0.0 kB/s");
}

}  // namespace
}  // namespace fwl
