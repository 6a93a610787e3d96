// File names with spaces and letters outside any ANSI code page reach the
// system as UTF-16: the settings file, a firmware file and a saved log in a
// folder named like that. The files are made and checked through the wide
// Windows API itself, not through the code under test.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/utf8_path.h"
#include "platform/win32/win32_text.h"
#include "sim/fixtures/image_writer.h"
#include "support/loader_fixture.h"

namespace fwl {
namespace {

namespace fx = fixtures;
using win32::Narrow;

// Spaces, Latin letters with accents, CJK and a character outside the BMP.
const std::wstring kOddName = L"fwl Pr\u00fcf \u00e4 \u8a66\u9a13 \U0001F600";

class Win32Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    dir_ = std::wstring(temp) + kOddName + L" " + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  }
  void TearDown() override {
    for (const auto& f : made_) ::DeleteFileW(f.c_str());
    ::RemoveDirectoryW(dir_.c_str());
  }

  std::wstring In(const std::wstring& name) {
    made_.push_back(dir_ + L"\\" + name);
    return made_.back();
  }
  static void WriteWide(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    ::CloseHandle(h);
  }
  static std::string ReadWide(const std::wstring& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string text(1 << 16, '\0');
    DWORD n = 0;
    ::ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    ::CloseHandle(h);
    text.resize(n);
    return text;
  }
  std::vector<std::string> Open(const std::string& path) {
    rig.panel.ResetTextBox(rig.Main(), MAIN_LOG);
    rig.panel.fileAnswers.push_back({1, path});
    rig.loader->interp.CMD_OPEN_FW_Callback(rig.Main(), 0, EVENT_COMMIT, nullptr, 0, 0);
    rig.Drain();
    return rig.LogLines();
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }

  std::wstring dir_;
  std::vector<std::wstring> made_;
  test::LoaderRig rig;
};

TEST_F(Win32Paths, SettingsFileInTheFolderIsRead) {
  const std::string ini = "[Options]\r\nip_addr=10.1.2.3\r\ncom2=COM7\r\n[OptionsEnd]\r\n";
  WriteWide(In(L"Tessarin.ini"), std::vector<std::uint8_t>(ini.begin(), ini.end()));
  rig.system.dir = Narrow(dir_);
  rig.Start();
  const auto log = rig.LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "Init file: Tessarin.ini");
  EXPECT_TRUE(Has(log, "IP-Address:  10.1.2.3"));
  EXPECT_EQ(rig.loader->rec.host.ComDevice(2), "COM7");
  EXPECT_EQ(rig.loader->rec.host.ComDevice(3), "COM3");  // the system's own name where none is set
}

TEST_F(Win32Paths, FirmwareFileOpensAndShowsItsName) {
  rig.system.dir = Narrow(dir_);
  rig.StartAccepted();
  fx::ContainerLayout layout;
  layout.images = {fx::Entry("DXCU-B", fx::BuildImage(fx::ApplicationImage("DXCU-B", 310, 2, {})))};
  const std::wstring name = L"fw \u00fc \U0001F600.fct";
  WriteWide(In(name), fx::BuildContainer(layout));

  const auto log = Open(Narrow(dir_ + L"\\" + name));
  EXPECT_TRUE(Has(log, "FW OPEN: File:             " + Narrow(name))) << ::testing::PrintToString(log);
  EXPECT_TRUE(Has(log, "FW OPEN: ready to flash !"));
  EXPECT_TRUE(rig.loader->rec.ubMcFlag1 & MFX_FIRMWARE_OPEN);

  // The same name in another encoding names no file, and text that is not
  // UTF-8 at all opens nothing either: both end as a file error.
  for (const std::string& wrong : {Narrow(dir_) + "\\fw \xfc \xf0.fct", std::string("\xff\xfe\xfd.fct")}) {
    EXPECT_EQ(Open(wrong), (std::vector<std::string>{"FW OPEN: file error !"})) << wrong;
    EXPECT_FALSE(rig.loader->rec.ubMcFlag1 & MFX_FIRMWARE_OPEN);
  }
  EXPECT_TRUE(PathFromUtf8("\xff\xfe\xfd.fct").empty());
}

TEST_F(Win32Paths, LogIsSavedUnderTheName) {
  rig.system.dir = Narrow(dir_);
  rig.StartAccepted();
  rig.Drain();
  const std::wstring path = In(L"log \u00e4\u00f6 \U0001F600.log");
  rig.panel.fileAnswers.push_back({1, Narrow(path)});
  rig.loader->cmd.CMD_LOG_SAVE_Callback(rig.Main(), 0, EVENT_COMMIT, nullptr, 0, 0);
  for (const auto& p : rig.panel.popups) EXPECT_NE(p.kind, ShownPopup::Message) << p.message;
  EXPECT_NE(ReadWide(path).find("Software Rev. SW0077-03\n"), std::string::npos);
}

}  // namespace
}  // namespace fwl
