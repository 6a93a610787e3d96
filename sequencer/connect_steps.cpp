#include "sequencer/connect_steps.h"

#include <cstring>

#include "display/text_format.h"
#include "sequencer/firmware_loader.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

namespace {

constexpr std::uint32_t kNoApplication = 0xFFFFFFFF;
constexpr std::uint32_t kDefaultInfoAddr = 0x2000;
constexpr std::uint32_t kCrcExtraMs = 12000;
constexpr std::uint32_t kSerialFwLoadExtraMs = 200;
constexpr std::uint16_t kFwLoadWaitTicks = 2000;  // 4 s for the loader to restart in firmware-load mode
constexpr std::uint8_t kBlockTestRetries = 15;
constexpr char kAppTag[4] = {'Q', 'Z', '-', 'U'};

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

// Request data of two 16-bit values, little-endian.
std::array<std::uint8_t, 4> TwoWords(std::uint32_t first, std::uint32_t second) {
  return {static_cast<std::uint8_t>(first & 0xFF), static_cast<std::uint8_t>((first >> 8) & 0xFF),
          static_cast<std::uint8_t>(second & 0xFF), static_cast<std::uint8_t>((second >> 8) & 0xFF)};
}

// Counts a wait step down; true once it has run out.
bool WaitOver(std::uint16_t& ticks) {
  if (ticks > 0) --ticks;
  return ticks == 0;
}

// Steps of the port, the rate search and the rate change: the UDP machine has none.
bool SerialOnly(ConnectStep step) {
  switch (step) {
    case ConnectStep::OpenPort:
    case ConnectStep::OpenAt38400:
    case ConnectStep::OpenAt19200:
    case ConnectStep::OpenAt9600:
    case ConnectStep::ReopenAt9600:
    case ConnectStep::RateChoice:
    case ConnectStep::RateRequest:
    case ConnectStep::RateAgreed:
    case ConnectStep::RateRefused:
    case ConnectStep::StillAnswers:
      return true;
    default:
      return false;
  }
}

// One tick of a connect machine: the machine's frame and state, the CPU
// record it fills, and one method a step where a step has more to do than
// going on.
class ConnectRun {
 public:
  ConnectRun(FirmwareLoader& loader, const ConnectFrame& frame, ConnectVars& vars, CpuDataRec& record)
      : fl(loader), r(loader.rec), u(loader.rec.UserData), link(loader.link), m(loader.mcycle), f(frame), v(vars),
        cpu(record), retries(RetryCount(loader.rec)),
        firstProbe(frame.serial ? ConnectStep::OpenAt38400 : ConnectStep::LoaderProbe) {}

  void Run(ConnectStep step);

 private:
  void log(const std::string& text) { fl.hmi.Log(f.prefix + text); }
  void next(ConnectStep s) { m.SetState(State(f.machine, s)); }
  // A request of this CPU with the normal answer time.
  Reply ask(std::uint8_t function, std::uint8_t tries, std::array<std::uint8_t, 4> data = {}) {
    return link.Request({cpu.ubCpuAddr, function, 0, data, tries}, u.udTime2);
  }
  // Ends the step of a request whose failure ends the connect: true once it succeeded.
  bool answered(const Reply& a) {
    if (a.Pending()) return false;
    if (!a.Ok()) next(ConnectStep::Failed);
    return a.Ok();
  }
  // (Re)opens the COM port and goes on; a port that does not open ends the connect.
  bool openThen(std::uint16_t baud, ConnectStep then) {
    if (link.OpenSerial(baud)) {
      next(then);
      return true;
    }
    log("error while opening\n");
    r.outcome.connect.openFailed = true;
    next(ConnectStep::Failed);
    return false;
  }

  void Start();
  void SwitchDone();
  void LoaderProbe();
  void FirmwareLoad();
  void BootRevision();
  void BlockTimes(ConnectStep step);
  void SdoTime();
  void HeaderAddress();
  void InfoAddress();
  void CpuName(ConnectStep step);
  void AppTag();
  void AppRevision();
  void AppLength();
  void StartCrcCheck();
  void CrcDone();
  void HeaderCrc();
  void BlockSize();
  void RateChoice();
  void RateRequest();
  void BlockModeChoice();
  void BlockTest();
  void BlockTestDone();
  void StillAnswers();

