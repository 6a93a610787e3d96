// Connection control (0x03): connects every CPU of one node. CPU index 0 is
// connected at once; every further index is probed first and connected only
// when a CPU answers there. Each connected CPU fills one record and one row of
// the CPU table; the first CPU that fails to connect ends the scan.

#include <algorithm>

#include "display/text_format.h"
#include "platform/panel.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

namespace {
constexpr std::uint32_t kProbeExtraMs = 500;
constexpr std::uint8_t kProbeRetries = 1;
}  // namespace

void Mcycle::McycleConnectControlStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& u = r.UserData;
  auto& h = fl_.hmi;
  const bool udp = u.ubChannel == CHANNEL_UDP;
  const std::string prefix = udp ? std::string("CONNECT UDP: ") : Format("CONNECT: COM %d: ", u.uwComPort);
  const auto log = [&](const std::string& text) { h.Log(prefix + text); };
  const int pm = r.panelMain;
  const auto panel8 = static_cast<std::uint8_t>(pm);
  // Never more indices than there are CPU records.
  const std::uint8_t indices = static_cast<std::uint8_t>(std::min<std::size_t>(r.ubMcCpuCounter, kCpuRecords));
  const auto nextIndex = [&] {
    ++connectCpuIndex_;
    if (r.ubMcAccessLevel == 9 && connectCpuIndex_ == 2) ++connectCpuIndex_;
  };
  const auto abortRequested = [&] { return (r.ubMcFlag[1] & MF1_ABORT_REQUEST) != 0; };
  const auto clearAbort = [&] { r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_ABORT_REQUEST); };
  const auto row = [&] { return static_cast<std::uint8_t>(r.ubMcConnectedCpuCnt + 1); };

  switch (static_cast<ConnectControlStep>(Step())) {
    case ConnectControlStep::Start:
      connectCpuIndex_ = 0;
      probeUnclear_ = 0;
      r.ubMcConnectedCpuCnt = 0;
      r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_TARGET_CONNECTED);
      r.ubMcFlag[0] = static_cast<std::uint8_t>(r.ubMcFlag[0] & ~MF0_TARGETS_RESET);
      h.HmiSetCursor(1);
      h.HmiClrControlTable(r.ubMcCpuCounter);
      r.CpuData = {};
      r.ptrCpuData = nullptr;
      clearAbort();
      Go(ConnectControlStep::NextIndex);
      return;
    case ConnectControlStep::NextIndex:
      if (abortRequested()) {
        clearAbort();
        r.outcome.connect.aborted = true;
        Go(ConnectControlStep::Succeeded);
        return;
      }
      if (connectCpuIndex_ >= indices) {
        Go(ConnectControlStep::Succeeded);
        return;
      }
      if (connectCpuIndex_ > 0) {
        // The line names node + index in full; only the address on the wire is 8 bits wide.
        log(Format("Node = %d, CPU = %d\n", u.ubNode, u.ubNode + connectCpuIndex_));
        r.outcome.connect.At(u.ubNode, u.ubNode + connectCpuIndex_);
        log("opened ...");
        Go(ConnectControlStep::Probe);
      } else {
        log(Format("Node = %d, CPU = %d\n", u.ubNode, r.CpuData[r.ubMcConnectedCpuCnt].ubCpuAddr));
        r.outcome.connect.At(u.ubNode, r.CpuData[r.ubMcConnectedCpuCnt].ubCpuAddr);
        log("opened ...");
        Go(ConnectControlStep::ConnectCpu);
      }
      return;
    case ConnectControlStep::Probe: {  // probe: does a CPU answer at this index?
      // An address past 255 cannot travel in the request's address byte; the
      // wrapped one would reach CPU 0 again and connect it twice.
      if (u.ubNode + connectCpuIndex_ > 0xFF) {
        h.Log(" none\n");
        h.Log("\n");
        nextIndex();
        Go(ConnectControlStep::NextIndex);
        return;
      }
      const auto addr = static_cast<std::uint8_t>(u.ubNode + connectCpuIndex_);
      const Reply a = fl_.link.Request({addr, FN_BOOT_REV, 0, {}, kProbeRetries}, u.udTime2 + kProbeExtraMs);
      if (a.Pending()) return;
      // Silence means no CPU here. Any frame means something answered: a
      // damaged frame, a refusal or another request's answer code. Such a
      // position is probed again; one that never answers usably fails the
      // connect, for a CPU that is there must never be skipped.
      const bool unclear = !a.Ok() && (a.result != M16_ERR_FAILED || fl_.flash.FramesSeen() > 0);
      if (unclear && !abortRequested() && !fl_.link.Lost()) {
        if (probeUnclear_ < kProbeRetries) {
          ++probeUnclear_;
          return;  // the next tick sends the probe anew
        }
        probeUnclear_ = 0;
        h.Log(" no clear answer\n");
        h.Log("\n");
        r.outcome.connect.unclearProbe = true;
        Go(ConnectControlStep::Failed);
        return;
      }
      probeUnclear_ = 0;
      if (a.Ok()) {
        if (abortRequested()) {
          h.Log(" abord\n");
          h.Log("\n");
          r.outcome.connect.aborted = true;
          clearAbort();
          Go(ConnectControlStep::Succeeded);
          return;
        }
        CpuDataRec& cpu = r.CpuData[r.ubMcConnectedCpuCnt];
        cpu.ubCpuAddr = addr;
        cpu.udCpuFlags |= CPU_PROBE_ANSWERED;
        Go(ConnectControlStep::ConnectCpu);
        return;
      }
      // A link that went away answers nothing at any further position: the
      // scan ends as a failed connect, never as a success on a dead port.
      if (fl_.link.Lost()) {
        h.Log(" none\n");
        h.Log("\n");
        Go(ConnectControlStep::Failed);
        return;
      }
      // No CPU here; an abort request stays set and ends the scan at the next index.
      h.Log(abortRequested() ? " abord\n" : " none\n");
      h.Log("\n");
      nextIndex();
      Go(ConnectControlStep::NextIndex);
      return;
    }
    case ConnectControlStep::ConnectCpu:
      r.ptrCpuData = &r.CpuData[r.ubMcConnectedCpuCnt];
      Call(udp ? MachineId::ConnectUdp : MachineId::ConnectCom, ConnectControlStep::CpuDone);
      return;
    case ConnectControlStep::CpuDone: {
      const CpuDataRec& cpu = r.CpuData[r.ubMcConnectedCpuCnt];
      if (!(cpu.udCpuFlags & CPU_CONNECTED)) {
        h.HmiSetTableColBootCell(pm, row(), HI_CODE_RED);
        h.HmiTableOut("ERROR", static_cast<std::uint16_t>(pm), MAIN_CPU_TABLE, 1, row());
        Go(ConnectControlStep::Failed);
        return;
      }
      h.HmiSetTableCellLabel(pm, row(), cpu.chCpuName.data());
      h.HmiTableOut(Format("P%04d-%02d", cpu.uwBootRevNo, cpu.uwBootRevIdx), static_cast<std::uint16_t>(pm),
                    MAIN_CPU_TABLE, 1, row());
      if (!(cpu.udCpuFlags & CPU_APP_NOT_CONFIRMED))
        h.HmiTableOut(Format("P%04d-%02d", cpu.uwAppRevNo, cpu.uwAppRevIdx), static_cast<std::uint16_t>(pm),
                      MAIN_CPU_TABLE, 2, row());
      r.outcome.connect.Found(ConnectCpuResultOf(cpu, udp ? 0 : (cpu.udCpuFlags & CPU_RAISED_BAUD) ? r.uwMcSpeedPcBaud : 9600));
      nextIndex();
      ++r.ubMcConnectedCpuCnt;
      Go(ConnectControlStep::NextIndex);
      return;
    }
    case ConnectControlStep::Succeeded:
      r.ubMcFlag[1] |= MF1_TARGET_CONNECTED;
      log("connection succesful !\n");
      r.outcome.connect.End(r.outcome.connect.aborted ? ConnectEnd::Aborted : ConnectEnd::Connected);
      h.Log("\n");
      h.HmiButtonActive(panel8, MAIN_CMD_TARGET_B);
      h.HmiButtonActive(panel8, MAIN_CMD_TARGET_C);
      h.HmiButtonActive(panel8, MAIN_CMD_TARGET_A);
      connectCpuIndex_ = 0;
      h.HmiSetCursor(0);
      SetState(MC_STATE_IDLE);
      return;
    case ConnectControlStep::Failed:
      log("cannot connect to Target\n");
      r.outcome.connect.End(r.outcome.connect.openFailed || fl_.cq.LinkDown() ? ConnectEnd::LinkError : ConnectEnd::CannotConnect);
      h.Log("\n");
      h.HmiButtonDeactive(panel8, MAIN_CMD_TARGET_B);
      h.HmiButtonDeactive(panel8, MAIN_CMD_TARGET_C);
      h.HmiButtonDeactive(panel8, MAIN_CMD_TARGET_A);
      connectCpuIndex_ = 0;
      h.HmiSetCursor(0);
      SetState(MC_STATE_IDLE);
      return;
    default:
      return;
  }
}

}  // namespace fwl
