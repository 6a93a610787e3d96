#include "sequencer/connect_steps.h"

#include <cstring>

#include "display/text_format.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

namespace {

constexpr std::uint32_t kNoApplication = 0xFFFFFFFF;
constexpr std::uint32_t kDefaultInfoAddr = 0x2000;
constexpr std::uint32_t kCrcExtraMs = 12000;
constexpr std::uint8_t kBlockTestRetries = 15;
constexpr char kAppTag[4] = {'Q', 'Z', '-', 'U'};

std::uint16_t Le16(const std::uint8_t* d) { return static_cast<std::uint16_t>(d[0] | (d[1] << 8)); }

std::uint32_t Le32(const std::uint8_t* d) {
  return std::uint32_t{d[0]} | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[3]} << 24);
}

void SetData(std::array<std::uint8_t, 4>& d, std::uint16_t first, std::uint16_t second) {
  d = {static_cast<std::uint8_t>(first & 0xFF), static_cast<std::uint8_t>(first >> 8),
       static_cast<std::uint8_t>(second & 0xFF), static_cast<std::uint8_t>(second >> 8)};
}

}  // namespace

std::uint8_t ConnectRetries(const Records& r) { return static_cast<std::uint8_t>(r.UserData.udRetries & 0xFF); }

bool ConnectBlockSizeUsable(std::uint16_t blockSize, bool udp) {
  if (blockSize == 0 || blockSize > kCqDataSize) return false;
  return !(udp && blockSize > kQzMaxBlock);
}

