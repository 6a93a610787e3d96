/*
 * Builds and checks the tool's side of the protocol for tests: frames, exchanges over a
 * pseudo-terminal or loopback UDP, and whole programming sequences. A request starts as eight
 * bytes from req, fn or sdo; a client wraps them in its link's framing, sends them, and strips the
 * answer back to eight bytes, or gives nullopt if a check fails. programSegment and targetCrc talk
 * through a Link instead, so they don't depend on the framing underneath. Their steps build on
 * what earlier steps left in the node, so the order of the calls matters.
 */
#include "sim_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>

#include "link/crc.h"

namespace simtest {

using Clock = std::chrono::steady_clock;

// Covers the first n bytes of b, so a parser can leave out the CRC at the end of a received frame.
// n must not exceed b.size().
std::uint16_t crc16(const Bytes& b, std::size_t n) {
  return fwl::CRC16calculation(b.data(), static_cast<std::uint32_t>(n));
}

// Twelve bytes: identifier low byte first, eight data bytes, then the CRC over those ten with its
// high byte first. sdoFrame's mode 1 and the gateway messages send the CRC low byte first, so the
// endings are not interchangeable.
Bytes dataFrame(std::uint16_t id, const B8& d) {
  Bytes f{static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
  f.insert(f.end(), d.begin(), d.end());
  std::uint16_t c = crc16(f, 10);
  f.push_back(static_cast<std::uint8_t>(c >> 8));
  f.push_back(static_cast<std::uint8_t>(c & 0xFF));
  return f;
}

// Mode 1 gives 13 bytes: length 0x08, identifier, data, CRC. Mode 0 gives 11: identifier, data,
// XOR of the ten bytes before it. Mode 2 leaves the identifier out and gives 9, so id has no
// effect there.
Bytes sdoFrame(int mode, std::uint16_t id, const B8& d) {
  Bytes f;
  if (mode == 1) {
    f = {0x08, static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
    f.insert(f.end(), d.begin(), d.end());
    std::uint16_t c = crc16(f, 11);
    f.push_back(static_cast<std::uint8_t>(c & 0xFF));
    f.push_back(static_cast<std::uint8_t>(c >> 8));
    return f;
  }
  if (mode == 0) f = {static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
  f.insert(f.end(), d.begin(), d.end());
  std::uint8_t x = 0;
  for (auto b : f) x ^= b;
  f.push_back(x);
  return f;
}

// The exact size is checked first, which makes the fixed offsets below valid; a short read after a
// time-out therefore ends here as nullopt.
std::optional<B8> parseDataFrame(const Bytes& f, std::uint16_t id) {
  if (f.size() != 12) return std::nullopt;
  std::uint16_t c = crc16(f, 10);
  if (f[10] != (c >> 8) || f[11] != (c & 0xFF)) return std::nullopt;
  if ((f[0] | (f[1] << 8)) != id) return std::nullopt;
  B8 d;
  std::memcpy(d.data(), f.data() + 2, 8);
  return d;
}

// Undoes sdoFrame for the same mode. In mode 2 the frame carries no identifier, so an answer from
// another node can't be told apart here.
std::optional<B8> parseSdoFrame(int mode, const Bytes& f, std::uint16_t id) {
  B8 d;
  if (mode == 1) {
    if (f.size() != 13 || f[0] != 0x08) return std::nullopt;
    std::uint16_t c = crc16(f, 11);
    if (f[11] != (c & 0xFF) || f[12] != (c >> 8)) return std::nullopt;
    if ((f[1] | (f[2] << 8)) != id) return std::nullopt;
    std::memcpy(d.data(), f.data() + 3, 8);
    return d;
  }
  std::size_t n = mode == 2 ? 9 : 11;
  if (f.size() != n) return std::nullopt;
  std::uint8_t x = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) x ^= f[i];
  if (x != f[n - 1]) return std::nullopt;
  if (mode == 0) {
    if ((f[0] | (f[1] << 8)) != id) return std::nullopt;
    std::memcpy(d.data(), f.data() + 2, 8);
  } else {
    std::memcpy(d.data(), f.data(), 8);
  }
  return d;
}

// Puts w into bytes 4 to 7, low byte first: 0x12345678 becomes 78 56 34 12. word() reverses this.
B8 req(std::uint8_t code, std::uint8_t cpu, std::uint8_t b2, std::uint8_t b3, std::uint32_t w) {
  return {code, cpu, b2, b3, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
}

B8 fn(std::uint8_t cpu, std::uint8_t function, std::uint32_t data, std::uint8_t param) {
  return req(0x40, cpu, function, param, data);
}

// The index takes the places of b2 and b3, low byte first: index 0x1018 is sent as 18 10, followed
// by the subindex.
B8 sdo(std::uint8_t cmd, std::uint16_t index, std::uint8_t sub, std::uint32_t value) {
  return req(cmd, static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>(index >> 8),
             sub, value);
}

// The casts come before the shifts because a byte is promoted to signed int, where shifting a
// value of 0x80 or more by 24 would reach the sign bit.
std::uint32_t word(const B8& a) {
  return static_cast<std::uint32_t>(a[4]) | (static_cast<std::uint32_t>(a[5]) << 8) |
         (static_cast<std::uint32_t>(a[6]) << 16) | (static_cast<std::uint32_t>(a[7]) << 24);
}
std::uint16_t lo16(const B8& a) { return static_cast<std::uint16_t>(a[4] | (a[5] << 8)); }
std::uint16_t hi16(const B8& a) { return static_cast<std::uint16_t>(a[6] | (a[7] << 8)); }

// ---------------------------------------------------------------- pty

PtyClient::PtyClient(const std::string& path) {
  // Non-blocking, so that send and readN do their waiting in poll; O_NOCTTY keeps the line from
  // becoming the test process's controlling terminal.
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return;
  termios t{};
  tcgetattr(fd_, &t);
  // Without raw mode the terminal layer could echo, translate or hold back bytes of the binary
  // frames.
  cfmakeraw(&t);
  tcsetattr(fd_, TCSANOW, &t);
  setBaud(9600);
}

PtyClient::~PtyClient() {
  if (fd_ >= 0) close(fd_);
}

// Rates other than 4800, 19200 and 38400 select 9600. The flush discards unread input and unsent
// output, so change the rate between exchanges, not while an answer is expected.
void PtyClient::setBaud(std::uint32_t baud) {
  termios t{};
  tcgetattr(fd_, &t);
  speed_t s = baud == 38400 ? B38400 : baud == 19200 ? B19200 : baud == 4800 ? B4800 : B9600;
  cfsetispeed(&t, s);
  cfsetospeed(&t, s);
  tcsetattr(fd_, TCSANOW, &t);
  tcflush(fd_, TCIOFLUSH);
}

// A write may take part of the buffer, so off keeps the progress. When the line is full, poll
// waits up to 100 ms for room before the next try.
void PtyClient::send(const Bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    ssize_t w = write(fd_, b.data() + off, b.size() - off);
    if (w > 0) {
      off += static_cast<std::size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return;  // the line hung up
    } else {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
}

// Returns what has arrived when n bytes are in, the time is up or the line hangs up, so the result
// can be shorter than n. The deadline is fixed at the start; bytes trickling in don't extend it.
Bytes PtyClient::readN(std::size_t n, int timeoutMs) {
  Bytes out;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::uint8_t buf[4096];
    // Asking for no more than is still missing leaves the bytes of a following frame in the line
    // for the next read.
    ssize_t r = read(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) out.insert(out.end(), buf, buf + r);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;  // hung up
  }
  return out;
}

// The 1 MiB limit is far above what a test line delivers, so normally the time ends the read.
Bytes PtyClient::readFor(int ms) { return readN(1 << 20, ms); }

// Requests go to 0x600 + node and answers come from 0x580 + node: for node 5, 0x605 and 0x585.
// Silence, a bad CRC and a wrong identifier all come back as nullopt.
std::optional<B8> PtyClient::request(const B8& r, std::uint8_t node, int timeoutMs) {
  send(dataFrame(static_cast<std::uint16_t>(0x600 + node), r));
  Bytes a = readN(12, timeoutMs);
  return parseDataFrame(a, static_cast<std::uint16_t>(0x580 + node));
}

// ---------------------------------------------------------------- udp

UdpClient::UdpClient(std::uint16_t port) : port_(port) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so several clients can exist side by side.
  a.sin_port = 0;
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

UdpClient::~UdpClient() {
  if (fd_ >= 0) close(fd_);
}

// Sends the bytes as they are, with no header or CRC added, so malformed datagrams can be sent
// too.
void UdpClient::sendRaw(const Bytes& b) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Takes one datagram, cut off at 2048 bytes. An empty datagram gives an empty Bytes, whereas
// nullopt means time-out or error.
std::optional<Bytes> UdpClient::recv(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  std::uint8_t buf[2048];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return Bytes(buf, buf + n);
}

namespace {
// Writes the 18 bytes that messages and blocks share. It assigns f rather than appending, so it
// must come before anything else is added.
void head(Bytes& f, std::uint16_t type, const std::array<std::uint8_t, 4>& s,
          const std::array<std::uint8_t, 4>& r) {
  f = {'Q', 'Z', 'C', 'A', 'N', static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8)};
  f.insert(f.end(), s.begin(), s.end());
  f.insert(f.end(), r.begin(), r.end());
  f.insert(f.end(), {0x01, 0x01, 0x00});
}
// The CRC covers everything in f so far, so this has to be the last step.
void tail(Bytes& f) {
  std::uint16_t c = crc16(f, f.size());
  f.push_back(static_cast<std::uint8_t>(c & 0xFF));
  f.push_back(static_cast<std::uint8_t>(c >> 8));
}
}  // namespace

// Always 31 bytes: 18 of header, the length at 18, the identifier at 19, data from 21 and the CRC
// at 29. request() reads answers by the same offsets.
Bytes UdpClient::message(std::uint16_t type, const std::array<std::uint8_t, 4>& sender,
                         const std::array<std::uint8_t, 4>& receiver, std::uint16_t id,
                         const B8& d) {
  Bytes f;
  head(f, type, sender, receiver);
  f.push_back(0x08);
  f.push_back(static_cast<std::uint8_t>(id & 0xFF));
  f.push_back(static_cast<std::uint8_t>(id >> 8));
  f.insert(f.end(), d.begin(), d.end());
  tail(f);
  return f;
}

Bytes UdpClient::block(const std::array<std::uint8_t, 4>& sender,
                       const std::array<std::uint8_t, 4>& receiver, const Bytes& data) {
  Bytes f;
  head(f, 0x0014, sender, receiver);
  f.insert(f.end(), data.begin(), data.end());
  tail(f);
  return f;
}

// Judges the next datagram in the socket, so an unread answer from an earlier exchange would be
// taken for this one. On failure lastProblem names the first check that failed.
std::optional<B8> UdpClient::request(const B8& r, std::uint8_t node, bool isSdo, int timeoutMs) {
  sendRaw(message(isSdo ? 0x0012 : 0x0019, local, gateway, static_cast<std::uint16_t>(0x600 + node), r));
  auto a = recv(timeoutMs);
  lastProblem.clear();
  if (!a) {
    lastProblem = "no answer";
    return std::nullopt;
  }
  const Bytes& f = *a;
  if (f.size() != 31) {
    lastProblem = "length " + std::to_string(f.size());
    return std::nullopt;
  }
  std::uint16_t c = crc16(f, 29);
  if (f[29] != (c & 0xFF) || f[30] != (c >> 8)) {
    lastProblem = "crc";
    return std::nullopt;
  }
  if (std::memcmp(f.data(), "QZCAN", 5) != 0) {
    lastProblem = "marker";
    return std::nullopt;
  }
  // In an answer the roles are swapped: the gateway is the sender at offset 7 and this client the
  // receiver at 11.
  if (!std::equal(gateway.begin(), gateway.end(), f.begin() + 7) ||
      !std::equal(local.begin(), local.end(), f.begin() + 11)) {
    lastProblem = "addresses";
    return std::nullopt;
  }
  std::uint16_t type = static_cast<std::uint16_t>(f[5] | (f[6] << 8));
  if (type != (isSdo ? 0x0013 : 0x001A)) {
    lastProblem = "type";
    return std::nullopt;
  }
  if ((f[19] | (f[20] << 8)) != 0x580 + node || (f[18] & 0x0F) != 8) {
    lastProblem = "identifier or length";
    return std::nullopt;
  }
  B8 d;
  std::memcpy(d.data(), f.data() + 21, 8);
  return d;
}

void UdpClient::sendBlock(const Bytes& data) { sendRaw(block(local, gateway, data)); }

// ---------------------------------------------------------------- images

Bytes appData(std::uint16_t revNumber, std::uint16_t revIndex, std::size_t totalLen,
              std::uint32_t seed) {
  Bytes d(totalLen, 0);
  std::memcpy(d.data(), "QZ-U", 4);
  std::uint32_t len = static_cast<std::uint32_t>(totalLen - 8);
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  d[12] = static_cast<std::uint8_t>(revIndex);
  d[13] = static_cast<std::uint8_t>(revIndex >> 8);
  d[14] = static_cast<std::uint8_t>(revNumber);
  d[15] = static_cast<std::uint8_t>(revNumber >> 8);
  // The shift-and-XOR generator would stay at zero forever if it started there; adding 1 avoids
  // that for seed 0.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 32; i < totalLen; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    d[i] = static_cast<std::uint8_t>(x);
  }
  // Computed last, since it covers the length, revisions and filler. Its own field lies before
  // byte 8 and so outside the range.
  std::uint32_t crc = fwl::CRC32calculationS(d.data() + 8, len);
  for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return d;
}

// The start address goes out first and the length with the third request, whose answer carries the
// CRC in its data word. An answer code other than 0xC0 ends the sequence with nullopt.
std::optional<std::uint32_t> targetCrc(Link& link, std::uint8_t cpu, std::uint32_t start,
                                       std::uint32_t len) {
  auto a = link.ask(fn(cpu, 0x00, start));
  if (!a || (*a)[0] != 0xC0) return std::nullopt;
  a = link.ask(fn(cpu, 0x02));
  if (!a || (*a)[0] != 0xC0) return std::nullopt;
  a = link.ask(fn(cpu, 0x06, len));
  if (!a || (*a)[0] != 0xC0) return std::nullopt;
  return word(*a);
}

// Stops at the first unexpected answer, with its name in step; blocks programmed by then are not
// undone. bs must be a non-zero multiple of 4 that fits in 16 bits, and block mode needs a
// multiple of 256.
FlashResult programSegment(Link& link, std::uint8_t cpu, const Segment& seg, std::uint32_t bs,
                           bool blockMode, bool erase, bool checkCrc) {
  FlashResult r;
  // An accepted request is answered with its own code plus 0x80, such as 0x21 with 0xA1.
  auto expect = [&](const std::optional<B8>& a, std::uint8_t code, const char* step) {
    if (!a || (*a)[0] != code) {
      r.step = step;
      if (a) r.step += " (answer " + std::to_string((*a)[0]) + ")";
      return false;
    }
    return true;
  };
  if (!expect(link.ask(req(0x03, cpu)), 0x83, "firmware-load mode")) return r;
  link.afterFwLoad();
  if (erase) {
    // Rounds up to whole blocks: 1500 bytes with bs 1024 erase 2048, matching the two blocks
    // programmed below.
    std::uint32_t len = (static_cast<std::uint32_t>(seg.data.size()) + bs - 1) / bs * bs;
    if (!expect(link.ask(fn(cpu, 0x0F, len)), 0xC0, "erase length")) return r;
    if (!expect(link.ask(req(0x20, cpu, 0, 0, seg.addr)), 0xA0, "erase")) return r;
  }
  for (std::size_t off = 0; off < seg.data.size(); off += bs) {
    // A short last block is filled up with 0xFF, because the program request always names bs
    // bytes.
    Bytes blk(bs, 0xFF);
    std::size_t n = std::min<std::size_t>(bs, seg.data.size() - off);
    std::copy(seg.data.begin() + static_cast<std::ptrdiff_t>(off),
              seg.data.begin() + static_cast<std::ptrdiff_t>(off + n), blk.begin());
    if (!expect(link.ask(req(0x30, cpu)), 0xB0, "buffer clear")) return r;
    if (blockMode) {
      B8 start = req(0x33, cpu, 0, 0, 0);
      start[4] = static_cast<std::uint8_t>(n);
      start[5] = static_cast<std::uint8_t>(n >> 8);
      if (!expect(link.ask(start), 0xB3, "block start")) return r;
      // Sends just the n real bytes, while the CRC below spans bs bytes. For a short last block it
      // therefore matches only if the cleared buffer holds 0xFF after the data.
      link.block(Bytes(blk.begin(), blk.begin() + static_cast<std::ptrdiff_t>(n)));
      auto a = link.ask(fn(cpu, 0x0C, static_cast<std::uint32_t>(bs / 256) << 8));
      if (!expect(a, 0xC0, "block crc")) return r;
      if (lo16(*a) != crc16(blk, bs)) {
        r.step = "block crc differs";
        return r;
      }
    } else {
      // Writes the buffer four bytes at a time, padding included, with the byte offset in bytes 2
      // and 3 of the request.
      for (std::size_t o = 0; o < bs; o += 4) {
        B8 w = req(0x31, cpu, static_cast<std::uint8_t>(o), static_cast<std::uint8_t>(o >> 8));
        std::copy(blk.begin() + static_cast<std::ptrdiff_t>(o),
                  blk.begin() + static_cast<std::ptrdiff_t>(o + 4), w.begin() + 4);
        if (!expect(link.ask(w), 0xB1, "buffer write")) return r;
      }
    }
    B8 prog = req(0x21, cpu, static_cast<std::uint8_t>(bs), static_cast<std::uint8_t>(bs >> 8),
                  seg.addr + static_cast<std::uint32_t>(off));
    if (!expect(link.ask(prog), 0xA1, "program")) return r;
  }
  if (!checkCrc) {
    r.ok = true;
    return r;
  }
  std::uint32_t len = static_cast<std::uint32_t>(seg.data.size() - 8);
  // Uses the length stored in the image, as appData writes it, so the target's CRC covers the same
  // bytes as the one at offset 4.
  if (seg.data.size() >= 12) len = static_cast<std::uint32_t>(seg.data[8] | (seg.data[9] << 8) |
                                                             (seg.data[10] << 16) | (seg.data[11] << 24));
  auto crc = targetCrc(link, cpu, seg.addr + 8, len);
  if (!crc) {
    r.step = "crc";
    return r;
  }
  // ok means that the CRC was obtained, not that it matches; comparing it is left to the caller.
  r.crc = *crc;
  r.ok = true;
  return r;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array. If it fails, path stays
  // empty and the destructor removes nothing.
  char tmpl[] = "/tmp/fwl-simtest-XXXXXX";
  char* d = mkdtemp(tmpl);
  path = d ? std::string(d) : std::string();
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is reported there instead of thrown out of the
  // destructor.
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

}  // namespace simtest
