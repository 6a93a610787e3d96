#pragma once
// The simulated node in virtual time. A serial port and a socket interface for
// the tool's side hand its bytes and datagrams to a Node and bring back its
// answers; the caller drives the clock (2 ms per tool tick). The framing, the
// block and frame timers, the line rates and the answer faults are those of
// NodeSim's real-time links, without a thread or a file descriptor, so that a
// whole session of connect, flash and reset takes milliseconds.
//
// On top of the node's answer faults the bridge plays what a node on the bench
// does to a tool: a program request answered OK while one stored bit is wrong,
// a node that disappears (on the serial line the port reports the line lost,
// as a hung-up pseudo-terminal or an unplugged adapter does), and a node that
// restarts with its memory as far as it was written.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/headless/memory_links.h"
#include "platform/serial_port.h"
#include "sim/node.h"

namespace fwl::sim {

class VirtualNode;

// The tool's end of the serial cable. Written bytes leave at the line rate the
// port had when they were written; answers sent at another rate than the port
// listens at arrive garbled.
class VirtualSerialPort : public fwl::SerialPort {
 public:
  explicit VirtualSerialPort(VirtualNode& node) : node_(node) {}

  int Open(const std::string& device, std::uint32_t baud) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  int SetBaud(std::uint32_t baud) override;
  int Write(const std::uint8_t* data, std::size_t length) override;
  int Read(std::uint8_t* data, std::size_t length) override;
  int BytesWaitingIn() override;
  int BytesWaitingOut() override;
  void FlushIn() override;
  void FlushOut() override;
  std::string LastError() const override { return lastError_; }
  bool Lost() const override { return open_ && lost_; }

  std::uint32_t baud() const { return baud_; }
  int opens() const { return opens_; }

 private:
  friend class VirtualNode;
  struct Chunk {
    std::int64_t dueUs = 0;  // when its last byte has reached the node
    std::uint32_t baud = 0;
    std::vector<std::uint8_t> bytes;
  };

  VirtualNode& node_;
  bool open_ = false;
  bool lost_ = false;  // the open line has hung up; only a new open after the node is back clears it
  std::uint32_t baud_ = 0;
  std::string device_;
  std::string lastError_;
  int opens_ = 0;
  std::deque<Chunk> tx_;
  std::int64_t txBusyUs_ = 0;
  std::deque<std::uint8_t> rx_;
};

// Faults of the bridge, counted from the moment they are armed. "Request" means
// any frame the node decodes (SDO, flash request, gateway message); blocks do
// not count. 0 disables a fault.
struct BridgeFaults {
  std::uint32_t bitflipAt = 0;     // the nth program request (0x21) stores one bit wrong and answers OK
  std::uint32_t vanishAt = 0;      // the node disappears when the nth request reaches it
  bool vanishLosesLine = true;     // serial: the tool's port then reports the line lost
  std::uint32_t powerCycleAt = 0;  // the node restarts when the nth request reaches it; a program
                                   // request caught by it is stored only in part
  std::uint64_t seed = 1;
};

struct BridgeCounters {
  std::uint64_t requests = 0;  // since the faults were armed
  std::uint64_t programs = 0;  // program requests answered OK since the faults were armed
  std::uint64_t bitflips = 0;
  std::uint64_t vanishes = 0;
  std::uint64_t powerCycles = 0;
  std::uint64_t answers = 0;
  std::uint64_t toolWrites = 0;  // serial writes and datagrams from the tool, all along
  // Answers that reached the tool, by the address of the CPU that gave them, all
  // along: on the serial line every answer frame delivered at the rate the port
  // listens at, damaged ones included (the tool sees that something answered);
  // through the gateway every undamaged answer datagram.
  std::array<std::uint64_t, 256> heardFrom{};
  // Flash requests to an address where the node has no CPU, all along, and the
  // last of them; the bootloader-revision probe (function 0x0A), which a scan
  // sends to every position, is not counted.
  std::uint64_t toEmptyAddress = 0;
  Bytes8 lastToEmptyAddress{};
};

class VirtualNode {
 public:
  // The gateway plays at gatewayIp:gatewayPort; the tool's host has the one
  // interface address hostIp.
  static std::unique_ptr<VirtualNode> create(const NodeConfig& cfg, std::string& error,
                                             const std::string& gatewayIp = "127.0.0.1",
                                             std::uint16_t gatewayPort = 49152,
                                             const std::string& hostIp = "127.0.0.1");
  VirtualNode(const VirtualNode&) = delete;
  VirtualNode& operator=(const VirtualNode&) = delete;
  ~VirtualNode();

