#pragma once
// The platform layer fwloader-cli runs on: the comm API and Winsock on
// Windows, termios and BSD sockets elsewhere.

#ifdef _WIN32
#include "platform/win32/win32_serial_port.h"
#include "platform/win32/win32_socket_api.h"
#include "platform/win32/win32_system_info.h"
namespace fwl::cli {
using PlatformSerialPort = fwl::Win32SerialPort;
using PlatformSocketApi = fwl::Win32SocketApi;
using PlatformSystemInfo = fwl::Win32SystemInfo;
}  // namespace fwl::cli
#else
#include "platform/posix/posix_serial_port.h"
#include "platform/posix/posix_socket_api.h"
#include "platform/posix/posix_system_info.h"
namespace fwl::cli {
using PlatformSerialPort = fwl::PosixSerialPort;
using PlatformSocketApi = fwl::PosixSocketApi;
using PlatformSystemInfo = fwl::PosixSystemInfo;
}  // namespace fwl::cli
#endif
