// UDP connect (0x0F): connects one CPU through the Ethernet gateway. The
// socket is already open, so there is no port handling and no rate search:
// one loader probe, firmware-load mode, then the steps shared with the serial
// connect; a failed block-mode test fails the connect.

#include "sequencer/connect_steps.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

namespace {
constexpr std::uint16_t kMachine = 0x0F00;
constexpr std::uint16_t kFwLoadWaitTicks = 2000;
constexpr const char* kPrefix = "CONNECT UDP: ";
}  // namespace

void Mcycle::McycleConnectUdpStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& u = r.UserData;
  auto& fm = fl_.flash;
  const auto log = [&](const std::string& text) { fl_.hmi.Log(std::string(kPrefix) + text); };
  const auto next = [&](std::uint8_t step) { SetState(static_cast<std::uint16_t>(kMachine | step)); };

  if (r.ptrCpuData == nullptr) {
    log("connection error !\n");
    fl_.hmi.Log("\n");
    SetState(MC_STATE_IDLE);
    return;
  }
  CpuDataRec& cpu = *r.ptrCpuData;

  const std::uint8_t step = Step();
  switch (step) {
    case 0x00:
      fm.udM16FlashComTimeoutMs = u.udTime2;
      r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_TARGET_CONNECTED);
      cpu.udCpuFlags &= ~(CPU_CONNECTED | CPU_BLOCK_MODE | CPU_RAISED_BAUD);
      cpu.udCpuFlags |= CPU_APP_NOT_CONFIRMED;
      fl_.hmi.Log("\n");
      fl_.cq.ubCqDataChannel = CHANNEL_UDP;
      next(cpu.ubCpuAddr == 0 ? 0x02 : 0x25);
      return;
    case 0x02:
      if (cpu.udCpuFlags & CPU_PROBE_ANSWERED) {
        next(0x08);
      } else {
        McyclePush(kMachine | 0x03);
        SetState(0x0800);
      }
      return;
    case 0x03:
      if (r.ubMcBootSwitchRetError == 1) {
        udpWait_ = 1;
        next(0x26);
      } else {
        next(0x08);
      }
      return;
    case 0x26:
    case 0x06:
      if (udpWait_ > 0) --udpWait_;
      if (udpWait_ == 0) next(step == 0x26 ? 0x08 : 0x27);
      return;
    case 0x08: {  // loader probe, once
      fm.udM16FlashComTimeoutMs = u.udTime2;
      udpData_ = {};
      const std::uint8_t res = fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_BOOT_REV, 0, udpData_.data(), 0);
      if (res == M16_PENDING) return;
      next(res == M16_OK ? 0x25 : 0x22);
      return;
    }
    case 0x25: {  // firmware-load mode; its result does not change the path
      fm.udM16FlashComTimeoutMs = u.udTime2;
      if (fm.M16FlashModeFWload(cpu.ubCpuAddr, 0, 0) == M16_PENDING) return;
      udpWait_ = kFwLoadWaitTicks;
      next(0x06);
      return;
    }
    case 0x19: {
      fm.udM16FlashComTimeoutMs = u.udTime2;
      udpData_ = {};
      const std::uint8_t res =
          fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_BLOCK_SIZE, 0, udpData_.data(), ConnectRetries(r));
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        next(0x22);
        return;
      }
      cpu.uwBlockSize = static_cast<std::uint16_t>(udpData_[1] * 256);
      next(0x1E);
      return;
    }
    case 0x1E:
      if (u.ubFlags & UF_BLOCK_MODE) {
        next(0x1F);
      } else {
        log("no block mode for Target\n");
        next(0x21);
      }
      return;
    case 0x20:
      r.ubMcGlobalData.clear();
      r.ubMcGlobalData.shrink_to_fit();
      r.BlockData.pBlockBuffer = nullptr;
      if (r.BlockData.ubResult == 0) {
        log("using block mode\n");
        cpu.udCpuFlags |= CPU_BLOCK_MODE;
        next(0x21);
      } else {
        next(0x22);
      }
      return;
    default:
      ConnectSharedStep(fl_, step, ConnectContext{kMachine, kPrefix, &udpData_});
      return;
  }
}

}  // namespace fwl
