#pragma once
// A loader over the headless panel and the in-memory links, started with the
// terms accepted and the serial link to a node open on COM1 at 38400 as a
// connect leaves it, with a scripted target on the far end of the line.

#include <algorithm>
#include <string>
#include <vector>

#include "support/link_rig.h"
#include "support/scripted_serial_peer.h"

namespace fwl::test {

struct OpenLinkRig : LinkRig {
  explicit OpenLinkRig(std::uint8_t node) : nodeNo(node), peer(line.device, node) {}

  // Starts the loader and opens the link; the flash requests wait the answer
  // time (time 2). False when COM1 did not open.
  bool OpenLink() {
    StartAccepted();
    auto& u = fl->rec.UserData;
    u.ubNode = nodeNo;
    u.uwComPort = 1;
    u.ubChannel = CHANNEL_SERIAL;
    u.ubFlags |= UF_LINK_OPEN;
    fl->cq.ubCqDataChannel = CHANNEL_SERIAL;
    fl->flash.udM16FlashComTimeoutMs = u.udTime2;
    return fl->uart.UartInitCom(1, 38400) == 0;
  }

  // The target answers what came in, then one main tick.
  void Tick() {
    peer.Step();
    LinkRig::Tick();
  }

  // Moves the queued display entries onto the panel; the log is read from here on.
  void MarkLog() {
    rig.Drain();
    mark = rig.LogLines().size();
  }
  // The log lines since the mark.
  std::vector<std::string> NewLines() {
    const auto all = rig.LogLines();
    return {all.begin() + static_cast<long>(std::min(mark, all.size())), all.end()};
  }
  bool Logged(const std::string& text) {
    const auto l = NewLines();
    return std::find(l.begin(), l.end(), text) != l.end();
  }

  std::uint8_t nodeNo;
  ScriptedSerialPeer peer;
  std::size_t mark = 0;
};

}  // namespace fwl::test
