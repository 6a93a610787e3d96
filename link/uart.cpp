#include "link/uart.h"

#include <algorithm>
#include <array>
#include <string>

#include "link/crc.h"
#include "platform/log_sink.h"
#include "platform/serial_port.h"

namespace fwl {

namespace {

std::uint8_t Xor(const std::uint8_t* data, std::size_t length) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < length; ++i) x = static_cast<std::uint8_t>(x ^ data[i]);
  return x;
}

std::uint8_t Lo(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t Hi(std::uint32_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

}  // namespace

std::uint8_t Uart::UartInitCom(std::uint16_t port, std::uint16_t baud) {
  // Both readers start from an empty line: a frame begun before the (re)open
  // must not lend its deadline to the first answer after it.
  ubUartMerkerNewTelSdo = 0;
  ubUartMerkerNewTelData = 0;
  lostReported_ = false;
  // COM port 0 is "no port": no device is opened for it.
  if (port == 0) return 1;
  // 8N1 raw; the port number selects the device path from the settings.
  if (serial_.Open(host_.ComDevice(port), baud) < 0) return 1;
  serial_.FlushOut();
  serial_.FlushIn();
  return 0;
}

bool Uart::UartLinkLost(std::uint16_t port) {
  if (!serial_.IsOpen() || !serial_.Lost()) return false;
  if (!lostReported_) {
    lostReported_ = true;
    log_.LogOwnLine("COM " + std::to_string(port) + ": port gone: " + serial_.LastError() + "\n");
    loss_ = {loss_.count + 1, "COM " + std::to_string(port) + ": port gone: " + serial_.LastError()};
  }
  return true;
}

std::uint8_t Uart::UartCloseCom(std::uint16_t) {
  serial_.Close();
  return 0;
}

std::uint8_t Uart::UartWriteSDOCanData(std::uint16_t, const CanMsg& message, std::uint8_t mode) {
  std::array<std::uint8_t, kUartSdoFrame1> frame{};
  std::size_t n = 0;
  if (mode == 1) {
    frame[0] = 0x08;
    frame[1] = Lo(message.udId);
    frame[2] = Hi(message.udId);
    for (std::size_t i = 0; i < 8; ++i) frame[3 + i] = message.ubData[i];
    const std::uint16_t crc = CRC16calculation(frame.data(), 11);
    frame[11] = Lo(crc);
    frame[12] = Hi(crc);
    n = kUartSdoFrame1;
  } else if (mode == 2) {
    for (std::size_t i = 0; i < 8; ++i) frame[i] = message.ubData[i];
    frame[8] = Xor(frame.data(), 8);
    n = kUartSdoFrame2;
  } else {
    frame[0] = Lo(message.udId);
    frame[1] = Hi(message.udId);
    for (std::size_t i = 0; i < 8; ++i) frame[2 + i] = message.ubData[i];
    frame[10] = Xor(frame.data(), 10);
    n = kUartSdoFrame0;
  }
  return serial_.Write(frame.data(), n) <= 0 ? 1 : 0;
}

std::uint8_t Uart::UartWriteData(std::uint16_t, std::span<const std::uint8_t> data, std::uint16_t length,
                                 std::uint16_t& crcOut, std::uint8_t mode, std::uint16_t header) {
  if (mode == 2) {
    if (length == 0 || length > data.size()) return 1;
    return serial_.Write(data.data(), length) <= 0 ? 1 : 0;
  }
  if (length < 2) return 1;
  const std::size_t payload = length - 2u;
  if (payload > kUartMaxPayload || payload > data.size()) return 1;
  std::array<std::uint8_t, kUartMaxPayload + 4> frame{};
  frame[0] = Lo(header);
  frame[1] = Hi(header);
  for (std::size_t i = 0; i < payload; ++i) frame[2 + i] = data[i];
  const std::uint16_t crc = CRC16calculation(frame.data(), length);
  crcOut = crc;
  frame[length] = Hi(crc);
  frame[length + 1u] = Lo(crc);
  return serial_.Write(frame.data(), length + 2u) <= 0 ? 1 : 0;
}

std::uint8_t Uart::UartReadSDOCanData(std::uint16_t port, CanMsg& message, std::uint8_t mode) {
  std::uint8_t result = UART_RX_NOTHING;
  if (port == 0) return UART_RX_PORT_ERROR;
  // A port that cannot tell what is waiting is closed or gone: a port error,
  // not a frame still to come.
  const int waiting = serial_.BytesWaitingIn();
  if (waiting < 0) return UART_RX_PORT_ERROR;
  if (waiting == 0) return UART_RX_NOTHING;
  if (ubUartMerkerNewTelSdo == 0) {
    udUartSdoDeadline = clock_ + kUartFrameTimeout;
    ubUartMerkerNewTelSdo = 1;
  }
  const std::size_t n = mode == 1 ? kUartSdoFrame1 : mode == 2 ? kUartSdoFrame2 : kUartSdoFrame0;
  // Modes 0 and 2 drop garbage by reading it out, mode 1 by flushing the port.
  auto discard = [&] {
    if (mode == 1)
      serial_.FlushIn();
    else
      UartDrainInput();
  };
  if (static_cast<std::size_t>(waiting) == n) {
    ubUartMerkerNewTelSdo = 0;
    std::array<std::uint8_t, kUartSdoFrame1> frame{};
    const int got = serial_.Read(frame.data(), n);
    if (got < 0 || static_cast<std::size_t>(got) < n) {
      result = UART_RX_PORT_ERROR;
    } else if (mode == 1) {
      const std::uint16_t crc = CRC16calculation(frame.data(), 11);
      if (crc != static_cast<std::uint16_t>(frame[11] | (frame[12] << 8))) {
        result = UART_RX_CRC_ERROR;
      } else if (frame[0] != 0x08) {
        result = UART_RX_BAD_LEAD;
      } else {
        message.udId = static_cast<std::uint32_t>(frame[1] | (frame[2] << 8));
        for (std::size_t i = 0; i < 8; ++i) message.ubData[i] = frame[3 + i];
        result = UART_RX_OK;
      }
    } else if (mode == 2) {
      if (Xor(frame.data(), 8) != frame[8]) {
        result = UART_RX_XOR_ERROR;
      } else {
        for (std::size_t i = 0; i < 8; ++i) message.ubData[i] = frame[i];
        result = UART_RX_OK;
      }
    } else {
      if (Xor(frame.data(), 10) != frame[10]) {
        result = UART_RX_XOR_ERROR;
      } else {
        message.udId = static_cast<std::uint32_t>(frame[0] | (frame[1] << 8));
        for (std::size_t i = 0; i < 8; ++i) message.ubData[i] = frame[2 + i];
        result = UART_RX_OK;
      }
    }
  } else if (static_cast<std::size_t>(waiting) > n) {
    // More than one frame in flight is garbage: drop it all.
    ubUartMerkerNewTelSdo = 0;
    discard();
  }
  if (ubUartMerkerNewTelSdo != 0 && CqTimePast(clock_, udUartSdoDeadline)) {
    ubUartMerkerNewTelSdo = 0;
    discard();
  }
  return result;
}

std::uint8_t Uart::UartReadData(std::uint16_t port, CanMsg& message, std::uint16_t /*readTimeoutMs*/) {
  // The platform port never blocks on a read, so the read time-out the caller
  // passes has nothing to bound.
  if (port == 0) return UART_RX_PORT_ERROR;
  const int waiting = serial_.BytesWaitingIn();
  if (waiting < 0) return UART_RX_PORT_ERROR;  // closed or gone
  if (flags_.ubMcFlag[0] & MF0_BLOCK_ON_LINK) {
    // A block is on the line: whatever comes back meanwhile is not an answer.
    if (waiting > 0) UartDrainInput();
    return UART_RX_NOTHING;
  }
  if (waiting == 0) return UART_RX_NOTHING;
  if (ubUartMerkerNewTelData == 0) {
    udUartDataDeadline = clock_ + kUartFrameTimeout;
    ubUartMerkerNewTelData = 1;
  }
  std::uint8_t result = UART_RX_NOTHING;
  if (static_cast<std::size_t>(waiting) == kUartDataFrame) {
    ubUartMerkerNewTelData = 0;
    std::array<std::uint8_t, kUartDataFrame> frame{};
    const int got = serial_.Read(frame.data(), frame.size());
    if (got < 0 || static_cast<std::size_t>(got) < frame.size()) {
      serial_.FlushIn();
      return UART_RX_PORT_ERROR;
    }
    const std::uint16_t crc = CRC16calculation(frame.data(), 10);
    if (crc != static_cast<std::uint16_t>((frame[10] << 8) | frame[11])) {
      serial_.FlushIn();
      result = UART_RX_CRC_ERROR;
    } else {
      message.udId = static_cast<std::uint32_t>(frame[0] | (frame[1] << 8));
      for (std::size_t i = 0; i < 8; ++i) message.ubData[i] = frame[2 + i];
      result = UART_RX_OK;
    }
  } else if (static_cast<std::size_t>(waiting) > kUartDataFrame) {
    // Garbage, all of it. The frame it seemed to start is gone with it, so its
    // deadline goes too: left running, it would throw away the first bytes of
    // the next answer arriving after it.
    ubUartMerkerNewTelData = 0;
    serial_.FlushIn();
  } else if (ubUartMerkerNewTelData != 0 && CqTimePast(clock_, udUartDataDeadline)) {
    ubUartMerkerNewTelData = 0;
    serial_.FlushIn();
  }
  return result;
}

int Uart::UartWaitOutQueueEmpty(std::uint16_t) { return serial_.BytesWaitingOut(); }

bool Uart::UartPortOpen() const { return serial_.IsOpen(); }

std::uint8_t Uart::UartDrainInput() {
  int waiting = serial_.BytesWaitingIn();
  // A port that cannot tell what is waiting is closed or gone: nothing will
  // ever drain, so the caller must not wait for it.
  if (waiting < 0) return UART_INPUT_LINK_DOWN;
  std::array<std::uint8_t, 256> sink{};
  while (waiting > 0) {
    const int got = serial_.Read(sink.data(), std::min<std::size_t>(sink.size(), static_cast<std::size_t>(waiting)));
    if (got < 0) return UART_INPUT_LINK_DOWN;
    if (got == 0) break;
    waiting -= got;
  }
  waiting = serial_.BytesWaitingIn();
  if (waiting < 0) return UART_INPUT_LINK_DOWN;
  return waiting == 0 ? UART_INPUT_EMPTY : UART_INPUT_WAITING;
}

std::size_t Uart::UartDiscardInput() {
  ubUartMerkerNewTelData = 0;
  ubUartMerkerNewTelSdo = 0;
  if (!serial_.IsOpen()) return 0;
  std::size_t dropped = 0;
  std::array<std::uint8_t, 256> sink{};
  // Bounded: a line that streams bytes without end cannot keep the tick here.
  for (int round = 0; round < 64; ++round) {
    const int waiting = serial_.BytesWaitingIn();
    if (waiting <= 0) break;
    const int got = serial_.Read(sink.data(), std::min<std::size_t>(sink.size(), static_cast<std::size_t>(waiting)));
    if (got <= 0) break;
    dropped += static_cast<std::size_t>(got);
  }
  return dropped;
}

}  // namespace fwl
