#pragma once
// Start-up, shutdown and the operator's panel callbacks. No callback talks to a
// target: commands check their preconditions and queue a signal.

#include <cstdint>
#include <string>
#include <vector>

#include "files/settings_file.h"  // IntToNumber

namespace fwl {

class FirmwareLoader;

// What a front-end adds to the common run besides its panel: the operator's
// actions that do not come from a person at the panel. The window needs none;
// the command-line runner acts as the operator between ticks.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // After every main tick, between the platform's callbacks, like a click.
  virtual void AfterMainTick() {}
  // The event loop has returned; the main panel is still there.
  virtual void LoopEnded() {}
};

inline constexpr const char* kPanelFileName = "Tessarin-II.uir";
inline constexpr const char* kMakerName = "QZ Controls";

std::string SoftwareRevision();  // "SW0077-03"

class Commands {
 public:
  explicit Commands(FirmwareLoader& fl) : fl_(fl) {}

  // The one way in and out for the window, the command-line runner and the
  // tests: start-up, the platform's event loop until a quit is requested,
  // shutdown. Returns -1 when the run-time or a panel fails, else 0.
  int Main(const std::vector<std::string>& args, FrontEnd* frontEnd = nullptr);
  // Start-up steps up to the first sequencer call; -1 on failure, else 0.
  // The front-end, when given, is called after every main tick from then on.
  int Startup(const std::vector<std::string>& args, FrontEnd* frontEnd = nullptr);
  // The event loop until a quit is requested, then shutdown. Returns 0.
  int Run();
  // After the event loop: discard the main panel.
  int Shutdown();

  // The access level start-up takes from its first argument: 9 (the service
  // level) for "-l9" in any case and with anything after it, else 0.
  static std::uint8_t AccessLevelFromArgs(const std::vector<std::string>& args);
  // Whether an argument is start-up's level form ("-l0" or "-l9", first three
  // characters, any case), and the argument that selects a level.
  static bool IsAccessLevelArg(const std::string& arg);
  static std::string AccessLevelArg(int level);
  void WriteSystemInformation();

  int MAIN_Callback(int panel, int event, void* callbackData, int eventData1, int eventData2);
  int INTRO_CMD_ACCEPT_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  int INTRO_CMD_DISCARD_Callback(int panel, int control, int event, void* callbackData, int eventData1,
                                 int eventData2);
  int CMD_EXIT_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);

  int RING_CONNECT_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  int STR_NODE_NO_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  int CMD_SETTINGS_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  int CMD_SETT_OK_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  int CMD_SETT_HELP_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  int PANEL_SETT_Callback(int panel, int event, void* callbackData, int eventData1, int eventData2);
  int CMD_TARGET_RESET_Callback(int panel, int control, int event, void* callbackData, int eventData1,
                                int eventData2);
  int CMD_FLASH_ALL_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  int CMD_ERASE_ALL_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  int CMD_LOG_CLR_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  int CMD_LOG_SAVE_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
  int CMD_TEST_Callback(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);

  // Verify without writing: compares every connected CPU with the opened file
  // (no panel control; the command-line runner calls it). Refused while a
  // sequence runs, and with a logged line and a refusal record when no firmware
  // is open or no target is connected. 0: the run is queued; 1: refused.
  int VerifyAll();

  // Writes every log-window line, each followed by a newline; false when the file cannot be written.
  bool SaveLog(const std::string& path);

  // True when no sequence runs or waits to run: the sequencer is idle with no
  // signal queued and no machine on its stack, no command holds the wait
  // cursor, and every queued log line has reached the window. An action's
  // result record is final from then on.
  bool IsSettled() const;

  // The link has just been closed or chosen anew (the link ring, the node
  // field): the target commands are dimmed until connection control reports a
  // connected node and un-dims them. Called by the window after those controls.
  void DimTargetCommands();

  static const char* const kHelpText;

 private:
  bool Busy();
  // The sequencer is idle with nothing queued or stacked.
  bool SequencerIdle() const;
  // A target command that cannot start: logs why and records the refusal.
  void Refuse(const char* line);
  void QuitWithReset();
  // After each main tick: a connect that ended in "cannot connect to Target"
  // is made again, the operator's link choice once more, while attempts are left.
  void ConnectAttemptsTick();
  struct ConnectAttempts {
    bool watching = false;  // the connect the operator asked for may be made again
    int ring = 0;           // the link the operator chose
    unsigned attempt = 0;   // the one that runs, from 1
    std::uint32_t seq = 0;  // the connect record of that attempt
  };
  ConnectAttempts attempts_;
  bool retrying_ = false;  // the connect ring is clicked for another attempt
  FirmwareLoader& fl_;
  FrontEnd* frontEnd_ = nullptr;
  int testRowCounter_ = 1;
};

}  // namespace fwl
