/*
 * Opens, closes and watches the link to the target and issues loader requests over it for the
 * sequences. The link-open bit, the COM port number and the chosen channel live in the shared
 * settings, and the queue keeps the channel it sends on, so opening a port has to update both.
 * Opening and closing finish within the call, while Request and Read are polled: the caller
 * repeats the same call until the reply is no longer pending.
 */
#include "sequencer/link_session.h"

#include "flash/m16flash.h"
#include "link/qz_ether.h"
#include "link/uart.h"
#include "link/udp.h"
#include "queue/com_queue.h"
#include "sequencer/records.h"

namespace fwl {

bool Reply::Pending() const { return result == M16_PENDING; }
bool Reply::Ok() const { return result == M16_OK; }

bool Link::Open() const { return (rec_.UserData.ubFlags & UF_LINK_OPEN) != 0; }

bool Link::UdpChosen() const { return rec_.UserData.ubChannel == CHANNEL_UDP; }

LinkKind Link::Close() {
  auto& u = rec_.UserData;
  if (!Open()) return LinkKind::None;
  // The settings' channel decides which side is closed, so it must not change while a link is
  // open.
  const LinkKind closed = UdpChosen() ? LinkKind::Udp : LinkKind::Serial;
  if (closed == LinkKind::Udp) udp_.UdpClose();
  else uart_.UartCloseCom(u.uwComPort);
  u.ubFlags = static_cast<std::uint8_t>(u.ubFlags & ~UF_LINK_OPEN);
  return closed;
}

bool Link::OpenSerial(std::uint16_t baud) {
  auto& u = rec_.UserData;
  if (Open()) uart_.UartCloseCom(u.uwComPort);
  // Cleared before the attempt, so a port that fails to open leaves the link marked closed.
  u.ubFlags = static_cast<std::uint8_t>(u.ubFlags & ~UF_LINK_OPEN);
  if (uart_.UartInitCom(u.uwComPort, baud) != 0) return false;
  u.ubFlags |= UF_LINK_OPEN;
  cq_.ubCqDataChannel = CHANNEL_SERIAL;
  serialBaud_ = baud;
  return true;
}

void Link::UseChannel(LinkKind kind) {
  switch (kind) {
    case LinkKind::Serial: cq_.ubCqDataChannel = CHANNEL_SERIAL; break;
    case LinkKind::Udp: cq_.ubCqDataChannel = CHANNEL_UDP; break;
    case LinkKind::None: cq_.ubCqDataChannel = CHANNEL_NONE; break;
  }
}

bool Link::Lost() { return cq_.LinkDown(); }

std::uint16_t Link::MaxBlock(bool udp) {
  return static_cast<std::uint16_t>(udp ? kQzMaxBlock : kCqDataSize);
}

// The answer time goes with the request only: what the next request waits
// never depends on what an earlier one was given.
Reply Link::Request(const LoaderRequest& q, std::optional<std::uint32_t> timeoutMs) {
  const AnswerTime time{timeoutMs.value_or(flash_.udM16FlashComTimeoutMs), std::nullopt};
  Reply reply;
  // Request bytes and answer share this buffer; filling it from q on each poll leaves the caller's
  // request untouched.
  reply.data = q.data;
  reply.result = flash_.M16FlashFuncReq(q.cpu, q.function, q.parameter, reply.data.data(), q.retries, time);
  return reply;
}

Reply Link::Read(std::uint8_t cpu, std::uint32_t address, std::uint8_t retries, std::optional<std::uint32_t> timeoutMs) {
  const AnswerTime time{timeoutMs.value_or(flash_.udM16FlashComTimeoutMs), std::nullopt};
  Reply reply;
  reply.result = flash_.M16FlashRead(cpu, 4, address, reply.data.data(), retries, time);
  return reply;
}

}  // namespace fwl
