// The open-firmware command: picks a file, reads it, decodes it into image
// records, fills the file table and writes the summary into the log window.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "display/hmi.h"
#include "display/text_format.h"
#include "files/interpreter.h"
#include "files/utf8_path.h"
#include "platform/panel.h"

namespace fwl {

namespace {

template <std::size_t N>
std::string Text(const std::array<char, N>& field) {
  return std::string(field.data(), std::find(field.begin(), field.end(), '\0'));
}

std::string Revision(std::uint16_t number, std::uint16_t index) {
  return Format("P%04d-%02d", static_cast<int>(number), static_cast<int>(index));
}

// Reads a whole regular file into one buffer, once; the bytes actually read
// are the file from here on. Files larger than kMaxFirmwareFileBytes are
// refused before anything is read. The allocation may throw std::bad_alloc.
enum class ReadStatus { Ok, Failed, TooShort };
ReadStatus ReadWholeFile(const std::string& name, FileBytes& out) {
  namespace fs = std::filesystem;
  const fs::path path = PathFromUtf8(name);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return ReadStatus::Failed;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxFirmwareFileBytes) return ReadStatus::Failed;
  if (size < 4) return ReadStatus::TooShort;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadStatus::Failed;
  FileBytes bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  bytes.Truncate(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() < 4) return ReadStatus::TooShort;
  out = std::move(bytes);
  return ReadStatus::Ok;
}

}  // namespace

int Interpreter::CMD_OPEN_FW_Callback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT || panel_.GetWaitCursorState()) return 0;
  auto& r = rec_;
  auto& hmi = hmi_;

  r.ubMcFlag1 = static_cast<std::uint8_t>(r.ubMcFlag1 & ~MFX_FIRMWARE_OPEN);
  lastOpen.Begin();

  FileSelectRequest req;
  req.title = "Select File";
  req.defaultDirectory = "C";
  req.mode = FileSelectMode::Open;
  if (r.ubMcAccessLevel == 9) {
    req.defaultPattern = "*.BIN";
    req.fileTypes = "*.bin;*.fct";
    req.restrictExtension = false;
  } else {
    req.defaultPattern = "*.FCT";
    req.fileTypes = "";
    req.restrictExtension = true;
  }
  const FileSelectResult sel = panel_.FileSelectPopup(req);
  hmi.HmiClrFileTable(r.ubMcCpuCounter);
  if (sel.result != 1) {
    hmi.LogDirect("FW OPEN: aborted !\n");
    lastOpen.end = OpenEnd::Aborted;
    return 0;
  }

  // From here on the previous firmware is gone, whatever the outcome.
  CloseFirmware();
  lastOpen.path = sel.path;

  // Running out of memory anywhere in reading or decoding ends the open like
  // any other unreadable file.
  try {
    FileBytes buffer;
    if (ReadWholeFile(sel.path, buffer) != ReadStatus::Ok) {
      hmi.LogDirect("FW OPEN: file error !\n");
      lastOpen.end = OpenEnd::FileError;
      return 0;
    }
    std::string extension = sel.path.size() >= 3 ? sel.path.substr(sel.path.size() - 3) : sel.path;
    for (char& ch : extension) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    const std::string fileName = Utf8FromPath(PathFromUtf8(sel.path).filename());

    r.ContData.pFileBuffer = std::move(buffer);
    OpenLoadedFile(fileName, extension);
  } catch (const std::bad_alloc&) {
    CloseFirmware();
    hmi.LogDirect("FW OPEN: file error !\n");
    lastOpen.end = OpenEnd::FileError;
  }
  return 0;
}

void Interpreter::CloseFirmware() {
  auto& r = rec_;
  r.ubMcFlag1 = static_cast<std::uint8_t>(r.ubMcFlag1 & ~MFX_FIRMWARE_OPEN);
  // The image records refer into the file's bytes: they go together, and so
  // does any image record taken from them.
  r.ContData = ContDataRec{};
  r.ImgFileData = ::fwl::ImgFileData{};
}

