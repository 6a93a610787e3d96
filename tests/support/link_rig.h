#pragma once
// A loader over in-memory links: a serial line and a datagram network with the
// PC host and the gateway, plus helpers to emulate what the connect ring fills.

#include <string>
#include <vector>

#include "platform/headless/memory_links.h"
#include "support/loader_fixture.h"

namespace fwl::test {

struct LinkRig {
  MemorySerialLine line;
  MemoryDatagramNet net;
  MemorySocketApi pc{net, "service-pc", {"10.0.0.5", "192.168.1.20"}};
  LoaderRig rig;
  FirmwareLoader* fl = nullptr;

  FirmwareLoader& Make() {
    rig.serial = &line.host;
    rig.sockets = &pc;
    fl = &rig.Make();
    fl->hmi.ubHiTxtBoxPrio = HI_PRIO_LOG;  // as after the first cycle
    return *fl;
  }

  // Builds the loader over the in-memory links and runs start-up with the terms accepted.
  FirmwareLoader& StartAccepted() {
    rig.serial = &line.host;
    rig.sockets = &pc;
    fl = &rig.StartAccepted();
    return *fl;
  }

  // What the connect ring stores for gateway address a.b.c.d.
  void SetGateway(int a, int b, int c, int d) {
    auto& u = fl->udp;
    u.ubUdpEthDestIp = {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(b),
                        static_cast<std::uint8_t>(a)};
    u.chUdpEthDestIpAdress = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                             std::to_string(d);
    u.udUdpEthDestIp_DWORD = (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
                             std::uint32_t(d);
    u.chUdpEthCompIpAdress = std::to_string(a) + "." + std::to_string(b) + ".";
  }

  // Opens the serial link on COM1 the way the connect sequence leaves it.
  void OpenSerial(std::uint8_t node) {
    fl->uart.UartInitCom(1, 38400);
    fl->rec.UserData.uwComPort = 1;
    fl->rec.UserData.ubNode = node;
    fl->rec.UserData.ubFlags |= UF_LINK_OPEN;
    fl->rec.UserData.ubChannel = CHANNEL_SERIAL;
    fl->cq.ubCqDataChannel = CHANNEL_SERIAL;
  }

  // Starts the UDP endpoint towards the gateway 192.168.1.50 and binds the gateway's end.
  bool OpenUdp(std::uint8_t node) {
    SetGateway(192, 168, 1, 50);
    net.Bind("192.168.1.50", fl->rec.host.udpGatewayPort);
    if (fl->ether.QzEtherInitSocket(fl->udp.chUdpEthDestIpAdress) != 0) return false;
    fl->rec.UserData.ubNode = node;
    fl->rec.UserData.ubFlags |= UF_LINK_OPEN;
    fl->rec.UserData.ubChannel = CHANNEL_UDP;
    fl->cq.ubCqDataChannel = CHANNEL_UDP;
    return true;
  }
  std::deque<MemoryDatagram>& GatewayInbox() { return net.Inbox("192.168.1.50", fl->rec.host.udpGatewayPort); }
  // Sends a datagram to the PC's bound port, from the gateway unless told otherwise.
  void ToPc(const std::vector<std::uint8_t>& bytes, const std::string& from = "192.168.1.50") {
    net.Deliver(from, fl->rec.host.udpGatewayPort, "192.168.1.20", fl->rec.host.udpLocalPort, bytes);
  }

  // Texts waiting in the display queue, in order.
  std::vector<std::string> Queued() const {
    std::vector<std::string> v;
    const auto& h = fl->hmi;
    std::size_t i = h.uwHiQueueCounterOut;
    for (std::size_t n = 0; n < h.uwHiQueueCounter; ++n) {
      v.emplace_back(h.HiTxtQueue[i].text.data());
      i = (i + 1) % kHiQueueSize;
    }
    return v;
  }

  // One main tick.
  void Tick() { fl->mcycle.MAIN_TIMER_Callback(0, 0, EVENT_TIMER_TICK, nullptr, 0, 0); }
};

}  // namespace fwl::test
