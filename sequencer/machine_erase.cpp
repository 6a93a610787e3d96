// Erase (0x0D): erases every range of EraseData, one erase-length request and
// one erase request per range, while a blinking "erasing.." shows that the
// target is busy.
//
// Each request carries its own answer time. The erase-length request is an
// ordinary request with the normal answer time. The erase requests of a CPU
// share one budget of EraseData's udTimeout (200 s): the time spent waiting
// for their answers, over all ranges and repetitions together, never exceeds
// it, so a silent target holds the run for 200 s, not 200 s per attempt.

#include <algorithm>

#include "platform/panel.h"
#include "sequencer/firmware_loader.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

namespace {
constexpr const char* kEraseBlinkText = "erasing..";
constexpr std::uint16_t kBlinkShownFrom = 200;  // the blink queues its text at this count
}  // namespace

void Mcycle::McycleEraseStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& ed = r.EraseData;
  auto& fm = fl_.flash;
  auto& hmi = fl_.hmi;
  auto& v = fseq_;
  const std::size_t ranges = std::min<std::size_t>({ed.ubRangeCount, ed.pSizes.size(), ed.pAddresses.size()});

  switch (static_cast<EraseStep>(Step())) {
    case EraseStep::Start:
      ed.ubResult = 0;
      v.rangeIndex = 0;
      v.eraseWaiting = false;
      v.eraseWaitLeft = ed.udTimeout;
      hmi.Log("FW FLASH: erasing target memory\n");
      Go(EraseStep::EraseLength);
      return;
    case EraseStep::EraseLength: {
      if (v.rangeIndex >= ranges) {
        Go(EraseStep::Done);
        return;
      }
      std::array<std::uint8_t, 4> length{};
      PutLe32(length.data(), ed.pSizes[v.rangeIndex]);
      const Reply a = fl_.link.Request({ed.ubCpuAddr, FN_ERASE_LENGTH, 0, length, ed.ubRetries}, r.UserData.udTime2);
      if (a.Pending()) return;
      Go(a.Ok() ? EraseStep::Erase : EraseStep::Failed);
      return;
    }
    case EraseStep::Erase: {
      // Each wait starts a fresh blink cycle, so the blink only ever removes its
      // own text and never a line logged before the wait.
      const std::uint32_t now = fl_.cq.CqTimerGetCurrentTime();
      if (!v.eraseWaiting) {
        v.eraseWaiting = true;
        v.eraseSentAt = now;
        hmi.uwHiBlinkCounter = 0;
      }
      // Every attempt waits the whole erase time, but all of this CPU's erase
      // attempts together end when its budget is spent.
      const AnswerTime time{ed.udTimeout, v.eraseSentAt + v.eraseWaitLeft};
      const std::uint8_t res = fm.M16FlashFlashErase(ed.ubCpuAddr, ed.pAddresses[v.rangeIndex], ed.ubRetries, time);
      hmi.HmiLogWindowBlink(kEraseBlinkText, static_cast<std::uint8_t>(r.panelMain));
      if (res == M16_PENDING) return;
      v.eraseWaiting = false;
      v.eraseWaitLeft -= std::min(v.eraseWaitLeft, now - v.eraseSentAt);
      // Remove the blink text: from the queue when the last blink queued it on
      // this very tick (or the text timer has not shown it yet), else from the
      // log when it is the last line; any other last line stays.
      if (hmi.uwHiBlinkCounter >= kBlinkShownFrom && !hmi.HmiCancelQueuedLog(kEraseBlinkText)) {
        const int lines = fl_.panel.GetNumTextBoxLines(r.panelMain, MAIN_LOG);
        if (lines > 0 && fl_.panel.GetTextBoxLine(r.panelMain, MAIN_LOG, lines - 1) == kEraseBlinkText)
          hmi.HmiDeleteTextBoxLine(static_cast<std::uint8_t>(r.panelMain), MAIN_LOG);
      }
      Go(res == M16_OK ? EraseStep::NextRange : EraseStep::Failed);
      return;
    }
    case EraseStep::NextRange:
      ++v.rangeIndex;
      Go(v.rangeIndex < ranges ? EraseStep::EraseLength : EraseStep::Done);
      return;
    case EraseStep::Done:
      SetState(MC_STATE_IDLE);
      return;
    case EraseStep::Failed:
      hmi.Log("FW FLASH: erasing target failed\n");
      r.outcome.failureLine = hmi.LastLogLine();
      ed.ubResult = 1;
      SetState(MC_STATE_IDLE);
      return;
    default:
      return;
  }
}

}  // namespace fwl
