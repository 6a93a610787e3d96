/*
 * Starts the loader on a temporary folder with a chosen Tessarin.ini and checks what the settings
 * reader makes of it. A test prepares the file, then calls Read, which starts the system and
 * returns the first log lines; the address is read back from four panel controls, and devices and
 * ports from rec.host. The file has to be in place before Read, since the settings are loaded
 * during the start. Two parameterised suites repeat these steps over tables of unreadable files
 * and address lines, and one test feeds ReadSettings a stream that breaks off.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>

#include "support/loader_fixture.h"

namespace fwl {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("fwl_settings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // For parameterised tests the test name contains a slash, as in StartsLikeAMissingFile/Folder,
    // so the path can be two levels deep and create_directories is needed.
    fs::create_directories(dir);
    rig.system.dir = dir.string();
  }
  void TearDown() override { fs::remove_all(dir); }

  void Write(const std::string& content) {
    // Binary mode keeps carriage returns and zero bytes as given; the temporary stream closes at
    // the end of the statement, so the content is on disk before Read.
    std::ofstream(dir / "Tessarin.ini", std::ios::binary) << content;
  }
  // Starts the system and returns the log lines written before "Software Rev.".
  std::vector<std::string> Read() {
    rig.Start();
    std::vector<std::string> out;
    for (const auto& l : rig.LogLines()) {
      // rfind with position 0 tests for a prefix. If no such line was logged, the whole log is
      // returned.
      if (l.rfind("Software Rev.", 0) == 0) break;
      out.push_back(l);
    }
    return out;
  }
  // Reads the address from the main panel's controls, so it shows what reached the user interface.
  // Meaningful after Read, which starts the system.
  std::array<int, 4> Octets() {
    auto& p = rig.panel;
    return {p.GetCtrlVal(rig.Main(), MAIN_IP_OCTET1), p.GetCtrlVal(rig.Main(), MAIN_IP_OCTET2),
            p.GetCtrlVal(rig.Main(), MAIN_IP_OCTET3), p.GetCtrlVal(rig.Main(), MAIN_IP_OCTET4)};
  }

  fs::path dir;
  test::LoaderRig rig;
};

using Lines = std::vector<std::string>;

TEST_F(SettingsFileTest, MissingFile) {
  EXPECT_EQ(Read(), (Lines{"File not found: Tessarin.ini", "Using default parameters and settings", ""}));
  EXPECT_EQ(Octets(), (std::array<int, 4>{0, 0, 0, 0}));
}

// A Tessarin.ini that exists but cannot be read starts the program like a
// missing one, instead of ending it.
struct UnreadableCase {
  // Serves as the test name suffix and also selects the case that is skipped for root, so renaming
  // NoReadPermission means changing the check in the test too.
  const char* name;
  void (*make)(const fs::path& file);
};

class SettingsUnreadableTest : public SettingsFileTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(SettingsUnreadableTest, StartsLikeAMissingFile) {
  if (std::string(GetParam().name) == "NoReadPermission" && ::geteuid() == 0)
    GTEST_SKIP() << "root reads a file whatever its permissions";
  GetParam().make(dir / "Tessarin.ini");
  EXPECT_EQ(Read(), (Lines{"File not found: Tessarin.ini", "Using default parameters and settings", ""}));
  EXPECT_EQ(Octets(), (std::array<int, 4>{0, 0, 0, 0}));
}

// The ReadError case relies on Linux: /proc/self/mem opens normally, but reading at offset 0 fails
// because nothing is mapped there. The names become parts of gtest names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsUnreadableTest,
    ::testing::Values(UnreadableCase{"Folder", [](const fs::path& f) { fs::create_directory(f); }},
                      UnreadableCase{"NoReadPermission",
                                     [](const fs::path& f) {
                                       std::ofstream(f) << "ip_addr=1.2.3.4\n";
                                       fs::permissions(f, fs::perms::none);
                                     }},
                      // A regular file whose first read fails (EIO).
                      UnreadableCase{"ReadError", [](const fs::path& f) { fs::create_symlink("/proc/self/mem", f); }}),
    [](const auto& p) { return std::string(p.param.name); });

// Serves its text, then fails the next read the way a file stream does on an
// I/O error.
class FailingAfterText : public std::streambuf {
 public:
  explicit FailingAfterText(std::string text) : text_(std::move(text)) {}

 protected:
  // The first call exposes the whole text as the get area and returns its first character without
  // consuming it. The stream asks again once that text is used up, and the exception then sets
  // badbit in the istream. The text must not be empty.
  int_type underflow() override {
    if (served_) throw std::ios_base::failure("read error");
    served_ = true;
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return traits_type::to_int_type(text_[0]);
  }

 private:
  // Owned here because the get area points into it for as long as the stream reads.
  std::string text_;
  bool served_ = false;
};

// The system first starts without a file, so the defaults are in place. The stream then delivers
// complete, valid lines before it fails, which shows that address, device and log output are held
// back until the read has succeeded.
TEST_F(SettingsFileTest, AReadErrorHalfWayTakesOverNothing) {
  Read();
  const auto before = rig.LogLines();
  FailingAfterText buf("[Options]\nip_addr=1.2.3.4\ncom1=/dev/ttyUSB7\n");
  std::istream in(&buf);
  EXPECT_FALSE(rig.loader->settings.ReadSettings(in));
  EXPECT_EQ(rig.LogLines(), before);
  EXPECT_EQ(Octets(), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(rig.loader->rec.host.ComDevice(1), "/dev/ttyS0");
}

TEST_F(SettingsFileTest, ExampleFileFillsOctetsAndReportsMask) {
  Write("[Options]\nip_addr=192.168.1.10\nsub_net_mask=255.255.255.0\n[OptionsEnd]\n");
  // The empty line follows the subnet mask; the address cases further down, which set no mask,
  // expect none.
  EXPECT_EQ(Read(), (Lines{"Init file: Tessarin.ini", "IP-Address:  192.168.1.10", "Subnet mask: 255.255.255.0", ""}));
  EXPECT_EQ(Octets(), (std::array<int, 4>{192, 168, 1, 10}));
}

// One file content with the expected panel octets and the exact log lines up to the software
// revision.
struct IpCase {
  const char* name;
  std::string content;
  std::array<int, 4> octets;
  Lines log;
};

class SettingsIpTest : public SettingsFileTest, public ::testing::WithParamInterface<IpCase> {};

TEST_P(SettingsIpTest, Reads) {
  Write(GetParam().content);
  // Has to run before Octets, because it is the start that fills the panel.
  EXPECT_EQ(Read(), GetParam().log);
  EXPECT_EQ(Octets(), GetParam().octets);
}

// Longer than the 199-character line limit. In BinaryBytesIgnored it extends an unfinished last
// line, which the explicit length of 20 cuts right after a zero byte.
const std::string kLong(250, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsIpTest,
    ::testing::Values(
        IpCase{"CrLf", "[Options]\r\nip_addr=10.1.2.3\r\n[OptionsEnd]\r\n", {10, 1, 2, 3},
               {"Init file: Tessarin.ini", "IP-Address:  10.1.2.3"}},
        IpCase{"NoOptionsHeader", "ip_addr=10.1.2.3\n", {10, 1, 2, 3},
               {"Init file: Tessarin.ini", "IP-Address:  10.1.2.3"}},
        IpCase{"KeysAfterEndIgnored", "ip_addr=1.1.1.1\n[OptionsEnd]\nip_addr=2.2.2.2\nsub_net_mask=1.2.3.4\n",
               {1, 1, 1, 1}, {"Init file: Tessarin.ini", "IP-Address:  1.1.1.1"}},
        IpCase{"IpAddressPrefixCounts", "ip_address=10.0.0.1\n", {10, 0, 0, 1},
               {"Init file: Tessarin.ini", "IP-Address:  10.0.0.1"}},
        IpCase{"BlankBeforeNumberSkipped", "ip_addr= 10.0.0.1\n", {10, 0, 0, 1},
               {"Init file: Tessarin.ini", "IP-Address:  10.0.0.1"}},
        IpCase{"LeadingBlankBeforeKeyIgnored", " ip_addr=10.0.0.1\n", {0, 0, 0, 0}, {"Init file: Tessarin.ini"}},
        IpCase{"KeyWithoutEqualsIgnored", "ip_addr 10.0.0.1\n", {0, 0, 0, 0}, {"Init file: Tessarin.ini"}},
        IpCase{"TooFewDotsIgnored", "ip_addr=10.0.1\n", {0, 0, 0, 0}, {"Init file: Tessarin.ini"}},
        IpCase{"LastOneWins", "ip_addr=1.1.1.1\n\n\nip_addr=2.2.2.2\n", {2, 2, 2, 2},
               {"Init file: Tessarin.ini", "IP-Address:  1.1.1.1", "IP-Address:  2.2.2.2"}},
        IpCase{"NotNumbersReadAsZero", "ip_addr=a.b.7x.-0\n", {0, 0, 7, 0},
               {"Init file: Tessarin.ini", "IP-Address:  0.0.7.0"}},
        IpCase{"OctetOutOfRangeRejected", "ip_addr=1.2.3.4\nip_addr=300.2.3.-1\n", {1, 2, 3, 4},
               {"Init file: Tessarin.ini", "IP-Address:  1.2.3.4",
                "IP-Address:  300.2.3.-1 rejected, octets must be 0..255"}},
        IpCase{"HugeNumberRejectedNotWrapped", "ip_addr=99999999999999999999999.1.1.1\n", {0, 0, 0, 0},
               {"Init file: Tessarin.ini", "IP-Address:  99999999999999999999999.1.1.1 rejected, octets must be 0..255"}},
        IpCase{"LineOver199CharactersSkippedWhole", "ip_addr=" + std::string(191, ' ') + "9.9.9.9ip_addr=1.2.3.4\n",
               {0, 0, 0, 0}, {"Init file: Tessarin.ini"}},
        IpCase{"LineOf199CharactersRead", "ip_addr=" + std::string(184, ' ') + "9.9.9.9\n", {9, 9, 9, 9},
               {"Init file: Tessarin.ini", "IP-Address:  9.9.9.9"}},
        IpCase{"BinaryBytesIgnored", std::string("\0\xff\x01ip_addr=1.2.3.4\n\0\0\n", 20) + kLong, {0, 0, 0, 0},
               {"Init file: Tessarin.ini"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SettingsFileTest, HostAdditions) {
  // The com9 line sits in the middle on purpose of the checks below: the gateway port after it
  // must still be read.
  Write("com1=/dev/ttyUSB0\ncom8=/tmp/pty\ncom9=/dev/null\nudp_gateway_port=50000\nudp_local_port=70000\n");
  Read();
  const auto& h = rig.loader->rec.host;
  EXPECT_EQ(h.ComDevice(1), "/dev/ttyUSB0");
  EXPECT_EQ(h.ComDevice(8), "/tmp/pty");
  // Not set in the file, so it keeps its default; the defaults count from ttyS0 for port 1.
  EXPECT_EQ(h.ComDevice(2), "/dev/ttyS1");
  EXPECT_EQ(h.udpGatewayPort, 50000);
  // Cut to 16 bits, 70000 would become 4464; the default stays instead.
  EXPECT_EQ(h.udpLocalPort, 49153);  // 70000 is rejected
  const auto lines = rig.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "UDP local port: 70000 rejected, must be 1..65535"), lines.end());
}

TEST_F(SettingsFileTest, HugeFileWithoutNewlinesIsReadInBoundedMemory) {
  {
    // The inner block closes the stream, so the file is complete on disk before Read opens it.
    std::ofstream f(dir / "Tessarin.ini", std::ios::binary);
    const std::string chunk(1 << 16, 'A');
    for (int i = 0; i < 64; ++i) f << chunk;  // 4 MiB, one line
    // The newline ends the oversized line; skipping must stop there, or the address after it would
    // be lost.
    f << "\nip_addr=5.6.7.8\n";
  }
  EXPECT_EQ(Read(), (Lines{"Init file: Tessarin.ini", "IP-Address:  5.6.7.8"}));
}

}  // namespace
}  // namespace fwl
