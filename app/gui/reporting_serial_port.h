#pragma once
// A serial port that tells the window when it fails: every call goes to the
// real port; a failed open, read or write, and a device that went away (once
// per open), hand the port's reason to onFailure, a successful open calls
// onOpened. The log keeps its own texts; this only adds the cause a person
// can act on.

#include <functional>
#include <string>

#include "platform/serial_port.h"

namespace fwl {

class ReportingSerialPort : public SerialPort {
 public:
  explicit ReportingSerialPort(SerialPort& port) : port_(port) {}

  std::function<void(const std::string& device, const std::string& reason)> onFailure;
  std::function<void(const std::string& device)> onOpened;

  int Open(const std::string& device, std::uint32_t baud) override {
    device_ = device;
    lostReported_ = false;
    const int rc = port_.Open(device, baud);
    if (rc < 0) Fail();
    else if (onOpened) onOpened(device);
    return rc;
  }
  void Close() override { port_.Close(); }
  bool IsOpen() const override { return port_.IsOpen(); }
  int SetBaud(std::uint32_t baud) override {
    const int rc = port_.SetBaud(baud);
    if (rc != 0) Fail();
    return rc;
  }
  int Write(const std::uint8_t* data, std::size_t length) override {
    const int rc = port_.Write(data, length);
    if (rc < 0) Fail();
    return rc;
  }
  int Read(std::uint8_t* data, std::size_t length) override {
    const int rc = port_.Read(data, length);
    if (rc < 0) Fail();
    return rc;
  }
  int BytesWaitingIn() override { return port_.BytesWaitingIn(); }
  int BytesWaitingOut() override { return port_.BytesWaitingOut(); }
  void FlushIn() override { port_.FlushIn(); }
  void FlushOut() override { port_.FlushOut(); }
  std::string LastError() const override { return port_.LastError(); }
  bool Lost() const override {
    const bool lost = port_.Lost();
    if (lost && !lostReported_) {
      lostReported_ = true;
      Fail();
    }
    return lost;
  }

 private:
  void Fail() const {
    if (!onFailure) return;
    const std::string reason = port_.LastError();
    onFailure(device_, reason.empty() ? "the port reports a failure without a reason" : reason);
  }
  SerialPort& port_;
  std::string device_;
  mutable bool lostReported_ = false;
};

}  // namespace fwl