  FirmwareLoader& fl;
  Records& r;
  UserDataRec& u;
  Link& link;
  Mcycle& m;
  const ConnectFrame& f;
  ConnectVars& v;
  CpuDataRec& cpu;
  const std::uint8_t retries;
  // The first loader probe: over the COM port at 38400 after reopening it; through the gateway at once.
  const ConnectStep firstProbe;
};

void ConnectRun::Run(ConnectStep step) {
  if (!f.serial && SerialOnly(step)) return;
  switch (step) {
    case ConnectStep::Start:
      Start();
      return;
    case ConnectStep::OpenPort:
      openThen(9600, ConnectStep::SwitchBoot);
      return;
    case ConnectStep::SwitchBoot:
      if (cpu.udCpuFlags & CPU_PROBE_ANSWERED) next(firstProbe);
      else m.Call(MachineId::SwitchBoot, State(f.machine, ConnectStep::SwitchDone));
      return;
    case ConnectStep::SwitchDone:
      SwitchDone();
      return;
    case ConnectStep::SwitchWait:
      if (WaitOver(v.wait)) next(firstProbe);
      return;
    case ConnectStep::OpenAt38400: openThen(38400, ConnectStep::LoaderProbe); return;
    case ConnectStep::OpenAt19200: openThen(19200, ConnectStep::LoaderProbe); return;
    case ConnectStep::OpenAt9600: openThen(9600, ConnectStep::LoaderProbe); return;
    case ConnectStep::LoaderProbe:
      LoaderProbe();
      return;
    case ConnectStep::FirmwareLoad:
      FirmwareLoad();
      return;
    case ConnectStep::FirmwareLoadWait:
      if (WaitOver(v.wait)) next(f.serial ? ConnectStep::ReopenAt9600 : ConnectStep::BootRevision);
      return;
    case ConnectStep::ReopenAt9600:
      // Firmware-load mode talks at 9600.
      openThen(9600, ConnectStep::BootRevision);
      return;
    case ConnectStep::BootRevision:
      BootRevision();
      return;
    case ConnectStep::BlockTimes:  // block monitoring times
    case ConnectStep::BlockTimesCpu0:
      BlockTimes(step);
      return;
    case ConnectStep::SdoTime:
      SdoTime();
      return;
    case ConnectStep::HeaderAddress:
      HeaderAddress();
      return;
    case ConnectStep::InfoAddress:
      InfoAddress();
      return;
    case ConnectStep::NameFirst:
    case ConnectStep::NameSecond:
      CpuName(step);
      return;
    case ConnectStep::AppTag:
      AppTag();
      return;
    case ConnectStep::AppRevision:
      AppRevision();
      return;
    case ConnectStep::AppLength:
      AppLength();
      return;
    case ConnectStep::CrcCheck:
      StartCrcCheck();
      return;
    case ConnectStep::CrcDone:
      CrcDone();
      return;
    case ConnectStep::HeaderCrc:
      HeaderCrc();
      return;
    case ConnectStep::BlockSize:
      BlockSize();
      return;
    case ConnectStep::RateChoice:
      RateChoice();
      return;
    case ConnectStep::RateRequest:
      RateRequest();
      return;
    case ConnectStep::RateAgreed:
      if (r.uwMcSpeedPcBaud != 9600) cpu.udCpuFlags |= CPU_RAISED_BAUD;
      else cpu.udCpuFlags &= ~CPU_RAISED_BAUD;
      if (openThen(r.uwMcSpeedPcBaud, ConnectStep::BlockModeChoice)) log(RateLine(r.uwMcSpeedPcBaud));
      return;
    case ConnectStep::RateRefused:
      v.linkDoubt = true;
      cpu.udCpuFlags &= ~CPU_RAISED_BAUD;
      if (openThen(9600, ConnectStep::BlockModeChoice)) log(RateLine(9600));
      return;
    case ConnectStep::BlockModeChoice:
      BlockModeChoice();
      return;
    case ConnectStep::BlockTest:
      BlockTest();
      return;
    case ConnectStep::BlockTestDone:
      BlockTestDone();
      return;
    case ConnectStep::StillAnswers:
      StillAnswers();
      return;
    case ConnectStep::Connected:
      fl.hmi.Log("\n");
      cpu.udCpuFlags |= CPU_CONNECTED;
      m.SetState(MC_STATE_IDLE);
      return;
    case ConnectStep::Failed:
      log("connection error !\n");
      fl.hmi.Log("\n");
      m.SetState(MC_STATE_IDLE);
      return;
    default:
      // Steps 0x05, 0x09, 0x0A and 0x0B do not exist: such a state does nothing.
      return;
  }
}

void ConnectRun::Start() {
  fl.flash.udM16FlashComTimeoutMs = u.udTime2;
  v = {};
  r.ubMcFlag[1] = static_cast<std::uint8_t>(r.ubMcFlag[1] & ~MF1_TARGET_CONNECTED);
  cpu.udCpuFlags &= ~(CPU_CONNECTED | CPU_BLOCK_MODE | CPU_RAISED_BAUD);
  cpu.udCpuFlags |= CPU_APP_NOT_CONFIRMED;
  fl.hmi.Log("\n");
  link.UseChannel(f.serial ? LinkKind::Serial : LinkKind::Udp);
  // Only the CPU on the cable (address 0) has a port opened and an
  // application switched to its loader; a further CPU starts in firmware-load mode.
  if (cpu.ubCpuAddr != 0) {
    next(ConnectStep::FirmwareLoad);
  } else if (f.serial) {
    link.Close();
    next(ConnectStep::OpenPort);
  } else {
    next(ConnectStep::SwitchBoot);
  }
}

void ConnectRun::SwitchDone() {
  if (r.ubMcBootSwitchRetError == 1) {
    v.wait = 1;
    next(ConnectStep::SwitchWait);
  } else {
    next(ConnectStep::LoaderProbe);
  }
}

void ConnectRun::LoaderProbe() {
  const Reply a = ask(FN_BOOT_REV, 0);
  if (a.Pending()) return;
  if (a.Ok()) {
    next(ConnectStep::FirmwareLoad);
    return;
  }
  // Through the gateway the probe is made once; over the COM port the
  // rate search goes on at 19200 and 9600, then tries firmware-load mode.
  if (!f.serial) {
    next(ConnectStep::Failed);
    return;
  }
  ++v.rateAttempts;
  switch (v.rateAttempts) {
    case 1: next(ConnectStep::OpenAt19200); break;
    case 2: next(ConnectStep::OpenAt9600); break;
    case 3: next(ConnectStep::FirmwareLoad); break;
    default: next(ConnectStep::Failed); break;
  }
}

void ConnectRun::FirmwareLoad() {
  fl.flash.udM16FlashComTimeoutMs = u.udTime2 + (f.serial ? kSerialFwLoadExtraMs : 0);
  const std::uint8_t res = fl.flash.M16FlashModeFWload(cpu.ubCpuAddr, 0, 0);
  if (res == M16_PENDING) return;
  if (f.serial && res == M16_ERR_FAILED && v.rateAttempts == 3) {
    // Nothing answered at any rate: one more probe at 9600.
    v.rateAttempts = 4;
    next(ConnectStep::OpenAt9600);
    return;
  }
  v.wait = kFwLoadWaitTicks;
  next(ConnectStep::FirmwareLoadWait);
}

void ConnectRun::BootRevision() {
  const Reply a = ask(FN_BOOT_REV, 0);
  if (!answered(a)) return;
  cpu.uwBootRevIdx = a.Le16(0);
  cpu.uwBootRevNo = a.Le16(2);
  next(ConnectStep::BlockTimes);
}

void ConnectRun::BlockTimes(ConnectStep step) {
  const bool own = step == ConnectStep::BlockTimes;
  const Reply a = link.Request({own ? cpu.ubCpuAddr : std::uint8_t{0}, FN_BLOCK_TIMES, 0,
                                TwoWords(u.udTime4, u.udTime5), retries},
                               u.udTime2);
  if (!answered(a)) return;
  next(own ? ConnectStep::SdoTime : ConnectStep::HeaderAddress);
}

void ConnectRun::SdoTime() {
  const Reply a = ask(FN_SDO_TIME, retries, TwoWords(u.udTime1, 0));
  if (!answered(a)) return;
  // A CPU reached through CPU 0 also hands CPU 0 the block times again.
  next(cpu.ubCpuAddr == 0 ? ConnectStep::HeaderAddress : ConnectStep::BlockTimesCpu0);
}

void ConnectRun::HeaderAddress() {
  const Reply a = ask(FN_HEADER_ADDR, retries);
  if (!answered(a)) return;
  cpu.udAppHeaderAddr = a.Le32();
  next(ConnectStep::InfoAddress);
}

void ConnectRun::InfoAddress() {
  const Reply a = ask(FN_INFO_ADDR, retries);
  if (a.Pending()) return;
  cpu.udBootInfoAddr = a.Ok() ? a.Le32() : kDefaultInfoAddr;
  next(ConnectStep::NameFirst);
}

void ConnectRun::CpuName(ConnectStep step) {
  const bool first = step == ConnectStep::NameFirst;
  const Reply a = link.Read(cpu.ubCpuAddr, cpu.udBootInfoAddr + (first ? 24 : 28), retries, u.udTime2);
  if (!answered(a)) return;
  std::memcpy(cpu.chCpuName.data() + (first ? 0 : 4), a.data.data(), 4);
  if (first) {
    next(ConnectStep::NameSecond);
    return;
  }
  cpu.chCpuName[8] = '\0';
  log(Format("Target CPU         = %s\n", cpu.chCpuName.data()));
  r.outcome.connect.answered = true;
  log(Format("Target bootloader  = P%04d-%02d\n", cpu.uwBootRevNo, cpu.uwBootRevIdx));
  next(ConnectStep::AppTag);
}

void ConnectRun::AppTag() {
  const Reply a = link.Read(cpu.ubCpuAddr, cpu.udAppHeaderAddr, retries, u.udTime2);
  if (!answered(a)) return;
  if (std::memcmp(a.data.data(), kAppTag, sizeof kAppTag) == 0) {
    next(ConnectStep::AppRevision);
  } else {
    log("No current target application\n");
    next(ConnectStep::BlockSize);
  }
}

void ConnectRun::AppRevision() {
  const Reply a = ask(FN_APP_REV, retries);
  if (!answered(a)) return;
  cpu.uwAppRevIdx = a.Le16(0);
  cpu.uwAppRevNo = a.Le16(2);
  next(ConnectStep::AppLength);
}

void ConnectRun::AppLength() {
  const Reply a = ask(FN_APP_LENGTH, retries);
  if (!answered(a)) return;
  cpu.udAppLength = a.Le32();
  if (cpu.udAppLength == kNoApplication) {
    log("No current target application\n");
    next(ConnectStep::BlockSize);
  } else {
    next(ConnectStep::CrcCheck);
  }
}

void ConnectRun::StartCrcCheck() {
  auto& cd = r.CrcData;
  cd.ubCpuAddr = cpu.ubCpuAddr;
  cd.udStartAddr = cpu.udAppHeaderAddr + 8;
  cd.udLength = cpu.udAppLength;
  cd.udTimeout = u.udTime2 + kCrcExtraMs;
  cd.ubRetries = retries;
  m.Call(MachineId::Crc, State(f.machine, ConnectStep::CrcDone));
}

void ConnectRun::CrcDone() {
  if (r.CrcData.ubResult == 1) {
    log("can't calculate CRC ! \n");
    next(ConnectStep::Failed);
    return;
  }
  fl.flash.udM16FlashComTimeoutMs = u.udTime2;
  cpu.udAppCrc32 = r.CrcData.udCrc32;
  log(Format("Target CRC32       = 0x%08lX\n", static_cast<unsigned long>(cpu.udAppCrc32)));
  next(ConnectStep::HeaderCrc);
}

void ConnectRun::HeaderCrc() {
  const Reply a = ask(FN_HEADER_CRC, retries);
  if (!answered(a)) return;
  const std::uint32_t headerCrc = a.Le32();
  log(Format("Header CRC32       = 0x%08lX\n", static_cast<unsigned long>(headerCrc)));
  if (headerCrc != cpu.udAppCrc32) {
    log("Firmware corrupt !\n");
  } else {
    cpu.udCpuFlags &= ~CPU_APP_NOT_CONFIRMED;
    log(Format("Target application = P%04d-%02d\n", cpu.uwAppRevNo, cpu.uwAppRevIdx));
  }
  next(ConnectStep::BlockSize);
}

void ConnectRun::BlockSize() {
  const Reply a = ask(FN_BLOCK_SIZE, retries);
  if (!answered(a)) return;
  cpu.uwBlockSize = static_cast<std::uint16_t>(a.data[1] * 256);
  next(f.serial ? ConnectStep::RateChoice : ConnectStep::BlockModeChoice);
}

void ConnectRun::RateChoice() {
  const std::uint16_t baud = ChosenBaud(u.ubFlags);
  r.ubMcSpeedFuncReq = baud == 19200 ? 1 : baud == 38400 ? 2 : 0;
  r.uwMcSpeedPcBaud = baud;
  if (baud != 9600) {
    next(ConnectStep::RateRequest);
  } else if (cpu.udCpuFlags & CPU_RAISED_BAUD) {
    // Falling back from a raised rate: take target and port back to 9600.
    next(ConnectStep::RateRequest);
  } else {
    log(RateLine(9600));
    next(ConnectStep::BlockModeChoice);
  }
}

void ConnectRun::RateRequest() {
  const Reply a = link.Request({cpu.ubCpuAddr, FN_BAUD, r.ubMcSpeedFuncReq, {}, retries}, u.udTime2);
  if (a.Pending()) return;
  if (a.Ok()) {
    next(ConnectStep::RateAgreed);
  } else if (cpu.udCpuFlags & CPU_RAISED_BAUD) {
    // Asked to come down from a raised rate after a failed block test, the
    // target refused or did not answer: it is still at the rate in use. The
    // port stays there with it, and the CPU goes on without block mode
    // once a request shows that it still answers.
    v.linkDoubt = true;
    log(RateLine(link.SerialBaud()));
    log("no block mode for Target\n");
    cpu.udCpuFlags &= ~CPU_BLOCK_MODE;
    next(ConnectStep::StillAnswers);
  } else {
    next(ConnectStep::RateRefused);
  }
}

void ConnectRun::BlockModeChoice() {
  if (u.ubFlags & UF_BLOCK_MODE) {
    next(ConnectStep::BlockTest);
    return;
  }
  if (f.serial) fl.hmi.Log("... ok\n");  // completes the rate line
  log("no block mode for Target\n");
  next(v.linkDoubt ? ConnectStep::StillAnswers : ConnectStep::Connected);
}

void ConnectRun::BlockTest() {
  auto& bd = r.BlockData;
  if (!Link::BlockFits(cpu.uwBlockSize, !f.serial)) {
    // A block size no transfer can carry fails the test without a transfer.
    bd.ubResult = 1;
    next(ConnectStep::BlockTestDone);
    return;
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
  m.Call(MachineId::WriteBlock, State(f.machine, ConnectStep::BlockTestDone));
}

void ConnectRun::BlockTestDone() {
  r.ubMcGlobalData.clear();
  r.ubMcGlobalData.shrink_to_fit();
  r.BlockData.pBlockBuffer = nullptr;
  if (r.BlockData.ubResult == 0) {
    if (f.serial) {
      v.linkDoubt = false;
      fl.hmi.Log("... ok\n");
    }
    log("using block mode\n");
    cpu.udCpuFlags |= CPU_BLOCK_MODE;
    next(ConnectStep::Connected);
    return;
  }
  // Through the gateway a failed test fails the connect; over the COM port
  // the rate comes down a step and the test runs again, and at 9600 the
  // CPU goes on without block mode.
  if (!f.serial) {
    next(ConnectStep::Failed);
    return;
  }
  switch (ChosenBaud(u.ubFlags)) {
    case 19200:
      ChooseSpeed(u.ubFlags, UF_SPEED_9600);
      fl.hmi.Log("... Error\n");
      next(ConnectStep::RateChoice);
      break;
    case 38400:
      ChooseSpeed(u.ubFlags, UF_SPEED_19200);
      fl.hmi.Log("... Error\n");
      next(ConnectStep::RateChoice);
      break;
    default:
      log("no block mode for Target\n");
      cpu.udCpuFlags &= ~CPU_BLOCK_MODE;
      next(ConnectStep::StillAnswers);
      break;
  }
}

void ConnectRun::StillAnswers() {
  // The rate change or the block-mode test failed on the way: a target that
  // stopped answering must not count as connected. One request shows
  // whether the CPU still answers at the rate now in use.
  const Reply a = ask(FN_BOOT_REV, retries);
  if (a.Pending()) return;
  next(a.Ok() ? ConnectStep::Connected : ConnectStep::Failed);
}

}  // namespace

void RunConnectStep(FirmwareLoader& fl, const ConnectFrame& f, ConnectVars& v) {
  if (fl.rec.ptrCpuData == nullptr) {
    // Started without a CPU record (signal 2): nothing to connect.
    fl.hmi.Log(f.prefix + "connection error !\n");
    fl.hmi.Log("\n");
    fl.mcycle.SetState(MC_STATE_IDLE);
    return;
  }
  ConnectRun(fl, f, v, *fl.rec.ptrCpuData).Run(static_cast<ConnectStep>(fl.mcycle.Step()));
}

}  // namespace fwl
