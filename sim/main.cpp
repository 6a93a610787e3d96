// fwl-nodesim: a simulated controller node on a pseudo-terminal and/or a UDP
// gateway on the loopback interface, for trying fwloader without hardware.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "sim/node_sim.h"

namespace {

const char* kUsage =
    "usage: fwl-nodesim [--node-file FILE] [--node N] [--no-serial] [--link PATH]\n"
    "                   [--udp PORT] [--bind IP] [--pace] [--transcript FILE]\n"
    "                   [--seed N] [--fault SPEC]... [--run-for SECONDS] [--quiet]\n"
    "  --node-file FILE   node description (JSON); without it: the built-in demo node\n"
    "  --node N           node number (0..255), overrides the file\n"
    "  --no-serial        no pseudo-terminal\n"
    "  --link PATH        make PATH a symbolic link to the pseudo-terminal\n"
    "  --udp PORT         run the Ethernet gateway on PORT (0: any free port)\n"
    "  --bind IP          loopback address for the gateway (default 127.0.0.1)\n"
    "  --pace             serial bytes take bytes x 10 / baud seconds\n"
    "  --transcript FILE  write every request and answer as JSON lines\n"
    "  --seed N           seed of the fault fractions\n"
    "  --fault SPEC       kind:key=value,... e.g. drop:nth=3, corrupt:rate=0.1,\n"
    "                     delay:ms=300, refuse:req=0x40,fn=0x0B, deaf:baud=38400,\n"
    "                     progfail:count=2, garbage:nth=5,len=4\n"
    "  --run-for SECONDS  stop after this time (default: until SIGINT/SIGTERM)\n"
    "  --quiet            print only the link lines\n";

int usage(const std::string& msg) {
  if (!msg.empty()) std::fprintf(stderr, "fwl-nodesim: %s\n", msg.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fwl::sim;
  SimOptions opt;
  std::string nodeFile;
  std::optional<unsigned> nodeNumber;
  std::optional<std::uint64_t> seed;
  std::vector<FaultSpec> faults;
  double runFor = 0;
  bool quiet = false;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--node-file") {
      if (!value(nodeFile)) return usage("--node-file needs a file");
    } else if (a == "--node") {
      if (!value(v)) return usage("--node needs a number");
      auto n = parseUnsigned(v, 255);
      if (!n) return usage("--node: 0..255");
      nodeNumber = static_cast<unsigned>(*n);
    } else if (a == "--no-serial") {
      opt.serial = false;
    } else if (a == "--link") {
      if (!value(opt.linkPath) || opt.linkPath.empty()) return usage("--link needs a path");
    } else if (a == "--udp") {
      if (!value(v)) return usage("--udp needs a port");
      auto p = parseUnsigned(v, 65535);
      if (!p) return usage("--udp: port 0..65535");
      opt.udp = true;
      opt.udpPort = static_cast<std::uint16_t>(*p);
    } else if (a == "--bind") {
      if (!value(opt.bindIp)) return usage("--bind needs an address");
    } else if (a == "--pace") {
      opt.pace = true;
    } else if (a == "--transcript") {
      if (!value(opt.transcriptPath) || opt.transcriptPath.empty())
        return usage("--transcript needs a file");
    } else if (a == "--seed") {
      if (!value(v)) return usage("--seed needs a number");
      auto s = parseUnsigned(v, ~std::uint64_t{0});
      if (!s) return usage("--seed: a whole number");
      seed = *s;
    } else if (a == "--fault") {
      if (!value(v)) return usage("--fault needs a fault description");
      FaultSpec f;
      std::string err;
      if (!parseFaultSpec(v, f, err)) return usage(err);
      faults.push_back(f);
    } else if (a == "--run-for") {
      if (!value(v)) return usage("--run-for needs seconds");
      auto s = parseUnsigned(v, 86400 * 365);
      if (!s) return usage("--run-for: whole seconds");
      runFor = static_cast<double>(*s);
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return usage("unknown argument '" + a + "'");
    }
  }

  if (!opt.serial && !opt.udp) return usage("neither a serial line nor a UDP gateway asked for (--no-serial needs --udp)");

  if (!nodeFile.empty()) {
    std::string err;
    if (!loadNodeFile(nodeFile, opt.node, err)) {
      std::fprintf(stderr, "fwl-nodesim: %s\n", err.c_str());
      return 2;
    }
    auto slash = nodeFile.rfind('/');
    opt.baseDir = slash == std::string::npos ? "." : nodeFile.substr(0, slash);
    if (opt.baseDir.empty()) opt.baseDir = "/";
  }
  if (nodeNumber) opt.node.node = static_cast<std::uint8_t>(*nodeNumber);
  if (seed) opt.node.seed = *seed;
  for (const auto& f : faults) opt.node.faults.push_back(f);
  opt.keepTranscript = false;

  // The signals are taken by sigwait below, not by a handler in some thread.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  NodeSim sim(opt);
  std::string err;
  if (!sim.start(err)) {
    std::fprintf(stderr, "fwl-nodesim: %s\n", err.c_str());
    return 1;
  }
  if (opt.serial) std::printf("serial: %s\n", sim.devicePath().c_str());
  if (opt.serial && !opt.linkPath.empty())
    std::printf("link: %s -> %s\n", opt.linkPath.c_str(), sim.devicePath().c_str());
  if (opt.udp) std::printf("udp: %s:%u\n", opt.bindIp.c_str(), sim.udpPort());
  std::printf("ready\n");
  std::fflush(stdout);
  if (!quiet) {
    sim.withNode([&](Node& n) {
      // Only the links that were opened.
      std::string links;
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
    sig = sigtimedwait(&sigs, nullptr, &ts);
  } else {
    sigwait(&sigs, &sig);
  }
  sim.stop();
  if (!quiet) std::fprintf(stderr, "fwl-nodesim: stopped\n");
  return 0;
}
