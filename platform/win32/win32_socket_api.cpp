/*
 * Sends and receives IPv4 UDP datagrams through non-blocking Winsock sockets, which callers know
 * by small integer handles into sockets_. Startup has to succeed before CreateUdp gives out a
 * handle; the calls that take one look it up first, and an unknown handle is an error, or ignored
 * on close. ReceiveFrom and BytesWaiting both begin with Collect, which moves what the system
 * holds into the socket's own queue, so the count and the data come from one place. Nothing here
 * locks, so calls on one object must not overlap.
 */
#include "platform/win32/win32_socket_api.h"

// winsock2.h before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/win32/win32_text.h"

namespace fwl {

namespace {

// Takes dotted IPv4 text only: inet_pton does no name lookup and returns 1 just for a well-formed
// address, so a host name gives false.
bool ToSockaddr(const std::string& address, std::uint16_t port, sockaddr_in& sa) {
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  return ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
}

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

// Turns off the report of ICMP "port unreachable" on a UDP socket (not in every SDK's headers).
constexpr DWORD kSioUdpConnReset = _WSAIOW(IOC_VENDOR, 12);

SOCKET AsSocket(std::uintptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

// The sockets are closed while Winsock is still up, then one WSACleanup balances the single
// WSAStartup that set started_.
Win32SocketApi::~Win32SocketApi() {
  for (const auto& [handle, entry] : sockets_) ::closesocket(AsSocket(entry.socket));
  if (started_) ::WSACleanup();
}

int Win32SocketApi::Startup() {
  if (!started_) {
    WSADATA data{};
    const int r = ::WSAStartup(MAKEWORD(2, 0), &data);
    if (r != 0) return r;
    started_ = true;
  }
  // Reached only once Winsock runs, so a failed Startup is not counted and can be tried again.
  ++users_;
  return 0;
}

void Win32SocketApi::Cleanup() {
  // Stops at 0 when called too often. Open sockets stay usable, since Winsock itself is not shut
  // down here.
  if (users_ > 0) --users_;
}

std::string Win32SocketApi::HostName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return {};
  // On success size has become the name's length without the terminating null.
  return win32::Narrow(std::wstring_view(name, size));
}

std::vector<std::string> Win32SocketApi::LocalAddresses() {
  std::vector<std::string> out;
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buffer;
  // Preset to the overflow code so that the loop makes its first call.
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few tries are enough.
  for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // After an overflow, size holds what the system asked for, so the next try has that much room.
    // If the fourth try still overflows, the result is an empty list.
    buffer.assign(size, 0);
    r = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                               nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (r != NO_ERROR) return out;
  // The adapter and address records are linked by pointers into buffer, which must stay alive and
  // unresized during the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKET_ADDRESS& sa = u->Address;
      if (sa.lpSockaddr == nullptr || sa.lpSockaddr->sa_family != AF_INET) continue;
      sockaddr_in in{};
      std::memcpy(&in, sa.lpSockaddr, sizeof in);
      const std::string text = Dotted(in.sin_addr);
      // An address found on two adapters is listed once, at its first place.
      if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
  }
  return out;
}

int Win32SocketApi::CreateUdp() {
  if (!started_) return -1;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  // Second try for systems that refuse the no-inherit flag.
  if (s == INVALID_SOCKET) s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return -1;
  u_long nonBlocking = 1;
  // Collect depends on this: on a blocking socket its loop would hang in recvfrom once the
  // system's buffer is empty.
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return -1;
  }
  // No WSAECONNRESET on receive after a send to a port nobody listens on;
  // Collect skips it as well where the system ignores this.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, kSioUdpConnReset, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  // Numbers only go up and are not given out again after CloseUdp, so a stale handle finds no
  // entry instead of somebody else's socket.
  const int handle = nextHandle_++;
  Entry entry;
  entry.socket = static_cast<std::uintptr_t>(s);
  sockets_.emplace(handle, std::move(entry));
  return handle;
}

