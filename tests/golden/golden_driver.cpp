// fwl_golden_driver: operator sessions the command line does not offer, run on
// the headless panel over a real pseudo-terminal to a running fwl-nodesim, for
// the behaviour-freeze test (scripts/golden.sh). It clicks what a person clicks
// in the window and prints every log-window line as it appears, then the CPU
// table. The host facts are fixed (date, time, programming seconds), so the
// output is the same on every run.
//
//   fwl_golden_driver boot-update DEVICE NODE DIR
//       writes DIR/boot.fct (a bootloader update for CPU DXCU-A), connects COM 1
//       on DEVICE, opens the container, flashes all, resets, exits
//   fwl_golden_driver connect-abort DEVICE NODE DIR
//       connects COM 1 on DEVICE and presses Escape as soon as the scan probes
//       the CPU after the first, then erases all, exits
//
// Exit status: 0 the session ran to its end, 1 a step did not settle in time
// or a file could not be written, 2 usage.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/headless/headless_panel.h"
#include "platform/posix/posix_serial_port.h"
#include "platform/posix/posix_socket_api.h"
#include "platform/system_info.h"
#include "sequencer/firmware_loader.h"
#include "sim/fixtures/image_writer.h"

namespace {

namespace fx = fwl::fixtures;
using namespace std::chrono_literals;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The connect ring's entry for the probe step of a scan position after the first.
constexpr std::uint16_t kProbeState = 0x0302;

constexpr int kAnswerTimeMs = 500;

class Session {
 public:
  Session(const std::string& device, const std::string& node, const std::string& dir) : node_(node) {
    system_.dir = dir;
    panel_.realTime = true;
    panel_.onLine = [this](int p, int control, const std::string& line) {
      if (loader_ != nullptr && p == loader_->rec.panelMain && control == fwl::MAIN_LOG)
        std::printf("%s\n", line.c_str());
    };
    loader_ = std::make_unique<fwl::FirmwareLoader>(fwl::PlatformDeps{panel_, serial_, sockets_, system_});
    loader_->cmd.Startup({});
    loader_->cmd.INTRO_CMD_ACCEPT_Callback(loader_->rec.panelIntro, 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
    loader_->rec.host.comDevices[0] = device;
  }

  fwl::FirmwareLoader& fl() { return *loader_; }

  // The settings panel opened, Time2 (how long an answer may take to begin)
  // raised, OK pressed: as the test's command-line runs do, so that a busy
  // machine does not turn a slow answer into a repeated request.
  void SetAnswerTime(int ms) {
    const int ps = loader_->rec.panelSett;
    loader_->cmd.CMD_SETTINGS_Callback(Main(), 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
    panel_.SetCtrlVal(ps, fwl::SETT_TIME1 + 1, ms);
    loader_->cmd.CMD_SETT_OK_Callback(ps, 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
  }
  int Main() const { return loader_->rec.panelMain; }

  // Whether the sequence the last click started has ended and the display caught up.
  bool Settled() {
    const auto& r = loader_->rec;
    return r.uwMcycleState == fwl::MC_STATE_IDLE && r.ubMcSignalQueueCounter == 0 && r.swStackPointer <= 0 &&
           !panel_.waitCursor && loader_->hmi.uwHiQueueCounter == 0;
  }

  // Runs the ticks until the sequence has ended; false (and a note) after the limit.
  bool WaitSettled(const char* what, std::chrono::seconds limit = 120s) {
    if (panel_.RunRealTimeUntil([this] { return Settled(); }, limit)) return true;
    std::fprintf(stderr, "fwl_golden_driver: %s did not end within %lld s (state 0x%04X)\n", what,
                 static_cast<long long>(limit.count()), loader_->rec.uwMcycleState);
    return false;
  }

  bool RunUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
    return panel_.RunRealTimeUntil(pred, limit);
  }

  // The node field typed in, COM 1 chosen on the connect ring.
  void ClickConnect() {
    auto& c = loader_->cmd;
    c.STR_NODE_NO_Callback(Main(), fwl::MAIN_STR_NODE_NO, fwl::EVENT_GOT_FOCUS, nullptr, 0, 0);
    panel_.SetCtrlString(Main(), fwl::MAIN_STR_NODE_NO, node_);
    panel_.SetCtrlVal(Main(), fwl::MAIN_RING_CONNECT, 1);
    c.RING_CONNECT_Callback(Main(), fwl::MAIN_RING_CONNECT, fwl::EVENT_COMMIT, nullptr, 0, 0);
  }

  void ClickOpen(const std::string& file) {
    panel_.fileAnswers.assign(1, {1, file});
    loader_->interp.CMD_OPEN_FW_Callback(Main(), 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
    panel_.fileAnswers.clear();
  }

  void ClickFlashAll() {
    loader_->cmd.CMD_FLASH_ALL_Callback(Main(), fwl::MAIN_CMD_TARGET_B, fwl::EVENT_COMMIT, nullptr, 0, 0);
  }
  void ClickEraseAll() {
    loader_->cmd.CMD_ERASE_ALL_Callback(Main(), fwl::MAIN_CMD_TARGET_C, fwl::EVENT_COMMIT, nullptr, 0, 0);
  }
  void ClickReset() {
    loader_->cmd.CMD_TARGET_RESET_Callback(Main(), fwl::MAIN_CMD_TARGET_A, fwl::EVENT_COMMIT, nullptr, 0, 0);
  }
  void PressEscape() {
    loader_->cmd.MAIN_Callback(Main(), fwl::EVENT_KEYPRESS, nullptr, fwl::VAL_ESC_VKEY, 0);
  }
  // Exit, answering "Reset before Quit?" with no.
  void ClickExit() {
    panel_.confirmAnswers.assign(1, 0);
    loader_->cmd.CMD_EXIT_Callback(Main(), 0, fwl::EVENT_COMMIT, nullptr, 0, 0);
    panel_.confirmAnswers.clear();
    panel_.DrainText();
  }

  // The CPU table and the pop-ups shown, as a person would read them off the window.
  void PrintWindow() {
    panel_.DrainText();
    std::printf("== CPU table ==\n");
    const auto& t = panel_.Control(Main(), fwl::MAIN_CPU_TABLE);
    for (const auto& [row, label] : t.rowLabels) std::printf("row %d label \"%s\"\n", row, label.c_str());
    for (const auto& [at, cell] : t.cells)
      std::printf("cell col %d row %d \"%s\" color 0x%06X\n", at.first, at.second, cell.text.c_str(),
                  static_cast<unsigned>(cell.color));
    std::printf("== pop-ups ==\n");
    for (const auto& p : panel_.popups) {
      const char* kind = p.kind == fwl::ShownPopup::Confirm ? "confirm" : p.kind == fwl::ShownPopup::Message ? "message" : "file";
      std::printf("%s \"%s\" \"%s\"\n", kind, p.title.c_str(), p.message.c_str());
    }
  }

 private:
  std::string node_;
  fwl::HeadlessPanel panel_;
  fwl::PosixSerialPort serial_;
  fwl::PosixSocketApi sockets_;
  fwl::FixedSystemInfo system_;
  std::unique_ptr<fwl::FirmwareLoader> loader_;
};

// A bootloader update for DXCU-A as the simulated CPU takes it: the application
// area erased and written, the staged loader (revision P0108-03) at 0x20000.
bool WriteBootContainer(const std::string& path) {
  fx::ImageLayout l;
  l.kind = fx::ImageKind::BootloaderUpdate;
  l.cpu = "DXCU-A";
  l.revNumber = 900;
  l.revIndex = 1;
  l.bootRevNumber = 108;
  l.bootRevIndex = 3;
  l.segments = {fx::EraseRange(0x8000, 0x19000), fx::ApplicationData(0x8000, fx::Pattern(600, 4)),
                fx::ApplicationData(0x20000, fx::Pattern(1100, 5))};
  fx::ContainerLayout c;
  c.images = {fx::Entry("DXCU-A", fx::BuildImage(l))};
  return fx::WriteFile(path, fx::BuildContainer(c));
}

int BootUpdate(Session& s, const std::string& dir) {
  const std::string file = dir + "/boot.fct";
  if (!WriteBootContainer(file)) {
    std::fprintf(stderr, "fwl_golden_driver: cannot write %s\n", file.c_str());
    return kExitFailed;
  }
  s.ClickConnect();
  if (!s.WaitSettled("the connect")) return kExitFailed;
  s.ClickOpen(file);
  if (!s.WaitSettled("the open")) return kExitFailed;
  s.ClickFlashAll();
  if (!s.WaitSettled("the flash")) return kExitFailed;
  s.ClickReset();
  if (!s.WaitSettled("the reset")) return kExitFailed;
  s.ClickExit();
  s.PrintWindow();
  return kExitOk;
}

int ConnectAbort(Session& s) {
  s.ClickConnect();
  // Escape while the scan waits for the answer at the second position: the
  // probe ends as it would, then the scan stops.
  if (!s.RunUntil([&] { return s.fl().rec.uwMcycleState == kProbeState; })) {
    std::fprintf(stderr, "fwl_golden_driver: the scan never probed a second position\n");
    return kExitFailed;
  }
  s.PressEscape();
  if (!s.WaitSettled("the aborted connect")) return kExitFailed;
  s.ClickEraseAll();
  if (!s.WaitSettled("the erase")) return kExitFailed;
  s.ClickExit();
  s.PrintWindow();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 4 || (args[0] != "boot-update" && args[0] != "connect-abort")) {
    std::fprintf(stderr, "usage: fwl_golden_driver boot-update|connect-abort DEVICE NODE DIR\n");
    return kExitUsage;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Session s(args[1], args[2], args[3]);
  s.SetAnswerTime(kAnswerTimeMs);
  const int code = args[0] == "boot-update" ? BootUpdate(s, args[3]) : ConnectAbort(s);
  std::fflush(stdout);
  return code;
}
