// Serial devices in the window: which device each COM entry stands for, how
// a detected device is assigned to a COM number (kept in Tessarin.ini), and
// why a port would not open.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <filesystem>
#include <fstream>

#include "platform/serial_devices.h"
#include "app/gui/settings_writer.h"
#include "gui_fixture.h"

namespace fwl {
namespace {

using guitest::GuiTest;
using guitest::ReadFile;

namespace fs = std::filesystem;

// ---- the settings text ----------------------------------------------------------------

struct EntryCase {
  const char* name;
  const char* before;
  const char* after;
};

// Each row sets com2 to /dev/x and compares the whole text, so a byte changed elsewhere fails too.
// The com20 and com1 lines show that the key must match in full, and the row with two com2 lines
// that only the last one before the end mark is rewritten while the first stays.
TEST(SetComEntry, ReplacesOrAddsTheOneLineAndKeepsEveryOtherByteOfTheFile) {
  const EntryCase cases[] = {
      {"EmptyFileGetsAMinimalOne", "", "[Options]\ncom2=/dev/x\n[OptionsEnd]\n"},
      {"AddedBeforeTheEndMark", "[Options]\nip_addr=1.2.3.4\n[OptionsEnd]\n# after\n",
       "[Options]\nip_addr=1.2.3.4\ncom2=/dev/x\n[OptionsEnd]\n# after\n"},
      {"ReplacedInPlaceOthersKept", "[Options]\ncom2=/old\ncom20=/keep\ncom1=/one\n[OptionsEnd]\n",
       "[Options]\ncom2=/dev/x\ncom20=/keep\ncom1=/one\n[OptionsEnd]\n"},
      {"TheLineInForceIsTheLastBeforeTheEnd", "com2=/a\ncom2=/b\n[OptionsEnd]\ncom2=/ignored\n",
       "com2=/a\ncom2=/dev/x\n[OptionsEnd]\ncom2=/ignored\n"},
      {"WindowsLineEndsStay", "[Options]\r\nip_addr=1.2.3.4\r\n[OptionsEnd]\r\n",
       "[Options]\r\nip_addr=1.2.3.4\r\ncom2=/dev/x\r\n[OptionsEnd]\r\n"},
      {"ReplacedLineKeepsItsEnding", "com2=/old\r\n[OptionsEnd]", "com2=/dev/x\r\n[OptionsEnd]"},
      {"NoEndMarkNoFinalNewline", "[Options]\nip_addr=1.2.3.4", "[Options]\nip_addr=1.2.3.4\ncom2=/dev/x\n"},
      {"KeysTheReaderDoesNotTakeStay", "com2 =/spaced\nCOM2=/upper\n",
       "com2 =/spaced\nCOM2=/upper\ncom2=/dev/x\n"},
  };
  for (const EntryCase& c : cases) EXPECT_EQ(SetComEntry(c.before, 2, "/dev/x"), c.after) << c.name;
}

// CheckComDevice answers with an empty string for a usable device and with a reason otherwise. A
// line break inside the name would split the entry into two lines of the settings file, and a
// relative name such as ttyUSB0 is refused as well.
TEST(SetComEntry, DevicesThatCannotBeALineAreRefused) {
  for (const char* bad : {"", "ttyUSB0", "/dev/tty\nUSB0", "/dev/tty\rUSB0", "/dev/ttyUSB0 "})
    EXPECT_NE(CheckComDevice(bad), "") << "[" << bad << "]";
  // The slash plus kMaxComDeviceLength letters makes a name one character over that constant.
  EXPECT_NE(CheckComDevice("/" + std::string(kMaxComDeviceLength, 'a')), "");
  EXPECT_EQ(CheckComDevice("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"), "");
}

// ---- the settings file on disk ----------------------------------------------------------

class WriteComSettingTest : public ::testing::Test {
 protected:
  // The folder and everything in it are removed when the fixture is destroyed, so the tests can
  // leave their files behind.
  QTemporaryDir tmp;
  std::string Path(const char* name) { return tmp.filePath(name).toStdString(); }
};

TEST_F(WriteComSettingTest, ReplacesTheFileKeepingItsModeAndFollowsALink) {
  const std::string real = Path("real.ini"), link = Path("Tessarin.ini");
  std::ofstream(real) << "[Options]\nip_addr=10.0.0.1\n[OptionsEnd]\n";
  // 0640 is unlike the 0644 that a newly created file commonly gets, so a replacement that did not
  // copy the mode would show up below.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink(real, link);
  std::string error;
  ASSERT_TRUE(WriteComSetting(link, 3, "/dev/ttyUSB1", error)) << error;
  // The write goes through the link to the real file. Replacing the path as given would have
  // turned the link into a plain file and left real.ini with its old text.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(QString::fromStdString(real)), "[Options]\nip_addr=10.0.0.1\ncom3=/dev/ttyUSB1\n[OptionsEnd]\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode, leaving the permission bits to compare with
  // 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(QDir(tmp.path()).entryList({".*"}, QDir::Files | QDir::Hidden).isEmpty());  // no temporary file left

  // A missing file is created.
  ASSERT_TRUE(WriteComSetting(Path("new.ini"), 1, "/dev/ttyS4", error)) << error;
  EXPECT_EQ(ReadFile(tmp.filePath("new.ini")), "[Options]\ncom1=/dev/ttyS4\n[OptionsEnd]\n");
}

TEST_F(WriteComSettingTest, FailuresSayWhyAndLeaveTheFileAsItWas) {
  std::string error;
  // Not a file.
  ASSERT_TRUE(QDir(tmp.path()).mkdir("dir.ini"));
  EXPECT_FALSE(WriteComSetting(Path("dir.ini"), 2, "/dev/ttyUSB0", error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // Bad arguments.
  EXPECT_FALSE(WriteComSetting(Path("a.ini"), 9, "/dev/ttyUSB0", error));
  EXPECT_FALSE(WriteComSetting(Path("a.ini"), 2, "/dev/tty\nx", error));
  // A successful write creates a missing file, as the test above shows, so its absence here means
  // the bad number and the bad device were refused before anything reached the disk.
  EXPECT_FALSE(QFile::exists(tmp.filePath("a.ini")));
  // A folder that cannot take the temporary file (root may write anywhere).
  if (::geteuid() != 0) {
    ASSERT_TRUE(QDir(tmp.path()).mkdir("ro"));
    const std::string file = Path("ro/Tessarin.ini");
    // The file has to be written before the folder loses its write permission. It stays writable
    // itself, so the refusal below comes from the folder, where the replacement would have to be
    // created.
    std::ofstream(file) << "ip_addr=1.2.3.4\n";
    ASSERT_EQ(::chmod(tmp.filePath("ro").toUtf8().constData(), 0555), 0);
    EXPECT_FALSE(WriteComSetting(file, 2, "/dev/ttyUSB0", error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(QString::fromStdString(file)), "ip_addr=1.2.3.4\n");
    ::chmod(tmp.filePath("ro").toUtf8().constData(), 0755);
  }
}

// ---- the device scan ----------------------------------------------------------------------

// Pseudo-terminals stand in for serial devices: character devices the test may create.
class PtyPool {
 public:
  // Closing the master sides ends the pseudo-terminals, so the paths handed out by Make are usable
  // as long as the pool lives.
  ~PtyPool() {
    for (int fd : fds_) ::close(fd);
  }
  // Returns the path of the slave side, or an empty string when no pseudo-terminal could be set
  // up. The master stays open in fds_, because the slave path would go away with it.
  std::string Make() {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) return {};
    fds_.push_back(fd);
    // ptsname returns a pointer to a static buffer that the next call overwrites; turning it into
    // a std::string here gives each caller its own copy.
    return ::ptsname(fd);
  }

 private:
  std::vector<int> fds_;
};

class SerialScanTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  PtyPool ptys;
  // The three folders the scan reads, all placed below tmp, so that the result does not depend on
  // the devices of the machine running the test.
  SerialScanRoots roots;
  std::string usb0;  // the pty behind the by-id link

  void SetUp() override {
    for (const char* d : {"by-id", "dev", "sys/ttyS0", "sys/ttyS1"}) ASSERT_TRUE(QDir(tmp.path()).mkpath(d));
    roots.byIdDir = tmp.filePath("by-id").toStdString();
    roots.devDir = tmp.filePath("dev").toStdString();
    roots.sysTtyDir = tmp.filePath("sys").toStdString();
    usb0 = ptys.Make();
    ASSERT_FALSE(usb0.empty());
    fs::create_symlink(usb0, roots.byIdDir + "/usb-FTDI_FT232R-if00-port0");
    fs::create_symlink("/nonexistent/ttyUSB7", roots.byIdDir + "/usb-Gone-if00-port0");  // unplugged
    // The names are deliberately out of order: ttyUSB2 must come before ttyUSB10, which a plain
    // text sort would reverse. ttyUSBx and tty0 lead to real character devices too, so it is their
    // names alone that keep them out of the list.
    for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1", "ttyUSBx", "tty0"})
      fs::create_symlink(ptys.Make(), roots.devDir + "/" + name);
    std::ofstream(roots.devDir + "/ttyUSB3") << "a regular file is no device";
    std::ofstream(roots.sysTtyDir + "/ttyS0/type") << "4\n";  // a UART
    std::ofstream(roots.sysTtyDir + "/ttyS1/type") << "0\n";  // no UART behind it
  }
};

TEST_F(SerialScanTest, StableNamesFirstThenAdaptersThenOnBoardPortsWithAUart) {
  const auto found = ScanSerialDevices(roots);
  std::vector<std::string> paths;
  for (const auto& d : found) paths.push_back(d.path);
  // Of the entries made in SetUp five remain. The dangling by-id link, the regular file ttyUSB3,
  // the port whose type is 0 and the two names that do not fit are left out.
  EXPECT_EQ(paths, (std::vector<std::string>{roots.byIdDir + "/usb-FTDI_FT232R-if00-port0", roots.devDir + "/ttyUSB2",
                                             roots.devDir + "/ttyUSB10", roots.devDir + "/ttyACM0",
                                             roots.devDir + "/ttyS0"}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].target, fs::canonical(usb0).string());
  // A link is described with the place it leads to, while a path that is no link stands alone, as
  // the next line expects for /dev/ttyS0.
  EXPECT_EQ(DescribeDevice(found[0].path), found[0].path + " -> " + found[0].target);
  EXPECT_EQ(DescribeDevice("/dev/ttyS0"), "/dev/ttyS0");

  // Folders that are not there give an empty list.
  EXPECT_TRUE(ScanSerialDevices({tmp.filePath("none").toStdString(), tmp.filePath("none").toStdString(),
                                 tmp.filePath("none").toStdString()})
                  .empty());
}

// ---- the window ------------------------------------------------------------------------------

class GuiPortsTest : public GuiTest {
 protected:
  PtyPool ptys;

  // Finds the entry by the value behind it, not by its position. An unknown value makes findData
  // return -1, for which itemText gives an empty text, so the comparison fails instead of reading
  // a wrong row.
  std::string RingText(int value) {
    auto* ring = Ctrl<QComboBox>(Main(), MAIN_RING_CONNECT);
    return ring->itemText(ring->findData(value)).toStdString();
  }
  std::string Ini() { return ReadFile(tmp.filePath("Tessarin.ini")); }
};

TEST_F(GuiPortsTest, RingShowsTheDeviceOfEveryComEntryAndKeepsItsEntries) {
  const std::string pty = ptys.Make();
  const std::string link = tmp.filePath("fwl-com2").toStdString();
  fs::create_symlink(pty, link);
  std::ofstream(tmp.filePath("Tessarin.ini").toStdString()) << "[Options]\ncom2=" << link << "\n[OptionsEnd]\n";
  StartAccepted();
  auto* ring = Ctrl<QComboBox>(Main(), MAIN_RING_CONNECT);
  // One entry for no link, eight COM ports and UDP: 1 + 8 + 1 = 10.
  ASSERT_EQ(ring->count(), 10);
  EXPECT_EQ(ring->itemText(0), "no link");
  // The number and a short name (below /dev/, where a link leads); the whole path in the tooltip.
  // Whether /dev/ttyS0 is there depends on the machine: only the start is checked.
  EXPECT_EQ(RingText(1).rfind("COM1  ttyS0", 0), 0u) << RingText(1);
  EXPECT_EQ(RingText(8).rfind("COM8  ttyS7", 0), 0u) << RingText(8);
  // Dropping the first five characters removes "/dev/", so /dev/pts/7 becomes pts/7.
  const std::string shortName = fs::canonical(pty).string().substr(5);  // "pts/N"
  EXPECT_EQ(RingText(2), "COM2  " + shortName);
  EXPECT_EQ(ring->itemData(ring->findData(2), Qt::ToolTipRole).toString().toStdString(),
            "COM2: " + link + " -> " + fs::canonical(pty).string());
  EXPECT_EQ(RingText(100), "UDP");
  // The device goes away: the list says so the next time it opens.
  fs::remove(link);
  // Opening the list is what makes the window look at the devices again; removing the link alone
  // does not change the text.
  QTest::mouseClick(ring, Qt::LeftButton);
  // The popup is closed again if it came up, so that it does not stay over the window.
  if (QWidget* popup = ring->view()->window(); popup && popup->isVisible()) ring->hidePopup();
  // With the link gone there is no target to name, so the last part of the configured path is
  // shown instead, here fwl-com2.
  EXPECT_EQ(RingText(2), "COM2  " + link.substr(link.find_last_of('/') + 1) + " (missing)");
  // The values behind the entries are those the logic uses.
  for (int v : {0, 1, 2, 3, 4, 5, 6, 7, 8, 100}) EXPECT_GE(ring->findData(v), 0) << v;
}

TEST_F(GuiPortsTest, AssignADeviceToCom2ThroughTheSettingsPanel) {
  const std::string before =
      "; bench 3\r\n[Options]\r\nip_addr=192.168.1.10\r\ncom1=/dev/ttyUSB9\r\nsub_net_mask=255.255.255.0\r\n"
      "udp_gateway_port=49152\r\n[OptionsEnd]\r\nnotes after the end\r\n";
  std::ofstream(tmp.filePath("Tessarin.ini").toStdString(), std::ios::binary) << before;
  ASSERT_TRUE(QDir(tmp.path()).mkpath("scan/by-id"));
  ASSERT_TRUE(QDir(tmp.path()).mkpath("scan/dev"));
  const std::string device = tmp.filePath("scan/by-id/usb-FTDI_FT232R-if00-port0").toStdString();
  fs::create_symlink(ptys.Make(), device);

  StartAccepted();
  // The scan folders are set after the start, when app exists, and before the settings panel
  // opens, because opening it runs the scan.
  app->scanRoots = {tmp.filePath("scan/by-id").toStdString(), tmp.filePath("scan/dev").toStdString(),
                    tmp.filePath("scan/sys").toStdString()};
  Click(Main(), MAIN_CMD_SETTINGS);
  auto* devices = Ctrl<QComboBox>(Sett(), SETT_COM_DEVICE);
  ASSERT_EQ(devices->count(), 1);  // the scan ran when the panel opened
  EXPECT_TRUE(devices->itemText(0).startsWith(QString::fromStdString(device + " -> ")));
  EXPECT_EQ(devices->currentText(), "/dev/ttyUSB9");  // COM1 shown first: no link chosen yet

  Choose(Sett(), SETT_COM_NUMBER, 2);
  // The file has no com2 line yet, so the default device for that number is shown: COM2 stands for
  // ttyS1, one lower than the COM number.
  EXPECT_EQ(devices->currentText(), "/dev/ttyS1");
  devices->setCurrentIndex(0);
  Click(Sett(), SETT_CMD_ASSIGN_PORT);

  const std::string after = Ini();
  const std::string expected =
      "; bench 3\r\n[Options]\r\nip_addr=192.168.1.10\r\ncom1=/dev/ttyUSB9\r\nsub_net_mask=255.255.255.0\r\n"
      "udp_gateway_port=49152\r\ncom2=" + device + "\r\n[OptionsEnd]\r\nnotes after the end\r\n";
  EXPECT_EQ(after, expected);
  // The assignment must reach the running program as well as the file, so that the next connect
  // uses the new device without a restart.
  EXPECT_EQ(app->loader.rec.host.ComDevice(2), device);
  EXPECT_EQ(RingText(2), "COM2  " + fs::canonical(device).string().substr(5)) << RingText(2);
  const auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "COM 2 device: " + device), log.end());
  EXPECT_TRUE(Ctrl<QLabel>(Sett(), SETT_COM_STATUS)->text().contains("Tessarin.ini"));

