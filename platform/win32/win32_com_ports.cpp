/*
 * Builds the COM port list by joining two registry sources on the upper-case port name: the
 * SERIALCOMM map says which ports exist and names their devices, and the setup API supplies
 * friendly names for devices of the ports class. The joined list is then sorted by port number. A
 * separate check asks Windows whether a DOS device name is defined. Nothing is cached, so each
 * call reads the system's current state, and no port is opened.
 */
#include "platform/win32/win32_com_ports.h"

#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/win32/win32_text.h"

namespace fwl::win32 {

namespace {

// The device setup class "Ports (COM & LPT)".
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The number of "COMn", or 0.
unsigned long ComNumber(const std::string& name) {
  // Sizes 4 to 6 allow one to three digits, so the sum below cannot overflow; "COM12" gives 1,
  // then 12.
  if (name.size() < 4 || name.size() > 6 || _strnicmp(name.c_str(), "COM", 3) != 0) return 0;
  unsigned long n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<unsigned long>(name[i] - '0');
  }
  return n;
}

// Both sides of the friendly-name lookup pass through here, so a difference in case between the
// two sources cannot break the match.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A registry string value of an open key ("" when missing or not text).
std::wstring StringValue(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
  // The size is in bytes. Registry text may be stored with or without its terminator, so trailing
  // nulls are trimmed after the second read.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (::RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
    return {};
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

// COM name -> friendly name, from the devices of the ports class present now.
std::map<std::string, std::string> FriendlyNames() {
  std::map<std::string, std::string> names;
  const HDEVINFO set = ::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return names;
  SP_DEVINFO_DATA info{};
  // SetupDiEnumDeviceInfo fails unless cbSize is set beforehand.
  info.cbSize = sizeof info;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    const HKEY key = ::SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    const std::string port = Upper(Narrow(StringValue(key, L"PortName")));
    ::RegCloseKey(key);
    // The call is offered one character less than the buffer holds, so the text stays terminated
    // even if the stored value is not.
    wchar_t friendly[512] = {};
    DWORD type = 0;
    if (!port.empty() &&
        ::SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME, &type, reinterpret_cast<BYTE*>(friendly),
                                            sizeof friendly - sizeof(wchar_t), nullptr) &&
        type == REG_SZ)
      names[port] = Narrow(friendly);
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return names;
}

}  // namespace

std::vector<ComPortEntry> RegisteredComPorts() {
  std::vector<ComPortEntry> ports;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ports;
  for (DWORD i = 0;; ++i) {
    wchar_t valueName[512];
    // The enumeration overwrites both sizes with the lengths it found, so they are set again on
    // every pass; nameSize counts characters, dataSize bytes.
    DWORD nameSize = 512;
    wchar_t data[256];
    DWORD dataSize = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG r = ::RegEnumValueW(key, i, valueName, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    std::wstring value(data, dataSize / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    if (value.empty()) continue;
    ports.push_back({Upper(Narrow(value)), Narrow(std::wstring_view(valueName, nameSize)), {}});
  }
  ::RegCloseKey(key);
  const auto friendly = FriendlyNames();
  for (auto& p : ports)
    if (const auto it = friendly.find(p.name); it != friendly.end()) p.friendlyName = it->second;
  std::sort(ports.begin(), ports.end(), [](const ComPortEntry& a, const ComPortEntry& b) {
    const unsigned long na = ComNumber(a.name), nb = ComNumber(b.name);
    // Names without a usable number go last, ordered as text; numbered ones compare by value, so
    // COM2 precedes COM10.
    if ((na == 0) != (nb == 0)) return na != 0;
    return na != nb ? na < nb : a.name < b.name;
  });
  return ports;
}

bool DosDeviceExists(const std::string& name) {
  std::string bare = name;
  if (bare.rfind("\\\\.\\", 0) == 0) bare.erase(0, 4);
  // The lookup takes a bare name: "\\.\COM12" has become "COM12" by now, while "COM3:" or a path
  // is reported as absent.
  if (bare.empty() || bare.find_first_of("\\/:") != std::string::npos) return false;
  wchar_t target[1024];
  return ::QueryDosDeviceW(Widen(bare).c_str(), target, 1024) != 0;
}

}  // namespace fwl::win32
