/*
 * Presses the loader's open button on a simulated panel and checks both what the operator sees and
 * what the loader keeps. A test typically builds an image or container, writes it to a temporary
 * directory, queues its path as the answer to the file pop-up and fires the callback. The log
 * lines are compared exactly, and the open flag, file table, ContData and lastOpen show whether
 * success, cancel or failure left the right state. The remaining tests cover size and memory
 * limits, the pop-up's settings and presses that must be ignored.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/fixtures/image_writer.h"
#include "support/loader_fixture.h"

namespace fwl {
namespace {

namespace fs = std::filesystem;
namespace fx = fixtures;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Start has to run before Open or any of the accessors, because these go through the loader that
// the rig creates there.
class OpenFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id together keep tests that run in parallel processes out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("fwl_open_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  FirmwareLoader& Start(int level = 9) {
    rig.system.dir = "/nonexistent-fwl-dir";
    // Only level 9 is turned into an option; any other value starts the loader without one.
    auto& fl = rig.StartAccepted(level == 9 ? std::vector<std::string>{"-l9"} : std::vector<std::string>{});
    rig.Drain();
    // Drops the lines written during startup.
    rig.panel.ResetTextBox(rig.Main(), MAIN_LOG);
    return fl;
  }
  std::string Write(const std::string& name, const Bytes& bytes) {
    const std::string path = (dir_ / name).string();
    // A failed write is reported but does not stop the test, and the path is returned all the
    // same.
    EXPECT_TRUE(fx::WriteFile(path, bytes));
    return path;
  }
  // Presses the open button with the pop-up answered by `path`; returns the log lines it wrote.
  Lines Open(const std::string& path, int popupResult = 1) {
    // Emptied first so that the returned lines come from this press alone, even when a test opens
    // several files.
    rig.panel.ResetTextBox(rig.Main(), MAIN_LOG);
    rig.panel.fileAnswers.push_back({popupResult, path});
    EXPECT_EQ(rig.loader->interp.CMD_OPEN_FW_Callback(rig.Main(), 0, EVENT_COMMIT, nullptr, 0, 0), 0);
    rig.Drain();
    return rig.LogLines();
  }
  // Only this flag says that firmware is ready for use. Images can still be in memory while it is
  // clear, as the cancel test shows.
  bool IsOpen() { return (rig.loader->rec.ubMcFlag1 & MFX_FIRMWARE_OPEN) != 0; }
  std::string Cell(int row) { return rig.panel.Control(rig.Main(), MAIN_FILE_TABLE).cells[{1, row}].text; }
  std::string Label(int row) { return rig.panel.Control(rig.Main(), MAIN_FILE_TABLE).rowLabels[row]; }
  ContDataRec& Cont() { return rig.loader->rec.ContData; }
  // Every data segment of every image lies inside the held file bytes.
  void ExpectSegmentsInsideFile() {
    const auto file = Cont().pFileBuffer.view();
    // Counts the segments actually compared, so that images without any data cannot pass the check
    // by skipping the loop.
    std::size_t withData = 0;
    for (const auto& img : Cont().pImages)
      for (const auto& seg : img.pSegData) {
        // An empty view need not point into the file buffer, so its address says nothing.
        if (seg.pData.empty()) continue;
        ++withData;
        EXPECT_GE(seg.pData.data(), file.data());
        // Compares one past the end on both sides, so a segment that finishes exactly at the end
        // of the file is accepted.
        EXPECT_LE(seg.pData.data() + seg.pData.size(), file.data() + file.size());
      }
    EXPECT_GT(withData, 0u);
  }

  test::LoaderRig rig;
  fs::path dir_;
};

// Builds the log lines expected for one application image, including the blank line that closes
// the block. Checksums are printed as eight hex digits and lengths in decimal.
Lines ImageBlock(const std::string& cpu, const std::string& rev, std::uint32_t imageCrc, std::uint32_t length,
                 std::uint32_t appCrc, std::uint32_t appLength) {
  // The longest formatted line has 37 characters plus the terminator, so 64 bytes are enough.
  char buf[64];
  Lines l{"FW OPEN: Image CPU:        " + cpu, "FW OPEN: Image version:    " + rev};
  std::snprintf(buf, sizeof buf, "FW OPEN: Image checksum:   0x%08X", imageCrc);
  l.push_back(buf);
  l.push_back("FW OPEN: Image length:     " + std::to_string(length));
  std::snprintf(buf, sizeof buf, "FW OPEN: Header checksum:  0x%08X", appCrc);
  l.push_back(buf);
  l.push_back("FW OPEN: Header length:    " + std::to_string(appLength));
  l.push_back("");
  return l;
}

TEST_F(OpenFirmware, SingleImageFile) {
  auto& fl = Start();
  // Revision number 1234 and index 5 appear in the log and table as P1234-05, with four and two
  // digits.
  const Bytes img = fx::BuildImage(fx::ApplicationImage("DXCU-B", 1234, 5, fx::EveryType()));
  const auto header = fx::ReadApplicationHeader(img).value();
  const Lines log = Open(Write("app.bin", img));

  // A single image goes through the container report as well, so both headings appear; only the
  // file name is filled in, because a bare image brings no version, date, time or author.
  Lines expected = {"FW OPEN: TessaRIN Image File",
                    "FW OPEN: TessaRIN Container File",
                    "FW OPEN: File:             app.bin",
                    "FW OPEN: Version:          ",
                    "FW OPEN: Date:             ",
                    "FW OPEN: Time:             ",
                    "FW OPEN: Author:           ",
                    ""};
  // The image length is expected as 0 for a single file, while the container test below expects
  // the real byte count.
  const Lines block = ImageBlock("DXCU-B", "P1234-05", fx::ImageChecksum(img), 0, header.crc, header.length);
  expected.insert(expected.end(), block.begin(), block.end());
  expected.push_back("FW OPEN: ready to flash !");
  expected.push_back("");
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(IsOpen());
  const OpenResult& opened = fl.interp.lastOpen;
  EXPECT_EQ(opened.end, OpenEnd::Opened);
  // Stops the test here if the list has the wrong size, because the next lines index into it.
  ASSERT_EQ(opened.images.size(), 1u);
  // Building the string from data() ends at the first zero byte, so padding in the fixed-size
  // field does not matter.
  EXPECT_EQ(std::string(opened.images[0].cpu.data()), "DXCU-B");
  EXPECT_EQ(opened.images[0].revNumber, 1234);
  EXPECT_EQ(opened.images[0].revIndex, 5);

  // The single image gets its row and its header values like a container image.
  EXPECT_EQ(Label(1), "DXCU-B");
  EXPECT_EQ(Cell(1), "P1234-05");
  ASSERT_EQ(Cont().ubImageCount, 1);
  const auto& rec = Cont().pImages[0];
  EXPECT_EQ(rec.udAppCrc, header.crc);
  EXPECT_EQ(rec.udAppLength, header.length);
  // Here the whole field is compared, without relying on a terminator.
  EXPECT_EQ(std::string(rec.chAppInfo.begin(), rec.chAppInfo.end()), "APPINFO1");
  // The file is held once; the decoded segments refer into it.
  ASSERT_EQ(Cont().pFileBuffer.size(), img.size());
  ExpectSegmentsInsideFile();
  EXPECT_EQ(fl.panel.GetWaitCursorState(), false);
}

TEST_F(OpenFirmware, ThreeImageContainer) {
  Start();
  fx::ContainerLayout layout;
  layout.author = "A. Miller";
  const char* cpus[] = {"DXCU-B", "DXCU-C", "DXCU-D"};
  for (int i = 0; i < 3; ++i) {
    fx::SampleOptions o;
    // Seeds 10 to 12, together with different names and revisions, make the images distinct, so
    // swapped entries would show up in the log.
    o.seed = static_cast<std::uint32_t>(10 + i);
    layout.images.push_back(
        fx::Entry(cpus[i], fx::BuildImage(fx::ApplicationImage(cpus[i], static_cast<std::uint16_t>(100 + i), 3, o))));
  }
  const Lines log = Open(Write("three.fct", fx::BuildContainer(layout)));

  Lines expected = {"FW OPEN: TessaRIN Container File",
                    "FW OPEN: File:             three.fct",
                    "FW OPEN: Version:          V1.2",
                    "FW OPEN: Date:             02.03.2010",
                    "FW OPEN: Time:             08:15",
                    "FW OPEN: Author:           A. Miller",
                    ""};
  for (int i = 0; i < 3; ++i) {
    const Bytes& img = layout.images[static_cast<std::size_t>(i)].bytes;
    const auto h = fx::ReadApplicationHeader(img).value();
    // Revisions 100 to 102 print as P0100-03 to P0102-03; appending i as a single digit works only
    // while i stays below ten.
    const Lines block = ImageBlock(cpus[i], "P010" + std::to_string(i) + "-03", fx::ImageChecksum(img),
                                   static_cast<std::uint32_t>(img.size()), h.crc, h.length);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  expected.push_back("FW OPEN: ready to flash !");
  expected.push_back("");
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(IsOpen());
  // Table rows count from 1 and the arrays from 0, hence the row - 1.
  for (int row = 1; row <= 3; ++row) {
    EXPECT_EQ(Label(row), cpus[row - 1]);
    EXPECT_EQ(Cell(row), "P010" + std::to_string(row - 1) + "-03");
  }
  EXPECT_EQ(Cont().pImages.size(), 3u);
  // The images own no bytes after opening; their segments refer to pFileBuffer, which therefore
  // has to live as long as they do.
  for (const auto& img : Cont().pImages) EXPECT_TRUE(img.pImage.empty());
  EXPECT_EQ(Cont().pFileBuffer.size(), fs::file_size(dir_ / "three.fct"));
  ExpectSegmentsInsideFile();
}

TEST_F(OpenFirmware, CorruptedSecondImageLeavesFirmwareClosedAndEmpty) {
  Start();
  fx::ContainerLayout layout;
  for (const char* cpu : {"DXCU-B", "DXCU-C", "DXCU-D"})
    layout.images.push_back(fx::Entry(cpu, fx::BuildImage(fx::ApplicationImage(cpu, 1, 0))));
  // Damages the middle image only, so the good images before and after it must not be kept either.
  fx::FlipByte(layout.images[1].bytes, 300);
  // The error is the only line: for a container, no heading is logged before the images have
  // passed their checks.
  EXPECT_EQ(Open(Write("bad.fct", fx::BuildContainer(layout))), (Lines{"FW OPEN: crc error !"}));
  EXPECT_FALSE(IsOpen());
  EXPECT_EQ(Cont().ubImageCount, 0);
  EXPECT_TRUE(Cont().pImages.empty());
  EXPECT_TRUE(Cont().pFileBuffer.empty());
}

TEST_F(OpenFirmware, UserDataContainerShowsFixedUserRows) {
  Start();
  fx::ContainerLayout layout;
  layout.author = "Service";
  for (const char* cpu : {"DXCU-C", "DXCU-D"})
    layout.images.push_back(fx::Entry(cpu, fx::BuildImage(fx::UserDataImage(cpu, 1, 0))));
  const Lines log = Open(Write("user.fct", fx::BuildContainer(layout)));
  // Separate buffers, because both checksum lines are used together in the comparison below.
  char c1[64], c2[64];
  std::snprintf(c1, sizeof c1, "FW OPEN: Image checksum:   0x%08X", fx::ImageChecksum(layout.images[0].bytes));
  std::snprintf(c2, sizeof c2, "FW OPEN: Image checksum:   0x%08X", fx::ImageChecksum(layout.images[1].bytes));
  // User data gets a shorter report: no time line, no length or header lines, no blank lines
  // between images, and USER in place of a revision.
  EXPECT_EQ(log, (Lines{"FW OPEN: TessaRIN UserData file Container", "FW OPEN: File:             user.fct",
                        "FW OPEN: Version:          V1.2", "FW OPEN: Date:             02.03.2010",
                        "FW OPEN: Author:           Service", "FW OPEN: Image CPU:        DXCU-C",
                        "FW OPEN: Image version:    USER", c1, "FW OPEN: Image CPU:        DXCU-D",
                        "FW OPEN: Image version:    USER", c2, "FW OPEN: ready to flash !", ""}));
  EXPECT_TRUE(IsOpen());
  // The first image in the file, DXCU-C, fills row 2 and not row 1, so rows do not follow the
  // order in the container here.
  EXPECT_EQ(Cell(1), "");
  EXPECT_EQ(Cell(2), "USER");
  EXPECT_EQ(Cell(3), "USER");
  EXPECT_EQ(Label(1), "");  // user data rows get no label
}

TEST_F(OpenFirmware, BootloaderUpdateImage) {
  Start();
  // Carries two revisions: 55 and 1 for the image itself, 42 and 7 for the boot version it brings,
  // logged as P0042-07.
  const Bytes img = fx::BuildImage(fx::BootloaderUpdateImage("DXCU-B", 55, 1, 42, 7));
  fx::ContainerLayout layout;
  layout.images = {fx::Entry("DXCU-B", img)};
  const Lines log = Open(Write("boot.fct", fx::BuildContainer(layout)));
  // Guards the iterator arithmetic below, which would run off the front of a shorter log.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(Lines(log.end() - 4, log.end()), (Lines{"FW OPEN: bootloader update file",
                                                    "FW OPEN: new boot version: P0042-07",
                                                    "FW OPEN: ready to flash !", ""}));
  EXPECT_TRUE(IsOpen());
  EXPECT_EQ(Cont().pImages[0].ubKind, IMG_KIND_BOOT);
  // The table shows the revision of the image, not the new boot version.
  EXPECT_EQ(Cell(1), "P0055-01");

  // The same image as a single file.
  const Lines single = Open(Write("boot.bin", img));
  ASSERT_GE(single.size(), 4u);
  EXPECT_EQ(single[0], "FW OPEN: TessaRIN Image File");
  // Counted from the end, so the differing lines at the start of a single-file log do not matter.
  EXPECT_EQ(single[single.size() - 3], "FW OPEN: new boot version: P0042-07");
  EXPECT_TRUE(IsOpen());
}

// Cancelling differs from a failed open: both close the firmware and clear the table, but only a
// cancel leaves the decoded images in ContData.
TEST_F(OpenFirmware, CancelClearsTableKeepsImagesButClosesFirmware) {
  auto& fl = Start();
  const std::string path = Write("app.bin", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0)));
  Open(path);
  ASSERT_TRUE(IsOpen());
  ASSERT_EQ(Label(1), "DXCU-B");

  // A pop-up result of 0 stands for a cancelled selection, and the path is empty.
  EXPECT_EQ(Open("", 0), (Lines{"FW OPEN: aborted !"}));
  EXPECT_EQ(fl.interp.lastOpen.end, OpenEnd::Aborted);
  EXPECT_FALSE(IsOpen());
  EXPECT_EQ(Label(1), "");
  EXPECT_EQ(Cell(1), "");
  EXPECT_EQ(Cont().pImages.size(), 1u);  // the old images stay in memory

  // A new-file answer (2) is not an existing file either.
  EXPECT_EQ(Open(path, 2), (Lines{"FW OPEN: aborted !"}));

  rig.panel.ResetTextBox(rig.Main(), MAIN_LOG);
  // An image is still in memory at this point, so the refusal must come from the cleared open flag
  // and not from a missing image.
  fl.cmd.CMD_FLASH_ALL_Callback(rig.Main(), 0, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(rig.LogLines(), (Lines{"FW FLASH: ERROR, no firmware opened"}));
}

// Each of these inputs must end in the same single log line and the same empty state, whether the
// file cannot be read, has an unknown extension or has container text that cannot be used.
TEST_F(OpenFirmware, FileErrors) {
  auto& fl = Start();
  fx::ContainerLayout empty;  // a well-formed text without images
  struct Case {
    const char* name;
    std::string path;
  };
  // The files are written while this table is being built, so they exist before the loop starts;
  // missing.bin is only named, never created.
  const Case cases[] = {
      {"3-byte file", Write("tiny.bin", {'Q', 'Z', '-'})},
      {"empty file", Write("empty.fct", {})},
      {"missing file", (dir_ / "missing.bin").string()},
      {"a directory", dir_.string()},
      {"unknown extension", Write("app.hex", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0)))},
      {"container without images", Write("none.fct", fx::BuildContainer(empty))},
      {"container text rejected", Write("lf.fct", fx::RawContainer("tessarin-container\ndate: 1\n"))},
      {"container without end mark", Write("nomark.fct", Bytes{'d', 'a', 't', 'e', ':', ' ', '1', '\r', '\n'})},
  };
  const std::string good = Write("good.bin", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0)));
  for (const auto& c : cases) {
    // Opens a good file before each bad one, so that there is firmware for the failure to remove.
    Open(good);
    ASSERT_TRUE(IsOpen()) << c.name;
    // A failed open must raise the sequence number by exactly one; otherwise lastOpen could still
    // hold the result of the good file.
    const std::uint32_t before = fl.interp.lastOpen.seq;
    EXPECT_EQ(Open(c.path), (Lines{"FW OPEN: file error !"})) << c.name;
    EXPECT_EQ(fl.interp.lastOpen.seq, before + 1) << c.name;
    EXPECT_EQ(fl.interp.lastOpen.end, OpenEnd::FileError) << c.name;
    EXPECT_TRUE(fl.interp.lastOpen.images.empty()) << c.name;
    EXPECT_FALSE(IsOpen()) << c.name;
    EXPECT_TRUE(Cont().pImages.empty()) << c.name;  // the previous firmware is gone
    EXPECT_EQ(Cont().ubImageCount, 0) << c.name;
  }
}

// Sparse files: the size is there without writing the bytes.
std::string SparseFile(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  EXPECT_GE(fd, 0);
  // The range added by ftruncate reads as zeros, which the at.bin case below depends on.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return path.string();
}

TEST_F(OpenFirmware, FilesAboveTheSizeLimitAreRefusedUnread) {
  Start();
  const std::string good = Write("good.bin", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0)));
  struct Case {
    const char* name;
    std::uint64_t size;
    Lines log;
  };
  // The limit is inclusive: a file of exactly kMaxFirmwareFileBytes is read and then fails as an
  // image, and one byte more is refused. The 1 TiB container must be turned down by its size
  // alone, as it could hardly be loaded into memory.
  const Case cases[] = {
      // At the limit the file is read (its zero bytes are no image).
      {"at.bin", kMaxFirmwareFileBytes, {"FW OPEN: TessaRIN Image File", "FW OPEN: header corrupt !"}},
      {"above.bin", kMaxFirmwareFileBytes + 1, {"FW OPEN: file error !"}},
      {"huge.fct", 1ull << 40, {"FW OPEN: file error !"}},
  };
  for (const auto& c : cases) {
    const std::string path = SparseFile(dir_ / c.name, c.size);
    Open(good);
    ASSERT_TRUE(IsOpen()) << c.name;
    // The log tells the two refusals apart: the heading appears only if the file was read.
    EXPECT_EQ(Open(path), c.log) << c.name;
    EXPECT_FALSE(IsOpen()) << c.name;
    EXPECT_TRUE(Cont().pImages.empty()) << c.name;
    EXPECT_TRUE(Cont().pFileBuffer.empty()) << c.name;
    fs::remove(path);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. That second test is
// nested because a compiler without __has_feature could not parse the call in a shared condition.
#define FWL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FWL_ASAN 1
#endif
#endif

TEST_F(OpenFirmware, RunningOutOfMemoryIsAFileError) {
#ifdef FWL_ASAN
  GTEST_SKIP() << "the address sanitizer's allocator ends the process instead of throwing when memory runs out";
#else
  Start();
  // A sparse file of 48 MiB, three times the headroom the child is given below.
  const std::string path = SparseFile(dir_ / "big.fct", 48u << 20);
  // In a child whose address space ends 16 MiB above what it uses now, the
  // 48 MiB file buffer cannot be allocated.
  std::fflush(nullptr);
  // The limit is set in a child so that the test process keeps its own memory. Output still
  // buffered would be copied along and could be printed twice, hence the flush before the fork.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    // The first number in statm is the total virtual size in pages, the quantity that RLIMIT_AS
    // restricts.
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{used + (16u << 20), used + (16u << 20)};
    // Without a page count the limit would be meaningless, so this ends with its own code instead
    // of looking like a failed open.
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    // Every path leaves through _exit, so the child neither runs the fixture's TearDown on the
    // shared directory nor continues with further tests. Failed expectations inside Open stay in
    // the child; only the exit code reaches the parent.
    try {
      const Lines log = Open(path);
      ::_exit(log == Lines{"FW OPEN: file error !"} && !IsOpen() && Cont().pImages.empty() ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False if a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong log or state, 2: an exception left the open command, 3: no limit set";
#endif
}

TEST_F(OpenFirmware, RejectedImages) {
  auto& fl = Start();
  struct Case {
    const char* name;
    Bytes bytes;
    Lines log;
  };
  const Case cases[] = {
      {"crc", fx::BuildBrokenImage(fx::BrokenImage::WrongChecksum),
       {"FW OPEN: TessaRIN Image File", "FW OPEN: crc error !"}},
      {"magic", fx::BuildBrokenImage(fx::BrokenImage::UnknownMagic),
       {"FW OPEN: TessaRIN Image File", "FW OPEN: header corrupt !"}},
      {"segment", fx::BuildBrokenImage(fx::BrokenImage::SegmentPastEnd),
       {"FW OPEN: TessaRIN Image File", "FW OPEN: header corrupt !"}},
  };
  // Unlike a container, a single image file has its heading logged before the image is checked, so
  // two lines are expected.
  for (const auto& c : cases) {
    EXPECT_EQ(Open(Write(std::string(c.name) + ".bin", c.bytes)), c.log) << c.name;
    // Only the wrong checksum gives CrcError; an unknown magic and a segment past the end both
    // count as a corrupt header.
    EXPECT_EQ(fl.interp.lastOpen.end, std::string(c.name) == "crc" ? OpenEnd::CrcError : OpenEnd::HeaderCorrupt) << c.name;
    EXPECT_FALSE(IsOpen()) << c.name;
    EXPECT_TRUE(Cont().pImages.empty()) << c.name;
    EXPECT_EQ(Label(1), "") << c.name;
  }
  // A container whose sizes claim more than its binary part holds.
  fx::ContainerLayout layout;
  layout.images = {fx::Entry("DXCU-B", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0)))};
  // One byte more than the container holds makes the container itself unusable, so the result is a
  // file error and not an image error.
  layout.images[0].sizeText = std::to_string(layout.images[0].bytes.size() + 1);
  EXPECT_EQ(Open(Write("long.fct", fx::BuildContainer(layout))), (Lines{"FW OPEN: file error !"}));
  // A size of 0 hands the reader an empty image.
  layout.images[0].sizeText = "0x100";
  // The text 0x100 counts as 0 and not as 256. The container is then accepted, and the empty image
  // fails as a corrupt header.
  EXPECT_EQ(Open(Write("zero.fct", fx::BuildContainer(layout))), (Lines{"FW OPEN: header corrupt !"}));
  EXPECT_FALSE(IsOpen());
}

// The extension is matched without regard to case, while the log repeats the file name as it was
// written.
TEST_F(OpenFirmware, UpperCaseExtensionIsAnImageFile) {
  Start();
  const Lines log = Open(Write("APP.BIN", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0))));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "FW OPEN: TessaRIN Image File");
  EXPECT_EQ(log[2], "FW OPEN: File:             APP.BIN");
  EXPECT_TRUE(IsOpen());

  fx::ContainerLayout layout;
  layout.images = {fx::Entry("DXCU-B", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0)))};
  // A container starts directly with this heading, without the image file line that a .bin gets
  // first.
  EXPECT_EQ(Open(Write("X.FcT", fx::BuildContainer(layout)))[0], "FW OPEN: TessaRIN Container File");
  EXPECT_TRUE(IsOpen());
}

TEST_F(OpenFirmware, PopupDependsOnAccessLevel) {
  struct Case {
    int level;
    const char* pattern;
    const char* types;
    bool restrict;
  };
  // The level is fixed by the start options, so each case needs a fresh rig. With -l9 both file
  // types are offered and the extension is free; without it only *.FCT is, and the extension is
  // locked.
  for (const Case c : {Case{9, "*.BIN", "*.bin;*.fct", false}, Case{0, "*.FCT", "", true}}) {
    test::LoaderRig fresh;
    fresh.system.dir = "/nonexistent-fwl-dir";
    auto& fl = fresh.StartAccepted(c.level == 9 ? std::vector<std::string>{"-l9"} : std::vector<std::string>{});
    // Forgets pop-ups shown during startup, so that the one counted below comes from the open
    // button.
    fresh.panel.popups.clear();
    fl.interp.CMD_OPEN_FW_Callback(fresh.Main(), 0, EVENT_COMMIT, nullptr, 0, 0);
    ASSERT_EQ(fresh.panel.popups.size(), 1u);
    const auto& req = fresh.panel.popups[0].request;
    EXPECT_EQ(fresh.panel.popups[0].kind, ShownPopup::FileSelect);
    EXPECT_EQ(req.title, "Select File");
    EXPECT_EQ(req.defaultDirectory, "C");
    EXPECT_EQ(req.defaultPattern, c.pattern);
    EXPECT_EQ(req.fileTypes, c.types);
    EXPECT_EQ(req.restrictExtension, c.restrict);
    EXPECT_EQ(req.mode, FileSelectMode::Open);
  }
}

TEST_F(OpenFirmware, IgnoredWhileBusyOrOnOtherEvents) {
  auto& fl = Start();
  const std::string path = Write("app.bin", fx::BuildImage(fx::ApplicationImage("DXCU-B", 1, 0)));
  Open(path);
  ASSERT_TRUE(IsOpen());
  // Removes the pop-up of the successful open above; the check at the end expects none at all.
  rig.panel.popups.clear();

  fl.hmi.HmiSetCursor(1);
  // An answer is ready, so a press that wrongly got through would have a file to select.
  rig.panel.fileAnswers.push_back({1, path});
  EXPECT_EQ(fl.interp.CMD_OPEN_FW_Callback(rig.Main(), 0, EVENT_COMMIT, nullptr, 0, 0), 0);
  // The busy state is lifted before the second call, so there only the event type can be the
  // reason for ignoring it.
  fl.hmi.HmiSetCursor(0);
  EXPECT_EQ(fl.interp.CMD_OPEN_FW_Callback(rig.Main(), 0, EVENT_GOT_FOCUS, nullptr, 0, 0), 0);
  EXPECT_TRUE(rig.panel.popups.empty());
  // An ignored press must change nothing, whereas a cancelled one closes the firmware and clears
  // the table.
  EXPECT_TRUE(IsOpen());
  EXPECT_EQ(Label(1), "DXCU-B");
}

}  // namespace
}  // namespace fwl
