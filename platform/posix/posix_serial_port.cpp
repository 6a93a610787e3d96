#include "platform/posix/posix_serial_port.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <array>
#include <cerrno>
#include <system_error>

namespace fwl {

namespace {

bool SpeedOf(std::uint32_t baud, speed_t& speed) {
  switch (baud) {
    case 9600: speed = B9600; return true;
    case 19200: speed = B19200; return true;
    case 38400: speed = B38400; return true;
    default: return false;
  }
}

std::string SystemText(int error) { return std::system_category().message(error); }

// Errors that mean the device itself is no longer there.
bool DeviceGone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// The group that owns the device, for the hint after "Permission denied".
std::string OwningGroup(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) == 0) {
    std::array<char, 4096> buf{};
    group g{};
    group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->gr_name != nullptr)
      return found->gr_name;
  }
  return "dialout";
}

}  // namespace

void PosixSerialPort::Fail(const std::string& what, int error) {
  lastError_ = device_ + ": " + (what.empty() ? "" : what + ": ") + SystemText(error);
  if (DeviceGone(error)) {
    lost_ = true;
    lastError_ += " (the device is gone)";
  }
}

int PosixSerialPort::Open(const std::string& device, std::uint32_t baud) {
  speed_t speed{};
  // A reopen of the open device is a rate change: done in place, the modem
  // lines are not touched.
  if (fd_ >= 0 && device == device_ && !lost_) {
    if (SetBaud(baud) != 0) return -1;
    FlushOut();
    FlushIn();
    return 0;
  }
  Close();
  device_ = device;
  lost_ = false;
  if (device.empty()) {
    lastError_ = "no device for this port";
    return -1;
  }
  if (!SpeedOf(baud, speed)) {
    lastError_ = device + ": unsupported rate " + std::to_string(baud) + " baud";
    return -1;
  }
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == EBUSY) {
      lastError_ = device + ": busy, in use by another program";
    } else if (e == EACCES) {
      lastError_ = device + ": " + SystemText(e) + " (join the group '" + OwningGroup(device) +
                   "' that owns the device, then log in again)";
    } else {
      Fail("", e);
    }
    return -1;
  }
  auto fail = [&](const std::string& text) {
    lastError_ = device + ": " + text;
    ::close(fd);
    return -1;
  };
  if (!::isatty(fd)) return fail("not a serial port");
  // Another program holding the lock has the port; so has one that set the
  // terminal's exclusive mode (the open above then fails with EBUSY).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    return fail(e == EWOULDBLOCK ? "busy, in use by another program" : "lock: " + SystemText(e));
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("terminal settings: " + SystemText(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= static_cast<tcflag_t>(~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL));
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | IXANY));
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0)
    return fail("terminal settings: " + SystemText(errno));
  // Keeps further opens out (a privileged program may still open it).
  ::ioctl(fd, TIOCEXCL);
  // DTR and RTS up (a pseudo-terminal has no modem lines: ignored there).
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIS, &lines);
  lowLatencySet_ = SetLowLatency(fd, true);
  fd_ = fd;
  pending_.clear();
  lastError_.clear();
  return 0;
}

void PosixSerialPort::Close() {
  if (fd_ >= 0) {
    // Unsent output is dropped, so the close does not wait for the line to
    // drain; the exclusive mode is handed back for the next program.
    ::tcflush(fd_, TCIOFLUSH);
    if (lowLatencySet_) SetLowLatency(fd_, false);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  fd_ = -1;
  lost_ = false;
  lowLatencySet_ = false;
  pending_.clear();
}

bool PosixSerialPort::SetLowLatency(int fd, bool on) {
#ifdef __linux__
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) return false;  // a pseudo-terminal, a driver without it
  constexpr int kLowLatency = static_cast<int>(ASYNC_LOW_LATENCY);
  const bool isOn = (ss.flags & kLowLatency) != 0;
  if (isOn == on) return false;  // already so: nothing to put back later
  ss.flags = on ? (ss.flags | kLowLatency) : (ss.flags & ~kLowLatency);
  return ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
#else
  (void)fd;
  (void)on;
  return false;
#endif
}

int PosixSerialPort::SetBaud(std::uint32_t baud) {
  speed_t speed{};
  if (fd_ < 0) return -1;
  if (!SpeedOf(baud, speed)) {
    lastError_ = device_ + ": unsupported rate " + std::to_string(baud) + " baud";
    return -1;
  }
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0 || ::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
      ::tcsetattr(fd_, TCSANOW, &tio) != 0) {
    Fail("terminal settings", errno);
    return -1;
  }
  return 0;
}

bool PosixSerialPort::Drain() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
    Fail("write", errno);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    return false;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  return true;
}

int PosixSerialPort::Write(const std::uint8_t* data, std::size_t length) {
  if (fd_ < 0 || lost_) return -1;
  if (!Drain()) return -1;
  std::size_t done = 0;
  // Bytes go straight to the driver only when nothing older is waiting here.
  while (pending_.empty() && done < length) {
    const ssize_t n = ::write(fd_, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
    Fail("write", errno);
    return -1;
  }
  if (done < length) {
    if (pending_.size() + (length - done) > kMaxPendingOut) {
      lastError_ = device_ + ": write: the line takes no more output";
      return -1;
    }
    pending_.insert(pending_.end(), data + done, data + length);
  }
  return static_cast<int>(length);
}

int PosixSerialPort::Read(std::uint8_t* data, std::size_t length) {
  if (fd_ < 0 || lost_) return -1;
  if (length == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, data, length);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    Fail("read", errno);
    return -1;
  }
}

int PosixSerialPort::BytesWaitingIn() {
  // A hung-up line fails every call with EIO: once lost, the device is left
  // alone instead of being asked again on every tick.
  if (fd_ < 0 || lost_) return -1;
  Drain();  // called every tick: kept output moves on even while nothing is written
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) {
    Fail("read", errno);
    return -1;
  }
  return n;
}

int PosixSerialPort::BytesWaitingOut() {
  if (fd_ < 0 || lost_) return -1;
  Drain();
  int n = 0;
  if (::ioctl(fd_, TIOCOUTQ, &n) != 0) {
    Fail("write", errno);
    return -1;
  }
  return n + static_cast<int>(pending_.size());
}

void PosixSerialPort::FlushIn() {
  if (fd_ >= 0 && !lost_) ::tcflush(fd_, TCIFLUSH);
}

void PosixSerialPort::FlushOut() {
  pending_.clear();
  if (fd_ >= 0 && !lost_) ::tcflush(fd_, TCOFLUSH);
}

bool PosixSerialPort::Lost() const {
  if (fd_ < 0) return false;
  if (lost_) return true;
  // A hang-up (the adapter unplugged, the other side of a pseudo-terminal
  // closed) shows in poll before any read or write fails.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    lost_ = true;
    lastError_ = device_ + ": hang-up (the device is gone)";
  }
  return lost_;
}

}  // namespace fwl
