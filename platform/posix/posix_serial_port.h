#pragma once
// A serial device through termios: raw 8N1, no flow control, 9600/19200/38400
// baud, non-blocking reads. Works on real ports and on pseudo-terminals.

#include "platform/serial_port.h"

namespace fwl {

class PosixSerialPort : public SerialPort {
 public:
  PosixSerialPort() = default;
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;
  ~PosixSerialPort() override { Close(); }

  int Open(const std::string& device, std::uint32_t baud) override;
  void Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  int SetBaud(std::uint32_t baud) override;
  int Write(const std::uint8_t* data, std::size_t length) override;
  int Read(std::uint8_t* data, std::size_t length) override;
  int BytesWaitingIn() override;
  int BytesWaitingOut() override;
  void FlushIn() override;
  void FlushOut() override;

 private:
  int fd_ = -1;
};

}  // namespace fwl
