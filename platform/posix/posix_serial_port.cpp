#include "platform/posix/posix_serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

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

// How long a write may wait for room in the driver's output buffer.
constexpr int kWriteWaitMs = 1000;

}  // namespace

int PosixSerialPort::Open(const std::string& device, std::uint32_t baud) {
  Close();
  speed_t speed{};
  if (device.empty() || !SpeedOf(baud, speed)) return -1;
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios tio{};
  if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
    ::close(fd);
    return -1;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= static_cast<tcflag_t>(~(CSIZE | PARENB | CSTOPB | CRTSCTS));
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | IXANY));
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
    ::close(fd);
    return -1;
  }
  fd_ = fd;
  return 0;
}

void PosixSerialPort::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int PosixSerialPort::SetBaud(std::uint32_t baud) {
  speed_t speed{};
  if (fd_ < 0 || !SpeedOf(baud, speed)) return -1;
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) return -1;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return -1;
  return tcsetattr(fd_, TCSANOW, &tio) == 0 ? 0 : -1;
}

int PosixSerialPort::Write(const std::uint8_t* data, std::size_t length) {
  if (fd_ < 0) return -1;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd_, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, kWriteWaitMs) > 0) continue;
    }
    return -1;
  }
  return static_cast<int>(done);
}

int PosixSerialPort::Read(std::uint8_t* data, std::size_t length) {
  if (fd_ < 0) return -1;
  if (length == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, data, length);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

int PosixSerialPort::BytesWaitingIn() {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return -1;
  return n;
}

int PosixSerialPort::BytesWaitingOut() {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &n) != 0) return -1;
  return n;
}

void PosixSerialPort::FlushIn() {
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

void PosixSerialPort::FlushOut() {
  if (fd_ >= 0) tcflush(fd_, TCOFLUSH);
}

}  // namespace fwl
