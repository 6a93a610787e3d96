/*
 * Drives the flashing tool without a window against a simulated node in virtual time, and after
 * each action compares what the tool claims with what the node holds. RunSession and
 * RunRandomSession build a Session, call Start once and then Do per action until one fails; Do
 * arms the faults, fires the tool's callbacks, ticks until the tool settles and runs the checks.
 * State carried between actions, such as healthy_, open_, unheard_ and green_, decides what later
 * checks may demand. MakeAction and RandomFaults draw actions, Shrink cuts a failing list down by
 * trying shorter ones, and Report words the outcome.
 */
#include "tests/stateful/harness.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "link/crc.h"
#include "platform/headless/headless_panel.h"
#include "platform/system_info.h"
#include "sequencer/firmware_loader.h"

namespace fwl::stateful {

namespace {

// Virtual milliseconds per turn of the panel. Waits are rounded up to it: an idle of 3 ms takes
// two ticks.
constexpr std::int64_t kTickMs = 2;
// No healthy action comes near these in virtual time: the longest single wait
// is an erase answer (200 s); a whole flash of the pool's images at 9600 baud
// with a few of those is well under the budget.
constexpr std::int64_t kActionBudgetMs = 1'800'000;
// Nothing moves (state, log, bytes or datagrams sent) for this long: stalled.
constexpr std::int64_t kStallMs = 300'000;
// Rows of the CPU table that the checks look at. Connected counts are cut to this number before
// they index records, results or green_.
constexpr std::size_t kTableRows = 8;
// The tool's answer time (udTime2) the late answers are planned against: a
// plain request waits this long, the scan's probe 500 ms longer.
constexpr std::uint32_t kAnswerTimeMs = 200;
// 700 ms, the base from which LateAnswer plans a late answer to the scan's probe.
constexpr std::uint32_t kProbeTimeMs = kAnswerTimeMs + 500;

// Width is a minimum and not a limit: Hex(0x5, 2) gives 0x05, while Hex(0x1234, 2) still shows
// 0x1234. The longest result, 0x and eight digits, fits the buffer.
std::string Hex(std::uint32_t v, int width = 8) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*X", width, v);
  return b;
}

// Rev(100, 1) gives P0100-01, the form in which the tool logs revisions, so the results can be
// compared with log text directly.
std::string Rev(std::uint16_t number, std::uint16_t index) {
  char b[16];
  std::snprintf(b, sizeof b, "P%04u-%02u", number, index);
  return b;
}

std::string Percent(double f) {
  char b[16];
  std::snprintf(b, sizeof b, "%.1f%%", f * 100.0);
  return b;
}

// The name field may use all eight characters without a terminator, so strnlen bounds the read
// instead of relying on a zero byte.
std::string RecordName(const CpuDataRec& c) { return std::string(c.chCpuName.data(), strnlen(c.chCpuName.data(), 8)); }

// Returns a pointer into the node's own CPU list, or null when no CPU has that name. Callers
// change memory and mode through it.
sim::Cpu* NodeCpuNamed(sim::Node& n, const std::string& name) {
  for (auto& c : n.cpus())
    if (c.cfg.name == name) return &c;
  return nullptr;
}

// Where the CPU's memory differs from the image's data segments; "" when it holds them all.
// A bootloader update leaves only the staged loader: its updater (below the
// staging area) is erased once it has run.
std::string Differs(const sim::Cpu& cpu, const PoolImage& img) {
  for (const auto& s : img.segments) {
    if (img.kind == 1 && s.address < cpu.cfg.updateSource) continue;
    // The range is checked before at() is used, because the loop below reads the whole segment
    // through the one pointer.
    if (!cpu.inFlash(s.address, s.data.size())) return "segment at " + Hex(s.address) + " lies outside the CPU's flash";
    const std::uint8_t* m = cpu.at(s.address);
    for (std::size_t i = 0; i < s.data.size(); ++i) {
      // The first wrong byte is enough for the message. With a segment at 0x1000 and i = 5 it
      // names 0x1005, the byte found there and the byte the image has.
      if (m[i] != s.data[i]) {
        const auto a = static_cast<std::uint32_t>(s.address + i);
        return "type-" + std::to_string(s.type) + " segment at " + Hex(s.address) + ": " + Hex(a) + " holds " +
               Hex(m[i], 2) + ", the image " + Hex(s.data[i], 2);
      }
    }
  }
  return {};
}

std::string ImageName(const PoolFile& f, const PoolImage& img) { return "image " + img.label + " of " + f.name; }

std::string CrcStateName(CrcState c) {
  switch (c) {
    case CrcState::Ok: return "ok";
    case CrcState::NoApplication: return "no application";
    case CrcState::Corrupt: return "corrupt";
  }
  return "?";
}

// The application a CPU of the node holds, as its loader reports it to a connect.
struct NodeApp {
  // The three levels build on each other: present says there is an application at all, computable
  // that its length stays inside the flash, and confirmed() that the computed CRC equals the one
  // in the header.
  bool present = false;     // header tag there and a length other than 0xFFFFFFFF
  bool computable = false;  // the loader can compute the CRC-32 over that length
  std::uint32_t length = 0, crc = 0, headerCrc = 0;
  std::uint16_t revNo = 0, revIdx = 0;

  bool confirmed() const { return present && computable && crc == headerCrc; }
  // The CRC state a connect must show for it.
  CrcState state() const {
    if (!present) return CrcState::NoApplication;
    if (confirmed()) return CrcState::Ok;
    // AppOf leaves crc at 0 when the length is 0, so an empty application whose header CRC is not
    // 0 counts as no application. A length that runs past the flash also leaves crc at 0, but its
    // length is not 0, and it counts as corrupt.
    return crc == 0 && length == 0 ? CrcState::NoApplication : CrcState::Corrupt;
  }
  std::string text() const {
    if (!present) return "no application";
    return Rev(revNo, revIdx) + " CRC " + Hex(crc) + " length " + std::to_string(length) + " header CRC " + Hex(headerCrc);
  }
};

// Works the expected values out from the node's memory and not from anything the tool said, which
// makes it the reference for CheckShownValues and CheckShownLines.
NodeApp AppOf(const sim::Cpu& c) {
  NodeApp a;
  a.length = c.appLength();
  a.present = c.headerTagValid() && a.length != 0xFFFFFFFFu;
  // Without an application the other fields stay zero; the checks look at present before they
  // compare them.
  if (!a.present) return a;
  a.headerCrc = c.headerCrc();
  // The revision number sits in the upper half of the word and the index in the lower: 0x00640001
  // is number 100, index 1.
  const std::uint32_t word = c.appRevisionWord();
  a.revNo = static_cast<std::uint16_t>(word >> 16);
  a.revIdx = static_cast<std::uint16_t>(word & 0xFFFF);
  // The CRC covers what follows the first eight header bytes, which hold the tag and the CRC
  // itself. The sum is made in 64 bits so that a header near the top of the address range cannot
  // wrap round before inFlash has judged it.
  const std::uint64_t start = std::uint64_t{c.cfg.appHeaderAddr} + 8;
  a.computable = c.inFlash(start, a.length);
  if (a.computable && a.length > 0) a.crc = fwl::CRC32calculationS(c.at(static_cast<std::uint32_t>(start)), a.length);
  return a;
}

// The text after `key` in a log line, or nothing when the line does not hold the key.
std::optional<std::string> After(const std::string& line, const std::string& key) {
  // The key may stand anywhere in the line, so a prefix in front of it does not matter, and the
  // result is the rest of the line up to its end.
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  return line.substr(at + key.size());
}

}  // namespace

// ---------------------------------------------------------------- texts

bool FaultPlan::any() const {
  // Decides whether an action counts as fault-free, on which the demands for success and healthy_
  // rest. A new kind of fault has to be listed here, or a run disturbed by it would be held to the
  // standard of an undisturbed one. Seed, delays and copy counts are left out because they do
  // nothing without their fault.
  return drop > 0 || corrupt > 0 || garbage > 0 || delay > 0 || refuseReq != 0 || progFailCount > 0 || deafBaud != 0 ||
         lateNth != 0 || duplicate > 0 || corruptProbeNth != 0 || aimedFlip || bridge.bitflipAt != 0 ||
         bridge.vanishAt != 0 || bridge.powerCycleAt != 0;
}

// Besides the report, Shrink uses this text to see whether clearing a fault changed the plan. A
// kind of fault that is missing here would be kept by Shrink without a try.
std::string FaultPlan::text() const {
  std::string t;
  auto add = [&](const std::string& s) { t += (t.empty() ? "" : ", ") + s; };
  if (drop > 0) add("drop " + Percent(drop));
  if (corrupt > 0) add("corrupt " + Percent(corrupt));
  if (garbage > 0) add("garbage " + Percent(garbage));
  if (delay > 0) add("delay " + Percent(delay) + " by " + std::to_string(delayMs) + " ms");
  if (refuseReq != 0) {
    std::string r = "refuse request " + Hex(refuseReq, 2);
    if (refuseFn >= 0) r += " function " + Hex(static_cast<std::uint32_t>(refuseFn), 2);
    // refuseNth takes precedence over refuseCount, as in Specs: 3 means the third request alone,
    // while 0 with a count of 2 means the first two.
    r += refuseNth > 0 ? " (the " + std::to_string(refuseNth) + ". one)" : " (the first " + std::to_string(refuseCount) + ")";
    add(r);
  }
  if (progFailCount > 0) add("every program request fails " + std::to_string(progFailCount) + "x first");
  if (deafBaud != 0) add("deaf at " + std::to_string(deafBaud));
  if (lateNth != 0) {
    std::string r = "answer" + std::string(lateCount > 1 ? "s " : " ") + std::to_string(lateNth);
    // For lateNth 3 and lateCount 2 the range reads 3..4.
    if (lateCount > 1) r += ".." + std::to_string(lateNth + lateCount - 1);
    r += " to request " + Hex(lateReq, 2);
    if (lateFn >= 0) r += " function " + Hex(static_cast<std::uint32_t>(lateFn), 2);
    add(r + " late, " + std::to_string(lateMs) + " ms after the request");
  }
  if (duplicate > 0) add("duplicate " + Percent(duplicate) + " x" + std::to_string(copies));
  if (corruptProbeNth != 0) add("corrupt answer " + std::to_string(corruptProbeNth) + " to the probe (function 0x0A)");
  if (aimedFlip) add("bit flip at " + Hex(flipAddress) + " of CPU address " + std::to_string(flipCpu));
  if (bridge.bitflipAt != 0) add("bit flip on program request " + std::to_string(bridge.bitflipAt));
  if (bridge.vanishAt != 0)
    add("node vanishes at request " + std::to_string(bridge.vanishAt) + (bridge.vanishLosesLine ? " (line hangs up)" : ""));
  if (bridge.powerCycleAt != 0) add("power cycle at request " + std::to_string(bridge.powerCycleAt));
  // The seed is added only to a plan that has faults, so an empty plan gives an empty text and
  // Action::text prints no brackets for it.
  if (!t.empty()) t += "; seed " + std::to_string(bridge.seed);
  return t;
}

