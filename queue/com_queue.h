#pragma once
// Communication queue: ten elements, the transmit handler and the receive dispatcher.

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/can_msg.h"
#include "link/cq_element.h"
#include "link/link_records.h"
#include "link/uart.h"

namespace fwl {

class QzEther;
class Udp;

// CqElementCreate results.
inline constexpr std::uint8_t CQ_CREATE_OK = 0;
inline constexpr std::uint8_t CQ_CREATE_FULL = 1;
inline constexpr std::uint8_t CQ_CREATE_UNKNOWN_SDO = 2;
// Accessor result for a handle outside the queue.
inline constexpr std::uint8_t CQ_BAD_HANDLE = 3;

// CqInputBufferEmpty results.
inline constexpr std::uint8_t CQ_INPUT_EMPTY = UART_INPUT_EMPTY;
inline constexpr std::uint8_t CQ_INPUT_WAITING = UART_INPUT_WAITING;  // bytes still arriving, or no link to empty
inline constexpr std::uint8_t CQ_INPUT_LINK_DOWN = UART_INPUT_LINK_DOWN;  // the serial port is closed or lost

// Requests go out as 0x600 + node, answers come back as 0x580 + node.
inline constexpr std::uint32_t CQ_COB_REQUEST = 0x600;
inline constexpr std::uint32_t CQ_COB_ANSWER = 0x580;

// Tells an answer that belongs to another kind of request than the one
// waiting (a late or repeated answer to an earlier request): such an answer is
// dropped and the request waits on. Given by the protocol above the queue.
using StaleAnswerTest = bool (*)(const CqElement& request, const CanMsg& answer);

// Longest the link must stay quiet after a request that needed a repeat
// before the next request leaves (the repeated request's answer time, up to
// this), and how many such spans the wait may take in all on a line that
// never falls quiet.
inline constexpr std::uint32_t kCqQuietMaxMs = 2000;
inline constexpr std::uint32_t kCqQuietSpans = 3;

class ComQueue {
 public:
  // The queue sends and receives through the two links; `userData` gives the
  // COM port, the node and whether the serial link is open; `flags` select
  // the serial answer frame format.
  ComQueue(Uart& uart, Udp& udp, QzEther& ether, const UserDataRec& userData, FrameFlags flags)
      : uart_(uart), udp_(udp), ether_(ether), userData_(userData), flags_(flags) {}

  // Elements.
  void CqComQueueInit();
  std::uint32_t CqTimerGetCurrentTime() const { return udCqTimerCnt; }
  std::uint8_t CqElementCreate(const CqElement& request, std::uint8_t& handle);
  std::uint8_t CqElementStatus(std::uint8_t handle, std::uint8_t& status) const;
  std::uint8_t CqElementRead(CqElement& record, std::uint8_t handle) const;
  std::uint8_t CqElementPurge(std::uint8_t handle);
  std::uint8_t CqWriteSDO(std::uint32_t value, std::uint16_t index, std::uint8_t node, std::uint8_t subindex,
                          std::uint8_t command, std::uint8_t& handle, std::uint8_t frameMode, std::uint8_t type,
                          std::uint32_t timeout, std::uint8_t retries, std::uint16_t comPort);

  // Transmit handler.
  void CqHandler();
  // The part of the transmit handler that may run between ticks: sends new
  // requests and blocks and settles answers that came in (and, on the serial
  // line, a block that has left). Time-outs, the repetitions they cause, the
  // link-loss check and the gateway's counted block drain stay with the
  // tick's own CqHandler.
  void CqHandlerBetweenTicks();
  std::uint8_t CqSendData(const CqElement& element);
  std::uint8_t CqOutputBufferEmpty();

  // Receive dispatch.
  std::uint8_t CqReadData();
  void CqSetRecvData(const CanMsg& message, std::uint8_t error);

  // Empties the input of the selected link: CQ_INPUT_EMPTY (always on the UDP
  // link), CQ_INPUT_WAITING (bytes still waiting, or no link chosen), or
  // CQ_INPUT_LINK_DOWN when the serial port is closed or lost and so can never
  // be drained.
  std::uint8_t CqInputBufferEmpty();
  // True when the selected link is closed or lost (nothing goes out or comes back).
  bool LinkDown();

  // Installs the test that tells another request's answer (none: every
  // answer of the node is taken).
  void SetStaleAnswerTest(StaleAnswerTest test) { staleAnswer_ = test; }
  // True while a new request is held back until the link has been quiet.
  bool WaitingForQuiet() const { return quiet_.pending; }

  std::array<CqElement, kCqElementCount> cqDataQueue{};
  CqElement cqDataStore{};
  std::uint32_t udCqTimerCnt = 0;
  std::uint8_t ubCqDataChannel = 0;
  CanMsg CqCanMsg{};
  std::uint16_t uwBlockSendCnt = 0;

 private:
  // `tick`: a pass of the main tick; otherwise only sending and settling (see CqHandlerBetweenTicks).
  void HandleData(CqElement& e, bool tick);
  void HandleBlock(CqElement& e, bool tick);
  void HandleSdo(CqElement& e, bool tick);
  void Send(CqElement& e);
  bool Past(std::uint32_t deadline) const { return CqTimePast(CqTimerGetCurrentTime(), deadline); }
  // Ends every element that is to be sent or waiting, with a port error.
  void FailPending();
  // Drops the input waiting on the selected link; the number of frames or bytes dropped.
  std::size_t DiscardInput();
  // A request that went out more than once has ended: a late answer to an
  // earlier attempt may still be on its way, so the next request waits for quiet.
  void Ended(const CqElement& e, bool answered);
  // False while the next request must still wait for the link to be quiet.
  bool QuietEnough();
  // Counts a frame that reached the waiting data request of `node` (any node when negative).
  void NoteFrameSeen(int node);
  Uart& uart_;
  Udp& udp_;
  QzEther& ether_;
  const UserDataRec& userData_;
  FrameFlags flags_;
  StaleAnswerTest staleAnswer_ = nullptr;
  std::uint32_t lastRxMs_ = 0;  // queue clock when something last came in on the link
  struct Quiet {
    bool pending = false;
    std::uint32_t spanMs = 0;
    std::uint32_t began = 0;
    std::uint32_t until = 0;  // not before this time either
  } quiet_;
};

}  // namespace fwl
