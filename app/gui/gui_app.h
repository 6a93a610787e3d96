#pragma once
// The Qt front-end put together: the Qt panels, the loader over them, and the
// wiring of every control to its operator callback.

#include <QElapsedTimer>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/reporting_serial_port.h"
#include "platform/serial_devices.h"
#include "platform/qt/qt_panel.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

class SerialPort;
class SocketApi;
class SystemInfo;

struct GuiOptions {
  std::vector<std::string> startArgs;  // handed to start-up as its command line ("-l9")
  std::string settingsDir;             // stands in for the program directory when set
  std::string screenshot;              // render the main panel to this PNG while the terms show, and end
  std::string screenshotAfterTerms;    // render it after ACCEPT, and end
  bool help = false;
  std::vector<std::string> ignored;    // arguments passed over, for a note on stderr
};

extern const char* const kGuiUsage;

// Reads the program's arguments (without the program name). Qt's own options
// (-platform NAME, -style NAME, ...) are passed over. The first other
// argument that is not one of our options is start-up's access-level
// argument ("-l9"; anything else means level 0); later ones are ignored.
// Returns an empty text on success, else what is wrong with one of our options.
std::string ParseGuiArgs(const std::vector<std::string>& args, GuiOptions& options);

class GuiApp {
 public:
  GuiApp(SerialPort& serial, SocketApi& sockets, SystemInfo& system);
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  // Start-up as the core does it; -1 when the run-time or a panel fails.
  int Start(const std::vector<std::string>& startArgs);
  // The event loop until a quit is requested, then shutdown. Returns 0.
  int Run();
  // Lets the panels settle, then renders the main panel to a PNG file.
  bool Screenshot(const QString& pngPath);
  // Presses ACCEPT on the terms panel, as the operator would; false when it is not shown.
  bool AcceptTerms();

  int MainPanel() const { return loader.rec.panelMain; }
  int SettingsPanel() const { return loader.rec.panelSett; }

  // Shows the device each COM entry of the connect ring stands for.
  void RefreshRingLabels();
  // Looks for serial devices and offers them on the settings panel.
  void ScanDevices();
  // Makes `device` the device of COM `com` (1..8): written to Tessarin.ini and
  // used from the next open of that port. False (with the reason shown on the
  // settings panel) when it cannot be.
  bool AssignComDevice(int com, const std::string& device);
  // The window's status line.
  void ShowStatus(const std::string& text, bool problem);
  void ShowGoodStatus(const std::string& text);
  std::string StatusText() const;

  // Brings what the window adds to the panels up to date with the records: the
  // CPU rows' states, the scan position, the end of a job and its summary, the
  // failed progress bar, the firmware-file line. Runs after every main tick
  // and after the window's own callbacks; it never talks to the target.
  void Refresh() { Refresh(true); }
  // The Stop button, the same as the Escape key: the abort request, and at
  // once a word in the status line on what it will do.
  void Stop();
  // The state text of a CPU-table row (from 1), as shown.
  std::string CpuStateText(int row) const;
  // Whether a connect, flash, erase or reset has begun whose end the window has
  // not shown yet (it shows it at the first main tick after the action settled).
  bool JobPending() const { return job_ != Job::None; }
  // The status line's tone: 0 plain, 1 good (green), 2 problem (red), 3
  // caution (amber: the run did what it could, but not all the file found a CPU).
  int StatusTone() const { return statusTone_; }

  // Where the device scan looks; tests point it at folders of their own.
  SerialScanRoots scanRoots;
  const std::vector<SerialDevice>& Devices() const { return devices_; }

 private:
  ReportingSerialPort serial_;  // before the loader, which keeps a reference to it
  SystemInfo& system_;
  std::vector<SerialDevice> devices_;

 public:
  QtPanel panel;
  FirmwareLoader loader;

 private:
  class TickWatch : public FrontEnd {
   public:
    explicit TickWatch(GuiApp& app) : app_(app) {}
    void AfterMainTick() override { app_.Refresh(false); }

   private:
    GuiApp& app_;
  };

  // What the CPU rows show: nothing, what the records say the CPUs need, or
  // the last run's outcome (where it reached a CPU).
  enum class Rows : std::uint8_t { Nothing, Records, Run };
  enum class Job : std::uint8_t { None, Connect, Flash, Reset };

  void Wire();
  // After a main tick the rows are brought up to date at most every
  // kRowsEveryMs unless something began or ended; `now` does it at once.
  void Refresh(bool now);
  static constexpr int kRowsEveryMs = 50;
  void SetStatus(const std::string& text, int tone);
  void ClearBars();
  void ShowRows();
  void ShowFirmwareFile();
  void JobEnded(Job job);
  std::string CpuName(std::size_t index) const;
  // The scan's position as "position i of n"; empty before it has one.
  std::string ScanPosition() const;
  void ShowComChoice(int com);
  void SetComStatus(const std::string& text, bool problem);
  std::string SettingsPath() const;

  TickWatch watch_{*this};
  Rows rows_ = Rows::Nothing;
  Job job_ = Job::None;
  QElapsedTimer jobClock_;
  QElapsedTimer rowsClock_;
  std::uint32_t seenConnectSeq_ = 0;
  std::uint32_t seenOpenSeq_ = 0;
  std::uint32_t seenFlashSeq_ = 0;
  std::uint32_t seenResetSeq_ = 0;
  std::uint32_t lossesAtRunStart_ = 0;  // the UART's loss count when the last flash run was queued
  bool runPortLost_ = false;            // the port went away during the last flash run
  bool stopAsked_ = false;              // Stop (or Escape) during the running connect
  bool exitReset_ = false;              // the running reset is the one Exit asked for
  std::string shownPosition_;
  std::array<std::string, 8> shownStates_{};
  int statusTone_ = 0;
};

}  // namespace fwl
