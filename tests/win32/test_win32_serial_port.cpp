// The Win32 serial port where no serial device is needed: the names it opens,
// and what it says when a port cannot be had. Transfers over a real port are
// run end to end under Wine, against the simulated node's pseudo-terminal
// mapped as a COM port (scripts/test_windows.sh).

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/win32_serial_port.h"
#include "platform/win32/win32_text.h"

namespace fwl {
namespace {

TEST(Win32SerialPort, SystemNames) {
  struct Case {
    const char* device;
    const wchar_t* opened;
  };
  const Case cases[] = {
      {"COM3", L"\\\\.\\COM3"},           // the device namespace, so that COM10 and above open too
      {"com12", L"\\\\.\\COM12"},
      {"COM256", L"\\\\.\\COM256"},
      {"\\\\.\\CNCA0", L"\\\\.\\CNCA0"},  // a virtual port's own name stays
      {"COM", L"COM"},                     // not a COM name: taken as it is
      {"COM1x", L"COM1x"},
      {"C:\\ports\\COM3", L"C:\\ports\\COM3"},
      {"\xc3\x9c" "COM", L"\u00dc" L"COM"},  // UTF-8 becomes UTF-16
  };
  for (const Case& c : cases) EXPECT_EQ(Win32SerialPort::SystemName(c.device), c.opened) << c.device;
}

TEST(Win32SerialPort, RefusedOpensSayWhy) {
  struct Case {
    const char* device;
    std::uint32_t baud;
    const char* starts;   // LastError() starts with this
    const char* hint;     // and holds this
  };
  const Case cases[] = {
      {"COM200", 38400, "COM200: ", "(no such port on this computer)"},
      {"COM200", 115200, "COM200: unsupported rate 115200 baud", ""},
      {"", 9600, "no device for this port", ""},
  };
  for (const Case& c : cases) {
    Win32SerialPort port;
    EXPECT_LT(port.Open(c.device, c.baud), 0) << c.device;
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.Lost());
    const std::string why = port.LastError();
    EXPECT_EQ(why.rfind(c.starts, 0), 0u) << why;
    EXPECT_NE(why.find(c.hint), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    // Nothing to read or write on a port that did not open.
    std::uint8_t byte = 0;
    EXPECT_LT(port.Write(&byte, 1), 0);
    EXPECT_LT(port.Read(&byte, 1), 0);
    EXPECT_LT(port.BytesWaitingIn(), 0);
    EXPECT_LT(port.BytesWaitingOut(), 0);
  }
}

// A port held by another program fails its open with "access denied"; the
// text says what that means here. (Wine lets a second open of a port
// through, so the code is given directly.)
TEST(Win32SerialPort, AccessDeniedNamesTheOtherProgram) {
  const std::string text = Win32SerialPort::OpenErrorText("COM7", ERROR_ACCESS_DENIED);
  EXPECT_EQ(text, "COM7: " + win32::SystemMessage(ERROR_ACCESS_DENIED) + " (the port is in use by another program)");
  EXPECT_NE(win32::SystemMessage(ERROR_ACCESS_DENIED), "error 5");  // the system's own words
  EXPECT_NE(Win32SerialPort::OpenErrorText("COM7", ERROR_SHARING_VIOLATION).find("in use by another program"),
            std::string::npos);
  EXPECT_EQ(Win32SerialPort::OpenErrorText("COM7", ERROR_INVALID_PARAMETER).find("another program"), std::string::npos);
}

// An ordinary file opens but is no serial port: refused, with the reason.
TEST(Win32SerialPort, AFileIsNoPort) {
  wchar_t temp[MAX_PATH + 1] = {};
  ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
  const std::wstring path = std::wstring(temp) + L"fwl not a port " + std::to_wstring(::GetCurrentProcessId());
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
  Win32SerialPort port;
  const std::string device = win32::Narrow(path);
  EXPECT_LT(port.Open(device, 9600), 0);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.LastError().rfind(device + ": not a serial port", 0), 0u) << port.LastError();
  ::DeleteFileW(path.c_str());
}

}  // namespace
}  // namespace fwl
