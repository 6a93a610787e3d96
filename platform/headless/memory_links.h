#pragma once
// In-memory links for tests, in virtual time: a serial line with two ends and a
// datagram network of named hosts. Nothing here touches the operating system;
// bytes move when the test says so (or at once, if it asks for that).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/serial_port.h"
#include "platform/socket_api.h"

namespace fwl {

class MemorySerialLine;

// One end of a MemorySerialLine. Bytes written wait in the output queue until
// the line moves them to the other end's input (MemorySerialLine::Pump), or
// go across at once when the line delivers instantly.
class MemorySerialPort : public SerialPort {
 public:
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
  std::string LastError() const override { return lastError; }
  bool Lost() const override { return open_ && lost; }

  // Puts bytes into this end's input as if they had arrived on the line.
  void Inject(const std::vector<std::uint8_t>& bytes);
  // Takes everything waiting in this end's input.
  std::vector<std::uint8_t> TakeInput();

  // Faults to inject.
  bool failOpen = false;
  bool failWrite = false;
  bool failQueueLengths = false;   // BytesWaitingIn/Out report failure
  std::size_t shortReadBy = 0;     // every Read returns this many bytes fewer than asked
  bool lost = false;               // the device is gone: Lost() until the next Open; reads, writes and queue lengths fail
  std::string lastError;

  // What happened.
  std::string device;
  std::uint32_t baud = 0;
  int opens = 0;
  int closes = 0;
  int flushesIn = 0;
  int flushesOut = 0;
  std::vector<std::vector<std::uint8_t>> writes;  // the bytes of every successful Write

  std::deque<std::uint8_t> in;
  std::deque<std::uint8_t> out;

 private:
  friend class MemorySerialLine;
  MemorySerialPort* peer_ = nullptr;
  bool instant_ = false;
  bool open_ = false;
};

class MemorySerialLine {
 public:
  // instant: written bytes reach the other end at once; otherwise they wait
  // in the writer's output queue until Pump.
  explicit MemorySerialLine(bool instant = true);
  MemorySerialLine(const MemorySerialLine&) = delete;
  MemorySerialLine& operator=(const MemorySerialLine&) = delete;

  // Moves up to maxBytes of each end's output queue to the other end's input;
  // returns the number of bytes moved.
  std::size_t Pump(std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

  MemorySerialPort host;    // the end the loader uses
  MemorySerialPort device;  // the end a scripted peer plays; open from the start
};

struct MemoryDatagram {
  std::string fromAddress;
  std::uint16_t fromPort = 0;
  std::vector<std::uint8_t> bytes;
};

// A network of UDP endpoints keyed by address and port. Datagrams are
// delivered at once into the inbox of the endpoint they are sent to, and
// dropped when no endpoint is bound there.
class MemoryDatagramNet {
 public:
  using Key = std::pair<std::string, std::uint16_t>;

  bool Bind(const std::string& address, std::uint16_t port);
  void Unbind(const std::string& address, std::uint16_t port);
  bool IsBound(const std::string& address, std::uint16_t port) const;
  bool Deliver(const std::string& fromAddress, std::uint16_t fromPort, const std::string& toAddress,
               std::uint16_t toPort, std::vector<std::uint8_t> bytes);
  // The inbox of a bound endpoint (a scripted peer reads it directly).
  std::deque<MemoryDatagram>& Inbox(const std::string& address, std::uint16_t port);

  // Every datagram handed to the net, delivered or not.
  struct Sent {
    std::string from;
    std::uint16_t fromPort = 0;
    std::string to;
    std::uint16_t toPort = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Sent> traffic;

 private:
  std::map<Key, std::deque<MemoryDatagram>> endpoints_;
};

// The socket interface of one host on a MemoryDatagramNet.
class MemorySocketApi : public SocketApi {
 public:
  MemorySocketApi(MemoryDatagramNet& net, std::string hostName, std::vector<std::string> addresses)
      : net_(net), hostName_(std::move(hostName)), addresses_(std::move(addresses)) {}
  ~MemorySocketApi() override;

  int Startup() override;
  void Cleanup() override;
  std::string HostName() override { return hostName_; }
  std::vector<std::string> LocalAddresses() override { return addresses_; }
  int CreateUdp() override;
  int BindUdp(int handle, const std::string& localAddress, std::uint16_t localPort) override;
  void CloseUdp(int handle) override;
  int SendTo(int handle, const std::string& address, std::uint16_t port, const std::uint8_t* data,
             std::size_t length) override;
  int ReceiveFrom(int handle, std::uint8_t* data, std::size_t capacity, std::string& fromAddress,
                  std::uint16_t& fromPort) override;
  int BytesWaiting(int handle) override;

  // Faults to inject.
  bool failStartup = false;
  bool failCreate = false;
  bool failBind = false;
  bool failSend = false;
  bool failWaiting = false;

  // What happened.
  int startups = 0;
  int cleanups = 0;
  std::size_t OpenSockets() const { return sockets_.size(); }

 private:
  struct Socket {
    bool bound = false;
    std::string address;
    std::uint16_t port = 0;
  };
  Socket* Find(int handle);

  MemoryDatagramNet& net_;
  std::string hostName_;
  std::vector<std::string> addresses_;
  std::map<int, Socket> sockets_;
  int nextHandle_ = 3;
};

}  // namespace fwl
