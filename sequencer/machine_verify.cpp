// Verify (0x10): compares every connected CPU with the opened file and writes
// nothing to the target. Per CPU it finds the image by the CPU's name, compares
// the CPU record with it as the skip test of a flash run does (revision,
// application CRC-32 and length of a confirmed application), then has the
// target compute the CRC-32 of every checked and extended segment of the image
// through the CRC machine. The only requests are those CRC-32 requests, so the
// target's memory and the CPU records stay as they were, and the link stays
// open. At the end it names every image of the file that no connected CPU
// takes. A request without a valid answer stops the run: a verdict must never
// rest on an answer that did not come. Like a flash run, the run does not
// look at the abort key: it is short and changes nothing on the target.

#include <algorithm>
#include <cstring>

#include "display/text_format.h"
#include "platform/panel.h"
#include "sequencer/block_cutting.h"
#include "sequencer/cpu_state.h"
#include "sequencer/firmware_loader.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

namespace {

// A CRC-32 request over a segment gets this much more than the normal answer
// time, as in the skip test of a flash run.
constexpr std::uint32_t kVerifyCrcExtraMs = 12000;

std::string Revision(std::uint16_t number, std::uint16_t index) {
  return Format("P%04d-%02d", static_cast<int>(number), static_cast<int>(index));
}

// User data carry no application CRC-32 or length: they can be compared only
// through their segment checks, and only when those cover every data segment
// of the image (no plain type-1 data that no check would see).
bool UserDataComparable(const ImgFileData& image) {
  bool checked = false;
  for (const ImgSegData& s : image.pSegData) {
    const std::uint8_t type = SegmentType(s);
    if (type == SEG_APPLICATION) return false;
    if (type == SEG_CHECKED || type == SEG_EXTENDED) {
      if (s.pData.size() < s.udLength) return false;  // damaged: its check would be left out
      checked = true;
    }
  }
  return checked;
}

}  // namespace