std::string Action::text(const Scenario& s) const {
  std::string t;
  switch (kind) {
    case Kind::Connect:
      t = "connect " + std::string(link == LinkKind::Udp ? "UDP" : "COM" + std::to_string(comPort)) + " " +
          std::to_string(baud) + " block " + (blockMode ? "on" : "off") + " retries " + std::to_string(retries) +
          (fast ? " fast" : "") + (nodeField ? " (node field first)" : "");
      break;
    case Kind::Disconnect: t = "disconnect"; break;
    // The index is checked because a scenario may hold fewer files than the action names; DoOpen
    // skips such an action.
    case Kind::Open: t = "open " + (file < s.files.size() ? s.files[file].name : "?"); break;
    case Kind::Flash: t = "flash"; break;
    case Kind::Erase: t = "erase all"; break;
    case Kind::Reset: t = "reset"; break;
    case Kind::Idle: t = "idle " + std::to_string(ms) + " ms"; break;
    case Kind::PowerCycle: t = "power cycle the node"; break;
    case Kind::NodeBack: t = "node back"; break;
    case Kind::Tamper: t = "tamper: flip a bit at " + Hex(address) + " of the first CPU"; break;
  }
  const std::string f = faults.text();
  if (!f.empty()) t += "  [" + f + "]";
  return t;
}

// These names head the failure report, so they describe what went wrong for the reader and are not
// the enumerators' spelling.
const char* CheckName(Check c) {
  switch (c) {
    case Check::None: return "none";
    case Check::FalseSuccess: return "false success";
    case Check::Hang: return "hang";
    case Check::LinkState: return "link state";
    case Check::Liveness: return "no success where one was due";
    case Check::Consistency: return "log and result disagree";
    case Check::Mismatch: return "answer taken for another request";
    case Check::Setup: return "set-up";
  }
  return "?";
}

// ---------------------------------------------------------------- the session

namespace {

// Turns the plan into the simulator's list of fault rules. Bridge faults are not in the list; Arm
// hands them to the node separately.
std::vector<sim::FaultSpec> Specs(const FaultPlan& p) {
  using K = sim::FaultSpec::Kind;
  std::vector<sim::FaultSpec> out;
  // Answer faults on every request code but the erase: a lost erase answer
  // costs 200 s of waiting, which the plans ask for separately.
  static constexpr std::uint8_t kCodes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x21, 0x22, 0x30,
                                            0x31, 0x32, 0x33, 0x40, 0x70, 0xF0};
  // Writes one rule per request code, so a drop rate becomes 14 rules with the same rate. A rate
  // of 0 adds none, and a request code missing from kCodes is spared.
  auto perCode = [&](K kind, double rate, std::uint32_t ms) {
    if (rate <= 0) return;
    for (std::uint8_t code : kCodes) {
      sim::FaultSpec f;
      f.kind = kind;
      f.rate = rate;
      f.req = code;
      f.ms = ms;
      out.push_back(f);
    }
  };
  perCode(K::Drop, p.drop, 0);
  perCode(K::Corrupt, p.corrupt, 0);
  perCode(K::Garbage, p.garbage, 0);
  perCode(K::Delay, p.delay, p.delayMs);
  if (p.refuseReq != 0) {
    sim::FaultSpec f;
    f.kind = K::Refuse;
    f.req = p.refuseReq;
    // A negative function means that any function of the request is refused, so the field is left
    // unset in that case.
    if (p.refuseFn >= 0) f.fn = static_cast<std::uint8_t>(p.refuseFn);
    if (p.refuseNth > 0) f.nth = p.refuseNth;
    // With an ordinal the rule hits once, at that request; without one it hits the first
    // refuseCount requests.
    f.count = p.refuseNth > 0 ? 1 : p.refuseCount;
    out.push_back(f);
  }
  if (p.progFailCount > 0) {
    sim::FaultSpec f;
    f.kind = K::ProgFail;
    f.count = p.progFailCount;
    out.push_back(f);
  }
  if (p.deafBaud != 0) {
    sim::FaultSpec f;
    f.kind = K::Deaf;
    f.baud = p.deafBaud;
    out.push_back(f);
  }
  // One rule per late answer: lateNth 3 with lateCount 2 delays the third and the fourth answer. A
  // lateNth of 0 means no late answer and ends the loop at once.
  for (std::uint32_t k = 0; p.lateNth != 0 && k < p.lateCount; ++k) {
    sim::FaultSpec f;
    f.kind = K::Delay;
    f.req = p.lateReq;
    if (p.lateFn >= 0) f.fn = static_cast<std::uint8_t>(p.lateFn);
    f.nth = p.lateNth + k;
    f.ms = p.lateMs;
    out.push_back(f);
  }
  if (p.duplicate > 0) {
    for (std::uint8_t code : kCodes) {
      sim::FaultSpec f;
      f.kind = K::Duplicate;
      f.rate = p.duplicate;
      f.req = code;
      // For duplicates the count is the number of copies and not the number of requests hit, which
      // is why this block does not go through perCode.
      f.count = p.copies;
      out.push_back(f);
    }
  }
  if (p.corruptProbeNth != 0) {
    sim::FaultSpec f;
    f.kind = K::Corrupt;
    // Request 0x40 with function 0x0A is the scan's probe for a CPU, so the damaged answer falls
    // into the search for CPUs.
    f.req = 0x40;
    f.fn = 0x0A;
    f.nth = p.corruptProbeNth;
    out.push_back(f);
  }
  if (p.aimedFlip) {
    sim::FaultSpec f;
    f.kind = K::BitFlip;
    f.cpu = p.flipCpu;
    f.addr = p.flipAddress;
    f.nth = 1;
    out.push_back(f);
  }
  return out;
}

// One run of the tool against one node. Start must succeed before Do is called, and after a
// failure the session is not continued, since its state may be half-way through an action. The
// scenario is held by reference and must outlive the session.
class Session {
 public:
  Session(const Scenario& s, bool trace) : sc_(s), trace_(trace) {}

  std::optional<Failure> Start();
  std::optional<Failure> Do(std::size_t index, const Action& a);
  ToolView View();
  SessionStats stats;

 private:
  const Records& rec() const { return fl_->rec; }
  int pm() const { return fl_->rec.panelMain; }
  void Tick();
  bool Settled() const;
  std::optional<Failure> RunUntilSettled(std::size_t index, const char* what);
  bool LoggedSince(const char* text) const;
  std::vector<std::string> LinesSince() const;
  Failure Fail(Check c, std::size_t index, const std::string& message) const;

  void Arm(const FaultPlan& p);
  void Disarm();
  void DoConnect(const Action& a);
  void DoOpen(const Action& a);

  std::optional<Failure> CheckLink(std::size_t i);
  std::optional<Failure> CheckConnect(std::size_t i, const Action& a);
  std::optional<Failure> CheckFlash(std::size_t i, const Action& a);
  std::optional<Failure> CheckErase(std::size_t i, const Action& a);
  std::optional<Failure> CheckReset(std::size_t i, const Action& a);
  std::optional<Failure> CheckGreenCells(std::size_t i, bool flashRun);
  std::optional<Failure> CheckShownValues(std::size_t i);
  std::optional<Failure> CheckShownLines(std::size_t i);
  std::optional<Failure> CheckAnswersMatched(std::size_t i);
  // Why a CPU of the node is not among the connected ones: "" when the tool had
  // no way to know of it, else what the tool ignored.
  std::string Overlooked(const sim::Cpu& cpu) const;
  // At access level 9 the tool does not scan the CPU with index 2, so its absence from the
  // connected ones is no failure.
  bool Scanned(const sim::Cpu& cpu) const { return !(sc_.level == 9 && cpu.cfg.index == 2); }
  const CpuDataRec* Connected(const std::string& name) const;

  const Scenario& sc_;
  bool trace_;
  std::unique_ptr<sim::VirtualNode> vn_;
  HeadlessPanel panel_;
  FixedSystemInfo system_;
  // Declared after the panel, the node and the system information it was built with, so that it is
  // destroyed before them.
  std::unique_ptr<FirmwareLoader> fl_;
  // The virtual clock in milliseconds. It moves in Tick alone, so elapsed times do not depend on
  // the speed of the machine.
  std::int64_t now_ = 0;
  // The main panel's log lines of the whole session. firstLine_ marks where the current action's
  // lines begin, and LoggedSince and LinesSince start there.
  std::vector<std::string> lines_;
  std::size_t firstLine_ = 0;

  std::optional<std::size_t> open_;  // pool file the tool holds open
  bool healthy_ = false;             // connected by a fault-free connect, nothing disturbed since
  // The link of the last connect. A flash action does not carry its link, so CheckFlash takes it
  // from here.
  LinkKind link_ = LinkKind::Serial;
  // The node's counters run through the whole session. This and the next two fields hold their
  // values from before the action, and the checks work with the difference.
  std::uint64_t vanishesBefore_ = 0;
  std::array<std::uint64_t, 256> heardBefore_{};  // answers per CPU address that reached the tool before the action
  std::uint64_t emptyAddressBefore_ = 0;
  // CPUs of the node the last successful connect did not find, none of whose
  // answers reached the tool during it (or the node vanished meanwhile).
  std::vector<std::string> unheard_;
  // The image that turned each firmware cell green, with its file.
  std::array<std::optional<std::pair<std::size_t, std::string>>, kTableRows> green_{};
};

// Collects the action's log and the node's events along with the message. The node may still be
// null here, when creating it is what failed.
Failure Session::Fail(Check c, std::size_t index, const std::string& message) const {
  Failure f;
  f.check = c;
  f.action = index;
  f.message = message;
  f.log = LinesSince();
  if (vn_) f.trace.assign(vn_->trace().begin(), vn_->trace().end());
  return f;
}

