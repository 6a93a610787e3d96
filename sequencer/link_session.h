#pragma once
// The link to the target as the sequences see it: which channel the settings
// chose (a COM port or UDP through the gateway), whether it is open, closing
// and (re)opening it, whether it was lost, and the one loader request every
// sequence issues over it. The link-open bit of the settings and the data
// channel of the queue stay the recorded state; this object reads and writes them.

#include <array>
#include <cstdint>
#include <optional>

#include "sequencer/sequence_helpers.h"

namespace fwl {

class ComQueue;
class M16Flash;
class Uart;
class Udp;
struct Records;

enum class LinkKind : std::uint8_t { None, Serial, Udp };

// The answer of one loader request.
struct Reply {
  std::uint8_t result = 0;
  std::array<std::uint8_t, 4> data{};

  bool Pending() const;  // still in flight: the step runs again on the next tick
  bool Ok() const;
  std::uint16_t Le16(std::size_t at) const { return GetLe16(&data[at]); }
  std::uint32_t Le32() const { return GetLe32(data.data()); }
};

// A function request of the loader (function number, parameter, four data bytes).
struct LoaderRequest {
  std::uint8_t cpu = 0;
  std::uint8_t function = 0;
  std::uint8_t parameter = 0;
  std::array<std::uint8_t, 4> data{};
  std::uint8_t retries = 0;
};

class Link {
 public:
  Link(Records& rec, Uart& uart, Udp& udp, ComQueue& cq, M16Flash& flash)
      : rec_(rec), uart_(uart), udp_(udp), cq_(cq), flash_(flash) {}

  bool Open() const;    // the link-open bit
  bool UdpChosen() const;  // the settings' channel is UDP

  // Closes whichever link is open and clears the link-open bit; says which it closed.
  LinkKind Close();
  // Opens the settings' COM port at `baud`, closing it first when it is open.
  // The link-open bit follows the result; an opened port becomes the data channel.
  bool OpenSerial(std::uint16_t baud);
  // The rate the COM port was last opened at.
  std::uint16_t SerialBaud() const { return serialBaud_; }
  // Makes the serial line or the gateway the channel the queue sends on.
  void UseChannel(LinkKind kind);
  // The channel of a running sequence is closed or went away.
  bool Lost();

  // Largest block a block transfer can carry: one queue element, and through
  // the gateway one frame.
  static std::uint16_t MaxBlock(bool udp);
  static bool BlockFits(std::uint16_t size, bool udp) { return size != 0 && size <= MaxBlock(udp); }

  // The request step: issues the request (sent on the first call, polled on
  // every later one, retried as `retries` says) with the answer time-out
  // `timeoutMs` when one is given, else the one in force. The time-out given
  // belongs to this request alone; the one in force stays as it was.
  Reply Request(const LoaderRequest& request, std::optional<std::uint32_t> timeoutMs = std::nullopt);
  // A read of four bytes of target memory, as a request step.
  Reply Read(std::uint8_t cpu, std::uint32_t address, std::uint8_t retries,
             std::optional<std::uint32_t> timeoutMs = std::nullopt);

 private:
  Records& rec_;
  Uart& uart_;
  Udp& udp_;
  ComQueue& cq_;
  M16Flash& flash_;
  std::uint16_t serialBaud_ = 0;
};

}  // namespace fwl
