// The --json result document of fwloader-cli.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim/fixtures/image_writer.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;
namespace fx = fwl::fixtures;
using nlohmann::json;

// Runs the CLI twice with no link, once on a readable container and once on a path that does not
// exist, and compares the parsed JSON with what each run had to report. The first document is read
// back from a file through the helper here, the second is taken from captured stdout. Parsing is
// done without exceptions, so malformed text gives a discarded value, and a caller has to check
// is_discarded() before it indexes the result.
json ReadJson(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in, nullptr, false);
}

class CliJson : public ::testing::Test {
 protected:
  // Stays declared before dir_: members are initialised in declaration order, and dir_ is bound to
  // a path obtained from this object.
  ScratchDir scratch_{"fwl_cli_json_"};
  const fs::path& dir_ = scratch_.path();
};

// Without a link the document still says what was done; with "-" it is the
// only thing on stdout and the log moves to stderr.
TEST_F(CliJson, DocumentOfARunWithoutLinkToFileAndToStdout) {
  fx::ContainerLayout layout;
  layout.images = {fx::Entry("DXCU-B", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1234, 5)))};
  const std::string fw = (dir_ / "fw.fct").string();
  ASSERT_TRUE(fx::WriteFile(fw, fx::BuildContainer(layout)));

  const fs::path doc = dir_ / "result.json";
  auto r = RunProcess(FWL_CLI_PATH, {"--settings-dir", dir_.string(), "--open", fw, "--json", doc.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("FW OPEN: ready to flash !"), std::string::npos);
  const json j = ReadJson(doc);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["program"], "fwloader-cli");
  EXPECT_EQ(j["software_revision"], "SW0077-03");
  // Compared as a whole object, so an extra key in "link" fails as well as a wrong kind.
  EXPECT_EQ(j["link"], json({{"kind", "none"}}));
  EXPECT_EQ(j["firmware_file"], fw);
  EXPECT_EQ(j["actions"], json::parse(R"([{"action":"open","result":"ok"}])"));
  EXPECT_EQ(j["cpus"], json::array());
  EXPECT_EQ(j["result"], "ok");
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_EQ(j["errors"], json::array());

  r = RunProcess(FWL_CLI_PATH,
                 {"--settings-dir", dir_.string(), "--open", (dir_ / "missing.fct").string(), "--json", "-"});
  EXPECT_EQ(r.exitCode, 1);
  // All of stdout goes to the parser, so a single log line mixed in would make it fail.
  const json k = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(k.is_discarded()) << r.out;
  EXPECT_EQ(k["result"], "failed");
  EXPECT_EQ(k["exit_code"], 1);
  EXPECT_EQ(k["actions"][0]["action"], "open");
  EXPECT_EQ(k["actions"][0]["result"], "failed");
  ASSERT_EQ(k["errors"].size(), 1u);
  EXPECT_NE(k["errors"][0].get<std::string>().find("No such file or directory"), std::string::npos);
  // The log, then the failure line, on stderr.
  EXPECT_NE(r.err.find("Software Rev. SW0077-03\n"), std::string::npos) << r.err;
  // One search string spans both lines, so the failure line has to follow the last log line
  // directly.
  EXPECT_NE(r.err.find("FW OPEN: file error !\nfwloader-cli: cannot open firmware file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace fwl::test