void Mcycle::McycleVerifyStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& u = r.UserData;
  auto& hmi = fl_.hmi;
  auto& v = verify_;
  auto& out = r.outcome;
  const std::size_t cpuCount = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kCpuRecords);
  const std::size_t imageCount = std::min<std::size_t>(r.ContData.ubImageCount, r.ContData.pImages.size());
  const ImgFileData* image = v.imageIndex < imageCount ? &r.ContData.pImages[v.imageIndex] : nullptr;
  const std::size_t cpuIdx = std::min<std::size_t>(v.cpuIndex, kCpuRecords - 1);
  const CpuDataRec& cpu = r.CpuData[cpuIdx];
  CpuRunOutcome& cpuOut = out.cpu[cpuIdx];

  const auto cpuLine = [&](const std::string& what) {
    hmi.Log(Format("VERIFY: CPU %d (%s): %s\n", static_cast<int>(cpu.ubCpuAddr), NameText(cpu.chCpuName).c_str(),
                   what.c_str()));
  };
  const auto decide = [&](VerifyVerdict verdict, const std::string& detail = {}) {
    cpuOut.verdict = verdict;
    cpuOut.verifyDetail = detail;
    switch (verdict) {
      case VerifyVerdict::Current:
        ++v.current;
        cpuLine("current");
        break;
      case VerifyVerdict::Differs:
        ++v.toUpdate;
        cpuLine("differs (" + detail + ")");
        break;
      case VerifyVerdict::AppCorrupt:
        ++v.toUpdate;
        cpuLine("application corrupt");
        break;
      case VerifyVerdict::NoImage:
        cpuLine("no image in the file");
        break;
      case VerifyVerdict::None:  // not a verdict this machine gives
        break;
    }
    v.checks.clear();
    Go(VerifyStep::NextCpu);
  };
  const auto end = [&](RunState state) {
    out.verify = state;
    r.CpuSwitch = 0;
    v.imageIndex = 0;
    v.checks.clear();
    fl_.flash.udM16FlashComTimeoutMs = u.udTime2;
    hmi.HmiSetCursor(0);
    SetState(MC_STATE_IDLE);
  };

  switch (static_cast<VerifyStep>(Step())) {
    case VerifyStep::Start:
      hmi.HmiSetCursor(1);
      v = {};
      out.verify = RunState::Running;
      out.ClearVerdicts();
      hmi.Log("VERIFY: comparing the target with the file\n");
      if (cpuCount == 0) {
        hmi.Log("VERIFY: no connected CPU\n");
        out.failureLine = hmi.LastLogLine();
        Go(VerifyStep::Failed);
        return;
      }
      Go(VerifyStep::FindImage);
      return;

    case VerifyStep::FindImage: {
      r.CpuSwitch = static_cast<std::uint8_t>(cpuIdx);
      const auto found = std::find_if(
          r.ContData.pImages.begin(), r.ContData.pImages.begin() + static_cast<long>(imageCount),
          [&](const ImgFileData& i) { return std::strncmp(i.chCpu.data(), cpu.chCpuName.data(), 8) == 0; });
      if (found == r.ContData.pImages.begin() + static_cast<long>(imageCount)) {
        decide(VerifyVerdict::NoImage);
        return;
      }
      v.imageIndex = static_cast<std::uint16_t>(found - r.ContData.pImages.begin());
      // The connect found the application's CRC-32 failing: nothing more to ask.
      if (CrcStateOf(cpu) == CrcState::Corrupt) {
        decide(VerifyVerdict::AppCorrupt);
        return;
      }
      Go(VerifyStep::CompareRecord);
      return;
    }

    case VerifyStep::CompareRecord: {
      if (image == nullptr) {
        decide(VerifyVerdict::NoImage);
        return;
      }
      if (image->ubKind == IMG_KIND_USER) {
        if (!UserDataComparable(*image)) {
          decide(VerifyVerdict::Differs, "user data are not compared");
          return;
        }
      } else {
        // The record describes the target only when the connect confirmed the
        // application and nothing was written since.
        if (CrcStateOf(cpu) == CrcState::NoApplication) {
          decide(VerifyVerdict::Differs, "no application on the target");
          return;
        }
        if (cpu.appUnknown) {
          decide(VerifyVerdict::Differs, "target application unknown, connect again");
          return;
        }
        if (image->uwRevNumber != cpu.uwAppRevNo || image->uwRevIndex != cpu.uwAppRevIdx) {
          decide(VerifyVerdict::Differs, "revision target " + Revision(cpu.uwAppRevNo, cpu.uwAppRevIdx) + ", file " +
                                             Revision(image->uwRevNumber, image->uwRevIndex));
          return;
        }
        if (image->udAppCrc != cpu.udAppCrc32) {
          decide(VerifyVerdict::Differs, Format("CRC-32 target 0x%08lX, file 0x%08lX",
                                                static_cast<unsigned long>(cpu.udAppCrc32),
                                                static_cast<unsigned long>(image->udAppCrc)));
          return;
        }
        if (image->udAppLength != cpu.udAppLength) {
          decide(VerifyVerdict::Differs, Format("length target %lu, file %lu", static_cast<unsigned long>(cpu.udAppLength),
                                                static_cast<unsigned long>(image->udAppLength)));
          return;
        }
      }
      v.checks = McycleSegmentChecks(*image, cpu.udAppHeaderAddr);
      v.checkIndex = 0;
      if (v.checks.empty()) decide(VerifyVerdict::Current);
      else Go(VerifyStep::SegmentCheck);
      return;
    }

    case VerifyStep::SegmentCheck: {
      if (v.checks.empty()) {
        decide(VerifyVerdict::Current);
        return;
      }
      const CrcCheck& check = v.checks[std::min(v.checkIndex, v.checks.size() - 1)];
      auto& cd = r.CrcData;
      cd = {};
      cd.ubCpuAddr = cpu.ubCpuAddr;
      cd.udStartAddr = check.udStartAddr;
      cd.udLength = check.udLength;
      cd.udTimeout = kVerifyCrcExtraMs;
      cd.ubRetries = RetryCount(r);
      fl_.flash.udM16FlashComTimeoutMs = u.udTime2 + kVerifyCrcExtraMs;
      Call(MachineId::Crc, VerifyStep::SegmentCheckDone);
      return;
    }

    case VerifyStep::SegmentCheckDone: {
      fl_.flash.udM16FlashComTimeoutMs = u.udTime2;
      if (r.CrcData.ubResult != 0 || v.checks.empty()) {
        hmi.Log(Format("VERIFY: CPU %d: no valid answer, verify stopped\n", static_cast<int>(cpu.ubCpuAddr)));
        out.failureLine = hmi.LastLogLine();
        Go(VerifyStep::Failed);
        return;
      }
      const CrcCheck& check = v.checks[std::min(v.checkIndex, v.checks.size() - 1)];
      if (r.CrcData.udCrc32 != check.udExpectedCrc) {
        decide(VerifyVerdict::Differs, Format("segment at 0x%08lX", static_cast<unsigned long>(check.udStartAddr)));
        return;
      }
      ++v.checkIndex;
      if (v.checkIndex < v.checks.size()) Go(VerifyStep::SegmentCheck);
      else decide(VerifyVerdict::Current);
      return;
    }

    case VerifyStep::NextCpu:
      ++v.cpuIndex;
      Go(v.cpuIndex >= cpuCount ? VerifyStep::Finished : VerifyStep::FindImage);
      return;

    case VerifyStep::Finished: {
      // An image that no connected CPU took is not current on this node
      // either: a missing CPU, or a file meant for another variant.
      const std::vector<std::string> unused = ImagesWithoutCpu(r);
      for (const std::string& name : unused) hmi.Log("VERIFY: image " + name + ": no connected CPU of that name\n");
      if (unused.empty()) hmi.Log(Format("VERIFY: %d current, %d to update\n", v.current, v.toUpdate));
      else
        hmi.Log(Format("VERIFY: %d current, %d to update, %d image(s) without a CPU\n", v.current, v.toUpdate,
                       static_cast<int>(unused.size())));
      hmi.Log("\n");
      end(RunState::Ok);
      return;
    }

    case VerifyStep::Failed:
      hmi.Log("\n");
      end(RunState::Failed);
      return;

    default:
      return;
  }
}

}  // namespace fwl
