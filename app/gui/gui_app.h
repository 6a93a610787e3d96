#pragma once
// The Qt front-end put together: the Qt panels, the loader over them, and the
// wiring of every control to its operator callback.

#include <QString>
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
  std::string StatusText() const;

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
  void Wire();
  void ShowComChoice(int com);
  void SetComStatus(const std::string& text, bool problem);
  std::string SettingsPath() const;
};

}  // namespace fwl
