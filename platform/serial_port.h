#pragma once
// A serial port with explicit settings: raw 8N1 at 9600, 19200 or 38400 baud,
// non-blocking reads and writes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fwl {

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Opens (or re-opens) the device; returns 0 on success, negative on failure.
  virtual int Open(const std::string& device, std::uint32_t baud) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Changes the line speed of the open port; 0 on success.
  virtual int SetBaud(std::uint32_t baud) = 0;
  // Takes all bytes or fails, never waiting for the line: what the driver cannot
  // take at once is kept and sent on later calls (and counted as waiting out).
  // Returns the number taken, negative on failure.
  virtual int Write(const std::uint8_t* data, std::size_t length) = 0;
  // Reads up to length bytes that are already waiting; never blocks.
  virtual int Read(std::uint8_t* data, std::size_t length) = 0;
  // Bytes waiting in the input or output queue. Negative when the port cannot
  // tell: it is closed or its device is gone. That is a failure, never "nothing
  // yet": no byte will arrive or leave through it until it is opened again.
  virtual int BytesWaitingIn() = 0;
  virtual int BytesWaitingOut() = 0;
  virtual void FlushIn() = 0;
  virtual void FlushOut() = 0;
  // The reason the last open, read or write failed, for a person ("" when none):
  // the device and the system's error text, with a hint where one helps.
  virtual std::string LastError() const { return {}; }
  // True once the open device has gone away (an unplugged USB adapter, a hung-up
  // line): nothing more will come through it until it is opened again, and
  // every read, write and queue length fails without touching the device.
  virtual bool Lost() const { return false; }
};

}  // namespace fwl