  // A typed name that is no device path is refused and changes nothing.
  devices->setEditText("ttyUSB0");
  Click(Sett(), SETT_CMD_ASSIGN_PORT);
  EXPECT_EQ(Ini(), expected);
  EXPECT_TRUE(Ctrl<QLabel>(Sett(), SETT_COM_STATUS)->text().startsWith("Not assigned"));

  // While a sequence runs the device of a port stays as it is.
  devices->setEditText("/dev/ttyACM3");
  // The wait cursor marks a running sequence. The typed device is a well-formed path this time, so
  // it is the running sequence and not the path check that has to refuse it.
  app->loader.hmi.HmiSetCursor(1);
  Click(Sett(), SETT_CMD_ASSIGN_PORT);
  app->loader.hmi.HmiSetCursor(0);
  EXPECT_EQ(Ini(), expected);
  EXPECT_EQ(app->loader.rec.host.ComDevice(2), device);
}

// A port that opens once it is told to.
class SwitchablePort : public guitest::ReasonSerialPort {
 public:
  // Set by the test: whether the next Open succeeds. The field open below records what the last
  // Open did, which is what IsOpen reports.
  bool opens = false;
  bool open = false;
  int Open(const std::string&, std::uint32_t) override {
    open = opens;
    return opens ? 0 : -1;
  }
  bool IsOpen() const override { return open; }
};

TEST_F(GuiPortsTest, StatusLineSaysWhyAPortWouldNotOpenUntilItOpens) {
  SwitchablePort sp;
  sp.reason = "/dev/ttyS2: Permission denied (the user must be in the group that owns the device, usually dialout)";
  // The port is put in place before StartAccepted, so that the application is started with it.
  port = &sp;
  StartAccepted();
  EXPECT_EQ(app->StatusText(), "");
  // The test calls UartInitCom directly and not through the ring, so it sets the chosen COM number
  // in the user data itself.
  app->loader.rec.UserData.uwComPort = 3;
  EXPECT_NE(app->loader.uart.UartInitCom(3, 9600), 0);
  EXPECT_EQ(app->StatusText(), "COM 3: " + sp.reason);
  EXPECT_TRUE(Ctrl<QLabel>(Main(), MAIN_STATUS_LINE)->isVisible());

  // A new link choice starts afresh; an open that works clears the note.
  EXPECT_NE(app->loader.uart.UartInitCom(3, 9600), 0);
  Choose(Main(), MAIN_RING_CONNECT, 0);
  EXPECT_EQ(app->StatusText(), "");
  // Failing once more brings the note back, so the empty status line after the next call is due to
  // the successful open and not to the earlier choice on the ring.
  EXPECT_NE(app->loader.uart.UartInitCom(3, 9600), 0);
  sp.opens = true;
  EXPECT_EQ(app->loader.uart.UartInitCom(3, 9600), 0);
  EXPECT_EQ(app->StatusText(), "");
}

}  // namespace
}  // namespace fwl
