#pragma once
// A serial device through termios: raw 8N1, no flow control, 9600/19200/38400
// baud, non-blocking reads and writes. Works on real ports and on
// pseudo-terminals.
//
// - The device is held exclusively: an advisory lock (flock) that other
//   instances of this program and most terminal programs honour, plus the
//   terminal's exclusive mode (TIOCEXCL) against further opens. A port in use
//   fails to open with "busy".
// - The modem lines stay asserted: HUPCL is cleared and DTR/RTS are raised on
//   open, so neither a close nor the close/open of a rate change pulses them
//   (boards that take power or reset from DTR/RTS are left alone). A reopen of
//   the device that is open already changes its speed in place.
// - Writes never wait: what the driver cannot take at once is kept here and
//   handed over on later calls; a close drops unsent output instead of waiting
//   for the line to drain.
// - Low latency: on open the driver is asked for low-latency mode
//   (TIOCSSERIAL with ASYNC_LOW_LATENCY), which common USB serial drivers turn
//   into a 1 ms latency timer instead of holding received bytes up to 16 ms. A
//   device that does not take it (a pseudo-terminal, a plain UART driver) is
//   used as it is; the close puts back the setting the port had.
// - Every failure keeps the system's reason for LastError(); a device that goes
//   away (EIO/ENXIO/ENODEV, hang-up) makes Lost() true until the next open.

#include <string>
#include <vector>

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
  std::string LastError() const override { return lastError_; }
  bool Lost() const override;

  // Most output kept back for the line; a write that would exceed it fails.
  static constexpr std::size_t kMaxPendingOut = 64 * 1024;

 private:
  // Records the reason of a failed call (errno); a vanished device marks the port lost.
  void Fail(const std::string& what, int error);
  // Hands kept output to the driver as far as it takes it; false on a write error.
  bool Drain();
  // Switches the driver's low-latency flag; true when it changed it (and so
  // must put it back on close). Quietly false where the driver has no such flag.
  static bool SetLowLatency(int fd, bool on);

  int fd_ = -1;
  std::string device_;
  std::vector<std::uint8_t> pending_;
  mutable bool lost_ = false;
  bool lowLatencySet_ = false;  // this open turned the driver's low-latency flag on
  mutable std::string lastError_;
};

}  // namespace fwl