int Win32SocketApi::BindUdp(int handle, const std::string& localAddress, std::uint16_t localPort) {
  const auto it = sockets_.find(handle);
  if (it == sockets_.end()) return -1;
  sockaddr_in sa{};
  if (!ToSockaddr(localAddress, localPort, sa)) return -1;
  // Another program's socket on the same port makes this fail, as on Linux.
  BOOL exclusive = TRUE;
  ::setsockopt(AsSocket(it->second.socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  // The exclusive option has to be set before this call to have an effect on it.
  return ::bind(AsSocket(it->second.socket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

// Datagrams still queued for the socket are dropped with its entry.
void Win32SocketApi::CloseUdp(int handle) {
  const auto it = sockets_.find(handle);
  if (it == sockets_.end()) return;
  ::closesocket(AsSocket(it->second.socket));
  sockets_.erase(it);
}

int Win32SocketApi::SendTo(int handle, const std::string& address, std::uint16_t port, const std::uint8_t* data,
                           std::size_t length) {
  const auto it = sockets_.find(handle);
  // 65507 is the largest IPv4 UDP payload: 65535 less 20 bytes of IP header and 8 of UDP header.
  if (it == sockets_.end() || length > 65507) return -1;
  sockaddr_in sa{};
  if (!ToSockaddr(address, port, sa)) return -1;
  const int n = ::sendto(AsSocket(it->second.socket), reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  return n == SOCKET_ERROR ? -1 : n;
}

bool Win32SocketApi::Collect(Entry& entry) {
  // Larger than any UDP payload, so recvfrom never has to cut a datagram short.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    sockaddr_in from{};
    int fromLen = sizeof from;
    const int n = ::recvfrom(AsSocket(entry.socket), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()),
                             0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n == SOCKET_ERROR) {
      const int e = ::WSAGetLastError();
      // The normal way out: the system has nothing more waiting.
      if (e == WSAEWOULDBLOCK) return true;
      // An ICMP error reported for an earlier send is not a fault of this socket.
      if (e == WSAECONNRESET) continue;
      return false;
    }
    const std::size_t len = static_cast<std::size_t>(n);
    // With 262000 bytes held, a datagram of 144 still fits the limit of 262144 and one of 145 is
    // dropped. The loop goes on, so the system's buffer is emptied even then.
    if (entry.bytes + len > kQueueLimit) continue;  // full: the datagram is lost
    Datagram d;
    if (from.sin_family == AF_INET) d.from = Dotted(from.sin_addr);
    d.port = ntohs(from.sin_port);
    d.bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    entry.bytes += len;
    entry.datagrams.push_back(std::move(d));
  }
}

int Win32SocketApi::ReceiveFrom(int handle, std::uint8_t* data, std::size_t capacity, std::string& fromAddress,
                                std::uint16_t& fromPort) {
  const auto it = sockets_.find(handle);
  if (it == sockets_.end() || !Collect(it->second)) return -1;
  Entry& q = it->second;
  // The sender's address and port are left untouched when nothing waits.
  if (q.datagrams.empty()) return 0;
  Datagram d = std::move(q.datagrams.front());
  q.datagrams.pop_front();
  // Keeps bytes equal to the sum of the queued sizes, which Collect's limit and BytesWaiting rely
  // on.
  q.bytes -= d.bytes.size();
  std::copy_n(d.bytes.begin(), std::min(capacity, d.bytes.size()), data);
  fromAddress = d.from;
  fromPort = d.port;
  // The full size, even if less was copied: a 150-byte datagram read with capacity 100 copies 100,
  // returns 150, and the other 50 are gone.
  return static_cast<int>(d.bytes.size());
}

int Win32SocketApi::BytesWaiting(int handle) {
  const auto it = sockets_.find(handle);
  if (it == sockets_.end() || !Collect(it->second)) return -1;
  return static_cast<int>(it->second.bytes);
}

}  // namespace fwl
