/*
 * Derives display text from the records alone, without sending a request to the target. A row's
 * state is settled by a chain of early returns: the last run's outcome, then the unknown mark,
 * then the match against the opened file's images, then the CRC state, and last the revision
 * comparison. Images and CPUs are paired by the first eight characters of their names, both for a
 * row and for the list of images left over. The functions only read the records, so a caller gets
 * the state as it stands at the call.
 */
#include "sequencer/cpu_state.h"

#include <algorithm>
#include <cstring>

#include "display/text_format.h"
#include "files/image_record.h"
#include "sequencer/records.h"
#include "sequencer/results.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

namespace {

// Number 310 with index 2 gives "P0310-02".
std::string Revision(std::uint16_t number, std::uint16_t index) {
  return Format("P%04d-%02d", static_cast<int>(number), static_cast<int>(index));
}

CpuRowState Make(CpuRowKind kind, CpuRowTone tone, std::string text) { return {kind, tone, std::move(text)}; }

// The image flash control would take for this CPU: the first one named after it.
const ImgFileData* ImageFor(const Records& rec, const CpuDataRec& cpu) {
  // The smaller of the stated count and the vector's size bounds the loop, so a count larger than
  // the list cannot index past its end.
  const std::size_t count = std::min<std::size_t>(rec.ContData.ubImageCount, rec.ContData.pImages.size());
  for (std::size_t i = 0; i < count; ++i)
    if (std::strncmp(rec.ContData.pImages[i].chCpu.data(), cpu.chCpuName.data(), 8) == 0) return &rec.ContData.pImages[i];
  return nullptr;
}

}  // namespace

std::vector<std::string> ImagesWithoutCpu(const Records& rec) {
  std::vector<std::string> names;
  // Clamped because it becomes an iterator offset into CpuData below.
  const std::size_t connected = std::min<std::size_t>(rec.ubMcConnectedCpuCnt, kCpuRecords);
  if (!(rec.ubMcFlag1 & MFX_FIRMWARE_OPEN) || connected == 0) return names;
  const std::size_t count = std::min<std::size_t>(rec.ContData.ubImageCount, rec.ContData.pImages.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& cpuName = rec.ContData.pImages[i].chCpu;
    // The same comparison flash control makes when it looks for a CPU's image.
    const bool taken = std::any_of(rec.CpuData.begin(), rec.CpuData.begin() + static_cast<long>(connected),
                                   [&](const CpuDataRec& c) { return std::strncmp(cpuName.data(), c.chCpuName.data(), 8) == 0; });
    if (taken) continue;
    std::string name = NameText(cpuName);
    // The linear search drops repeated names while keeping file order, which a sorted set would
    // lose.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::string NameList(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

CpuRowState CpuRowStateOf(const Records& rec, std::size_t index, bool afterRun, const std::string& failureCause) {
  const std::size_t connected = std::min<std::size_t>(rec.ubMcConnectedCpuCnt, kCpuRecords);
  // Must come before the outcome lookup: index is used on both outcome.cpu and CpuData, and each
  // has its own bound.
  if (index >= kCpuRecords || index >= kOutcomeCpus) return {};

  // Checked ahead of the connected count, so a recorded outcome still shows for a row beyond that
  // count.
  if (afterRun) {
    switch (rec.outcome.cpu[index].action) {
      case CpuAction::Flashed: return Make(CpuRowKind::Flashed, CpuRowTone::Good, "flashed");
      case CpuAction::Skipped: return Make(CpuRowKind::Skipped, CpuRowTone::Good, "skipped (current)");
      case CpuAction::Erased: return Make(CpuRowKind::Empty, CpuRowTone::Bad, "empty");
      case CpuAction::NoImage: return Make(CpuRowKind::NoImage, CpuRowTone::Neutral, "no image in file");
      case CpuAction::Failed:
        return Make(CpuRowKind::Failed, CpuRowTone::Bad,
                    "failed: " + (failureCause.empty() ? std::string("failed") : failureCause));
      case CpuAction::Interrupted:
        return Make(CpuRowKind::Unknown, CpuRowTone::Neutral,
                    rec.outcome.cpu[index].applicationUnknown ? "interrupted: application unknown" : "interrupted");
      case CpuAction::None: break;  // not reached: what the record says
    }
  }

  if (index >= connected) return {};
  const CpuDataRec& cpu = rec.CpuData[index];
  if (cpu.appUnknown) {
    // The run is writing this CPU now; once it has ended, a pass that began
    // here and was not verified leaves its memory anyone's guess.
    if (afterRun && rec.outcome.flash == RunState::Running)
      return Make(CpuRowKind::Running, CpuRowTone::Neutral, rec.outcome.eraseOnly ? "erasing" : "flashing");
    return Make(CpuRowKind::Unknown, CpuRowTone::Neutral, "unknown: connect again");
  }

  // A missing image is reported before the CRC state, so a corrupt CPU without an image in the
  // open file reads "no image in file".
  const bool fileOpen = (rec.ubMcFlag1 & MFX_FIRMWARE_OPEN) != 0;
  const ImgFileData* image = fileOpen ? ImageFor(rec, cpu) : nullptr;
  if (fileOpen && image == nullptr) return Make(CpuRowKind::NoImage, CpuRowTone::Neutral, "no image in file");

  switch (CrcStateOf(cpu)) {
    case CrcState::Corrupt: return Make(CpuRowKind::Corrupt, CpuRowTone::Bad, "application corrupt");
    case CrcState::NoApplication: return Make(CpuRowKind::Empty, CpuRowTone::Bad, "empty");
    case CrcState::Ok: break;
  }
  // Only a closed file gets here without an image; the open-file case returned above.
  if (image == nullptr) return {};

  // The skip test of flash control, on the record: a confirmed application of
  // the image's revision, CRC-32 and length. User data are always written.
  const bool userData = image->ubKind == IMG_KIND_USER;
  // All four values must agree. With equal revisions but a different CRC-32 the row still reads as
  // an update, showing the same revision on both sides of the arrow.
  if (!userData && image->uwRevNumber == cpu.uwAppRevNo && image->uwRevIndex == cpu.uwAppRevIdx &&
      image->udAppCrc == cpu.udAppCrc32 && image->udAppLength == cpu.udAppLength)
    return Make(CpuRowKind::UpToDate, CpuRowTone::Good, "up to date");
  return Make(CpuRowKind::Update, CpuRowTone::Pending,
              "update " + Revision(cpu.uwAppRevNo, cpu.uwAppRevIdx) + " \u2192 " +
                  Revision(image->uwRevNumber, image->uwRevIndex));
}

std::string RunFailureCause(const Records& rec, bool portLost) {
  if (portLost) return "port lost";
  std::string line = rec.outcome.failureLine;
  const std::string prefix = "FW FLASH: ";
  // Searching backwards from position 0 can match only at the start, so "FW FLASH: Block trans
  // ERROR\n" ends up as "Block trans ERROR", and the same words later in a line stay.
  if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line.empty() ? std::string("failed") : line;
}

}  // namespace fwl
