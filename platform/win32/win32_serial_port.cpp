#include "platform/win32/win32_serial_port.h"

#include <windows.h>

#include <algorithm>
#include <cctype>

#include "platform/win32/win32_text.h"

namespace fwl {

namespace {

// Not in every SDK's headers.
constexpr std::uint32_t kErrorNoSuchDevice = 433;

bool Supported(std::uint32_t baud) { return baud == 9600 || baud == 19200 || baud == 38400; }

// "COM" followed by 1..3 digits, any case.
bool IsComName(const std::string& name) {
  if (name.size() < 4 || name.size() > 6) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct Win32SerialPort::Io {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE writeEvent = nullptr;
  HANDLE readEvent = nullptr;
  OVERLAPPED write{};
  bool writing = false;
  // The bytes of the write in flight: the driver reads them until it completes.
  std::vector<std::uint8_t> inFlight;
};

Win32SerialPort::Win32SerialPort() : io_(std::make_unique<Io>()) {}

Win32SerialPort::~Win32SerialPort() { Close(); }

std::wstring Win32SerialPort::SystemName(const std::string& device) {
  if (IsComName(device)) {
    std::string upper = device;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return win32::Widen("\\\\.\\" + upper);
  }
  return win32::Widen(device);
}

bool Win32SerialPort::DeviceGone(std::uint32_t error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:         // USB serial drivers after a surprise removal
    case ERROR_INVALID_HANDLE:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:             // Wine: the other end of its device hung up
    case ERROR_OPERATION_ABORTED:     // pending I/O ended by the driver, not by this object
    case kErrorNoSuchDevice:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

std::string Win32SerialPort::OpenErrorText(const std::string& device, std::uint32_t error) {
  std::string text = device + ": " + win32::SystemMessage(error);
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
    text += " (the port is in use by another program)";
  else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    text += " (no such port on this computer)";
  return text;
}

void Win32SerialPort::Fail(const std::string& what, std::uint32_t error) const {
  lastError_ = device_ + ": " + (what.empty() ? "" : what + ": ") + win32::SystemMessage(error);
  if (DeviceGone(error)) {
    lost_ = true;
    lastError_ += " (the device is gone)";
  }
}

bool Win32SerialPort::IsOpen() const { return io_->handle != INVALID_HANDLE_VALUE; }

int Win32SerialPort::Open(const std::string& device, std::uint32_t baud) {
  // A reopen of the open device is a rate change: done in place, the modem
  // lines are not touched.
  if (IsOpen() && device == device_ && !lost_) {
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
  if (!Supported(baud)) {
    lastError_ = device + ": unsupported rate " + std::to_string(baud) + " baud";
    return -1;
  }
  // No sharing: a COM port is held by one program at a time.
  const HANDLE h = ::CreateFileW(SystemName(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    lastError_ = OpenErrorText(device, ::GetLastError());
    return -1;
  }
  auto fail = [&](const std::string& what) {
    lastError_ = device + ": " + what;
    ::CloseHandle(h);
    return -1;
  };
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return fail("not a serial port (" + win32::SystemMessage(::GetLastError()) + ")");
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;  // a line error must not cancel the transfers in flight
  if (!::SetCommState(h, &dcb)) return fail("port settings: " + win32::SystemMessage(::GetLastError()));
  // Reads return at once with what is waiting; writes have no time-out (they
  // are overlapped and never waited for).
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  if (!::SetCommTimeouts(h, &timeouts)) return fail("time-outs: " + win32::SystemMessage(::GetLastError()));
  ::SetupComm(h, 4096, 4096);  // a wish for the driver's queue sizes; drivers may keep their own
  // DTR and RTS up; a device without modem lines refuses this, which is harmless.
  ::EscapeCommFunction(h, SETDTR);
  ::EscapeCommFunction(h, SETRTS);
  ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  io_->writeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  io_->readEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (io_->writeEvent == nullptr || io_->readEvent == nullptr) {
    const DWORD e = ::GetLastError();
    if (io_->writeEvent != nullptr) ::CloseHandle(io_->writeEvent);
    if (io_->readEvent != nullptr) ::CloseHandle(io_->readEvent);
    io_->writeEvent = io_->readEvent = nullptr;
    return fail(win32::SystemMessage(e));
  }
  io_->handle = h;
  pending_.clear();
  lastError_.clear();
  return 0;
}

// Ends the write in flight and waits until the driver has let go of its bytes.
void Win32SerialPort::StopIo() {
  if (!io_->writing) return;
  ::CancelIoEx(io_->handle, &io_->write);
  DWORD n = 0;
  ::GetOverlappedResult(io_->handle, &io_->write, &n, TRUE);
  io_->writing = false;
  io_->inFlight.clear();
}

void Win32SerialPort::Close() {
  if (IsOpen()) {
    // Unsent output is dropped, so the close does not wait for the line to drain.
    ::PurgeComm(io_->handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    StopIo();
    ::CloseHandle(io_->handle);
    ::CloseHandle(io_->writeEvent);
    ::CloseHandle(io_->readEvent);
  }
  io_->handle = INVALID_HANDLE_VALUE;
  io_->writeEvent = io_->readEvent = nullptr;
  io_->writing = false;
  io_->inFlight.clear();
  lost_ = false;
  pending_.clear();
}

int Win32SerialPort::SetBaud(std::uint32_t baud) {
  if (!IsOpen()) return -1;
  if (!Supported(baud)) {
    lastError_ = device_ + ": unsupported rate " + std::to_string(baud) + " baud";
    return -1;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(io_->handle, &dcb)) {
    Fail("port settings", ::GetLastError());
    return -1;
  }
  dcb.BaudRate = baud;
  if (!::SetCommState(io_->handle, &dcb)) {
    Fail("port settings", ::GetLastError());
    return -1;
  }
  return 0;
}

bool Win32SerialPort::Drain() {
  if (io_->writing) {
    DWORD n = 0;
    if (!::GetOverlappedResult(io_->handle, &io_->write, &n, FALSE)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_IO_INCOMPLETE) return true;  // still with the driver
      io_->writing = false;
      io_->inFlight.clear();
      Fail("write", e);
      return false;
    }
    io_->writing = false;
    // What the driver did not take goes first in the next write.
    if (n < io_->inFlight.size())
      pending_.insert(pending_.begin(), io_->inFlight.begin() + static_cast<std::ptrdiff_t>(n), io_->inFlight.end());
    io_->inFlight.clear();
  }
  if (pending_.empty()) return true;
  io_->inFlight.swap(pending_);
  pending_.clear();
  io_->write = OVERLAPPED{};
  io_->write.hEvent = io_->writeEvent;
  ::ResetEvent(io_->writeEvent);
  DWORD n = 0;
  if (::WriteFile(io_->handle, io_->inFlight.data(), static_cast<DWORD>(io_->inFlight.size()), &n, &io_->write)) {
    if (n < io_->inFlight.size())
      pending_.assign(io_->inFlight.begin() + static_cast<std::ptrdiff_t>(n), io_->inFlight.end());
    io_->inFlight.clear();
    return true;
  }
  const DWORD e = ::GetLastError();
  if (e == ERROR_IO_PENDING) {
    io_->writing = true;
    return true;
  }
  io_->inFlight.clear();
  Fail("write", e);
  return false;
}

int Win32SerialPort::Write(const std::uint8_t* data, std::size_t length) {
  if (!IsOpen() || lost_) return -1;
  if (!Drain()) return -1;
  if (pending_.size() + length > kMaxPendingOut) {
    lastError_ = device_ + ": write: the line takes no more output";
    return -1;
  }
  pending_.insert(pending_.end(), data, data + length);
  if (!Drain()) return -1;
  return static_cast<int>(length);
}

bool Win32SerialPort::QueueStatus(std::uint32_t& in, std::uint32_t& out) const {
  COMSTAT status{};
  DWORD errors = 0;
  if (!::ClearCommError(io_->handle, &errors, &status)) {
    Fail("", ::GetLastError());
    return false;
  }
  in = status.cbInQue;
  out = status.cbOutQue;
  return true;
}

int Win32SerialPort::Read(std::uint8_t* data, std::size_t length) {
  if (!IsOpen()) return -1;
  if (length == 0) return 0;
  std::uint32_t in = 0, out = 0;
  if (!QueueStatus(in, out)) return -1;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(length, in));
  if (wanted == 0) return 0;
  OVERLAPPED read{};
  read.hEvent = io_->readEvent;
  ::ResetEvent(io_->readEvent);
  DWORD n = 0;
  if (!::ReadFile(io_->handle, data, wanted, &n, &read)) {
    DWORD e = ::GetLastError();
    // The bytes are in the input queue and the read time-outs return at
    // once, so this completes without waiting for the line.
    if (e != ERROR_IO_PENDING || !::GetOverlappedResult(io_->handle, &read, &n, TRUE)) {
      if (e == ERROR_IO_PENDING) e = ::GetLastError();
      Fail("read", e);
      return -1;
    }
  }
  return static_cast<int>(n);
}

// A device that is gone has nothing waiting either way, as a hung-up terminal
// reports on Linux: whoever waits for the queues to empty goes on (and meets
// the lost link through Lost()) instead of waiting for good. The output that
// waited for the device is dropped.
int Win32SerialPort::BytesWaitingIn() {
  if (!IsOpen()) return -1;
  if (!lost_) Drain();  // called every tick: kept output moves on even while nothing is written
  std::uint32_t in = 0, out = 0;
  // A port whose device is gone cannot tell: that is a failure, as on Linux,
  // so the sequences stop waiting on it.
  if (lost_ || !QueueStatus(in, out)) {
    if (lost_) pending_.clear();
    return -1;
  }
  return static_cast<int>(in);
}

int Win32SerialPort::BytesWaitingOut() {
  if (!IsOpen()) return -1;
  if (!lost_) Drain();
  std::uint32_t in = 0, out = 0;
  if (lost_ || !QueueStatus(in, out)) {
    if (lost_) pending_.clear();
    return -1;
  }
  // The driver counts the bytes of the writes it holds; some drivers (and
  // Wine) count none, so the write in flight counts here in full until done.
  const std::size_t held = std::max<std::size_t>(out, io_->writing ? io_->inFlight.size() : 0);
  return static_cast<int>(held + pending_.size());
}

void Win32SerialPort::FlushIn() {
  if (IsOpen()) ::PurgeComm(io_->handle, PURGE_RXCLEAR);
}

void Win32SerialPort::FlushOut() {
  pending_.clear();
  if (!IsOpen()) return;
  ::PurgeComm(io_->handle, PURGE_TXABORT | PURGE_TXCLEAR);
  StopIo();
}

bool Win32SerialPort::Lost() const {
  if (!IsOpen()) return false;
  if (lost_) return true;
  // A removed device fails the status query before any read or write does.
  std::uint32_t in = 0, out = 0;
  QueueStatus(in, out);
  return lost_;
}

}  // namespace fwl