// The tool takes its turn first, then the clock and the node follow. Bytes the node sends during
// this step can therefore be picked up by the tool in its next turn at the earliest.
void Session::Tick() {
  panel_.Turn();
  now_ += kTickMs;
  vn_->advance(now_);
}

// An idle state alone does not end an action: a queued signal may start the next step, and lines
// waiting in the display queue have not reached lines_ yet. Checking before the queue is empty
// could miss the very message a check looks for.
bool Session::Settled() const {
  const auto& r = fl_->rec;
  return r.uwMcycleState == MC_STATE_IDLE && r.ubMcSignalQueueCounter == 0 && r.swStackPointer <= 0 &&
         !panel_.waitCursor && fl_->hmi.uwHiQueueCounter == 0;
}

// Ticks until the tool is at rest and returns a Hang failure when that takes too long. An action
// that is already settled on entry passes no virtual time.
std::optional<Failure> Session::RunUntilSettled(std::size_t index, const char* what) {
  const std::int64_t start = now_;
  std::int64_t changed = now_;
  std::uint16_t state = rec().uwMcycleState;
  std::size_t lines = lines_.size();
  std::uint64_t writes = vn_->counters().toolWrites;
  while (!Settled()) {
    Tick();
    const auto& c = vn_->counters();
    // A new state, a new log line or anything written by the tool counts as progress and restarts
    // the stall time.
    if (rec().uwMcycleState != state || lines_.size() != lines || c.toolWrites != writes) {
      state = rec().uwMcycleState;
      lines = lines_.size();
      writes = c.toolWrites;
      changed = now_;
    }
    // Two limits, both in virtual time. A silent tool is caught after 300 s, which leaves room for
    // the 200 s wait for an erase answer. A tool that repeats requests for ever keeps making
    // progress by the test above and is caught by the 1800 s budget.
    if (now_ - changed > kStallMs || now_ - start > kActionBudgetMs) {
      char b[200];
      std::snprintf(b, sizeof b, "%s did not end: state 0x%04X unchanged for %lld s (%lld s since the action began)",
                    what, rec().uwMcycleState, static_cast<long long>((now_ - changed) / 1000),
                    static_cast<long long>((now_ - start) / 1000));
      return Fail(Check::Hang, index, b);
    }
  }
  return std::nullopt;
}