bool ConnectSharedStep(FirmwareLoader& fl, std::uint8_t step, const ConnectContext& c) {
  auto& r = fl.rec;
  auto& u = r.UserData;
  auto& fm = fl.flash;
  auto& m = fl.mcycle;
  CpuDataRec& cpu = *r.ptrCpuData;
  auto& d = *c.data;
  const std::uint8_t retries = ConnectRetries(r);
  const auto next = [&](std::uint8_t s) { m.SetState(static_cast<std::uint16_t>(c.machine | s)); };
  const auto log = [&](const std::string& text) { fl.hmi.Log(c.prefix + text); };
  // Ends the step of a request: false while it is in flight; a failure ends the connect.
  const auto done = [&](std::uint8_t res) {
    if (res == M16_PENDING) return false;
    if (res != M16_OK) next(0x22);
    return res == M16_OK;
  };
  std::uint8_t res = 0;

  switch (step) {
    case 0x27:  // bootloader revision, now in firmware-load mode
      fm.udM16FlashComTimeoutMs = u.udTime2;
      d = {};
      if (!done(fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_BOOT_REV, 0, d.data(), 0))) return true;
      cpu.uwBootRevIdx = Le16(&d[0]);
      cpu.uwBootRevNo = Le16(&d[2]);
      next(0x0C);
      return true;
    case 0x0C:  // block monitoring times
    case 0x0E: {
      fm.udM16FlashComTimeoutMs = u.udTime2;
      SetData(d, static_cast<std::uint16_t>(u.udTime4 & 0xFFFF), static_cast<std::uint16_t>(u.udTime5 & 0xFFFF));
      const std::uint8_t addr = step == 0x0C ? cpu.ubCpuAddr : 0;
      if (!done(fm.M16FlashFuncReq(addr, FN_BLOCK_TIMES, 0, d.data(), retries))) return true;
      next(step == 0x0C ? 0x0D : 0x0F);
      return true;
    }
    case 0x0D:  // SDO request monitoring time
      fm.udM16FlashComTimeoutMs = u.udTime2;
      SetData(d, static_cast<std::uint16_t>(u.udTime1 & 0xFFFF), 0);
      if (!done(fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_SDO_TIME, 0, d.data(), retries))) return true;
      // A CPU reached through CPU 0 also hands CPU 0 the block times again.
      next(cpu.ubCpuAddr == 0 ? 0x0F : 0x0E);
      return true;
    case 0x0F:
      fm.udM16FlashComTimeoutMs = u.udTime2;
      d = {};
      if (!done(fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_HEADER_ADDR, 0, d.data(), retries))) return true;
      cpu.udAppHeaderAddr = Le32(d.data());
      next(0x10);
      return true;
    case 0x10:
      fm.udM16FlashComTimeoutMs = u.udTime2;
      d = {};
      res = fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_INFO_ADDR, 0, d.data(), retries);
      if (res == M16_PENDING) return true;
      cpu.udBootInfoAddr = res == M16_OK ? Le32(d.data()) : kDefaultInfoAddr;
      next(0x11);
      return true;
    case 0x11:
    case 0x12: {
      fm.udM16FlashComTimeoutMs = u.udTime2;
      d = {};
      const std::uint32_t offset = step == 0x11 ? 24 : 28;
      if (!done(fm.M16FlashRead(cpu.ubCpuAddr, 4, cpu.udBootInfoAddr + offset, d.data(), retries))) return true;
      std::memcpy(cpu.chCpuName.data() + (step == 0x11 ? 0 : 4), d.data(), 4);
      if (step == 0x11) {
        next(0x12);
        return true;
      }
      cpu.chCpuName[8] = '\0';
      log(Format("Target CPU         = %s\n", cpu.chCpuName.data()));
      fl.rec.outcome.connect.answered = true;
      log(Format("Target bootloader  = P%04d-%02d\n", cpu.uwBootRevNo, cpu.uwBootRevIdx));
      next(0x13);
      return true;
    }
    case 0x13:  // application header tag
      fm.udM16FlashComTimeoutMs = u.udTime2;
      d = {};
      if (!done(fm.M16FlashRead(cpu.ubCpuAddr, 4, cpu.udAppHeaderAddr, d.data(), retries))) return true;
      if (std::memcmp(d.data(), kAppTag, sizeof kAppTag) == 0) {
        next(0x14);
      } else {
        log("No current target application\n");
        next(0x19);
      }
      return true;
    case 0x14:
      fm.udM16FlashComTimeoutMs = u.udTime2;
      d = {};
      if (!done(fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_APP_REV, 0, d.data(), retries))) return true;
      cpu.uwAppRevIdx = Le16(&d[0]);
      cpu.uwAppRevNo = Le16(&d[2]);
      next(0x15);
      return true;
    case 0x15:
      fm.udM16FlashComTimeoutMs = u.udTime2;
      d = {};
      if (!done(fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_APP_LENGTH, 0, d.data(), retries))) return true;
      cpu.udAppLength = Le32(d.data());
      if (cpu.udAppLength == kNoApplication) {
        log("No current target application\n");
        next(0x19);
      } else {
        next(0x16);
      }
      return true;
    case 0x16: {
      auto& cd = r.CrcData;
      cd.ubCpuAddr = cpu.ubCpuAddr;
      cd.udStartAddr = cpu.udAppHeaderAddr + 8;
      cd.udLength = cpu.udAppLength;
      cd.udTimeout = u.udTime2 + kCrcExtraMs;
      cd.ubRetries = retries;
      m.McyclePush(static_cast<std::uint16_t>(c.machine | 0x17));
      m.SetState(0x0500);
      return true;
    }
    case 0x17:
      if (r.CrcData.ubResult == 1) {
        log("can't calculate CRC ! \n");
        next(0x22);
        return true;
      }
      fm.udM16FlashComTimeoutMs = u.udTime2;
      cpu.udAppCrc32 = r.CrcData.udCrc32;
      log(Format("Target CRC32       = 0x%08lX\n", static_cast<unsigned long>(cpu.udAppCrc32)));
      next(0x18);
      return true;
    case 0x18: {
      fm.udM16FlashComTimeoutMs = u.udTime2;
      d = {};
      if (!done(fm.M16FlashFuncReq(cpu.ubCpuAddr, FN_HEADER_CRC, 0, d.data(), retries))) return true;
      const std::uint32_t headerCrc = Le32(d.data());
      log(Format("Header CRC32       = 0x%08lX\n", static_cast<unsigned long>(headerCrc)));
      if (headerCrc != cpu.udAppCrc32) {
        log("Firmware corrupt !\n");
      } else {
        cpu.udCpuFlags &= ~CPU_APP_NOT_CONFIRMED;
        log(Format("Target application = P%04d-%02d\n", cpu.uwAppRevNo, cpu.uwAppRevIdx));
      }
      next(0x19);
      return true;
    }
    case 0x1F: {  // block-mode test: one block of the pattern 0, 1, .., 255, 0, ..
      auto& bd = r.BlockData;
      const bool udp = c.machine == 0x0F00;
      if (!ConnectBlockSizeUsable(cpu.uwBlockSize, udp)) {
        // A block size no transfer can carry fails the test without a transfer.
        bd.ubResult = 1;
        next(0x20);
        return true;
      }
      r.ubMcGlobalData.resize(cpu.uwBlockSize);
      for (std::size_t i = 0; i < r.ubMcGlobalData.size(); ++i) r.ubMcGlobalData[i] = static_cast<std::uint8_t>(i);
      bd.ubCpuAddr = cpu.ubCpuAddr;
      bd.udTimeout = u.udTime5;
      bd.uwDataLength = cpu.uwBlockSize;
      bd.pBlockBuffer = r.ubMcGlobalData.data();
      bd.uwBlockNo = 0;
      bd.ubRetries = kBlockTestRetries;
      bd.uwBlockSize = cpu.uwBlockSize;
      m.McyclePush(static_cast<std::uint16_t>(c.machine | 0x20));
      m.SetState(0x0600);
      return true;
    }
    case 0x21:
      fl.hmi.Log("\n");
      cpu.udCpuFlags |= CPU_CONNECTED;
      m.SetState(MC_STATE_IDLE);
      return true;
    case 0x22:
      log("connection error !\n");
      fl.hmi.Log("\n");
      m.SetState(MC_STATE_IDLE);
      return true;
    default:
      return false;
  }
}

}  // namespace fwl
