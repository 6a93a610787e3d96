// fwl-nodesim: a simulated controller node on a pseudo-terminal and/or a UDP
// gateway on the loopback interface, for trying fwloader without hardware.

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "sim/node_sim.h"

namespace {

// The --help footer states these values, so both must change together. kExitLink also stands for a
// memory file that could not be written at the end.
constexpr int kExitStopped = 0;
constexpr int kExitLink = 1;
constexpr int kExitUsage = 2;

// A year in seconds, 31,536,000, which fits a 32-bit unsigned; --run-for accepts nothing above it.
constexpr unsigned kMaxRunFor = 86400u * 365u;

// Numbers on the command line are written as in node files: decimal or 0x hex.
// The text is turned into plain decimal before CLI11 converts it, so that its own
// reading (a leading 0 as octal, "-1" wrapped to the largest unsigned value) never applies.
CLI::Validator wholeNumber() {
  // CLI11 takes an empty string as success and other text as the error message. The function
  // rewrites its argument, so it has to be attached with transform() and not check() for the new
  // text to reach the conversion: 0x1F goes on as 31. A range check on the same option then sees
  // the decimal form.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto v = fwl::sim::parseUnsigned(text, ~std::uint64_t{0});
        if (!v) return "'" + text + "' is not a whole number (decimal or 0x hex)";
        text = std::to_string(*v);
        return std::string();
      },
      "", "whole number");
}

CLI::Validator loopbackAddress() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto ip = fwl::sim::ipv4WireForm(text);
        if (!ip || (*ip)[0] != 127) return "'" + text + "' is not a loopback address (127.x.x.x)";
        return std::string();
      },
      "", "loopback address");
}

CLI::Validator faultDescription() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // Only the error text matters here; the parsed fault is dropped, and main parses the same
        // text again when it fills the node's fault list.
        fwl::sim::FaultSpec f;
        std::string err;
        return fwl::sim::parseFaultSpec(text, f, err) ? std::string() : err;
      },
      "", "fault description");
}

const char* const kFooter =
    "Faults (--fault, may be repeated): kind:key=value,... e.g. drop:nth=3, corrupt:rate=0.1,\n"
    "delay:ms=300, refuse:req=0x40,fn=0x0B, deaf:baud=38400, progfail:count=2, garbage:nth=5,len=4,\n"
    "bitflip:nth=2, vanish:req=0x21,nth=5, powercycle:req=0x21,nth=3, duplicate:rate=0.1,count=3\n"
    "\n"
    "The link lines and \"ready\" go to stdout, the node summary to stderr.\n"
    "Exit status: 0 stopped, 1 a link could not be opened or the memory file not written,\n"
    "2 usage, node file or memory file error.";

// True for whatever stat() can reach, a directory included. It is false on every failure, so a
// path that cannot be looked up counts as a memory file that does not exist yet.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Puts a saved memory into the node just built: the flash contents and loader
// revisions, and each CPU starts again as it would with that flash.
void applyMemory(fwl::sim::Node& n, const std::vector<fwl::sim::CpuMemory>& memory) {
  using fwl::sim::CpuMode;
  // Records are matched by CPU index, not by position; a CPU without a record keeps what the node
  // description gave it.
  for (const auto& m : memory) {
    fwl::sim::Cpu* c = n.cpuByIndex(m.index);
    if (c == nullptr || c->flash.size() != m.flash.size()) continue;  // checked when read
    c->flash = m.flash;
    c->bootRev = m.bootRevision;
    // The same rule as powerUpMode() in sim/node.cpp, so the two must stay in step. It has to
    // follow the flash assignment, because appValid() computes its checksum over the new contents.
    c->mode = (!c->cfg.startInLoader && c->appValid()) ? CpuMode::Application : CpuMode::Loader;
  }
}

