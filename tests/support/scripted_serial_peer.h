#pragma once
// A target played by a test on the device end of an in-memory serial line. It
// takes whatever the tool wrote in one tick as one frame (after a raw block:
// what follows the block's bytes), tells the frame kind by its length (9, 11,
// 13 bytes: SDO modes 2, 0, 1; 12 bytes: data frame) and answers through the
// handlers the test gives it.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/headless/memory_links.h"
#include "support/link_frames.h"

namespace fwl::test {

class ScriptedSerialPeer {
 public:
  ScriptedSerialPeer(MemorySerialPort& port, std::uint8_t node) : port_(port), node_(node) {}

  // Flash request (8 bytes) -> 8-byte answer, or nothing (silence).
  std::function<std::optional<Bytes>(const Bytes&)> onRequest;
  // SDO request (mode, 8 data bytes) -> 8 answer data bytes, or nothing.
  std::function<std::optional<Bytes>(int, const Bytes&)> onSdo;
  // Raw block bytes received after a block-start request.
  std::function<void(const Bytes&)> onBlock;

  std::vector<Bytes> requests;
  std::vector<std::pair<int, Bytes>> sdoRequests;
  std::size_t expectRaw = 0;  // set by a handler: the next n bytes are a raw block

  void Step() {
    Bytes in = port_.TakeInput();
    if (in.empty()) return;
    if (expectRaw > 0) {
      // A raw block is counted off by its length; what follows it in the same
      // tick (a request sent right after the block) is a frame of its own.
      const std::size_t take = std::min(expectRaw - std::min(expectRaw, raw_.size()), in.size());
      raw_.insert(raw_.end(), in.begin(), in.begin() + static_cast<long>(take));
      in.erase(in.begin(), in.begin() + static_cast<long>(take));
      if (raw_.size() >= expectRaw) {
        expectRaw = 0;
        if (onBlock) onBlock(raw_);
        raw_.clear();
      }
      if (in.empty()) return;
    }
    if (in.size() == 12) {
      const Bytes req(in.begin() + 2, in.begin() + 10);
      requests.push_back(req);
      if (!onRequest) return;
      if (auto a = onRequest(req)) SendData(*a);
      return;
    }
    int mode = in.size() == 9 ? 2 : in.size() == 11 ? 0 : in.size() == 13 ? 1 : -1;
    if (mode < 0) return;
    const std::size_t off = mode == 2 ? 0 : mode == 0 ? 2 : 3;
    const Bytes d(in.begin() + static_cast<long>(off), in.begin() + static_cast<long>(off) + 8);
    sdoRequests.push_back({mode, d});
    if (!onSdo) return;
    if (auto a = onSdo(mode, d)) SendSdo(mode, *a);
  }

  void SendData(const Bytes& answer) {
    const Bytes f = SerialDataFrame(static_cast<std::uint16_t>(0x580 + node_), ToData8(answer));
    port_.Write(f.data(), f.size());
  }

  void SendSdo(int mode, const Bytes& d) {
    const Bytes f = SerialSdoFrame(mode, static_cast<std::uint16_t>(0x580 + node_), ToData8(d));
    port_.Write(f.data(), f.size());
  }

 private:
  static Data8 ToData8(const Bytes& b) {
    Data8 d{};
    std::copy_n(b.begin(), std::min(b.size(), d.size()), d.begin());
    return d;
  }

  MemorySerialPort& port_;
  std::uint8_t node_;
  Bytes raw_;
};

}  // namespace fwl::test