bool Session::LoggedSince(const char* text) const {
  for (std::size_t i = firstLine_; i < lines_.size(); ++i)
    if (lines_[i].find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> Session::LinesSince() const {
  // Copies the lines, so a Failure stays valid after the session is gone. The min keeps the start
  // within the vector.
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(std::min(firstLine_, lines_.size())),
                                  lines_.end());
}

// Builds the node, puts the images into its CPUs, sets the flawed bytes, and then starts the tool
// and accepts its intro panel. The node has to be ready first, because the tool is constructed
// with its serial port and sockets.
std::optional<Failure> Session::Start() {
  std::string error;
  vn_ = sim::VirtualNode::create(sc_.node, error);
  if (!vn_) return Fail(Check::Setup, 0, "the simulated node: " + error);
  if (trace_) vn_->keepTrace(300);
  for (const auto& [cpuIndex, bytes] : sc_.preload) {
    // Node::create sorts its CPUs by position; find the one configured here.
    const auto& want = sc_.node.cpus[cpuIndex];
    sim::Cpu* c = NodeCpuNamed(vn_->node(), want.name);
    if (c == nullptr) return Fail(Check::Setup, 0, "no CPU " + want.name);
    std::string warn;
    if (!sim::loadImageIntoCpu(*c, bytes, error, warn)) return Fail(Check::Setup, 0, want.name + ": " + error);
    // The mode is worked out again after loading, because the image decides whether there is a
    // valid application to run. A CPU set to start in its loader stays there in either case.
    c->mode = (!c->cfg.startInLoader && c->appValid()) ? sim::CpuMode::Application : sim::CpuMode::Loader;
  }
  for (const auto& [cpuIndex, address] : sc_.flawed) {
    sim::Cpu* c = NodeCpuNamed(vn_->node(), sc_.node.cpus[cpuIndex].name);
    if (c == nullptr || !c->inFlash(address, 1)) return Fail(Check::Setup, 0, "no flawed byte to set");
    // Flipping a bit makes the byte differ from what it was, whatever that was. This must follow
    // the preload, which would otherwise write the right byte over it.
    c->at(address)[0] = static_cast<std::uint8_t>(c->at(address)[0] ^ 0x10);
    // A CPU whose application fails its CRC-32 starts its loader.
    c->mode = (!c->cfg.startInLoader && c->appValid()) ? sim::CpuMode::Application : sim::CpuMode::Loader;
  }
  system_.dir = sc_.dir;
  // Set before the loader is made. While its constructor runs fl_ is still null, and the test for
  // it keeps a line arriving then from being looked up through it.
  panel_.onLine = [this](int p, int control, const std::string& line) {
    if (fl_ && p == fl_->rec.panelMain && control == MAIN_LOG) lines_.push_back(line);
  };
  fl_ = std::make_unique<FirmwareLoader>(PlatformDeps{panel_, vn_->serial(), vn_->sockets(), system_});
  std::vector<std::string> args;
  if (sc_.level == 9) args.push_back("-l9");
  if (fl_->cmd.Startup(args) != 0) return Fail(Check::Setup, 0, "start-up failed");
  fl_->cmd.INTRO_CMD_ACCEPT_Callback(fl_->rec.panelIntro, 0, EVENT_COMMIT, nullptr, 0, 0);
  // Start-up runs to its end here, so its log lines lie before the first action and do not satisfy
  // a later check.
  return RunUntilSettled(0, "start-up");
}

ToolView Session::View() {
  ToolView v;
  // Taken from the dimmed state of the flash command, which is how a person would see whether the
  // target can be used. MakeAction chooses its weights by it.
  v.offered = !panel_.Control(pm(), MAIN_CMD_TARGET_B).dimmed;
  v.fileOpen = (rec().ubMcFlag1 & MFX_FIRMWARE_OPEN) != 0;
  v.vanished = vn_->vanished();
  v.file = open_;
  return v;
}

// Takes the counters before the faults become active. Do calls this for connect, flash, erase and
// reset, the actions whose checks use the differences.
void Session::Arm(const FaultPlan& p) {
  vanishesBefore_ = vn_->counters().vanishes;
  heardBefore_ = vn_->counters().heardFrom;
  emptyAddressBefore_ = vn_->counters().toEmptyAddress;
  vn_->armFaults(Specs(p), p.bridge);
}

void Session::Disarm() { vn_->disarmFaults(); }

// Sets the controls and calls the callbacks by hand in the order a person would cause them. The
// last callback starts the connect, which then runs in the ticks of RunUntilSettled, so the
// settings must be in place before it.
void Session::DoConnect(const Action& a) {
  auto& p = panel_;
  auto& cmd = fl_->cmd;
  const int ps = rec().panelSett;
  // As a person does it: the settings panel, then the node field, then the ring.
  cmd.CMD_SETTINGS_Callback(pm(), 0, EVENT_COMMIT, nullptr, 0, 0);
  // Ring position 1 stands for 9600 baud and 2 for 19200; any other rate selects position 3.
  p.SetCtrlVal(ps, SETT_SPEED_RING, a.baud == 9600 ? 1 : a.baud == 19200 ? 2 : 3);
  p.SetCtrlVal(ps, SETT_BLOCK_MODE, a.blockMode ? 1 : 0);
  p.SetCtrlVal(ps, SETT_RETRIES, static_cast<int>(a.retries));
  p.SetCtrlVal(ps, SETT_FAST_STEPPING, a.fast ? 1 : 0);
  cmd.CMD_SETT_OK_Callback(ps, 0, EVENT_COMMIT, nullptr, 0, 0);
  if (a.nodeField) cmd.STR_NODE_NO_Callback(pm(), MAIN_STR_NODE_NO, EVENT_GOT_FOCUS, nullptr, 0, 0);
  // The node number is written after the focus event, since entering that field ends an existing
  // connection and belongs before the new one.
  p.SetCtrlString(pm(), MAIN_STR_NODE_NO, std::to_string(sc_.node.node));
  int ring = a.comPort;
  if (a.link == LinkKind::Udp) {
    const int octets[4] = {127, 0, 0, 1};
    for (int i = 0; i < 4; ++i) p.SetCtrlVal(pm(), MAIN_IP_OCTET1 + i, octets[i]);
    // 100 is the ring value for UDP, where the values 1 to 8 select COM ports.
    ring = 100;
  }
  p.SetCtrlVal(pm(), MAIN_RING_CONNECT, ring);
  cmd.RING_CONNECT_Callback(pm(), MAIN_RING_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
}

void Session::DoOpen(const Action& a) {
  if (a.file >= sc_.files.size()) return;
  // The answer is laid out before the callback asks for a file, and removed afterwards so that one
  // the tool did not take cannot answer a later question.
  panel_.fileAnswers.assign(1, FileSelectResult{1, sc_.files[a.file].path});
  fl_->interp.CMD_OPEN_FW_Callback(pm(), 0, EVENT_COMMIT, nullptr, 0, 0);
  panel_.fileAnswers.clear();
  // open_ follows the tool's own flag and not the request: a file the tool rejects leaves no open
  // file, and later flash checks then have no image to compare with.
  if (rec().ubMcFlag1 & MFX_FIRMWARE_OPEN)
    open_ = a.file;
  else
    open_.reset();
}

// One action from start to judgement: mark the log, arm, act, settle, disarm, check, and then
// update what the next actions may expect. The first failing check ends the sequence and its
// failure is returned.
std::optional<Failure> Session::Do(std::size_t i, const Action& a) {
  // Must come before the callbacks, because some messages are logged while the callback itself
  // runs.
  firstLine_ = lines_.size();
  ++stats.actions;
  using K = Action::Kind;
  const bool target = a.kind == K::Connect || a.kind == K::Flash || a.kind == K::Erase || a.kind == K::Reset;
  if (target) Arm(a.faults);
  const int pmain = pm();
  switch (a.kind) {
    case K::Connect: DoConnect(a); break;
    case K::Disconnect:
      panel_.SetCtrlVal(pmain, MAIN_RING_CONNECT, 0);
      fl_->cmd.RING_CONNECT_Callback(pmain, MAIN_RING_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
      break;
    case K::Open: DoOpen(a); break;
    case K::Flash: fl_->cmd.CMD_FLASH_ALL_Callback(pmain, MAIN_CMD_TARGET_B, EVENT_COMMIT, nullptr, 0, 0); break;
    case K::Erase: fl_->cmd.CMD_ERASE_ALL_Callback(pmain, MAIN_CMD_TARGET_C, EVENT_COMMIT, nullptr, 0, 0); break;
    case K::Reset: fl_->cmd.CMD_TARGET_RESET_Callback(pmain, MAIN_CMD_TARGET_A, EVENT_COMMIT, nullptr, 0, 0); break;
    case K::Idle:
      // Idle passes its time here, before the tool is asked to settle, so the tool may start
      // something by itself and still be waited for.
      for (std::int64_t t = 0; t < a.ms; t += kTickMs) Tick();
      break;
    case K::PowerCycle: vn_->powerCycle(); break;
    case K::NodeBack: vn_->reappear(); break;
    case K::Tamper: {
      sim::Cpu& c = vn_->node().cpus().front();
      // Flipping the lowest bit changes the byte for certain. An address outside the flash leaves
      // the node as it was.
      if (c.inFlash(a.address, 1)) c.at(a.address)[0] = static_cast<std::uint8_t>(c.at(a.address)[0] ^ 0x01);
      break;
    }
  }
  // Indexed by the value of the action's kind, so the order has to match the enumeration.
  static const char* const names[] = {"connect", "disconnect", "open", "flash", "erase", "reset", "idle", "power cycle",
                                      "node back", "tamper"};
  // A hang returns at once. The other checks expect a tool at rest and would judge a half-finished
  // run.
  if (auto hang = RunUntilSettled(i, names[static_cast<int>(a.kind)])) return hang;
  // The faults stay active until the tool has settled, because the callback only starts the work
  // and the requests go out during the ticks.
  if (target) Disarm();

  std::optional<Failure> f;
  switch (a.kind) {
    case K::Connect: f = CheckConnect(i, a); break;
    case K::Flash: f = CheckFlash(i, a); break;
    case K::Erase: f = CheckErase(i, a); break;
    case K::Reset: f = CheckReset(i, a); break;
    default: break;
  }
  // The action's own check goes first because its message is the most specific; the general checks
  // of answers, link and cells follow if it found nothing.
  if (!f && target) f = CheckAnswersMatched(i);
  if (!f) f = CheckLink(i);
  if (!f) f = CheckGreenCells(i, a.kind == K::Flash);

  // What the next actions may expect.
  const bool disturbing = a.faults.any() || a.kind == K::PowerCycle || a.kind == K::NodeBack || a.kind == K::Tamper ||
                          a.kind == K::Disconnect || a.kind == K::Reset || vn_->vanished();
  if (disturbing) healthy_ = false;
  if (a.kind == K::Connect) {
    link_ = a.link;
    // A connect sets healthy_ afresh, so health lost to a power cycle returns with the next
    // fault-free connect that succeeds. The lines after this can still take it away.
    healthy_ = !a.faults.any() && !vn_->vanished() && LoggedSince("connection succesful !");
  }
  if ((a.kind == K::Flash || a.kind == K::Erase) && rec().outcome.flash != RunState::Ok) healthy_ = false;
  // Once a file with a bootloader update has been flashed, success is no longer demanded until the
  // next good connect, even if the run ended well.
  if (a.kind == K::Flash && open_ && sc_.files[*open_].hasBootUpdate()) healthy_ = false;
  if (!(rec().ubMcFlag[1] & MF1_TARGET_CONNECTED)) healthy_ = false;
  // The node's counters are totals for the session, so they are assigned and not added up.
  stats.bitflips = vn_->counters().bitflips;
  stats.vanishes = vn_->counters().vanishes;
  stats.powerCycles = vn_->counters().powerCycles;
  stats.virtualMs = now_;
  return f;
}

// ---------------------------------------------------------------- checks

std::optional<Failure> Session::CheckLink(std::size_t i) {
  const auto& r = rec();
  const bool linkOpen = (r.UserData.ubFlags & UF_LINK_OPEN) != 0;
  const bool udp = r.UserData.ubChannel == CHANNEL_UDP;
  // What a person sees as a usable connection: the flash command is offered.
  const bool shownConnected = !panel_.Control(pm(), MAIN_CMD_TARGET_B).dimmed;
  // The port and the sockets are asked directly, so the tool's belief about the link is compared
  // with what is really open, in both directions.
  auto& port = vn_->serialPort();
  const std::size_t sockets = vn_->pcSockets().OpenSockets();
  if (linkOpen && !udp && !port.IsOpen())
    return Fail(Check::LinkState, i, "the COM link is taken as open while the serial port is closed");
  if (linkOpen && udp && sockets == 0) return Fail(Check::LinkState, i, "the UDP link is taken as open without a socket");
  if (!linkOpen && port.IsOpen()) return Fail(Check::LinkState, i, "the link is taken as closed while the serial port is open");
  if (!linkOpen && sockets > 0) return Fail(Check::LinkState, i, "the link is taken as closed while a UDP socket is open");
  if (shownConnected && !linkOpen) return Fail(Check::LinkState, i, "the target commands are offered while the link is closed");
  // A line that hung up may still be held open by the tool for a while; what must not happen is
  // that the target commands are offered over it.
  if (shownConnected && !udp && port.Lost())
    return Fail(Check::LinkState, i, "the target commands are offered over a serial line that hung up");
  return std::nullopt;
}

std::optional<Failure> Session::CheckConnect(std::size_t i, const Action& a) {
  const auto& r = rec();
  const bool ok = LoggedSince("connection succesful !");
  const bool connected = (r.ubMcFlag[1] & MF1_TARGET_CONNECTED) != 0;
  if (ok) ++stats.connectsOk;
  else ++stats.connectsFailed;
  // The message and the connected flag have to agree, whichever of them is wrong. The checks after
  // this can then rely on the message alone.
  if (ok != connected)
    return Fail(Check::Consistency, i,
                ok ? "\"connection succesful !\" logged, yet no target is connected"
                   : "a target is connected without \"connection succesful !\"");
  const bool lostLine = a.link == LinkKind::Serial && vn_->serialPort().Lost();
  if (ok && lostLine) return Fail(Check::FalseSuccess, i, "\"connection succesful !\" on a serial line that hung up");
  unheard_.clear();
  if (ok) {
    // LateAnswer plans its delays from kAnswerTimeMs. If the tool's own answer time were another,
    // a planned late answer could arrive in time and the fault would test something else, so this
    // counts as a set-up failure.
    if (r.UserData.udTime2 != kAnswerTimeMs)
      return Fail(Check::Setup, i,
                  "the answer time is " + std::to_string(r.UserData.udTime2) + " ms; the late answers are planned for " +
                      std::to_string(kAnswerTimeMs) + " ms");
    if (auto f = CheckShownValues(i)) return f;
    if (auto f = CheckShownLines(i)) return f;
    // The scan found every CPU of the node that answered it, faults or not.
    for (const sim::Cpu& cpu : vn_->node().cpus()) {
      // Looks for CPUs the tool passed over. One that was not scanned, or is connected, needs no
      // explanation.
      if (!Scanned(cpu) || Connected(cpu.cfg.name) != nullptr) continue;
      const std::string why = Overlooked(cpu);
      if (why.empty()) {
        // No answer of this CPU reached the tool, so the tool could not know of it. The name is
        // kept so that CheckFlash and CheckErase do not blame a later O.K. for leaving it out.
        unheard_.push_back(cpu.cfg.name);
        continue;
      }
      return Fail(Check::FalseSuccess, i,
                  "\"connection succesful !\" without CPU " + cpu.cfg.name + " of the node (address " +
                      std::to_string(cpu.address) + "), " + why);
    }
  }
  // Fault-free, on a node that is there: every CPU the scan reaches connects.
  // Block mode through the gateway takes blocks of 512 bytes at most; a CPU
  // with larger ones fails the connect there.
  bool bigUdpBlocks = false;
  // True when the node has a CPU with blocks over 512 bytes and the connect uses block mode over
  // UDP. Such a connect may fail without any fault, so no success is demanded of it.
  for (const auto& c : sc_.node.cpus) bigUdpBlocks = bigUdpBlocks || c.blockSize > 512;
  bigUdpBlocks = bigUdpBlocks && a.link == LinkKind::Udp && a.blockMode;
  if (!a.faults.any() && !vn_->vanished() && !bigUdpBlocks) {
    if (!ok) return Fail(Check::Liveness, i, "a fault-free connect failed");
    const std::size_t n = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kTableRows);
    for (const auto& c : sc_.node.cpus) {
      if (sc_.level == 9 && c.index == 2) continue;  // never scanned at level 9
      bool found = false;
      // Compared by name over the connected rows, so the order in which the CPUs were found does
      // not matter.
      for (std::size_t k = 0; k < n; ++k) found = found || RecordName(r.CpuData[k]) == c.name;
      if (!found) return Fail(Check::Liveness, i, "a fault-free connect missed CPU " + c.name);
    }
  }
  return std::nullopt;
}

// Returns the tool's own record, or null when no connected row bears the name. The pointer leads
// into live records and is good until the tool changes them.
const CpuDataRec* Session::Connected(const std::string& name) const {
  const auto& r = rec();
  const std::size_t n = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kTableRows);
  for (std::size_t k = 0; k < n; ++k)
    if (RecordName(r.CpuData[k]) == name) return &r.CpuData[k];
  return nullptr;
}

std::string Session::Overlooked(const sim::Cpu& cpu) const {
  const auto& c = vn_->counters();
  if (c.vanishes > vanishesBefore_) return {};  // gone: nothing at any position answers
  // The difference counts this connect's answers alone: 12 before and 15 now means that three
  // answers of the CPU reached the tool and were ignored.
  const std::uint64_t heard = c.heardFrom[cpu.address] - heardBefore_[cpu.address];
  if (heard == 0) return {};
  return std::to_string(heard) + " of whose answers reached the tool during the connect";
}

// Every value the connect shows for a CPU it claims is that CPU's own: the
// records, which the table, the skip test and the result document take, and
// the connect's result record.
std::optional<Failure> Session::CheckShownValues(std::size_t i) {
  const auto& r = rec();
  const ConnectResult& result = r.outcome.connect;
  const std::size_t n = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kTableRows);
  // This comes first because the loop below reads the result's entries by the same index as the
  // records.
  if (result.cpusFound != n)
    return Fail(Check::Consistency, i,
                "the connect's result names " + std::to_string(result.cpusFound) + " CPUs, the records " +
                    std::to_string(n));
  for (std::size_t k = 0; k < n; ++k) {
    const CpuDataRec& c = r.CpuData[k];
    const std::string name = RecordName(c);
    // Compares with the rows above. A name that appears twice means that one CPU was counted as
    // two, for instance through an answer taken for another address.
    for (std::size_t j = 0; j < k; ++j)
      if (RecordName(r.CpuData[j]) == name)
        return Fail(Check::Consistency, i,
                    "CPU " + name + " connected twice, in rows " + std::to_string(j + 1) + " and " +
                        std::to_string(k + 1) + " (addresses " + std::to_string(r.CpuData[j].ubCpuAddr) + " and " +
                        std::to_string(c.ubCpuAddr) + ")");
    sim::Cpu* cpu = NodeCpuNamed(vn_->node(), name);
    if (cpu == nullptr) return Fail(Check::FalseSuccess, i, "connected CPU \"" + name + "\" is not on the node");
    // The name alone is not enough: a record with the right name and a wrong address would send
    // later requests to a different CPU.
    if (cpu->address != c.ubCpuAddr)
      return Fail(Check::FalseSuccess, i,
                  "CPU " + name + " shown at address " + std::to_string(c.ubCpuAddr) + ", the node has it at address " +
                      std::to_string(cpu->address));
    if (c.uwBootRevNo != cpu->bootRev.number || c.uwBootRevIdx != cpu->bootRev.index)
      return Fail(Check::FalseSuccess, i,
                  name + ": bootloader shown as " + Rev(c.uwBootRevNo, c.uwBootRevIdx) + ", the node runs " +
                      Rev(cpu->bootRev.number, cpu->bootRev.index));
    if (c.uwBlockSize != cpu->cfg.blockSize)
      return Fail(Check::FalseSuccess, i,
                  "CPU " + name + ": block size shown as " + std::to_string(c.uwBlockSize) + ", the node's is " +
                      std::to_string(cpu->cfg.blockSize));
    const NodeApp app = AppOf(*cpu);
    // The record's flag is the negative, so a cleared bit means that the application is confirmed.
    const bool confirmed = (c.udCpuFlags & CPU_APP_NOT_CONFIRMED) == 0;
    const std::string shown = Rev(c.uwAppRevNo, c.uwAppRevIdx) + " CRC " + Hex(c.udAppCrc32) + " length " +
                              std::to_string(c.udAppLength) + (confirmed ? " (confirmed)" : " (not confirmed)");
    // The loader cannot compute a CRC over a length that leaves the flash, so a connect that shows
    // such a CPU must have taken its values from somewhere else.
    if (app.present && !app.computable)
      return Fail(Check::FalseSuccess, i,
                  "CPU " + name + " connected with application " + shown +
                      ", though the node's application length runs past its flash and no CRC can be computed");
    // Length, CRC and revision are compared only if the node holds an application. Without one,
    // the record must merely not claim a confirmed application.
    if (confirmed != app.confirmed() ||
        (app.present && (c.udAppLength != app.length || c.udAppCrc32 != app.crc || c.uwAppRevNo != app.revNo ||
                         c.uwAppRevIdx != app.revIdx)))
      return Fail(Check::FalseSuccess, i,
                  "CPU " + name + ": application shown as " + shown + ", the node holds " + app.text());
    if (CrcStateOf(c) != app.state())
      return Fail(Check::FalseSuccess, i,
                  "CPU " + name + ": CRC state shown as " + CrcStateName(CrcStateOf(c)) + ", the node's application is " +
                      CrcStateName(app.state()) + " (" + app.text() + ")");
    // The result record is a second copy of the same facts, so it is compared with the row and not
    // with the node, which the row has been checked against already.
    const ConnectCpuResult& e = result.cpus[k];
    if (e.address != c.ubCpuAddr || std::string(e.name.data()) != name || e.crc != CrcStateOf(c) ||
        e.bootRevNo != c.uwBootRevNo || e.bootRevIdx != c.uwBootRevIdx || e.appRevNo != c.uwAppRevNo ||
        e.appRevIdx != c.uwAppRevIdx || e.blockMode != ((c.udCpuFlags & CPU_BLOCK_MODE) != 0))
      return Fail(Check::Consistency, i,
                  "the connect's result for row " + std::to_string(k + 1) + " differs from CPU " + name + "'s record");
  }
  return std::nullopt;
}

