#pragma once
// Serial link: COM port handling and the serial frame formats.
//
// Frames (byte positions from 0):
//   SDO mode 0, 11 bytes: id lo, id hi, d0..d7, XOR of bytes 0..9
//   SDO mode 1, 13 bytes: 0x08, id lo, id hi, d0..d7, CRC16 over 0..10 low byte first
//   SDO mode 2,  9 bytes: d0..d7, XOR of bytes 0..7 (no identifier)
//   data frame, L+2 bytes: header lo, header hi, L-2 payload bytes, CRC16 over 0..L-1 high byte first
//   raw block:  the bytes as given
// The readers never block: they look at what is waiting and report 6 while a
// frame is incomplete.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "link/can_msg.h"
#include "link/link_records.h"

namespace fwl {

class LogSink;
class SerialPort;

// Reader result codes.
inline constexpr std::uint8_t UART_RX_OK = 0;
inline constexpr std::uint8_t UART_RX_PORT_ERROR = 1;  // port 0, a short read, or a closed or lost port
inline constexpr std::uint8_t UART_RX_XOR_ERROR = 4;
inline constexpr std::uint8_t UART_RX_CRC_ERROR = 5;
inline constexpr std::uint8_t UART_RX_NOTHING = 6;
inline constexpr std::uint8_t UART_RX_BAD_LEAD = 7;

inline constexpr std::size_t kUartSdoFrame0 = 11;
inline constexpr std::size_t kUartSdoFrame1 = 13;
inline constexpr std::size_t kUartSdoFrame2 = 9;
inline constexpr std::size_t kUartDataFrame = 12;
inline constexpr std::size_t kUartMaxPayload = 1024;
inline constexpr std::uint32_t kUartFrameTimeout = 2000;

// UartDrainInput results.
inline constexpr std::uint8_t UART_INPUT_EMPTY = 0;
inline constexpr std::uint8_t UART_INPUT_WAITING = 1;    // bytes still arriving
inline constexpr std::uint8_t UART_INPUT_LINK_DOWN = 2;  // the port is closed or lost

class Uart {
 public:
  // `clock` is the queue clock (ms) the frame deadlines run on; `host` names
  // the device of each COM port; `flags` tell a block on the line.
  Uart(SerialPort& serial, LogSink& log, const HostSettings& host, FrameFlags flags, const std::uint32_t& clock)
      : serial_(serial), log_(log), host_(host), flags_(flags), clock_(clock) {}

  std::uint8_t UartInitCom(std::uint16_t port, std::uint16_t baud);
  std::uint8_t UartCloseCom(std::uint16_t port);
  std::uint8_t UartWriteSDOCanData(std::uint16_t port, const CanMsg& message, std::uint8_t mode);
  // Mode 2 sends the first `length` bytes of data raw; any other mode sends a
  // data frame with `length` - 2 payload bytes and stores its CRC16 in crcOut.
  // A length the data cannot supply (or a payload over 1024 bytes) is refused with 1.
  std::uint8_t UartWriteData(std::uint16_t port, std::span<const std::uint8_t> data, std::uint16_t length,
                             std::uint16_t& crcOut, std::uint8_t mode, std::uint16_t header);
  std::uint8_t UartReadSDOCanData(std::uint16_t port, CanMsg& message, std::uint8_t mode);
  std::uint8_t UartReadData(std::uint16_t port, CanMsg& message, std::uint16_t readTimeoutMs);
  // Bytes still in the port's output queue; 0 = all handed to the line. A port
  // that cannot tell reports a negative value, which never counts as drained.
  int UartWaitOutQueueEmpty(std::uint16_t port);
  // True while the open port reports its device gone (an unplugged adapter);
  // the first call after an open that finds it so logs one line naming the
  // port and the system's reason.
  bool UartLinkLost(std::uint16_t port);
  // True while a port is open.
  bool UartPortOpen() const;
  // Reads out and drops whatever waits on the port: UART_INPUT_EMPTY,
  // UART_INPUT_WAITING (bytes still arriving) or UART_INPUT_LINK_DOWN when the
  // port is closed or gone and so can never be drained.
  std::uint8_t UartDrainInput();
  // Drops whatever waits on the port and any frame begun but not complete, so
  // that nothing that came before a request can pass for its answer. Returns
  // the number of bytes dropped.
  std::size_t UartDiscardInput();

  // Every time a port is found gone: how many times so far, and the line that
  // said so ("COM n: port gone: <why>"), for the front-ends' failure lines.
  struct Loss {
    std::uint32_t count = 0;
    std::string line;
  };
  const Loss& loss() const { return loss_; }

  std::uint8_t ubUartMerkerNewTelSdo = 0;
  std::uint32_t udUartSdoDeadline = 0;
  std::uint8_t ubUartMerkerNewTelData = 0;
  std::uint32_t udUartDataDeadline = 0;

 private:
  SerialPort& serial_;
  LogSink& log_;
  const HostSettings& host_;
  FrameFlags flags_;
  const std::uint32_t& clock_;
  bool lostReported_ = false;
  Loss loss_;
};

}  // namespace fwl
