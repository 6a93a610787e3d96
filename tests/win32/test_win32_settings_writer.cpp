// The window's COM-port assignment on Windows: the settings file in a folder
// with a non-ASCII name is replaced through a temporary file, keeps every
// other line, and the core reads the new entry back.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/serial_devices.h"
#include "app/gui/settings_writer.h"
#include "platform/win32/win32_text.h"
#include "support/loader_fixture.h"

namespace fwl {
namespace {

using win32::Narrow;

// Gives each test its own folder with a settings file path in it. The file is written and read
// through the wide Windows API, so the writer under test is checked independently of its own path
// handling.
class Win32SettingsWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    // The process id keeps test runs going on at the same time apart, and the umlauts make the
    // path non-ASCII.
    dir_ = std::wstring(temp) + L"fwl Einstellungen \u00e4\u00f6 " + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    file_ = dir_ + L"\\Tessarin.ini";
  }
  // The read-only attribute is cleared first because Windows refuses to delete a read-only file,
  // and the folder can be removed only once it is empty.
  void TearDown() override {
    ::SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(file_.c_str());
    ::RemoveDirectoryW(dir_.c_str());
  }
  // Writes the bytes unchanged, so the line ends in the text are exactly those the writer will
  // find.
  void Put(const std::string& text) {
    const HANDLE h = ::CreateFileW(file_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    ::CloseHandle(h);
  }
  std::string Get() {
    const HANDLE h = ::CreateFileW(file_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // A missing file gives a marker text, so it cannot be mistaken for an empty one.
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string text(4096, '\0');
    DWORD n = 0;
    ::ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    ::CloseHandle(h);
    text.resize(n);
    return text;
  }
  // Files in the folder other than Tessarin.ini (a temporary file left behind).
  int Others() {
    WIN32_FIND_DATAW found{};
    const HANDLE h = ::FindFirstFileW((dir_ + L"\\*").c_str(), &found);
    int others = 0;
    if (h == INVALID_HANDLE_VALUE) return 0;
    do {
      const std::wstring name = found.cFileName;
      // The search also returns the entries for the folder itself and its parent, which are not
      // files left behind.
      if (name != L"." && name != L".." && name != L"Tessarin.ini") ++others;
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    return others;
  }

  std::wstring dir_, file_;
};

TEST_F(Win32SettingsWriter, ReplacesTheEntryKeepsTheRestAndTheCoreReadsIt) {
  Put("[Options]\r\nip_addr=192.168.1.10\r\ncom3=COM4\r\n[OptionsEnd]\r\ntrailer\r\n");
  std::string error;
  // com3 already has a line, which is changed in place. com5 has none, so its line goes in just
  // before [OptionsEnd] with the file's own CRLF line end. Text after that section stays.
  ASSERT_TRUE(WriteComSetting(Narrow(file_), 3, "COM12", error)) << error;
  ASSERT_TRUE(WriteComSetting(Narrow(file_), 5, "\\\\.\\CNCA0", error)) << error;
  EXPECT_EQ(Get(), "[Options]\r\nip_addr=192.168.1.10\r\ncom3=COM12\r\ncom5=\\\\.\\CNCA0\r\n[OptionsEnd]\r\ntrailer\r\n");
  EXPECT_EQ(Others(), 0);

  test::LoaderRig rig;
  // The folder must be set before Start, which reads the settings file.
  rig.system.dir = Narrow(dir_);
  rig.Start();
  EXPECT_EQ(rig.loader->rec.host.ComDevice(3), "COM12");
  EXPECT_EQ(rig.loader->rec.host.ComDevice(5), "\\\\.\\CNCA0");
}

TEST_F(Win32SettingsWriter, MissingFileIsCreated) {
  std::string error;
  ASSERT_TRUE(WriteComSetting(Narrow(file_), 1, "com7", error)) << error;
  // A new file gets plain LF line ends, as there are no existing ones to follow, and the device
  // name keeps the case it was given in.
  EXPECT_EQ(Get(), "[Options]\ncom1=com7\n[OptionsEnd]\n");
}

TEST_F(Win32SettingsWriter, RefusedDevicesAndFilesLeaveTheFileAsItWas) {
  const std::string before = "[Options]\r\ncom1=COM1\r\n[OptionsEnd]\r\n";
  Put(before);
  std::string error;
  // A device path of another system, a COM name without a number, one with a trailing space, and a
  // file path: each must be refused with an error text.
  for (const char* device : {"/dev/ttyS0", "COM", "COM1 ", "C:\\port"}) {
    EXPECT_FALSE(WriteComSetting(Narrow(file_), 1, device, error)) << device;
    EXPECT_NE(error, "") << device;
  }
  // A read-only settings file is not replaced behind the owner's back.
  ASSERT_TRUE(::SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(WriteComSetting(Narrow(file_), 1, "COM2", error));
  EXPECT_EQ(error.rfind("cannot write " + Narrow(file_) + ": ", 0), 0u) << error;
  EXPECT_EQ(Get(), before);
  // A refused replacement must not leave its temporary file in the folder either.
  EXPECT_EQ(Others(), 0);
}

TEST(Win32SerialDevices, MissingPortIsMarked) {
  // Relies on the test computer having no COM231.
  EXPECT_EQ(DescribeDevice("COM231"), "COM231 (missing)");
}

}  // namespace
}  // namespace fwl
