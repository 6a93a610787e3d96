/*
 * Runs the fwloader-cli program as a child process with --open on container and image files and
 * checks what it prints and how it exits. Each test writes its input into a scratch folder, which
 * also serves as the settings folder, starts the tool with RunProcess and compares stdout, stderr
 * and the exit code. The exit codes checked are 0 for a file ready to flash, 1 for a file that
 * could not be opened and 2 for a request refused as such.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sim/fixtures/image_writer.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace fwl::test {
namespace {

namespace fs = std::filesystem;
namespace fx = fwl::fixtures;

class CliOpen : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) { return scratch_.Write(name, bytes); }
  ScratchDir scratch_{"fwl_cli_open_"};
  // A reference into scratch_, so it must stay declared after it: members are initialised in order
  // of declaration.
  const fs::path& dir_ = scratch_.path();
};

TEST_F(CliOpen, ContainerOpensAndExitsZero) {
  fx::ContainerLayout layout;
  layout.images = {fx::Entry("DXCU-B", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1234, 5))),
                 fx::Entry("DXCU-C", fx::BuildImage(fx::ApplicationImage("DXCU-C", 1234, 5)))};
  const auto r = RunProcess(FWL_CLI_PATH, {"--settings-dir", dir_.string(), "--open", Write("fw.fct",
                                                                                             fx::BuildContainer(layout))});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("FW OPEN: TessaRIN Container File\nFW OPEN: File:             fw.fct\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("FW OPEN: Image CPU:        DXCU-C\nFW OPEN: Image version:    P1234-05\n"), std::string::npos);
  EXPECT_NE(r.out.find("FW OPEN: ready to flash !\n\n"), std::string::npos);
}

TEST_F(CliOpen, ImageFileAtServiceLevel) {
  // No container is wrapped around the image here; the bare image file is what the level decides
  // about.
  const std::string path = Write("app.bin", fx::BuildImage(fx::ApplicationImage("DXCU-B", 7, 1)));
  const auto r = RunProcess(FWL_CLI_PATH, {"--level", "9", "--settings-dir", dir_.string(), "--open", path});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("FW OPEN: TessaRIN Image File\nFW OPEN: TessaRIN Container File\n"), std::string::npos);
  EXPECT_NE(r.out.find("FW OPEN: ready to flash !\n"), std::string::npos);

  // At the normal level the pop-up offers container files only.
  const auto level0 = RunProcess(FWL_CLI_PATH, {"--settings-dir", dir_.string(), "--open", path});
  EXPECT_EQ(level0.exitCode, 2);
  // The refusal names the extension that would be accepted, and stdout stays empty because no open
  // was begun.
  EXPECT_NE(level0.err.find(".fct"), std::string::npos);
  EXPECT_TRUE(level0.out.empty());
}

TEST_F(CliOpen, FailedOpenExitsOne) {
  struct Case {
    std::string path;
    const char* line;
    const char* cause;  // the one line on stderr
  };
  fx::ContainerLayout layout;
  layout.images = {fx::Entry("DXCU-B", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0)))};
  // The byte is flipped inside the finished image and the container is built around it afterwards,
  // so the damage sits in the image the container carries.
  fx::FlipByte(layout.images[0].bytes, 40);
  const Case cases[] = {
      {Write("bad.fct", fx::BuildContainer(layout)), "FW OPEN: crc error !\n", "bad.fct rejected: crc error\n"},
      {(dir_ / "missing.fct").string(), "FW OPEN: file error !\n", "missing.fct: No such file or directory\n"},
      {Write("magic.bin", fx::BuildBrokenImage(fx::BrokenImage::UnknownMagic)), "FW OPEN: header corrupt !\n",
       "magic.bin rejected: header corrupt\n"},
      {dir_.string() + "/", "FW OPEN: file error !\n", "is a directory\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunProcess(FWL_CLI_PATH, {"--level", "9", "--settings-dir", dir_.string(), "--open", c.path});
    EXPECT_EQ(r.exitCode, 1) << c.path << "\n" << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ready to flash"), std::string::npos);
    // rfind with position 0 matches at the very start only, so this is a test for the prefix.
    EXPECT_EQ(r.err.rfind("fwloader-cli: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // --open without its value is a usage error, kept apart from a failed open by exit code 2.
  const auto usage = RunProcess(FWL_CLI_PATH, {"--open"});
  EXPECT_EQ(usage.exitCode, 2);
}

}  // namespace
}  // namespace fwl::test