// Returns copies of the flash, so main can write the file after withNode() has returned.
std::vector<fwl::sim::CpuMemory> currentMemory(const fwl::sim::Node& n) {
  std::vector<fwl::sim::CpuMemory> out;
  for (const auto& c : n.cpus()) out.push_back({c.cfg.index, c.cfg.flashBase, c.bootRev, c.flash});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fwl::sim;
  SimOptions opt;
  std::string nodeFile;
  unsigned nodeNumber = 0;
  // Copied into the options only when --seed was given, so this initial value does not displace a
  // seed from the node file.
  std::uint64_t seed = 1;
  std::vector<std::string> faultTexts;
  unsigned runFor = 0;
  bool quiet = false;
  bool noSerial = false;
  std::string memoryFile;

  CLI::App app("fwl-nodesim: a simulated controller node for fwloader, on a pseudo-terminal\n"
               "and/or a UDP gateway on the loopback interface.",
               "fwl-nodesim");
  app.footer(kFooter);
  app.add_option("--node-file", nodeFile, "node description (JSON); without it: the built-in demo node")
      ->type_name("FILE");
  auto* nodeOpt = app.add_option("--node", nodeNumber, "node number 0..255, overrides the file")
                      ->type_name("N")
                      ->transform(wholeNumber())
                      ->check(CLI::Range(0u, 255u).description(""));
  auto* noSerialOpt = app.add_flag("--no-serial", noSerial, "no pseudo-terminal");
  app.add_option("--link", opt.linkPath, "make PATH a symbolic link to the pseudo-terminal (removed at exit)")
      ->type_name("PATH")
      ->excludes(noSerialOpt);
  auto* udpOpt = app.add_option("--udp", opt.udpPort, "run the Ethernet gateway on PORT (0: any free port)")
                     ->type_name("PORT")
                     ->transform(wholeNumber())
                     ->check(CLI::Range(0u, 65535u).description(""));
  app.add_option("--bind", opt.bindIp, "loopback address for the gateway (default 127.0.0.1)")
      ->type_name("IP")
      ->check(loopbackAddress())
      ->needs(udpOpt);
  app.add_flag("--pace", opt.pace, "serial bytes take bytes x 10 / baud seconds");
  app.add_option("--latency", opt.latencyMs,
                 "every answer leaves MS after its request arrived (adapter latency timer plus the target's "
                 "reaction; default 0)")
      ->type_name("MS")
      ->transform(wholeNumber())
      ->check(CLI::Range(0u, 10000u).description(""));
  app.add_option("--program-time", opt.programMsPerKiB,
                 "a program request takes MS per KiB it programs before its answer leaves (default 0)")
      ->type_name("MS")
      ->check(CLI::Range(0.0, 1000.0).description(""));
  app.add_option("--transcript", opt.transcriptPath, "write every request, answer and event as JSON lines")
      ->type_name("FILE");
  app.add_option("--memory", memoryFile,
                 "keep the CPUs' flash memory in FILE: loaded at start when FILE exists, written at exit")
      ->type_name("FILE");
  // There is no range check, as wholeNumber() already limits the text to 64 bits and each such
  // number will do as a seed.
  auto* seedOpt = app.add_option("--seed", seed, "seed of the fault fractions (else the file's, else 1)")
      ->type_name("N")
      ->transform(wholeNumber());
  // The target is a vector, so without allow_extra_args(false) one --fault would go on taking the
  // words after it as further faults.
  app.add_option("--fault", faultTexts, "add a fault (see below)")
      ->type_name("SPEC")
      ->allow_extra_args(false)
      ->check(faultDescription());
  app.add_option("--run-for", runFor, "stop after this time, at most a year (default: until SIGINT/SIGTERM)")
      ->type_name("SECONDS")
      ->transform(wholeNumber())
      ->check(CLI::Range(0u, kMaxRunFor).description(""));
  app.add_flag("--quiet", quiet, "print only the link lines");

  try {
    app.parse(argc, argv);
    // This rule spans two options, so it is checked after parsing. Throwing a CLI11 error sends it
    // down the same path as other usage errors: a message on stderr and status 2.
    if (noSerial && udpOpt->count() == 0)
      throw CLI::ValidationError("neither link asked for: --no-serial needs --udp PORT");
    // The code below takes an empty string to mean that the option was not given. Without this
    // check an empty --memory, for instance, would run normally and save nothing.
    for (const char* o : {"--node-file", "--link", "--transcript", "--memory"}) {
      const auto* given = app.get_option(o);
      if (given->count() > 0 && given->as<std::string>().empty())
        throw CLI::ValidationError(std::string(o) + " needs a non-empty value");
    }
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp derives from ParseError, so it must be caught first; exit() then prints the help
    // text and returns 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "fwl-nodesim: %s\nRun with --help for more information.\n", e.what());
    return kExitUsage;
  }
  opt.serial = !noSerial;
  opt.udp = udpOpt->count() > 0;


  if (!nodeFile.empty()) {
    std::string err;
    if (!loadNodeFile(nodeFile, opt.node, err)) {
      std::fprintf(stderr, "fwl-nodesim: %s\n", err.c_str());
      return kExitUsage;
    }
    // Relative image paths are resolved against the node file's directory: nodes/a.json gives
    // "nodes" and a.json gives ".". For /a.json the part before the slash is empty, which the next
    // step turns into "/".
    auto slash = nodeFile.rfind('/');
    opt.baseDir = slash == std::string::npos ? "." : nodeFile.substr(0, slash);
    if (opt.baseDir.empty()) opt.baseDir = "/";
  }
  // The count is tested and not the value, because 0 is a valid node number.
  if (nodeOpt->count() > 0) opt.node.node = static_cast<std::uint8_t>(nodeNumber);
  if (seedOpt->count() > 0) opt.node.seed = seed;
  for (const auto& text : faultTexts) {
    FaultSpec f;
    std::string err;
    if (!parseFaultSpec(text, f, err)) {  // checked while parsing; kept for safety
      std::fprintf(stderr, "fwl-nodesim: %s\n", err.c_str());
      return kExitUsage;
    }
    // Command line faults are added to those of the node description; they do not replace them.
    opt.node.faults.push_back(f);
  }
  opt.keepTranscript = false;

  std::vector<CpuMemory> memory;
  // A missing file is no error: the node starts from its description and the file is first written
  // at exit. A file that fails to load ends the program here, before a link is opened.
  const bool haveMemory = !memoryFile.empty() && fileExists(memoryFile);
  if (haveMemory) {
    std::string err;
    if (!loadNodeMemory(memoryFile, opt.node, memory, err)) {
      std::fprintf(stderr, "fwl-nodesim: %s (remove it to start from the node description)\n",
                   err.c_str());
      return kExitUsage;
    }
  }

  // The signals are taken by sigwait below, not by a handler in some thread.
  sigset_t sigs;
  // The mask must be in place before the simulator starts, as new threads inherit it from their
  // creator. sigwait() also needs these signals blocked; otherwise their default action would end
  // the process before the memory is saved.
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // When the reader of a pipe goes away, a write then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  NodeSim sim(opt);
  std::string err;
  if (!sim.start(err)) {
    std::fprintf(stderr, "fwl-nodesim: %s\n", err.c_str());
    return kExitLink;
  }
  // Before "ready": nobody talks to the node yet.
  if (haveMemory) sim.withNode([&](Node& n) {
    applyMemory(n, memory);
    return 0;
  });
  if (opt.serial) std::printf("serial: %s\n", sim.devicePath().c_str());
  if (opt.serial && !opt.linkPath.empty())
    std::printf("link: %s -> %s\n", opt.linkPath.c_str(), sim.devicePath().c_str());
  // The port is asked of the simulator because opt.udpPort may be 0, which means any free port.
  if (opt.udp) std::printf("udp: %s:%u\n", opt.bindIp.c_str(), sim.udpPort());
  std::printf("ready\n");
  // Stdout is fully buffered when it is a pipe, so without the flush a script waiting for "ready"
  // would not see it while the node runs.
  std::fflush(stdout);
  if (!quiet) {
    if (haveMemory) std::fprintf(stderr, "fwl-nodesim: memory from %s\n", memoryFile.c_str());
    sim.withNode([&](Node& n) {
      // Only the links that were opened.
      std::string links;
      // Each part brings its own leading comma, so the line reads correctly with one link or with
      // both.
      if (opt.serial) links += ", serial line at " + n.lineDescription() + " baud";
      if (opt.udp) links += ", UDP gateway " + opt.bindIp + ":" + std::to_string(sim.udpPort());
      std::fprintf(stderr, "fwl-nodesim: node %u%s\n", n.nodeNumber(), links.c_str());
      for (const auto& c : n.cpus()) {
        std::fprintf(stderr,
                     "fwl-nodesim: cpu address %3u index %u %-8s bootloader P%04u-%02u, %s, "
                     "application %s\n",
                     c.address, c.cfg.index, c.cfg.name.c_str(), c.bootRev.number, c.bootRev.index,
                     cpuModeName(c.mode), c.headerTagValid() ? "present" : "empty");
      }
      return 0;
    });
    for (const auto& note : sim.notes()) std::fprintf(stderr, "fwl-nodesim: note: %s\n", note.c_str());
  }

  int sig = 0;
  if (runFor > 0) {
    timespec ts{static_cast<time_t>(runFor), 0};
    // The result is not examined: a signal and the end of the time both lead to the same stop and
    // memory save.
    sig = sigtimedwait(&sigs, nullptr, &ts);
  } else {
    sigwait(&sigs, &sig);
  }
  sim.stop();
  int status = kExitStopped;
  if (!memoryFile.empty()) {
    // The snapshot is taken after stop(), so it includes what was programmed while the node was
    // serving.
    auto now = sim.withNode([](Node& n) { return currentMemory(n); });
    if (!saveNodeMemory(memoryFile, now, err)) {
      std::fprintf(stderr, "fwl-nodesim: %s\n", err.c_str());
      // The node itself ran normally, but a script must be able to tell that its flash contents
      // were not kept.
      status = kExitLink;
    } else if (!quiet) {
      std::fprintf(stderr, "fwl-nodesim: memory saved to %s\n", memoryFile.c_str());
    }
  }
  if (!quiet) std::fprintf(stderr, "fwl-nodesim: stopped\n");
  return status;
}
