#pragma once
// The Qt front-end put together: the Qt panels, the loader over them, and the
// wiring of every control to its operator callback.

#include <QString>
#include <string>
#include <vector>

#include "platform/qt/qt_panel.h"
#include "sequencer/firmware_loader.h"

namespace fwl {

class SerialPort;
class SocketApi;
class SystemInfo;

struct GuiOptions {
  std::vector<std::string> startArgs;  // handed to start-up as its command line ("-l9")
  std::string settingsDir;             // stands in for the program directory when set
  std::string screenshot;              // render the main panel to this PNG after start-up and end
  bool help = false;
};

extern const char* const kGuiUsage;

// Reads the program's arguments (without the program name and Qt's own
// options). Returns an empty text on success, else what is wrong.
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

  int MainPanel() const { return loader.rec.panelMain; }

  QtPanel panel;
  FirmwareLoader loader;

 private:
  void Wire();
};

}  // namespace fwl
