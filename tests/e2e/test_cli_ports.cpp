// --list-ports against pseudo-terminals made by the test, named under a
// temporary folder laid out like /dev and /dev/serial/by-id.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/run_process.h"
#include "support/test_pty.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;

TEST(CliPorts, ListsDevicesByIdAndPatternAndTheComMapping) {
  const fs::path dir = fs::temp_directory_path() / ("fwl_cli_ports_" + std::to_string(getpid()));
  fs::remove_all(dir);
  const fs::path byId = dir / "by-id";
  const fs::path dev = dir / "dev";
  const fs::path sys = dir / "sys";
  fs::create_directories(byId);
  fs::create_directories(dev);
  // The kernel's word on the on-board ports: a UART behind ttyS10, none behind ttyS2.
  fs::create_directories(sys / "ttyS10");
  fs::create_directories(sys / "ttyS2");
  // The type files stand in for the kernel's: the non-zero one lets ttyS10 into the list, the zero
  // keeps ttyS2 out.
  std::ofstream(sys / "ttyS10" / "type") << "4\n";
  std::ofstream(sys / "ttyS2" / "type") << "0\n";
  // Two terminals, so that the target printed after each arrow shows which device a link was
  // resolved to.
  TestPty usb, acm;
  ASSERT_TRUE(usb.ok() && acm.ok());

  fs::create_symlink(usb.path(), byId / "usb-QZ_Adapter_A1-if00-port0");
  fs::create_symlink(usb.path(), dev / "ttyUSB0");
  fs::create_symlink(acm.path(), dev / "ttyACM3");
  fs::create_symlink(acm.path(), dev / "ttyS10");             // a UART behind it
  fs::create_symlink(usb.path(), dev / "ttyS2");              // no UART behind it: left out, never opened
  fs::create_symlink(dir / "gone", dev / "ttyS1");            // dangling: left out
  fs::create_symlink(dir / "gone", dev / "ttyUSB1");          // dangling: left out
  fs::create_symlink(usb.path(), dev / "ttyUSBx");            // not a kernel name: left out
  // com1 goes through the by-id name and com2 through ttyACM3, while com3 names a path that does
  // not exist. The list below must therefore match devices by what the links resolve to, not by
  // the text in the settings.
  std::ofstream(dir / "Tessarin.ini") << "[Options]\ncom1=" << (byId / "usb-QZ_Adapter_A1-if00-port0").string()
                                      << "\ncom2=" << (dev / "ttyACM3").string() << "\ncom3=" << (dir / "nothing").string()
                                      << "\n[OptionsEnd]\n";

  ProcessOptions env;
  env.env = {{"FWL_SERIAL_BY_ID_DIR", byId.string()},
             {"FWL_SERIAL_DEV_DIR", dev.string()},
             {"FWL_SERIAL_SYS_DIR", sys.string()}};
  const auto r = RunProcess(FWL_CLI_PATH, {"--list-ports", "--settings-dir", dir.string()}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // By-id names come first, then ttyUSB, ttyACM and ttyS. ttyUSB0 is marked COM1 although the
  // settings give the by-id link, since both lead to the same terminal; ttyS10 gets COM2 in the
  // same way through ttyACM3.
  const std::string expected =
      "Serial devices:\n"
      "  " + (byId / "usb-QZ_Adapter_A1-if00-port0").string() + " -> " + usb.path() + "  COM1\n" +
      "  " + (dev / "ttyUSB0").string() + " -> " + usb.path() + "  COM1\n" +
      "  " + (dev / "ttyACM3").string() + " -> " + acm.path() + "  COM2\n" +
      "  " + (dev / "ttyS10").string() + " -> " + acm.path() + "  COM2\n" +
      "COM ports (" + (dir / "Tessarin.ini").string() + "):\n" +
      "  COM1  " + (byId / "usb-QZ_Adapter_A1-if00-port0").string() + "  (com1= in the settings)  present\n" +
      "  COM2  " + (dev / "ttyACM3").string() + "  (com2= in the settings)  present\n" +
      "  COM3  " + (dir / "nothing").string() + "  (com3= in the settings)  not present\n" +
      "  COM4  /dev/ttyS3  (default)  ";
  // The expected text ends just before the presence word of COM4, because whether /dev/ttyS3
  // exists depends on the machine running the test.
  EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
  // Two headings and four devices make six lines, which leaves eight for the COM ports; a device
  // listed by mistake would raise the count.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 14) << r.out;

  // Nothing there at all.
  fs::remove_all(byId);
  // Both folders are now missing altogether, not just empty, and the settings folder passed next
  // does not exist either. The tool must still exit with 0 and show the defaults.
  fs::remove_all(dev);
  const auto none = RunProcess(FWL_CLI_PATH, {"--list-ports", "--settings-dir", (dir / "none").string()}, env);
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out.rfind("Serial devices:\n  none found\nCOM ports (" + (dir / "none" / "Tessarin.ini").string() +
                               ", not found: defaults):\n  COM1  /dev/ttyS0  (default)  ",
                           0),
            0u)
      << none.out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fwl::test