void Interpreter::ShowImageRow(std::size_t index) {
  auto& r = rec_;
  ImgFileData& img = r.ContData.pImages[index];
  const auto row = static_cast<std::uint8_t>(index + 1);
  panel_.SetTableRowLabel(r.panelMain, MAIN_FILE_TABLE, row, Text(img.chCpu));
  hmi_.HmiTableOut(Revision(img.uwRevNumber, img.uwRevIndex), static_cast<std::uint16_t>(r.panelMain),
                      MAIN_FILE_TABLE, 1, row);
  for (const ImgSegData& seg : img.pSegData) {
    if ((seg.udType >> 24) == 1) {
      img.udAppCrc = seg.udAppCrc;
      img.udAppLength = seg.udAppLength;
      img.chAppInfo = seg.chAppInfo;
      break;
    }
  }
}

bool Interpreter::OpenLoadedFile(const std::string& fileName, const std::string& extension) {
  auto& r = rec_;
  auto& c = r.ContData;
  auto& hmi = hmi_;
  r.ubMcFlag1 = static_cast<std::uint8_t>(r.ubMcFlag1 & ~MFX_FIRMWARE_OPEN);

  auto fileError = [&] {
    CloseFirmware();
    hmi.LogDirect("FW OPEN: file error !\n");
    lastOpen.end = OpenEnd::FileError;
    return false;
  };

  // The file stays in pFileBuffer while the image records refer into it.
  if (c.pFileBuffer.size() > kMaxFirmwareFileBytes) return fileError();
  std::int8_t result = IMG_RESULT_HEADER;
  if (extension == "bin") {
    // A single image file is held as a container of one image with empty texts.
    c.ubImageCount = 1;
    c.pImages.assign(1, ImgFileData{});
    result = McycleReadFwLoadFile(c.pFileBuffer.data(), static_cast<std::uint32_t>(c.pFileBuffer.size()),
                                  c.pImages[0]);
    c.pImages[0].chCpu[8] = '\0';
    hmi.LogDirect("FW OPEN: TessaRIN Image File\n");
    // It gets its file-table row and its application header values like a
    // container image: the flash skip test compares them with the target.
    if (result == IMG_RESULT_APP || result == IMG_RESULT_BOOT) ShowImageRow(0);
  } else if (extension == "fct") {
    if (IntInterpreter(c.pFileBuffer.view(), c) != 0) return fileError();
    if (c.ubImageCount == 0) return fileError();
    for (std::size_t i = 0; i < c.pImages.size(); ++i) {
      ImgFileData& img = c.pImages[i];
      result = McycleReadFwLoadFile(img.pImage.data(), static_cast<std::uint32_t>(img.pImage.size()), img);
      if (result < 0) break;
      img.pImage = {};  // decoded: the record's segments refer into the file from here on
      if (result == IMG_RESULT_APP || result == IMG_RESULT_BOOT) ShowImageRow(i);
    }
  } else {
    return fileError();
  }

  if (result == IMG_RESULT_HEADER || result == IMG_RESULT_CRC) {
    // Nothing of a rejected file stays behind for a later flash run.
    CloseFirmware();
    hmi.LogDirect(result == IMG_RESULT_HEADER ? "FW OPEN: header corrupt !\n" : "FW OPEN: crc error !\n");
    lastOpen.end = result == IMG_RESULT_HEADER ? OpenEnd::HeaderCorrupt : OpenEnd::CrcError;
    return false;
  }

  LogSummary(result, fileName);
  r.ubMcFlag1 |= MFX_FIRMWARE_OPEN;
  hmi.LogDirect("FW OPEN: ready to flash !\n");
  lastOpen.end = OpenEnd::Opened;
  lastOpen.images.clear();
  for (const ImgFileData& img : c.pImages) {
    lastOpen.images.push_back({img.chCpu, img.ubKind, img.uwRevNumber, img.uwRevIndex});
    lastOpen.images.back().cpu.back() = '\0';
  }
  hmi.LogDirect("\n");
  return true;
}

