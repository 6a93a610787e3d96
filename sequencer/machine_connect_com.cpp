// Serial connect (0x02): connects one CPU over the COM port. For the CPU on the
// cable it opens the port, switches a running application to its bootloader
// and searches the rate at which the loader answers; every CPU is then put
// into firmware-load mode, its bootloader, name and application are read, the
// application's CRC-32 is checked, the line rate of the settings is agreed and
// block mode is tested, lowering the rate while the test fails.

#include "display/text_format.h"
#include "sequencer/connect_steps.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

namespace {

constexpr std::uint16_t kMachine = 0x0200;
constexpr std::uint32_t kFwLoadExtraMs = 200;
constexpr std::uint16_t kFwLoadWaitTicks = 2000;  // 4 s for the loader to restart in firmware-load mode

// The speed choice of the settings as a line rate. A choice with none of the
// speed bits counts as 9600, the rate every loader answers at.
std::uint16_t ChosenBaud(std::uint8_t flags) {
  if (flags & UF_SPEED_19200) return 19200;
  if (flags & UF_SPEED_9600) return 9600;
  if (flags & UF_SPEED_38400) return 38400;
  return 9600;
}

void ChooseSpeed(std::uint8_t& flags, std::uint8_t bit) {
  flags = static_cast<std::uint8_t>((flags & ~(UF_SPEED_38400 | UF_SPEED_9600 | UF_SPEED_19200)) | bit);
}

const char* RateLine(std::uint16_t baud) {
  switch (baud) {
    case 38400: return "connect 38.4 kBaud ";
    case 19200: return "connect 19.2 kBaud ";
    default: return "connect  9.6 kBaud ";
  }
}

}  // namespace

