#pragma once
// A COM port through the Windows communications API: raw 8N1, no flow
// control, 9600/19200/38400 baud, reads and writes that never wait.
//
// - Names: "COM3" (any case) opens \\.\COM3, so that ports above COM9 open
//   too; a name that already starts with \\.\ is used as it is.
// - The port is opened for overlapped I/O. A write hands its bytes to the
//   driver and returns; the bytes count as waiting out until the driver has
//   taken them. Output the driver has not yet been given is kept here (up to
//   64 KiB) and started on later calls. Reads take only what the input queue
//   holds (ClearCommError) and return at once (read time-outs MAXDWORD/0/0).
// - DTR and RTS are raised on open. A reopen of the open port only changes
//   its rate, so the connect sequence's rate changes do not pulse them.
// - Every failure keeps "COMn: <the system's text>" for LastError(); "access
//   denied" on open adds that another program holds the port. A port whose
//   device went away (a USB adapter pulled out) fails its next status query;
//   Lost() then stays true until the port is opened again; the output that
//   waited for the device is dropped and both queues count as empty, as a
//   hung-up terminal reports on Linux.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace fwl {

class Win32SerialPort : public SerialPort {
 public:
  Win32SerialPort();
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;
  ~Win32SerialPort() override;

  int Open(const std::string& device, std::uint32_t baud) override;
  void Close() override;
  bool IsOpen() const override;
  int SetBaud(std::uint32_t baud) override;
  int Write(const std::uint8_t* data, std::size_t length) override;
  int Read(std::uint8_t* data, std::size_t length) override;
  int BytesWaitingIn() override;
  int BytesWaitingOut() override;
  void FlushIn() override;
  void FlushOut() override;
  std::string LastError() const override { return lastError_; }
  bool Lost() const override;

  // Most output kept back for the driver; a write that would exceed it fails.
  static constexpr std::size_t kMaxPendingOut = 64 * 1024;

  // The name CreateFile is given for a device name (UTF-8): "COM12" and
  // "com12" give \\.\COM12, "\\.\X" stays, anything else is taken as it is.
  static std::wstring SystemName(const std::string& device);
  // What a failed open says: "COM3: <system text>", with a hint for the
  // errors a person can act on (the port held by another program).
  static std::string OpenErrorText(const std::string& device, std::uint32_t error);
  // Whether an error of an open port means its device is gone.
  static bool DeviceGone(std::uint32_t error);

 private:
  struct Io;
  // Records the reason of a failed call; a vanished device marks the port lost.
  void Fail(const std::string& what, std::uint32_t error) const;
  // Finishes the write in flight if it is done and starts the next one from
  // the kept output; false on a write error.
  bool Drain();
  // The driver's input and output queue lengths; false (and the reason kept) on failure.
  bool QueueStatus(std::uint32_t& in, std::uint32_t& out) const;
  void StopIo();

  std::unique_ptr<Io> io_;
  std::string device_;
  std::vector<std::uint8_t> pending_;
  mutable bool lost_ = false;
  mutable std::string lastError_;
};

}  // namespace fwl