// The connect's log lines of each CPU it claims show that CPU's own values.
std::optional<Failure> Session::CheckShownLines(std::size_t i) {
  const auto& r = rec();
  const std::size_t n = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kTableRows);
  const std::vector<std::string> lines = LinesSince();
  static const std::string kCpuKey = "Target CPU         = ";
  // Start of each CPU's part of the log, found by the line that names the CPU. A part reaches to
  // the next such line.
  std::vector<std::size_t> starts;
  for (std::size_t l = 0; l < lines.size(); ++l)
    if (After(lines[l], kCpuKey)) starts.push_back(l);
  if (starts.size() != n)
    return Fail(Check::Consistency, i,
                "the connect's log names " + std::to_string(starts.size()) + " target CPUs, " + std::to_string(n) +
                    " are connected");
  for (std::size_t k = 0; k < n; ++k) {
    // The optional can be read without a test because starts holds only lines in which this key
    // was found.
    const std::string logged = *After(lines[starts[k]], kCpuKey);
    const std::string name = RecordName(r.CpuData[k]);
    if (logged != name)
      return Fail(Check::Consistency, i, "the connect's log names CPU \"" + logged + "\" where row " +
                                             std::to_string(k + 1) + " holds " + name);
    const sim::Cpu* cpu = NodeCpuNamed(vn_->node(), name);
    if (cpu == nullptr) return Fail(Check::FalseSuccess, i, "connected CPU \"" + name + "\" is not on the node");
    const NodeApp app = AppOf(*cpu);
    // The last CPU's part runs to the end of the action's lines.
    const std::size_t end = k + 1 < n ? starts[k + 1] : lines.size();
    for (std::size_t l = starts[k] + 1; l < end; ++l) {
      const std::string& line = lines[l];
      std::optional<std::string> want;  // what the line must say after its key
      // Lines with none of the keys below are left alone. Each branch that can refuse a line also
      // sets want, which the failure message reads.
      bool allowed = true;
      if (auto boot = After(line, "Target bootloader  = ")) {
        want = Rev(cpu->bootRev.number, cpu->bootRev.index);
        allowed = *boot == *want;
      } else if (auto target = After(line, "Target CRC32       = ")) {
        want = app.present ? Hex(app.crc) : "no CRC: the node holds no application";
        allowed = app.present && *target == *want;
      } else if (auto header = After(line, "Header CRC32       = ")) {
        want = app.present ? Hex(app.headerCrc) : "no CRC: the node holds no application";
        allowed = app.present && *header == *want;
      } else if (auto application = After(line, "Target application = ")) {
        want = app.confirmed() ? Rev(app.revNo, app.revIdx) : "no confirmed application: " + app.text();
        allowed = app.confirmed() && *application == *want;
      } else if (After(line, "Firmware corrupt !")) {
        want = app.text();
        // The corrupt message is right only for an application that is there and fails its check;
        // for an empty CPU or a good one it is a false claim.
        allowed = app.present && !app.confirmed();
      } else if (After(line, "No current target application")) {
        want = app.text();
        allowed = !app.present;
      }
      if (!allowed)
        return Fail(Check::FalseSuccess, i,
                    "CPU " + name + ": the connect logs \"" + line + "\", the node's own is " + *want);
    }
  }
  return std::nullopt;
}

// A request to an address where no CPU sits (but the scan's probe) acts on an
// answer that address never gave: another request's answer was taken for it.
std::optional<Failure> Session::CheckAnswersMatched(std::size_t i) {
  // A rise of this counter during the action means that the tool addressed a position without a
  // CPU by something other than the scan's probe.
  const auto& c = vn_->counters();
  if (c.toEmptyAddress == emptyAddressBefore_) return std::nullopt;
  // The bytes of that request: its code first, then the address, and for code 0x40 the function.
  const auto& q = c.lastToEmptyAddress;
  return Fail(Check::Mismatch, i,
              "request " + Hex(q[0], 2) + (q[0] == 0x40 ? " function " + Hex(q[2], 2) : std::string()) +
                  " went to address " + std::to_string(q[1]) +
                  ", where the node has no CPU: another request's answer was taken for one from there");
}

