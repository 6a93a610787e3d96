/*
 * Stands in for serial ports and UDP sockets with queues in memory. Bytes written to one end of a
 * serial line go straight into the other end's input when the line is instant, and otherwise wait
 * in the output until Pump moves them. Sockets exchange datagrams through a net that keeps one
 * inbox per bound address and port, so a socket has to be bound before it can receive. The fail
 * flags make single calls report errors, so that callers' error paths can be exercised.
 */
#include "platform/headless/memory_links.h"

#include <algorithm>

namespace fwl {

// ---------------------------------------------------------------- serial

int MemorySerialPort::Open(const std::string& dev, std::uint32_t rate) {
  // Both refusals come before any change, so a failed open leaves device, rate and counters as
  // they were. A successful one clears lost but keeps bytes already queued.
  if (failOpen) return -1;
  if (rate != 9600 && rate != 19200 && rate != 38400) return -1;
  device = dev;
  baud = rate;
  open_ = true;
  lost = false;
  ++opens;
  return 0;
}

// Only closing an open port is counted, but the queues are emptied either way.
void MemorySerialPort::Close() {
  if (open_) ++closes;
  open_ = false;
  in.clear();
  out.clear();
}

int MemorySerialPort::SetBaud(std::uint32_t rate) {
  if (!open_ || (rate != 9600 && rate != 19200 && rate != 38400)) return -1;
  baud = rate;
  return 0;
}

int MemorySerialPort::Write(const std::uint8_t* data, std::size_t length) {
  if (!open_ || failWrite || lost) return -1;
  // Each call is kept as its own entry, so the boundaries between writes stay visible after the
  // bytes merge in the queue.
  writes.emplace_back(data, data + length);
  if (instant_ && peer_ != nullptr)
    peer_->in.insert(peer_->in.end(), data, data + length);
  else
    out.insert(out.end(), data, data + length);
  return static_cast<int>(length);
}

int MemorySerialPort::Read(std::uint8_t* data, std::size_t length) {
  if (!open_ || lost) return -1;
  std::size_t n = std::min(length, in.size());
  // Simulates a short read without going below zero: with 10 bytes waiting, length 8 and
  // shortReadBy 3, 5 are taken and 5 stay queued.
  n = n > shortReadBy ? n - shortReadBy : 0;
  std::copy_n(in.begin(), n, data);
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<int>(n);
}

int MemorySerialPort::BytesWaitingIn() {
  if (!open_ || lost || failQueueLengths) return -1;
  return static_cast<int>(in.size());
}

int MemorySerialPort::BytesWaitingOut() {
  if (!open_ || lost || failQueueLengths) return -1;
  return static_cast<int>(out.size());
}

void MemorySerialPort::FlushIn() {
  ++flushesIn;
  in.clear();
}

void MemorySerialPort::FlushOut() {
  ++flushesOut;
  out.clear();
}

// Works on a closed or lost port too, as no state is checked.
void MemorySerialPort::Inject(const std::vector<std::uint8_t>& bytes) { in.insert(in.end(), bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> MemorySerialPort::TakeInput() {
  std::vector<std::uint8_t> v(in.begin(), in.end());
  in.clear();
  return v;
}

MemorySerialLine::MemorySerialLine(bool instant) {
  // Each end points at the other inside this object, so the line must stay where it was built. The
  // device end is open from the start; the host end needs Open.
  host.peer_ = &device;
  device.peer_ = &host;
  host.instant_ = instant;
  device.instant_ = instant;
  device.open_ = true;
}

// The limit applies to each direction separately: with 10 bytes queued at the host, 3 at the
// device and maxBytes 4, the result is 7.
std::size_t MemorySerialLine::Pump(std::size_t maxBytes) {
  std::size_t moved = 0;
  for (auto [from, to] : {std::pair{&host, &device}, std::pair{&device, &host}}) {
    const std::size_t n = std::min(maxBytes, from->out.size());
    to->in.insert(to->in.end(), from->out.begin(), from->out.begin() + static_cast<std::ptrdiff_t>(n));
    from->out.erase(from->out.begin(), from->out.begin() + static_cast<std::ptrdiff_t>(n));
    moved += n;
  }
  return moved;
}

// ---------------------------------------------------------------- datagrams

bool MemoryDatagramNet::Bind(const std::string& address, std::uint16_t port) {
  // An address and port already taken give false and keep their inbox untouched.
  return endpoints_.emplace(Key{address, port}, std::deque<MemoryDatagram>{}).second;
}

void MemoryDatagramNet::Unbind(const std::string& address, std::uint16_t port) { endpoints_.erase(Key{address, port}); }

bool MemoryDatagramNet::IsBound(const std::string& address, std::uint16_t port) const {
  return endpoints_.count(Key{address, port}) != 0;
}

bool MemoryDatagramNet::Deliver(const std::string& fromAddress, std::uint16_t fromPort, const std::string& toAddress,
                                std::uint16_t toPort, std::vector<std::uint8_t> bytes) {
  // Logged before the lookup, so traffic also holds datagrams that no endpoint received.
  traffic.push_back({fromAddress, fromPort, toAddress, toPort, bytes});
  const auto it = endpoints_.find(Key{toAddress, toPort});
  if (it == endpoints_.end()) return false;
  it->second.push_back({fromAddress, fromPort, std::move(bytes)});
  return true;
}

std::deque<MemoryDatagram>& MemoryDatagramNet::Inbox(const std::string& address, std::uint16_t port) {
  // Asking for an unbound key creates its endpoint, and a later Bind there fails. The socket calls
  // below therefore check bound first.
  return endpoints_[Key{address, port}];
}

MemorySocketApi::~MemorySocketApi() {
  // Gives back the endpoints of sockets left open, so that their addresses can be bound again.
  for (const auto& [h, sock] : sockets_)
    if (sock.bound) net_.Unbind(sock.address, sock.port);
}

int MemorySocketApi::Startup() {
  if (failStartup) return 10091;  // "network subsystem not ready"
  ++startups;
  return 0;
}

void MemorySocketApi::Cleanup() { ++cleanups; }

MemorySocketApi::Socket* MemorySocketApi::Find(int handle) {
  const auto it = sockets_.find(handle);
  return it == sockets_.end() ? nullptr : &it->second;
}

int MemorySocketApi::CreateUdp() {
  if (failCreate) return -1;
  const int h = nextHandle_++;
  sockets_[h] = Socket{};
  return h;
}

int MemorySocketApi::BindUdp(int handle, const std::string& localAddress, std::uint16_t localPort) {
  Socket* sock = Find(handle);
  if (sock == nullptr || sock->bound || failBind) return -1;
  if (std::find(addresses_.begin(), addresses_.end(), localAddress) == addresses_.end()) return -1;
  // Claimed last, so a refusal above takes nothing from the net and the socket can try again.
  if (!net_.Bind(localAddress, localPort)) return -1;  // address in use
  sock->bound = true;
  sock->address = localAddress;
  sock->port = localPort;
  return 0;
}

void MemorySocketApi::CloseUdp(int handle) {
  Socket* sock = Find(handle);
  if (sock == nullptr) return;
  // Must come before the erase, which destroys the entry sock points to.
  if (sock->bound) net_.Unbind(sock->address, sock->port);
  sockets_.erase(handle);
}

int MemorySocketApi::SendTo(int handle, const std::string& address, std::uint16_t port, const std::uint8_t* data,
                            std::size_t length) {
  Socket* sock = Find(handle);
  if (sock == nullptr || failSend) return -1;
  const std::string from = sock->bound ? sock->address : (addresses_.empty() ? "0.0.0.0" : addresses_.front());
  // The result is ignored: as with UDP, sending to an address where nobody listens still reports
  // the full length.
  net_.Deliver(from, sock->port, address, port, std::vector<std::uint8_t>(data, data + length));
  return static_cast<int>(length);
}

int MemorySocketApi::ReceiveFrom(int handle, std::uint8_t* data, std::size_t capacity, std::string& fromAddress,
                                 std::uint16_t& fromPort) {
  Socket* sock = Find(handle);
  if (sock == nullptr) return -1;
  if (!sock->bound) return 0;
  auto& inbox = net_.Inbox(sock->address, sock->port);
  if (inbox.empty()) return 0;
  MemoryDatagram d = std::move(inbox.front());
  inbox.pop_front();
  std::copy_n(d.bytes.begin(), std::min(capacity, d.bytes.size()), data);
  fromAddress = d.fromAddress;
  fromPort = d.fromPort;
  // Returns the datagram's full size even when the copy was cut: 20 bytes read into room for 12
  // give 20. UdpReceive relies on this to drop datagrams that are too long.
  return static_cast<int>(d.bytes.size());
}

int MemorySocketApi::BytesWaiting(int handle) {
  Socket* sock = Find(handle);
  if (sock == nullptr || failWaiting) return -1;
  if (!sock->bound) return 0;
  // Sums all queued datagrams, so the total can exceed what one read yields: with 10 and 6 bytes
  // queued, UdpReceive wanting 12 sees 16 and takes 10.
  std::size_t total = 0;
  for (const auto& d : net_.Inbox(sock->address, sock->port)) total += d.bytes.size();
  return static_cast<int>(total);
}

}  // namespace fwl
