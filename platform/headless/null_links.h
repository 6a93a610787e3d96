/*
 * Both classes keep no state, so calls may come in any order and the answers stay the same.
 * Opening, setting a rate, binding and sending return -1, while reads and queue lengths return 0,
 * so a poller sees a quiet link and not a read error.
 */
#pragma once
// Links that are not there: every open fails, nothing is ever received. For
// tests that do not touch a target.

#include "platform/serial_port.h"
#include "platform/socket_api.h"

namespace fwl {

class NullSerialPort : public SerialPort {
 public:
  int Open(const std::string&, std::uint32_t) override { return -1; }
  void Close() override {}
  bool IsOpen() const override { return false; }
  int SetBaud(std::uint32_t) override { return -1; }
  int Write(const std::uint8_t*, std::size_t) override { return -1; }
  int Read(std::uint8_t*, std::size_t) override { return 0; }
  int BytesWaitingIn() override { return 0; }
  int BytesWaitingOut() override { return 0; }
  void FlushIn() override {}
  void FlushOut() override {}
};

class NullSocketApi : public SocketApi {
 public:
  // Succeeds, so a caller gets past start-up and meets the failure at CreateUdp, which gives out
  // no handle.
  int Startup() override { return 0; }
  void Cleanup() override {}
  std::string HostName() override { return "localhost"; }
  std::vector<std::string> LocalAddresses() override { return {}; }
  int CreateUdp() override { return -1; }
  int BindUdp(int, const std::string&, std::uint16_t) override { return -1; }
  void CloseUdp(int) override {}
  int SendTo(int, const std::string&, std::uint16_t, const std::uint8_t*, std::size_t) override { return -1; }
  int ReceiveFrom(int, std::uint8_t*, std::size_t, std::string&, std::uint16_t&) override { return 0; }
  int BytesWaiting(int) override { return 0; }
};

}  // namespace fwl