std::optional<Failure> Session::CheckFlash(std::size_t i, const Action& a) {
  const auto& r = rec();
  // A command refused on the spot starts no run; the records are the last run's.
  if (LoggedSince("FW FLASH: ERROR, no ")) return std::nullopt;
  const RunOutcome& out = r.outcome;
  const bool finished = LoggedSince("FW FLASH: FINISHED O.K.");
  const bool notGood = LoggedSince("FW FLASH: NOT GOOD");
  // Counted before any check can return, so the statistics include the run that fails.
  if (finished) ++stats.flashOk;
  else ++stats.flashFailed;
  if (finished && notGood) return Fail(Check::Consistency, i, "both \"FINISHED O.K.\" and \"NOT GOOD\" logged");
  // The log and the run's result are compared in both directions. The one exception follows below:
  // a failed bootloader update may leave a result that is not O.K. while the message still says
  // finished.
  if (out.flash == RunState::Ok && !finished) return Fail(Check::Consistency, i, "the run's result is O.K. without \"FINISHED O.K.\"");
  if (finished && out.flash != RunState::Ok && !out.bootUpdateFailed)
    return Fail(Check::Consistency, i, "\"FINISHED O.K.\" logged, yet the run's result is not O.K.");
  if (finished && vn_->counters().vanishes > vanishesBefore_)
    return Fail(Check::FalseSuccess, i, "\"FINISHED O.K.\" although the node vanished during the run");

  const std::size_t n = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kTableRows);
  // Null when the tool holds no file open. A CPU reported flashed or skipped then has no image to
  // match and fails the check below.
  const PoolFile* file = open_ ? &sc_.files[*open_] : nullptr;
  bool bootUpdate = false;
  for (std::size_t k = 0; k < n; ++k) {
    const CpuRunOutcome& o = out.cpu[k];
    bootUpdate = bootUpdate || o.bootUpdate;
    const std::string name = RecordName(r.CpuData[k]);
    // Both outcomes claim that the CPU now holds the file's image, a skipped one because it held
    // it before. That is why both are compared with the node's memory.
    const bool marked = o.action == CpuAction::Skipped || o.action == CpuAction::Flashed;
    if (o.action == CpuAction::Skipped) ++stats.skips;
    if (o.action == CpuAction::Flashed) ++stats.cpusFlashed;
    if (o.bootUpdate) ++stats.bootUpdates;
    // The run goes on after a bootloader update: only the updated CPU itself
    // is neither flashed nor skipped.
    if (finished && !marked && !(o.bootUpdate && o.action == CpuAction::None))
      return Fail(Check::FalseSuccess, i, "\"FINISHED O.K.\" while CPU " + name + " was neither flashed nor skipped");
    if (!marked) continue;
    const char* what = o.action == CpuAction::Skipped ? "skipped" : "flashed";
    const PoolImage* img = file ? file->imageFor(name) : nullptr;
    sim::Cpu* cpu = NodeCpuNamed(vn_->node(), name);
    if (img == nullptr || cpu == nullptr)
      return Fail(Check::FalseSuccess, i, "CPU " + name + " " + what + " without an image for it in the open file");
    // Done for runs that did not finish as well: a CPU reported flashed must hold its image even
    // if a later one failed.
    const std::string d = Differs(*cpu, *img);
    if (!d.empty())
      return Fail(Check::FalseSuccess, i,
                  "CPU " + name + " " + what + (finished ? " (FINISHED O.K.)" : "") + ", but its memory is not " +
                      ImageName(*file, *img) + ": " + d);
    if (o.bootUpdate && !o.bootUpdateFailed && finished &&
        (cpu->bootRev.number != img->bootRevNumber || cpu->bootRev.index != img->bootRevIndex))
      return Fail(Check::FalseSuccess, i,
                  "CPU " + name + ": bootloader update reported done, the node runs " +
                      Rev(cpu->bootRev.number, cpu->bootRev.index) + ", the image carries " +
                      Rev(img->bootRevNumber, img->bootRevIndex));
  }

  // "O.K." covers the whole node: every CPU of it the file has an image for,
  // not only those the connect found. A connected one was checked above.
  if (finished || out.flash == RunState::Ok) {
    for (const sim::Cpu& cpu : vn_->node().cpus()) {
      // Looks for CPUs left out of an O.K. result: scanned, not connected, and with an image in
      // the file. Those in unheard_ are excused a few lines below, since the tool had no sign of
      // them.
      if (!Scanned(cpu) || Connected(cpu.cfg.name) != nullptr) continue;
      const PoolImage* img = file ? file->imageFor(cpu.cfg.name) : nullptr;
      if (img == nullptr) continue;
      if (std::find(unheard_.begin(), unheard_.end(), cpu.cfg.name) != unheard_.end()) continue;
      return Fail(Check::FalseSuccess, i,
                  "\"FINISHED O.K.\" without CPU " + cpu.cfg.name + " of the node (address " +
                      std::to_string(cpu.address) + "), for which the file has " + ImageName(*file, *img));
    }
  }

  // Fault-free on a healthy session with a file that has an image for every
  // connected CPU: the run must finish.
  if (!a.faults.any() && healthy_ && file != nullptr && !(file->hasBootUpdate() && link_ == LinkKind::Udp)) {
    // Success is demanded only where nothing stands in its way. Besides faults and an unhealthy
    // session, a bootloader update over UDP is excepted above, and here a connected CPU without an
    // image or with blocks over 512 bytes in block mode over UDP.
    bool complete = true;
    bool bigUdpBlocks = false;
    for (std::size_t k = 0; k < n; ++k) {
      const std::string name = RecordName(r.CpuData[k]);
      if (file->imageFor(name) == nullptr) complete = false;
      if (link_ == LinkKind::Udp && (r.CpuData[k].udCpuFlags & CPU_BLOCK_MODE) && r.CpuData[k].uwBlockSize > 512)
        bigUdpBlocks = true;
    }
    if (complete && !bigUdpBlocks && !finished) return Fail(Check::Liveness, i, "a fault-free flash did not finish O.K.");
    if (complete && !bigUdpBlocks && out.bootUpdateFailed)
      return Fail(Check::Liveness, i, "a fault-free bootloader update did not succeed");
  }
  return std::nullopt;
}

std::optional<Failure> Session::CheckErase(std::size_t i, const Action& a) {
  const auto& r = rec();
  if (LoggedSince("FW FLASH: ERROR, no ")) return std::nullopt;
  const RunOutcome& out = r.outcome;
  const bool finished = LoggedSince("FW FLASH: FINISHED O.K.");
  if (finished) ++stats.erasesOk;
  if (out.flash == RunState::Ok && !finished)
    return Fail(Check::Consistency, i, "the erase run's result is O.K. without \"FINISHED O.K.\"");
  if (finished && vn_->counters().vanishes > vanishesBefore_)
    return Fail(Check::FalseSuccess, i, "erase \"FINISHED O.K.\" although the node vanished during the run");
  const std::size_t n = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kTableRows);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string name = RecordName(r.CpuData[k]);
    // An O.K. run must have erased every connected CPU; after a failed one, only those reported as
    // erased are looked at.
    if (!finished && out.cpu[k].action != CpuAction::Erased) continue;
    sim::Cpu* cpu = NodeCpuNamed(vn_->node(), name);
    if (cpu == nullptr) return Fail(Check::FalseSuccess, i, "erased CPU " + name + " is not on the node");
    const std::uint32_t h = cpu->cfg.appHeaderAddr;
    // Looks at the first 1024 bytes from the application header on, or fewer if the flash ends
    // before that. Erased flash reads 0xFF, so any other value shows a header that survived.
    for (std::uint32_t off = 0; off < 1024 && cpu->inFlash(h + off, 1); ++off) {
      if (cpu->at(h + off)[0] != 0xFF)
        return Fail(Check::FalseSuccess, i,
                    "CPU " + name + " reported erased" + (finished ? " (FINISHED O.K.)" : "") + ", but " +
                        Hex(h + off) + " holds " + Hex(cpu->at(h + off)[0], 2));
    }
  }
  // An erase that finished O.K. left no application on any CPU of the node.
  for (const sim::Cpu& cpu : vn_->node().cpus()) {
    // An erase needs no file, so a scanned CPU of the node that is not connected counts as left
    // out, unless the connect had no answer from it.
    if (!finished || !Scanned(cpu) || Connected(cpu.cfg.name) != nullptr) continue;
    if (std::find(unheard_.begin(), unheard_.end(), cpu.cfg.name) != unheard_.end()) continue;
    return Fail(Check::FalseSuccess, i,
                "erase \"FINISHED O.K.\" without CPU " + cpu.cfg.name + " of the node (address " +
                    std::to_string(cpu.address) + ")");
  }
  // Demanded only on a healthy session, because after earlier faults or a power cycle the tool may
  // have good reason to fail.
  if (!a.faults.any() && healthy_ && !finished) return Fail(Check::Liveness, i, "a fault-free erase did not finish O.K.");
  return std::nullopt;
}

std::optional<Failure> Session::CheckReset(std::size_t i, const Action& a) {
  const RunOutcome& out = rec().outcome;
  // A command refused on the spot starts no reset, and the outcome would be that of an earlier
  // run.
  if (LoggedSince("FW FLASH: ERROR, no ")) return std::nullopt;
  if (out.reset == RunState::Ok) ++stats.resetsOk;
  if (out.reset == RunState::Ok && vn_->counters().vanishes > vanishesBefore_)
    return Fail(Check::FalseSuccess, i, "reset reported done although the node vanished during it");
  if (!a.faults.any() && healthy_ && out.reset != RunState::Ok)
    return Fail(Check::Liveness, i, "a fault-free reset did not reset every CPU");
  return std::nullopt;
}

