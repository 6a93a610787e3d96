/*
 * Starts the command-line program as a child process and checks what a user or a script would see
 * of it: exit code, standard output and standard error. The tests go through RunProcess and share
 * no state, so their order does not matter. Where files are needed, a test makes its own temporary
 * directory with the process id in its name, which keeps parallel runs apart, and removes it
 * again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/run_process.h"
#include "support/test_pty.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;

// Counts line ends, so text after the last newline adds nothing.
std::size_t CountLines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(Cli, StartupLogAndExit) {
  const fs::path dir = fs::temp_directory_path() / ("fwl_cli_startup_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the program starts.
  std::ofstream(dir / "Tessarin.ini") << "[Options]\nip_addr=10.0.0.7\nsub_net_mask=255.0.0.0\n[OptionsEnd]\n";
  const auto r = RunProcess(FWL_CLI_PATH, {"--settings-dir", dir.string()});
  fs::remove_all(dir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // rfind with position 0 can only match at the very start, which makes it a prefix check. The
  // text stops before the date because that changes from run to run.
  EXPECT_EQ(r.out.rfind("Init file: Tessarin.ini\nIP-Address:  10.0.0.7\nSubnet mask: 255.0.0.0\n\n"
                        "Software Rev. SW0077-03\nDate: ",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\nOperating system: unknown\n\n"), std::string::npos) << r.out;
}

// Every usage error ends with code 2 and one line naming what is wrong, before
// start-up: nothing in the log, nothing on the port named for the run.
TEST(Cli, UsageErrorsExitTwoWithOneLine) {
  const fs::path dir = fs::temp_directory_path() / ("fwl_cli_usage_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A real terminal stands behind the device name, so a byte sent by mistake could be seen by
  // HasInput at the end.
  TestPty pty;
  ASSERT_TRUE(pty.ok());
  const std::string dev = pty.path();
  struct Case {
    std::vector<std::string> args;
    const char* says;  // part of the error line
  };
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"-l9"}, "-l9"},
      {{"extra"}, "extra"},
      {{"--level"}, "--level"},
      {{"--level", "5"}, "--level"},
      {{"--settings-dir"}, "--settings-dir"},
      {{"--com", "1", "--device", dev, "--node", "300"}, "300"},
      {{"--com", "1", "--device", dev, "--node", "0x100"}, "0x100"},
      {{"--com", "1", "--device", dev, "--node", "12abc"}, "12abc"},
      {{"--com", "1", "--device", dev, "--node", "-1"}, "--node"},
      {{"--com", "1", "--device", dev, "--baud", "12345"}, "12345"},
      {{"--com", "1", "--device", dev, "--time1", "-5"}, "--time1"},
      {{"--com", "1", "--device", dev, "--time4=70000"}, "--time4"},
      {{"--com", "1", "--device", dev, "--retries", "1000"}, "--retries"},
      {{"--com", "1", "--device", dev, "--retries", "-1"}, "--retries"},
      {{"--com", "1", "--device", dev, "--block-mode", "maybe"}, "--block-mode"},
      {{"--com", "0"}, "--com"},
      {{"--com", "9"}, "--com"},
      {{"--device", dev}, "--com"},
      {{"--com", "1", "--udp", "127.0.0.1"}, "--udp"},
      {{"--udp", "127.0.0.256"}, "127.0.0.256"},
      {{"--udp", "127.0.0"}, "127.0.0"},
      {{"--udp", "127.0.0.1", "--gateway-port", "0"}, "--gateway-port"},
      {{"--gateway-port", "49152"}, "--udp"},
      {{"--local-port", "49153"}, "--udp"},
      {{"--com", "1", "--device", dev, "--open", "fw.fct", "--flash", "--erase"}, "--erase"},
      {{"--com", "1", "--device", dev, "--flash"}, "--open"},
      {{"--open", "fw.fct", "--flash"}, "--com"},
      {{"--erase"}, "--erase"},
      {{"--reset"}, "--reset"},
      {{"--open", "app.bin"}, ".fct"},
      {{"--com", "1", "--device", dev, "--erase", "--require-all-cpus"}, "--require-all-cpus goes with --flash or --verify"},
      {{"--line", "line.json", "--require-all-cpus"}, "--line"},
      {{"--com", "1", "--device", dev, "--json", (dir / "missing" / "r.json").string()}, "missing"},
      {{"--com", "1", "--device", dev, "--json", dir.string()}, "directory"},
  };
  for (const auto& c : cases) {
    const auto r = RunProcess(FWL_CLI_PATH, c.args);
    // The arguments go into each message, since the line number alone would not tell which row
    // failed.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exitCode, 2) << shown << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.rfind("fwloader-cli: ", 0), 0u) << shown << r.err;
    EXPECT_EQ(CountLines(r.err), 1u) << shown << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << r.err;
    EXPECT_TRUE(r.out.empty()) << shown << r.out;
  }
  // Looked at once after all rows: none of the runs may have written to the port.
  EXPECT_FALSE(pty.HasInput());
  // The row with the report path below a missing directory must fail without creating that
  // directory.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

TEST(Cli, HelpNamesEveryOptionTheOrderAndTheExitCodes) {
  const auto r = RunProcess(FWL_CLI_PATH, {"--help"});
  EXPECT_EQ(r.exitCode, 0);
  for (const char* o : {"--level", "--settings-dir", "--com", "--device", "--udp", "--gateway-port", "--local-port",
                        "--node", "--time1", "--time2", "--time3", "--time4", "--time5", "--retries", "--baud",
                        "--block-mode", "--open", "--flash", "--erase", "--reset", "--save-log", "--json",
                        "--list-ports", "--version", "--help", "FWL_SERIAL_BY_ID_DIR", "FWL_SERIAL_DEV_DIR"})
    EXPECT_NE(r.out.find(o), std::string::npos) << o;
  EXPECT_NE(r.out.find("open, node number and connect, flash or erase, reset, save log, exit."), std::string::npos);
  // The blanks around each code keep it from matching a digit elsewhere in the text.
  for (const char* code : {"  0    ", "  1    ", "  2    ", "  130  "})
    EXPECT_NE(r.out.find(code), std::string::npos) << code;
  // Wrapped for a terminal of 80 columns.
  std::size_t start = 0;
  // Measures each line without its newline: a newline at position 80 of a line is accepted, one at
  // 81 is not. A last line without a newline is measured up to the end of the text, and start then
  // lies past the end and stops the loop.
  while (start < r.out.size()) {
    const std::size_t nl = r.out.find('\n', start);
    const std::size_t end = nl == std::string::npos ? r.out.size() : nl;
    EXPECT_LE(end - start, 80u) << r.out.substr(start, end - start);
    start = end + 1;
  }

  const auto v = RunProcess(FWL_CLI_PATH, {"--version"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out.rfind("fwloader-cli ", 0), 0u);
  EXPECT_NE(v.out.find("software revision SW0077-03\n"), std::string::npos) << v.out;
  EXPECT_EQ(CountLines(v.out), 1u);
}

TEST(Cli, ServiceLevelExitsWithoutQuestion) {
  // The directory does not exist, so the run also shows that a missing Tessarin.ini is reported
  // and leads to the defaults, not to an error code.
  const auto r = RunProcess(FWL_CLI_PATH, {"--level", "9", "--settings-dir", "/nonexistent-fwl"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("File not found: Tessarin.ini\nUsing default parameters and settings\n\n", 0), 0u);
}

}  // namespace
}  // namespace fwl::test