  fwl::SerialPort& serial() { return serial_; }
  VirtualSerialPort& serialPort() { return serial_; }
  fwl::SocketApi& sockets() { return pc_; }
  fwl::MemorySocketApi& pcSockets() { return pc_; }

  // Runs the node up to virtual time nowMs (never backwards).
  void advance(std::int64_t nowMs);
  std::int64_t nowMs() const { return nowUs_ / 1000; }

  Node& node() { return *node_; }
  const Node& node() const { return *node_; }

  // Replaces the node's answer faults (counting starts afresh) and the bridge's own.
  void armFaults(std::vector<FaultSpec> specs, const BridgeFaults& bridge);
  void disarmFaults() { armFaults({}, BridgeFaults{}); }

  // The node restarts now: every CPU starts afresh from its memory, answers on
  // the way are lost, the line returns to the rate its first CPU listens at.
  void powerCycle();
  // The node disappears now (see BridgeFaults::vanishLosesLine) or comes back
  // (restarted, as after a power cycle).
  void vanish(bool losesLine);
  void reappear();
  bool vanished() const { return vanished_; }

  const BridgeCounters& counters() const { return counters_; }

  // The last events, for a failure report (kept only when enabled).
  void keepTrace(std::size_t lines) { traceCap_ = lines; }
  const std::deque<std::string>& trace() const { return trace_; }

 private:
  friend class VirtualSerialPort;
  explicit VirtualNode(std::unique_ptr<Node> node, std::string gatewayIp, std::uint16_t gatewayPort,
                       const std::string& hostIp);

  struct Out {
    std::int64_t dueUs = 0;
    bool serial = true;
    std::uint32_t baud = 0;
    std::vector<std::uint8_t> bytes;    // empty: dropped
    std::vector<std::uint8_t> garbage;  // UDP: a datagram of garbage sent first
    std::uint32_t copies = 0;           // UDP: the answer datagram goes out this many more times
    int cpu = -1;                       // address of the CPU that answered
    bool damaged = false;               // corrupted on the way
    std::string toAddress;
    std::uint16_t toPort = 0;
    std::function<void(SimClock::time_point)> after;
  };

  static SimClock::time_point tp(std::int64_t us);
  void note(const std::string& text);

  // serial, node side
  void serialChunk(const std::vector<std::uint8_t>& bytes, std::uint32_t baud, std::int64_t atUs);
  void drainFrames(std::uint32_t baud, std::int64_t atUs);
  void serialFrame(const SerialFrame& f, std::uint32_t baud, std::int64_t atUs);
  void serialTimers(std::int64_t nowUs);
  void discardFrameBytes();
  // udp, gateway side
  void datagram(const fwl::MemoryDatagram& d, std::int64_t nowUs);

  // The bridge's faults on one request; false when the node is gone or restarted.
  bool takeRequest(const Bytes8& req, bool sdo);
  void countEmptyAddress(const Bytes8& req);
  void afterProgram(const Bytes8& req, const Reply& reply);
  void emit(const Reply& reply, std::vector<std::uint8_t> frame, bool serial, std::uint32_t baud,
            const std::string& toAddress, std::uint16_t toPort, const FaultSubject& subject,
            std::int64_t nowUs);
  void sendDue(std::int64_t nowUs);
  void restart();

  std::unique_ptr<Node> node_;
  VirtualSerialPort serial_{*this};
  fwl::MemoryDatagramNet net_;
  fwl::MemorySocketApi pc_;
  std::string gatewayIp_;
  std::uint16_t gatewayPort_;
  std::array<std::uint8_t, 4> ownIp_{};

  std::int64_t nowUs_ = 0;
  std::vector<std::uint8_t> acc_;  // partial frame, at most kSerialMaxFrame bytes
  std::int64_t accFirstUs_ = 0;
  std::uint32_t accBaud_ = 0;
  std::vector<std::uint8_t> blockData_;
  std::int64_t blockFirstUs_ = 0;
  std::int64_t answerBusyUs_ = 0;
  std::vector<Out> pending_;  // sorted by due time

  BridgeFaults bridge_{};
  BridgeCounters counters_{};
  Rng rng_{1};
  bool vanished_ = false;

  std::size_t traceCap_ = 0;
  std::deque<std::string> trace_;
};

}  // namespace fwl::sim
