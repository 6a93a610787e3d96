#pragma once
// The stateful random test: sequences of operator actions on one FirmwareLoader
// against the simulated node in virtual time, with faults, and after every
// action the checks that a person must be able to trust:
//   - "FW FLASH: FINISHED O.K.", a skipped or flashed CPU and a green firmware
//     cell mean that the CPU holds that image, every data segment, byte for
//     byte, the application header included; a run that finished O.K. covers
//     every CPU of the node the file has an image for; an erase run that
//     finished O.K. left no application behind on any CPU of the node;
//   - a successful connect found every CPU of the node that answered it, each
//     at its own address, and every value it shows (name, revisions, CRC
//     lines and state, block size) is that CPU's own;
//   - an answer is never taken for another request: the tool sends nothing
//     but the scan's probe to an address where no CPU sits;
//   - every action ends within its time budget (no hang);
//   - the link state shown matches the port (connected means an open,
//     working port; a closed link leaves no port or socket open; a line that
//     hung up is never reported as a success);
//   - a fault-free action on a healthy session does its job.
// A failing sequence is replayed with actions left out (delta debugging) until
// no action can go, and reported with its seed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/node_config.h"
#include "sim/virtual_link.h"
#include "tests/stateful/scenario.h"

namespace fwl::stateful {

enum class LinkKind : std::uint8_t { Serial, Udp };

// Faults armed for the duration of one action.
struct FaultPlan {
  double drop = 0, corrupt = 0, garbage = 0, delay = 0;  // fractions of the answers
  std::uint32_t delayMs = 0;
  std::uint32_t refuseNth = 0;  // the nth request of code refuseReq is refused (refuseCount times)
  std::uint8_t refuseReq = 0;
  int refuseFn = -1;
  std::uint32_t refuseCount = 1;
  std::uint32_t progFailAt = 0;  // program requests fail (progFailCount times)
  std::uint32_t progFailCount = 0;
  std::uint32_t deafBaud = 0;
  // Answers later than the tool's time-out: the lateNth answer to request
  // lateReq (function lateFn, -1: any), and lateCount - 1 after it, leave
  // lateMs after their request.
  std::uint8_t lateReq = 0;
  int lateFn = -1;
  std::uint32_t lateNth = 0, lateCount = 1, lateMs = 0;
  double duplicate = 0;  // a fraction of the answers goes out 1 + copies times
  std::uint32_t copies = 1;
  std::uint32_t corruptProbeNth = 0;  // the nth answer to the bootloader-revision probe (0x40, 0x0A) is corrupted
  // The first program request on CPU flipCpu that covers flipAddress stores a bit there wrong.
  bool aimedFlip = false;
  std::uint8_t flipCpu = 0;
  std::uint32_t flipAddress = 0;
  sim::BridgeFaults bridge{};

  bool any() const;
  std::string text() const;
};

struct Action {
  // Tamper changes the node's memory behind the tool's back (a bit of the first
  // CPU at `address`); it is never generated, it shows that the checks see it.
  enum class Kind : std::uint8_t { Connect, Disconnect, Open, Flash, Erase, Reset, Idle, PowerCycle, NodeBack, Tamper };
  Kind kind = Kind::Idle;
  // Connect
  LinkKind link = LinkKind::Serial;
  std::uint32_t baud = 38400;
  bool blockMode = true;
  std::uint32_t retries = 3;
  int comPort = 1;
  bool nodeField = false;  // enter the node-number field first (drops the connection)
  bool fast = false;       // answer-driven stepping (settings panel)
  // Open
  std::size_t file = 0;
  // Idle
  std::uint32_t ms = 0;
  // Tamper
  std::uint32_t address = 0;
  // Connect, Flash, Erase, Reset
  FaultPlan faults{};

  std::string text(const Scenario& s) const;
};

enum class Check : std::uint8_t {
  None,
  FalseSuccess,  // a success, skip or green cell the node's memory does not bear out
  Hang,          // an action outlived its time budget
  LinkState,     // the link shown does not match the port
  Liveness,      // a fault-free action on a healthy session failed
  Consistency,   // the log and the result records disagree
  Mismatch,      // the tool acted on an answer that belonged to another request
  Setup,         // the harness itself could not start
};
const char* CheckName(Check c);

struct Failure {
  Check check = Check::None;
  std::size_t action = 0;  // index of the action after which it was found
  std::string message;
  std::vector<std::string> log;    // the tool's log lines of that action
  std::vector<std::string> trace;  // the node's last events
};

struct SessionStats {
  std::size_t actions = 0;
  std::size_t flashOk = 0, flashFailed = 0, skips = 0, cpusFlashed = 0, erasesOk = 0, connectsOk = 0,
              connectsFailed = 0, resetsOk = 0, bootUpdates = 0;
  std::size_t bitflips = 0, vanishes = 0, powerCycles = 0;
  std::int64_t virtualMs = 0;
};

// Runs the actions on a fresh loader and node; the first failed check, if any.
std::optional<Failure> RunSession(const Scenario& s, const std::vector<Action>& actions, SessionStats* stats = nullptr,
                                  bool trace = false);

// What the tool shows, for choosing the next action as a person would.
struct ToolView {
  bool offered = false;   // the target commands are offered (a connect succeeded)
  bool fileOpen = false;  // a firmware file is open
  bool vanished = false;  // the node is gone (the harness knows, the tool may not)
  std::optional<std::size_t> file;  // the pool file the tool holds open
};

// The next action, drawn with weights that follow what the tool shows.
Action MakeAction(const Scenario& s, Random& rnd, const ToolView& view);

// Runs `length` actions drawn one after another from what the tool shows;
// `actions` receives them, for a replay with RunSession.
std::optional<Failure> RunRandomSession(const Scenario& s, Random& rnd, std::size_t length,
                                        std::vector<Action>& actions, SessionStats* stats = nullptr);

// Delta debugging: the shortest sub-list (by leaving actions out, then their
// faults) for which fails() still holds. fails(full) must hold.
std::vector<Action> Shrink(const std::vector<Action>& full,
                           const std::function<bool(const std::vector<Action>&)>& fails);

// The report of one failing sequence: seed, check, the shrunk action list.
std::string Report(const Scenario& s, const std::vector<Action>& original, const std::vector<Action>& shrunk,
                   const Failure& f);

}  // namespace fwl::stateful
