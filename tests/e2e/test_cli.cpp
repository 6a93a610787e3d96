#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run_process.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;

TEST(Cli, StartupLogAndExit) {
  const fs::path dir = fs::temp_directory_path() / "fwl_cli_startup";
  fs::create_directories(dir);
  std::ofstream(dir / "Tessarin.ini") << "[Options]\nip_addr=10.0.0.7\nsub_net_mask=255.0.0.0\n[OptionsEnd]\n";
  const auto r = RunProcess(FWL_CLI_PATH, {"--settings-dir", dir.string()});
  fs::remove_all(dir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Init file: Tessarin.ini\nIP-Address:  10.0.0.7\nSubnet mask: 255.0.0.0\n\n"
                        "Software Rev. SW0077-03\nDate: ",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\nOperating system: unknown\n\n"), std::string::npos) << r.out;
}

TEST(Cli, UsageErrorsExitTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--level"}, {"--level", "5"}, {"--settings-dir"}, {"-l9"}}) {
    const auto r = RunProcess(FWL_CLI_PATH, args);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(Cli, ServiceLevelExitsWithoutQuestion) {
  const auto r = RunProcess(FWL_CLI_PATH, {"--level", "9", "--settings-dir", "/nonexistent-fwl"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("File not found: Tessarin.ini\nUsing default parameters and settings\n\n", 0), 0u);
}

}  // namespace
}  // namespace fwl::test

namespace fwl::test {
namespace {

TEST(Cli, SaveLogWritesTheLogAsShownAndFailsOnAnUnwritablePath) {
  const fs::path dir = fs::temp_directory_path() / "fwl_cli_save_log";
  fs::create_directories(dir);
  const fs::path log = dir / "run.log";
  auto r = RunProcess(FWL_CLI_PATH, {"--settings-dir", "/nonexistent-fwl", "--save-log", log.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(log, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, r.out);
  r = RunProcess(FWL_CLI_PATH, {"--save-log", (dir / "missing" / "run.log").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("could not be written"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fwl::test