void Mcycle::McycleConnectComStateMachine(std::uint16_t) {
  auto& r = fl_.rec;
  auto& u = r.UserData;
  auto& fm = fl_.flash;
  const std::string prefix = Format("CONNECT: COM %d: ", u.uwComPort);
  const auto log = [&](const std::string& text) { fl_.hmi.Log(prefix + text); };
  const auto next = [&](std::uint8_t step) { SetState(static_cast<std::uint16_t>(kMachine | step)); };

  if (r.ptrCpuData == nullptr) {
    // Started without a CPU record (signal 2): nothing to connect.
    log("connection error !\n");
    fl_.hmi.Log("\n");
    SetState(MC_STATE_IDLE);
    return;
  }
  CpuDataRec& cpu = *r.ptrCpuData;

  // Closes the port if it is open; the link-open bit follows.
  const auto closePort = [&] {
    if (u.ubFlags & UF_LINK_OPEN) fl_.uart.UartCloseCom(u.uwComPort);
    u.ubFlags = static_cast<std::uint8_t>(u.ubFlags & ~UF_LINK_OPEN);
  };
  // (Re)opens the port at a rate; true when it opened.
  const auto openPort = [&](std::uint16_t baud) {
    closePort();
    if (fl_.uart.UartInitCom(u.uwComPort, baud) != 0) return false;
    u.ubFlags |= UF_LINK_OPEN;
    fl_.cq.ubCqDataChannel = CHANNEL_SERIAL;
    comLineBaud_ = baud;
    return true;
  };
  // Reopens the port at a new rate on the way; a port that does not open
  // again is a lost link and ends the connect.
  const auto reopenOrEnd = [&](std::uint16_t baud) {
    if (openPort(baud)) return true;
    log("error while opening\n");
    r.outcome.connect.openFailed = true;
    next(0x22);
    return false;
  };
  // Opens the port for a probe; a refused open ends the connect.
  const auto openForProbe = [&](std::uint16_t baud) {
    if (openPort(baud)) {
      next(0x08);
    } else {
      log("error while opening\n");
      r.outcome.connect.openFailed = true;
      next(0x22);
    }
  };

  const std::uint8_t step = Step();
  switch (step) {
    case 0x00:
      fm.udM16FlashComTimeoutMs = u.udTime2;
      comRateAttempts_ = 0;
      r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_TARGET_CONNECTED);
      cpu.udCpuFlags &= ~(CPU_CONNECTED | CPU_BLOCK_MODE | CPU_RAISED_BAUD);
      cpu.udCpuFlags |= CPU_APP_NOT_CONFIRMED;
      fl_.hmi.Log("\n");
      fl_.cq.ubCqDataChannel = CHANNEL_SERIAL;
      comLinkDoubt_ = false;
      if (cpu.ubCpuAddr == 0) {
        closePort();
        next(0x24);
      } else {
        next(0x25);
      }
      return;
    case 0x24:
      if (openPort(9600)) {
        next(0x02);
      } else {
        log("error while opening\n");
        r.outcome.connect.openFailed = true;
        next(0x22);
      }
      return;
    case 0x02:
      if (cpu.udCpuFlags & CPU_PROBE_ANSWERED) {
        next(0x23);
      } else {
        McyclePush(kMachine | 0x03);
        SetState(0x0800);
      }
      return;
    case 0x03:
      if (r.ubMcBootSwitchRetError == 1) {
        comWait_ = 1;
        next(0x26);
      } else {
        next(0x08);
      }
      return;
    case 0x26:
    case 0x06:
      if (comWait_ > 0) --comWait_;
      if (comWait_ == 0) next(step == 0x26 ? 0x23 : 0x07);
      return;
    case 0x23: openForProbe(38400); return;
    case 0x04: openForProbe(19200); return;
    case 0x01: openForProbe(9600); return;
    case 0x08: {  // loader probe
      fm.udM16FlashComTimeoutMs = u.udTime2;
      comData_ = {};
      const std::uint8_t res = fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_BOOT_REV, 0, comData_.data(), 0);
      if (res == M16_PENDING) return;
      if (res == M16_OK) {
        next(0x25);
        return;
      }
      ++comRateAttempts_;
      switch (comRateAttempts_) {
        case 1: next(0x04); break;
        case 2: next(0x01); break;
        case 3: next(0x25); break;
        default: next(0x22); break;
      }
      return;
    }
    case 0x25: {  // firmware-load mode
      fm.udM16FlashComTimeoutMs = u.udTime2 + kFwLoadExtraMs;
      const std::uint8_t res = fm.M16FlashModeFWload(cpu.ubCpuAddr, 0, 0);
      if (res == M16_PENDING) return;
      if (res == M16_ERR_FAILED && comRateAttempts_ == 3) {
        // Nothing answered at any rate: one more probe at 9600.
        comRateAttempts_ = 4;
        next(0x01);
        return;
      }
      comWait_ = kFwLoadWaitTicks;
      next(0x06);
      return;
    }
    case 0x07:
      // Firmware-load mode talks at 9600.
      if (reopenOrEnd(9600)) next(0x27);
      return;
    case 0x19: {
      fm.udM16FlashComTimeoutMs = u.udTime2;
      comData_ = {};
      const std::uint8_t res =
          fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_BLOCK_SIZE, 0, comData_.data(), ConnectRetries(r));
      if (res == M16_PENDING) return;
      if (res != M16_OK) {
        next(0x22);
        return;
      }
      cpu.uwBlockSize = static_cast<std::uint16_t>(comData_[1] * 256);
      next(0x1A);
      return;
    }
    case 0x1A: {  // rate change as the settings ask
      const std::uint16_t baud = ChosenBaud(u.ubFlags);
      r.ubMcSpeedFuncReq = baud == 19200 ? 1 : baud == 38400 ? 2 : 0;
      r.uwMcSpeedPcBaud = baud;
      if (baud != 9600) {
        next(0x1B);
      } else if (cpu.udCpuFlags & CPU_RAISED_BAUD) {
        // Falling back from a raised rate: take target and port back to 9600.
        next(0x1B);
      } else {
        log(RateLine(9600));
        next(0x1E);
      }
      return;
    }
    case 0x1B: {
      fm.udM16FlashComTimeoutMs = u.udTime2;
      comData_ = {};
      const std::uint8_t res =
          fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_BAUD, r.ubMcSpeedFuncReq, comData_.data(), ConnectRetries(r));
      if (res == M16_PENDING) return;
      if (res == M16_OK) {
        next(0x1C);
      } else if (cpu.udCpuFlags & CPU_RAISED_BAUD) {
        // Asked to come down from a raised rate after a failed block test, the
        // target refused or did not answer: it is still at the rate in use. The
        // port stays there with it, and the CPU goes on without block mode
        // once a request shows that it still answers.
        comLinkDoubt_ = true;
        log(RateLine(comLineBaud_));
        log("no block mode for Target\n");
        cpu.udCpuFlags &= ~CPU_BLOCK_MODE;
        next(0x28);
      } else {
        next(0x1D);
      }
      return;
    }
    case 0x1C:
      if (r.uwMcSpeedPcBaud != 9600) cpu.udCpuFlags |= CPU_RAISED_BAUD;
      else cpu.udCpuFlags &= ~CPU_RAISED_BAUD;
      if (!reopenOrEnd(r.uwMcSpeedPcBaud)) return;
      log(RateLine(r.uwMcSpeedPcBaud));
      next(0x1E);
      return;
    case 0x1D:
      comLinkDoubt_ = true;
      cpu.udCpuFlags &= ~CPU_RAISED_BAUD;
      if (!reopenOrEnd(9600)) return;
      log(RateLine(9600));
      next(0x1E);
      return;
    case 0x1E:
      if (u.ubFlags & UF_BLOCK_MODE) {
        next(0x1F);
      } else {
        fl_.hmi.Log("... ok\n");
        log("no block mode for Target\n");
        next(comLinkDoubt_ ? 0x28 : 0x21);
      }
      return;
    case 0x20: {
      r.ubMcGlobalData.clear();
      r.ubMcGlobalData.shrink_to_fit();
      r.BlockData.pBlockBuffer = nullptr;
      if (r.BlockData.ubResult == 0) {
        comLinkDoubt_ = false;
        fl_.hmi.Log("... ok\n");
        log("using block mode\n");
        cpu.udCpuFlags |= CPU_BLOCK_MODE;
        next(0x21);
        return;
      }
      switch (ChosenBaud(u.ubFlags)) {
        case 19200:
          ChooseSpeed(u.ubFlags, UF_SPEED_9600);
          fl_.hmi.Log("... Error\n");
          next(0x1A);
          break;
        case 38400:
          ChooseSpeed(u.ubFlags, UF_SPEED_19200);
          fl_.hmi.Log("... Error\n");
          next(0x1A);
          break;
        default:
          log("no block mode for Target\n");
          cpu.udCpuFlags &= ~CPU_BLOCK_MODE;
          next(0x28);
          break;
      }
      return;
    }
    case 0x28: {
      // The rate change or the block-mode test failed on the way: a target that
      // stopped answering must not count as connected. One request shows
      // whether the CPU still answers at the rate now in use.
      fm.udM16FlashComTimeoutMs = u.udTime2;
      comData_ = {};
      const std::uint8_t res = fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_BOOT_REV, 0, comData_.data(), ConnectRetries(r));
      if (res == M16_PENDING) return;
      next(res == M16_OK ? 0x21 : 0x22);
      return;
    }
    default:
      // Steps 0x05, 0x09, 0x0A and 0x0B do not exist: such a state does nothing.
      ConnectSharedStep(fl_, step, ConnectContext{kMachine, prefix, &comData_});
      return;
  }
}

}  // namespace fwl
