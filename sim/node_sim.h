#pragma once
// The simulated node on real links: a pseudo-terminal it creates itself (the
// serial line, with the line rate read from the terminal settings the tool
// made) and the Ethernet gateway on a UDP port of the loopback interface. One
// thread runs the node in real time; tests start it in-process and look at the
// node and the transcript while it runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/node.h"
#include "sim/transcript.h"

namespace fwl::sim {

struct SimOptions {
  NodeConfig node = defaultNodeConfig();
  std::string baseDir;          // folder of the node file, for relative image paths
  bool serial = true;           // create a pseudo-terminal
  std::string linkPath;         // also make a symbolic link to it here
  bool udp = false;             // run the gateway
  std::uint16_t udpPort = 49152;  // 0: any free port
  std::string bindIp = "127.0.0.1";  // loopback only (127.0.0.0/8)
  bool pace = false;            // bytes take bytes x 10 / baud seconds on the serial line
  // Answer turn-around: every answer leaves this long after its request has
  // arrived (a USB adapter's latency timer plus the target's reaction), and a
  // program request (0x21) takes this long per KiB it programs on top.
  std::uint32_t latencyMs = 0;
  double programMsPerKiB = 0;
  std::string transcriptPath;   // JSON lines
  bool keepTranscript = true;   // in memory, for tests
  std::size_t transcriptCap = 200000;
};

struct SimStats {
  std::size_t maxFrameBytes = 0;     // most bytes held for a frame between two reads
  std::size_t maxPendingAnswers = 0;
  std::size_t maxPendingInput = 0;   // paced input chunks waiting for their line time
  std::uint64_t requests = 0;
  std::uint64_t answers = 0;
  std::uint64_t noiseBytes = 0;
  std::uint64_t discardedBytes = 0;  // bad frames, overflow, time-outs
};

class NodeSim {
 public:
  explicit NodeSim(SimOptions opt);
  ~NodeSim();
  NodeSim(const NodeSim&) = delete;
  NodeSim& operator=(const NodeSim&) = delete;

  // Builds the node, opens the links and starts the thread.
  bool start(std::string& error);
  void stop();

  const std::string& devicePath() const { return ptyPath_; }
  std::uint16_t udpPort() const { return boundPort_; }
  std::vector<std::string> notes() const;

  std::vector<TranscriptEntry> transcript() const;
  void clearTranscript();
  SimStats stats() const;

  // Runs f on the node while the simulator thread is held off.
  template <class F>
  auto withNode(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(*node_);
  }

  // Adds a fault while running (tests).
  void addFault(const FaultSpec& f);

  // Power-cycles the node now (as the powercycle fault does): answers on their
  // way and bytes of a frame or block in progress are lost with it.
  void powerCycle();
  // The node vanishes now (as the vanish fault does): the pseudo-terminal is
  // closed, so the tool's side hangs up, and the gateway answers nothing more.
  void vanish();
  // Whether the node has vanished and its links are gone.
  bool vanished() const;
  // After a vanish: a new pseudo-terminal (a new devicePath(); the --link name
  // points at it) and a gateway that answers again, to the node as it was.
  bool reopenLinks(std::string& error);

 private:
  struct Out {
    SimClock::time_point due;
    bool serial = true;
    std::vector<std::uint8_t> bytes;  // empty: dropped
    std::vector<std::uint8_t> garbage;  // UDP: a datagram of garbage sent first
    std::uint32_t copies = 0;           // UDP: the answer datagram goes out this many more times
    std::uint32_t baud = 0;
    sockaddr_in dest{};
    std::function<void(SimClock::time_point)> after;
    TranscriptEntry entry;
  };
  struct InChunk {
    SimClock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::uint32_t baud = 0;
  };

  void loop();
  double ms(SimClock::time_point t) const;
  void log(TranscriptEntry e, SimClock::time_point t);

  // serial
  bool openPty(std::string& error);
  std::uint32_t toolOutputBaud() const;
  std::uint32_t toolInputBaud() const;
  void readSerial(SimClock::time_point now);
  void serialChunk(const std::vector<std::uint8_t>& bytes, std::uint32_t baud,
                   SimClock::time_point at);
  void drainFrames(std::uint32_t baud, SimClock::time_point at);
  void serialFrame(const SerialFrame& f, const std::uint8_t* wire, std::size_t n,
                   std::uint32_t baud, SimClock::time_point at);
  void serialTimers(SimClock::time_point now);
  void discardFrameBytes(const char* why, SimClock::time_point at);

  // udp
  bool openUdp(std::string& error);
  void readUdp(SimClock::time_point now);
  void datagram(const std::uint8_t* p, std::size_t n, std::size_t fullLen,
                const sockaddr_in& from, SimClock::time_point now);

  // answers
  void emit(const Reply& reply, const std::vector<std::uint8_t>& frame, bool serial,
            std::uint32_t baud, const sockaddr_in* dest, const FaultSubject& subject,
            TranscriptEntry entry, SimClock::time_point now, SimClock::duration turnaround);
  // How long the node takes before its answer to `request` leaves (SimOptions).
  SimClock::duration turnaround(const Bytes8& request, bool sdo, const Reply& reply) const;
  void sendDue(SimClock::time_point now);
  // Effects of the node's own faults, on the link side (loop thread, lock held).
  void afterRequest(const Reply& reply, SimClock::time_point at);
  void dropLinkState(bool applyEffects);
  void checkVanish(SimClock::time_point now);
  void removeLinkName();
  std::optional<SimClock::time_point> nextWake() const;

  SimOptions opt_;
  std::unique_ptr<Node> node_;
  Transcript transcript_;
  mutable std::mutex mu_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int wake_[2] = {-1, -1};
  SimClock::time_point t0_{};

  int master_ = -1;
  int slave_ = -1;
  std::string ptyPath_;
  bool linkMade_ = false;
  std::vector<std::uint8_t> acc_;  // partial frame, at most kSerialMaxFrame bytes
  SimClock::time_point accFirst_{};
  std::uint32_t accBaud_ = 0;
  std::vector<std::uint8_t> blockData_;
  SimClock::time_point blockFirst_{};
  std::deque<InChunk> input_;
  SimClock::time_point rxBusy_{};
  SimClock::time_point txBusy_{};

  int udp_ = -1;
  std::uint16_t boundPort_ = 0;
  std::array<std::uint8_t, 4> ownIp_{};

  std::vector<Out> pending_;  // sorted by due time
  bool linksGone_ = false;    // the node vanished and its pseudo-terminal is closed
  // A reopen asked for by another thread: the loop thread owns the descriptors.
  bool reopenAsked_ = false;
  bool reopenDone_ = false;
  std::string reopenError_;
  std::condition_variable reopenCv_;
  SimStats stats_;
};

// Line time of n bytes at baud (start bit, 8 data bits, stop bit).
std::chrono::microseconds lineTime(std::size_t n, std::uint32_t baud);

}  // namespace fwl::sim