void Interpreter::LogSummary(std::int8_t result, const std::string& fileName) {
  auto& r = rec_;
  const auto& c = r.ContData;
  auto& hmi = hmi_;
  const auto log = [&hmi](const std::string& text) { hmi.LogDirect(text); };

  if (result == IMG_RESULT_APP || result == IMG_RESULT_BOOT) {
    log("FW OPEN: TessaRIN Container File\n");
    log(Format("FW OPEN: File:             %s\n", fileName.c_str()));
    log(Format("FW OPEN: Version:          %s\n", Text(c.chVersion).c_str()));
    log(Format("FW OPEN: Date:             %s\n", Text(c.chDate).c_str()));
    log(Format("FW OPEN: Time:             %s\n", Text(c.chTime).c_str()));
    log(Format("FW OPEN: Author:           %s\n", Text(c.chAuthor).c_str()));
    log("\n");
    for (const ImgFileData& img : c.pImages) {
      log(Format("FW OPEN: Image CPU:        %s\n", Text(img.chCpu).c_str()));
      log("FW OPEN: Image version:    " + Revision(img.uwRevNumber, img.uwRevIndex) + "\n");
      log(Format("FW OPEN: Image checksum:   0x%08lX\n", static_cast<unsigned long>(img.udImageCrc)));
      log(Format("FW OPEN: Image length:     %lu\n", static_cast<unsigned long>(img.udImageLength)));
      log(Format("FW OPEN: Header checksum:  0x%08lX\n", static_cast<unsigned long>(img.udAppCrc)));
      log(Format("FW OPEN: Header length:    %lu\n", static_cast<unsigned long>(img.udAppLength)));
      log("\n");
    }
    if (result == IMG_RESULT_BOOT) {
      const ImgFileData& first = c.pImages[0];
      log("FW OPEN: bootloader update file\n");
      log("FW OPEN: new boot version: " + Revision(first.uwBootRevNumber, first.uwBootRevIndex) + "\n");
    }
    return;
  }

  // User data.
  log("FW OPEN: TessaRIN UserData file Container\n");
  log(Format("FW OPEN: File:             %s\n", fileName.c_str()));
  log(Format("FW OPEN: Version:          %s\n", Text(c.chVersion).c_str()));
  log(Format("FW OPEN: Date:             %s\n", Text(c.chDate).c_str()));
  log(Format("FW OPEN: Author:           %s\n", Text(c.chAuthor).c_str()));
  for (const ImgFileData& img : c.pImages) {
    log(Format("FW OPEN: Image CPU:        %s\n", Text(img.chCpu).c_str()));
    log("FW OPEN: Image version:    USER\n");
    log(Format("FW OPEN: Image checksum:   0x%08lX\n", static_cast<unsigned long>(img.udImageCrc)));
  }
  // The image rows are emptied first and the fixed "USER" rows set afterwards:
  // emptying row i + 1 after an earlier image has marked it would wipe that
  // mark (images for DXCU-C and DXCU-D must show "USER" in rows 2 and 3).
  const auto pm = static_cast<std::uint16_t>(r.panelMain);
  for (std::size_t i = 0; i < c.pImages.size(); ++i)
    hmi.HmiTableOut("", pm, MAIN_FILE_TABLE, 1, static_cast<std::uint8_t>(i + 1));
  for (const ImgFileData& img : c.pImages) {
    const std::string cpu = Text(img.chCpu);
    if (cpu.rfind("DXCU-B", 0) == 0) hmi.HmiTableOut("USER", pm, MAIN_FILE_TABLE, 1, 1);
    else if (cpu.rfind("DXCU-C", 0) == 0) hmi.HmiTableOut("USER", pm, MAIN_FILE_TABLE, 1, 2);
    else if (cpu.rfind("DXCU-D", 0) == 0) hmi.HmiTableOut("USER", pm, MAIN_FILE_TABLE, 1, 3);
  }
}

}  // namespace fwl