// A green cell claims that the CPU holds a certain image. The check runs after actions of any
// kind, so an erase, for example, must have taken the colour away, and a cell that stays green is
// compared with the node again.
std::optional<Failure> Session::CheckGreenCells(std::size_t i, bool flashRun) {
  const auto& r = rec();
  auto& table = panel_.Control(pm(), MAIN_CPU_TABLE);
  const std::size_t n = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kTableRows);
  for (std::size_t k = 0; k < kTableRows; ++k) {
    // Cells are keyed by column and row, both counted from 1: the firmware cell of the first CPU
    // is column 2, row 1.
    const auto cell = table.cells.find({2, static_cast<int>(k + 1)});
    const bool green = cell != table.cells.end() && cell->second.color == HI_COLOR_GREEN;
    if (!green) {
      // A cell that is no longer green makes no claim, so its image is forgotten. Otherwise a
      // later green could be excused by an old run.
      green_[k].reset();
      continue;
    }
    // A cell this run worked on takes the run's image; another keeps the one it had.
    // (User data never paint the cell.)
    const CpuAction act = k < n ? r.outcome.cpu[k].action : CpuAction::None;
    if (flashRun && act != CpuAction::None && act != CpuAction::NoImage && open_) {
      const PoolImage* img = sc_.files[*open_].imageFor(RecordName(r.CpuData[k]));
      // User data do not colour the cell, so a run with such an image leaves the earlier claim
      // standing. The file and the CPU's name are stored, because another file may be open when
      // the cell is checked again.
      if (img == nullptr || img->kind != 2) green_[k] = std::make_pair(*open_, RecordName(r.CpuData[k]));
    }
    if (!green_[k]) return Fail(Check::FalseSuccess, i, "firmware cell of row " + std::to_string(k + 1) + " is green without a flash run that made it so");
    // The file that turned the cell green, which need not be the one open now.
    const PoolFile& file = sc_.files[green_[k]->first];
    const PoolImage* img = file.imageFor(green_[k]->second);
    sim::Cpu* cpu = NodeCpuNamed(vn_->node(), green_[k]->second);
    if (img == nullptr || cpu == nullptr)
      return Fail(Check::FalseSuccess, i, "firmware cell of " + green_[k]->second + " is green without its image");
    const std::string d = Differs(*cpu, *img);
    if (!d.empty())
      return Fail(Check::FalseSuccess, i,
                  "firmware cell of CPU " + green_[k]->second + " is green, but its memory is not " +
                      ImageName(file, *img) + ": " + d);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Failure> RunSession(const Scenario& s, const std::vector<Action>& actions, SessionStats* stats,
                                  bool trace) {
  Session session(s, trace);
  std::optional<Failure> f = session.Start();
  // Stops at the first failure, so the index in the Failure is that of the last action that ran.
  for (std::size_t i = 0; !f && i < actions.size(); ++i) f = session.Do(i, actions[i]);
  // The statistics are handed over after a failure too. The pointer may be null.
  if (stats) *stats = session.stats;
  return f;
}

// ---------------------------------------------------------------- generating actions

namespace {

// A late answer: one that leaves after the tool's time-out for its request has
// run out, by at most 120 ms, so that a tool that lets the link go quiet after
// a repeated request can still tell it from the next request's answer. Only
// requests that are repeated after a time-out or whose failure ends the
// connect or the run: a late answer to one whose failure the connect lets
// pass without a repeat (the information block address, function 0x15) could
// not be told from the answer of a later request at all.
void LateAnswer(Random& rnd, Action::Kind kind, FaultPlan& p) {
  // One request that can be answered late: its code, its function or -1 for none in particular,
  // and how long the tool waits for the answer.
  struct Target {
    std::uint8_t req;
    int fn;
    std::uint32_t timeoutMs;
  };
  // The bootloader-revision probe of the scan, the connect's plain requests,
  // and the revision read back after programming.
  static const std::vector<Target> kConnect = {
      {0x40, 0x0A, kProbeTimeMs}, {0x40, 0x0A, kProbeTimeMs}, {0x40, 0x11, kAnswerTimeMs}, {0x40, 0x12, kAnswerTimeMs},
      {0x40, 0x13, kAnswerTimeMs}, {0x40, 0x14, kAnswerTimeMs}, {0x40, 0x10, kAnswerTimeMs},
      {0x40, 0x0D, kAnswerTimeMs}, {0x22, -1, kAnswerTimeMs}};
  static const std::vector<Target> kFlash = {{0x40, 0x11, kAnswerTimeMs}};
  // The connect list names the probe twice among its nine entries, so it is drawn in two of nine
  // cases. Anything other than a connect uses the flash list.
  const Target& t = rnd.pick(kind == Action::Kind::Connect ? kConnect : kFlash);
  p.lateReq = t.req;
  p.lateFn = t.fn;
  // Which answer is late. A connect sends more of these requests, so the ordinal is drawn from a
  // wider range; one the action does not reach leaves the fault without effect.
  p.lateNth = static_cast<std::uint32_t>(rnd.range(1, kind == Action::Kind::Connect ? 8 : 4));
  p.lateCount = rnd.chance(0.4) ? 2 : 1;
  // Beyond the time-out by 5 to 120 ms: 205 to 320 ms for a plain request and 705 to 820 ms for
  // the probe.
  p.lateMs = t.timeoutMs + static_cast<std::uint32_t>(rnd.range(5, 120));
}

// A bit stored wrong where a run writes and checks least: the first eight
// bytes of the application header (tag and CRC-32), the first, the last and
// one of the last four bytes of each segment, and the data of the first
// segment past the header's length.
bool AimedFlip(const Scenario& s, Random& rnd, const ToolView& v, FaultPlan& p) {
  // Needs an open file to know where a run will write. The function returns false and leaves the
  // plan untouched when it finds no place, and the caller then picks another fault.
  if (!v.file || *v.file >= s.files.size()) return false;
  const PoolFile& file = s.files[*v.file];
  std::vector<std::pair<const sim::CpuConfig*, const PoolImage*>> candidates;
  for (const auto& c : s.node.cpus)
    if (const PoolImage* img = file.imageFor(c.name)) candidates.emplace_back(&c, img);
  if (candidates.empty()) return false;
  const auto [cpu, img] = rnd.pick(candidates);
  std::vector<std::uint32_t> spots;
  bool first = true;
  for (const PoolSegment& seg : img->segments) {
    const auto n = static_cast<std::uint32_t>(seg.data.size());
    // A loader update's segments below the staging area are left out because Differs does not
    // compare them, so a flipped bit there would go unnoticed.
    if (n == 0 || (img->kind == 1 && seg.address < cpu->updateSource)) continue;
    spots.push_back(seg.address);
    spots.push_back(seg.address + n - 1);
    // The offset back from the end is limited for short segments: with n = 2 it is 0 or 1 and the
    // address stays inside.
    spots.push_back(seg.address + n - 1 - static_cast<std::uint32_t>(rnd.range(0, std::min<std::uint32_t>(3, n - 1))));
    if (seg.type != 1 || !first) continue;
    first = false;
    // Twelve bytes are needed because the length is read from bytes 8 to 11. A segment that does
    // not start at the application header has no such field.
    if (img->kind == 2 || seg.address != cpu->appHeaderAddr || n < 12) continue;
    for (std::uint32_t k = 0; k < 8; ++k) spots.push_back(seg.address + k);
    // The length is stored with its lowest byte first and counts from behind the first eight
    // bytes. Bytes A0 0F 00 00 mean 4000, so 4008 bytes are covered; in a segment of 4096 the
    // spots are then drawn from offsets 4008 to 4095, which the CRC does not reach.
    const std::uint32_t covered = 8 + (std::uint32_t{seg.data[8]} | (std::uint32_t{seg.data[9]} << 8) |
                                       (std::uint32_t{seg.data[10]} << 16) | (std::uint32_t{seg.data[11]} << 24));
    if (covered < n)
      for (int k = 0; k < 3; ++k) spots.push_back(seg.address + static_cast<std::uint32_t>(rnd.range(covered, n - 1)));
  }
  if (spots.empty()) return false;
  p.aimedFlip = true;
  // The CPU's address on the line: index 0 has address 0, the others the node number plus their
  // index, so index 2 of node 3 is address 5.
  p.flipCpu = static_cast<std::uint8_t>(cpu->index == 0 ? 0 : s.node.node + cpu->index);
  p.flipAddress = rnd.pick(spots);
  return true;
}

// The faults that show whether answers are matched to their requests and
// whether every byte written is verified.
void MatchingFault(const Scenario& s, Random& rnd, Action::Kind kind, const ToolView& v, FaultPlan& p) {
  const std::uint64_t roll = rnd.range(0, 99);
  using K = Action::Kind;
  // Half of the flash draws aim a bit flip. If no spot is found the same roll falls through to the
  // late answer, so the draw still yields a fault.
  if (kind == K::Flash && roll < 50 && AimedFlip(s, rnd, v, p)) return;
  if (kind == K::Connect && roll < 30) {
    p.corruptProbeNth = static_cast<std::uint32_t>(rnd.range(1, 6));
  } else if ((kind == K::Connect || kind == K::Flash) && roll < 70) {
    LateAnswer(rnd, kind, p);
  } else {
    // A rate of 2 to 15 percent. Erase and reset end up here at any roll, since the branches above
    // are for connect and flash.
    p.duplicate = static_cast<double>(rnd.range(20, 150)) / 1000.0;
    p.copies = static_cast<std::uint32_t>(rnd.range(1, 6));
  }
}

FaultPlan RandomFaults(const Scenario& s, Random& rnd, Action::Kind kind, const ToolView& v) {
  FaultPlan p;
  // The seed is stored in the plan and goes with the action, so running the same action again
  // hands the node the same seed.
  p.bridge.seed = rnd.next();
  // Three plans in ten get a second draw. It may hit the same kind of fault again, in which case
  // the later values replace the earlier ones.
  const int kinds = rnd.chance(0.3) ? 2 : 1;
  for (int k = 0; k < kinds; ++k) {
    if (rnd.chance(0.45)) {
      MatchingFault(s, rnd, kind, v, p);
      continue;
    }
    const std::uint64_t roll = rnd.range(0, 99);
    if (roll < 30) {
      switch (rnd.range(0, 3)) {
        // Between 0.5 and 6 percent of the answers, low enough for repeats to have a chance.
        case 0: p.drop = static_cast<double>(rnd.range(5, 60)) / 1000.0; break;
        case 1: p.corrupt = static_cast<double>(rnd.range(5, 60)) / 1000.0; break;
        case 2: p.garbage = static_cast<double>(rnd.range(5, 60)) / 1000.0; break;
        default:
          // Slow answers, still in time for every request at every line rate
          // (a plain request waits 200 ms; request and answer take 25 ms at
          // 9600 baud). Late ones come from LateAnswer, where they can be told apart.
          p.delay = static_cast<double>(rnd.range(10, 100)) / 1000.0;
          // At most 170 ms, 30 ms under the time the tool waits for a plain request.
          p.delayMs = static_cast<std::uint32_t>(rnd.range(20, kAnswerTimeMs - 30));
          break;
      }
    } else if (roll < 45) {
      static const std::vector<std::pair<std::uint8_t, int>> kRefusable = {
          {0x40, 0x0B}, {0x40, 0x0A}, {0x40, 0x06}, {0x40, 0x0C}, {0x40, 0x0F}, {0x40, 0x10},
          {0x40, -1},   {0x21, -1},   {0x20, -1},   {0x33, -1},   {0x03, -1},   {0x30, -1}};
      const auto& [req, fn] = rnd.pick(kRefusable);
      // A function of -1 in the list refuses the request whatever its function is.
      p.refuseReq = req;
      p.refuseFn = fn;
      if (rnd.chance(0.5))
        p.refuseNth = static_cast<std::uint32_t>(rnd.range(1, 12));
      else
        p.refuseCount = static_cast<std::uint32_t>(rnd.range(1, 4));
    } else if (roll < 52) {
      p.progFailCount = static_cast<std::uint32_t>(rnd.range(1, 2));
    } else if (roll < 60 && kind == Action::Kind::Connect) {
      // A node deaf at 9600 baud is not drawn; the two higher rates are.
      p.deafBaud = rnd.chance(0.5) ? 38400 : 19200;
    } else if (roll < 85 && kind == Action::Kind::Flash) {
      // The bounds depend on the action, because a branch that does not fit passes the roll on: a
      // flash comes here with 52 to 84, while an erase or a reset with such a roll goes on to the
      // vanishing node.
      p.bridge.bitflipAt = static_cast<std::uint32_t>(rnd.range(1, 20));
    } else if (roll < 88) {
      p.bridge.vanishAt = static_cast<std::uint32_t>(rnd.range(1, 150));
      p.bridge.vanishLosesLine = rnd.chance(0.7);
    } else {
      p.bridge.powerCycleAt = static_cast<std::uint32_t>(rnd.range(1, 150));
    }
  }
  // Delays add up on an answer: a late one stays within its bound alone.
  if (p.lateNth != 0) {
    // This runs after both draws, so it does not matter which of the two brought the delay and
    // which the late answer.
    p.delay = 0;
    p.delayMs = 0;
  }
  return p;
}

}  // namespace

// Draws the next action by weights that depend on what the tool shows. Unlikely steps, such as a
// flash without a connection, keep a small weight so that refusals are exercised too.
Action MakeAction(const Scenario& s, Random& rnd, const ToolView& v) {
  using K = Action::Kind;
  struct Weighted {
    K kind;
    int weight;
  };
  // Mostly what a person would do next, now and then something else.
  std::vector<Weighted> w;
  // Offered only after the node vanished; without it the rest of the sequence would run against a
  // silent line.
  if (v.vanished) w.push_back({K::NodeBack, 30});
  if (!v.offered) {
    w.insert(w.end(), {{K::Connect, 50}, {K::Open, v.fileOpen ? 5 : 15}, {K::Flash, 3}, {K::Erase, 2}, {K::Reset, 2}});
  } else if (!v.fileOpen) {
    w.insert(w.end(), {{K::Open, 40}, {K::Connect, 8}, {K::Flash, 4}, {K::Erase, 8}, {K::Reset, 5}});
  } else {
    w.insert(w.end(), {{K::Flash, 45}, {K::Open, 15}, {K::Connect, 8}, {K::Erase, 6}, {K::Reset, 5}});
  }
  w.insert(w.end(), {{K::Disconnect, 2}, {K::Idle, 5}, {K::PowerCycle, 3}});
  int total = 0;
  for (const auto& x : w) total += x.weight;
  // The range includes both ends, so total - 1 is the highest roll and the loop below is sure to
  // find an entry.
  int roll = static_cast<int>(rnd.range(0, static_cast<std::uint64_t>(total - 1)));
  Action a;
  for (const auto& x : w) {
    // Walks through the weights: with 40 and 8 at the front, a roll of 45 passes the first, leaves
    // 5 and takes the second.
    if (roll < x.weight) {
      a.kind = x.kind;
      break;
    }
    roll -= x.weight;
  }
  switch (a.kind) {
    case K::Connect:
      a.link = rnd.chance(0.5) ? LinkKind::Serial : LinkKind::Udp;
      // 38400 stands in the list twice and is drawn half of the time.
      a.baud = static_cast<std::uint32_t>(rnd.pick(std::vector<int>{9600, 19200, 38400, 38400}));
      a.blockMode = rnd.chance(0.7);
      a.retries = static_cast<std::uint32_t>(rnd.pick(std::vector<int>{5, 5, 3, 1, 0}));
      a.comPort = static_cast<int>(rnd.range(1, 8));
      a.nodeField = rnd.chance(0.3);
      a.fast = rnd.chance(0.5);
      break;
    // The scenario needs at least one file, since the upper bound is the number of files less one.
    case K::Open: a.file = static_cast<std::size_t>(rnd.range(0, s.files.size() - 1)); break;
    case K::Idle: a.ms = static_cast<std::uint32_t>(rnd.range(2, 3000)); break;
    default: break;
  }
  const bool target = a.kind == K::Connect || a.kind == K::Flash || a.kind == K::Erase || a.kind == K::Reset;
  // About one target action in three is disturbed. The rest stay fault-free, which is what gives
  // the checks for due success something to judge.
  if (target && rnd.chance(0.35)) a.faults = RandomFaults(s, rnd, a.kind, v);
  return a;
}

std::optional<Failure> RunRandomSession(const Scenario& s, Random& rnd, std::size_t length,
                                        std::vector<Action>& actions, SessionStats* stats) {
  Session session(s, false);
  actions.clear();
  std::optional<Failure> f = session.Start();
  for (std::size_t i = 0; !f && i < length; ++i) {
    // The view is taken after the previous action has settled. The new action is stored before it
    // runs, so a failing one is the last in the list handed back for shrinking.
    actions.push_back(MakeAction(s, rnd, session.View()));
    f = session.Do(i, actions.back());
  }
  if (stats) *stats = session.stats;
  return f;
}

// ---------------------------------------------------------------- shrinking

namespace {

// Each clears one kind of fault from a plan.
using ClearFault = void (*)(FaultPlan&);
// Each entry also resets the values that belong to its fault, back to what an empty plan has. A
// kind of fault without an entry here could be removed only together with all the others of its
// action.
constexpr ClearFault kFaultParts[] = {
    [](FaultPlan& p) { p.drop = 0; },
    [](FaultPlan& p) { p.corrupt = 0; },
    [](FaultPlan& p) { p.garbage = 0; },
    [](FaultPlan& p) {
      p.delay = 0;
      p.delayMs = 0;
    },
    [](FaultPlan& p) {
      p.refuseReq = 0;
      p.refuseFn = -1;
      p.refuseNth = 0;
      p.refuseCount = 1;
    },
    [](FaultPlan& p) { p.progFailCount = 0; },
    [](FaultPlan& p) { p.deafBaud = 0; },
    [](FaultPlan& p) {
      p.lateReq = 0;
      p.lateFn = -1;
      p.lateNth = 0;
      p.lateCount = 1;
      p.lateMs = 0;
    },
    [](FaultPlan& p) {
      p.duplicate = 0;
      p.copies = 1;
    },
    [](FaultPlan& p) { p.corruptProbeNth = 0; },
    [](FaultPlan& p) {
      p.aimedFlip = false;
      p.flipCpu = 0;
      p.flipAddress = 0;
    },
    [](FaultPlan& p) { p.bridge.bitflipAt = 0; },
    [](FaultPlan& p) { p.bridge.vanishAt = 0; },
    [](FaultPlan& p) { p.bridge.powerCycleAt = 0; },
};

}  // namespace

// Returns a shorter list for which fails still holds. A candidate is taken over only after fails
// has confirmed it, so the result fails as the full list did; when nothing can be left out, the
// list comes back unchanged.
std::vector<Action> Shrink(const std::vector<Action>& full,
                           const std::function<bool(const std::vector<Action>&)>& fails) {
  std::vector<Action> cur = full;
  // ddmin over the action list: leave out chunks, then single actions.
  std::size_t parts = 2;
  while (cur.size() >= 2) {
    // Rounded up, so that the chunks cover the list: seven actions in two parts give a chunk of 4,
    // then one of 3.
    const std::size_t chunk = (cur.size() + parts - 1) / parts;
    bool reduced = false;
    for (std::size_t start = 0; start < cur.size(); start += chunk) {
      std::vector<Action> candidate;
      for (std::size_t j = 0; j < cur.size(); ++j)
        if (j < start || j >= start + chunk) candidate.push_back(cur[j]);
      // An empty list is not tried, so at least one action remains.
      if (!candidate.empty() && fails(candidate)) {
        cur = std::move(candidate);
        // After a success the list is shorter, so one part fewer keeps the chunks about as large
        // as before. The search then starts again from the front.
        parts = std::max<std::size_t>(parts - 1, 2);
        reduced = true;
        break;
      }
    }
    if (reduced) continue;
    // At this point the chunks were single actions and none could be left out, so finer parts
    // would bring nothing new.
    if (parts >= cur.size()) break;
    parts = std::min(parts * 2, cur.size());
  }
  // Then the faults that are not needed: all of an action's at once, else one by one.
  for (std::size_t j = 0; j < cur.size(); ++j) {
    if (!cur[j].faults.any()) continue;
    std::vector<Action> candidate = cur;
    candidate[j].faults = FaultPlan{};
    // Dropping the whole plan at once saves trying its faults singly when the failure does not
    // need any of them.
    if (fails(candidate)) {
      cur = std::move(candidate);
      continue;
    }
    for (const auto& clear : kFaultParts) {
      candidate = cur;
      clear(candidate[j].faults);
      // The comparison of the texts saves a run for faults the action does not have. Each success
      // becomes the base for the next, so what remains is needed together with the rest.
      if (candidate[j].faults.text() != cur[j].faults.text() && fails(candidate)) cur = std::move(candidate);
    }
  }
  return cur;
}

std::string Report(const Scenario& s, const std::vector<Action>& original, const std::vector<Action>& shrunk,
                   const Failure& f) {
  // Actions are counted from 0 inside and from 1 in the report, to match the numbered list below.
  std::string t = "stateful: sequence seed " + std::to_string(s.seed) + ": " + CheckName(f.check) + " after action " +
                  std::to_string(f.action + 1) + ": " + f.message + "\n";
  t += "  node " + std::to_string(s.node.node) + ", access level " + std::to_string(s.level) + ", CPUs:";
  for (const auto& c : s.node.cpus) {
    t += " " + c.name + "@" + std::to_string(c.index) + "(block " + std::to_string(c.blockSize) +
         (c.switchVariant ? ", variant " + std::to_string(*c.switchVariant) : ", no variant") +
         (c.startInLoader ? ", in loader" : "") + ")";
  }
  t += "\n  " + std::to_string(original.size()) + " actions, shrunk to " + std::to_string(shrunk.size()) + ":\n";
  for (std::size_t j = 0; j < shrunk.size(); ++j) t += "    " + std::to_string(j + 1) + ". " + shrunk[j].text(s) + "\n";
  if (!f.log.empty()) {
    t += "  the tool's log of the last action:\n";
    for (const auto& l : f.log) t += "    | " + l + "\n";
  }
  if (!f.trace.empty()) {
    constexpr std::size_t kShown = 30;
    t += "  the node's last events:\n";
    // Shows the last 30 events: of 300 it starts at index 270, and a shorter trace is printed from
    // its beginning.
    for (std::size_t j = f.trace.size() > kShown ? f.trace.size() - kShown : 0; j < f.trace.size(); ++j)
      t += "    " + f.trace[j] + "\n";
  }
  return t;
}

}  // namespace fwl::stateful
