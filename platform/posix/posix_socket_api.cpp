/*
 * Carries UDP over IPv4, with the kernel's descriptor as both the handle and the key of queues_,
 * so a handle missing from that map is refused before any system call. CreateUdp adds the entry
 * that the other socket calls need, and CloseUdp removes it. Receiving has two stages: ReceiveFrom
 * and BytesWaiting both run Collect first, then answer from the socket's queue, so neither waits
 * for data.
 */
#include "platform/posix/posix_socket_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace fwl {

namespace {

// inet_pton takes only dotted-decimal IPv4 text, so a host name or an empty string gives false,
// and the callers return -1 without touching the socket.
bool ToSockaddr(const std::string& address, std::uint16_t port, sockaddr_in& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  return inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
}

}  // namespace

PosixSocketApi::~PosixSocketApi() {
  for (const auto& [fd, q] : queues_) ::close(fd);
}

std::string PosixSocketApi::HostName() {
  std::array<char, 256> buf{};
  // The last byte stays zero, so a name cut short is still terminated.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

std::vector<std::string> PosixSocketApi::LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may have no address at all, so null is tested before the family.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sa{};
    std::memcpy(&sa, it->ifa_addr, sizeof sa);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

int PosixSocketApi::CreateUdp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  queues_[fd] = Queue{};
  return fd;
}

int PosixSocketApi::BindUdp(int handle, const std::string& localAddress, std::uint16_t localPort) {
  if (queues_.count(handle) == 0) return -1;
  sockaddr_in sa{};
  if (!ToSockaddr(localAddress, localPort, sa)) return -1;
  return ::bind(handle, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

void PosixSocketApi::CloseUdp(int handle) {
  const auto it = queues_.find(handle);
  if (it == queues_.end()) return;
  ::close(handle);
  queues_.erase(it);
}

int PosixSocketApi::SendTo(int handle, const std::string& address, std::uint16_t port, const std::uint8_t* data,
                           std::size_t length) {
  if (queues_.count(handle) == 0) return -1;
  sockaddr_in sa{};
  if (!ToSockaddr(address, port, sa)) return -1;
  for (;;) {
    const ssize_t n = ::sendto(handle, data, length, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

bool PosixSocketApi::Collect(int handle) {
  const auto it = queues_.find(handle);
  if (it == queues_.end()) return false;
  Queue& q = it->second;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    sockaddr_in from{};
    // recvfrom overwrites the length, so it is set anew each round.
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(handle, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // An ICMP error reported for an earlier send is not a fault of this socket.
      if (errno == ECONNREFUSED) continue;
      return false;
    }
    const std::size_t len = std::min(static_cast<std::size_t>(n), buf.size());
    // Going on instead of stopping empties the kernel's buffer too. With 262000 bytes held, 200
    // more would pass 262144 and are dropped, while a later 100 still fit.
    if (q.bytes + len > kQueueLimit) continue;  // full: the datagram is lost
    Datagram d;
    char text[INET_ADDRSTRLEN] = {};
    if (from.sin_family == AF_INET && inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) != nullptr) d.from = text;
    d.port = ntohs(from.sin_port);
    d.bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    q.bytes += len;
    q.datagrams.push_back(std::move(d));
  }
}

int PosixSocketApi::ReceiveFrom(int handle, std::uint8_t* data, std::size_t capacity, std::string& fromAddress,
                                std::uint16_t& fromPort) {
  if (!Collect(handle)) return -1;
  Queue& q = queues_[handle];
  if (q.datagrams.empty()) return 0;
  Datagram d = std::move(q.datagrams.front());
  q.datagrams.pop_front();
  // Keeps bytes equal to the sum of the queued sizes, which BytesWaiting reports.
  q.bytes -= d.bytes.size();
  // One call uses up one datagram. With 100 bytes and a capacity of 60, 60 are copied, the other
  // 40 are gone, and the result is still 100.
  std::copy_n(d.bytes.begin(), std::min(capacity, d.bytes.size()), data);
  fromAddress = d.from;
  fromPort = d.port;
  return static_cast<int>(d.bytes.size());
}

int PosixSocketApi::BytesWaiting(int handle) {
  if (!Collect(handle)) return -1;
  return static_cast<int>(queues_[handle].bytes);
}

}  // namespace fwl
