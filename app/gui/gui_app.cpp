/*
 * Joins the sequencer's commands to the Qt window and turns the sequencer's outcome record into a
 * status line, progress bars and a state text for each CPU row. The constructor wires the
 * controls, Start runs the start-up and Run hands over to the command loop. Callbacks run a
 * command and mostly call Refresh, which compares sequence numbers with those it saw last to
 * notice that a connect, file open, flash or reset has begun. Once the commands have settled,
 * Refresh lets JobEnded write the result. The remaining methods keep the COM port choice and the
 * link list in step with the configured devices.
 */
#include "app/gui/gui_app.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <set>

#include "app/gui/settings_writer.h"
#include "display/text_format.h"
#include "files/node_number.h"
#include "files/settings_file.h"
#include "platform/qt/qt_controls.h"
#include "platform/system_info.h"
#include "sequencer/cpu_state.h"
#include "sequencer/sequence_helpers.h"

namespace fwl {

const char* const kGuiUsage =
    "usage: fwloader [--level 0|9] [--settings-dir DIR] [--screenshot FILE] [--screenshot-after-terms FILE]\n"
    "  --level 0|9         access level (9 = service level); the first argument\n"
    "                      may also be given as -l0 or -l9; any other first\n"
    "                      argument means level 0, further ones are ignored\n"
    "  --settings-dir DIR  directory that holds Tessarin.ini (default: the program's directory)\n"
    "  --screenshot FILE   render the main window to a PNG file while the terms\n"
    "                      of use show, and end\n"
    "  --screenshot-after-terms FILE\n"
    "                      the same after the terms have been accepted\n"
    "                      (both need no display: QT_QPA_PLATFORM=offscreen is\n"
    "                      used when unset)\n"
    "  --help              this text\n";

namespace {

// Qt's own command-line options, which QApplication takes out of the
// arguments; they are neither ours nor the access level.
bool IsQtOption(const std::string& arg, bool& takesValue) {
  // The names are kept without dashes, because one dash and two are accepted alike. "-style" takes
  // the next argument as its value, while "-style=x" carries it along and is matched by its
  // beginning further down.
  static const std::set<std::string> kWithValue = {
      "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry", "qwindowicon",
      "icon",     "qwindowtitle",       "title",         "display", "name",           "style",    "stylesheet",
      "session"};
  static const std::set<std::string> kFlags = {"reverse", "nograb", "dograb", "sync", "widgetcount", "testability"};
  std::string bare;
  // The two-dash test has to come first: "--sync" also begins with a single dash, and the other
  // order would leave "-sync", which is in neither set.
  if (arg.rfind("--", 0) == 0) bare = arg.substr(2);
  else if (arg.rfind("-", 0) == 0) bare = arg.substr(1);
  else return false;
  takesValue = false;
  if (kWithValue.count(bare)) {
    takesValue = true;
    return true;
  }
  return kFlags.count(bare) > 0 || bare.rfind("qmljsdebugger=", 0) == 0 || bare.rfind("style=", 0) == 0 ||
         bare.rfind("stylesheet=", 0) == 0;
}

// Calls `opening` just before a combo box opens its list (a click, or the
// keys that open it), so that what the list shows is fresh.
class ListOpenWatch : public QObject {
 public:
  // As a child of `parent` the filter is deleted together with it, so whoever installs it need not
  // keep the pointer.
  ListOpenWatch(QObject* parent, std::function<void()> opening) : QObject(parent), opening_(std::move(opening)) {}

 protected:
  // The event is only observed. The base class answers false, so the combo box still receives the
  // click or key and opens its list after opening_ has run.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) {
      opening_();
    } else if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      // Up and Down count only together with Alt; alone they move the selection and leave the list
      // closed.
      const bool opens = key->key() == Qt::Key_F4 || key->key() == Qt::Key_Space ||
                         ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) && (key->modifiers() & Qt::AltModifier));
      if (opens) opening_();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> opening_;
};

// The short name of a device for the link field: the part below /dev/
// ("ttyUSB0", "pts/3"), of where a link leads when it is one.
std::string ShortDeviceName(const std::string& path) {
  // A link that leads to /dev/ttyUSB0 is shown as "ttyUSB0". When the link cannot be resolved, ec
  // is set and the link's own path is shortened instead.
  std::string shown = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    const auto target = std::filesystem::canonical(path, ec);
    if (!ec) shown = target.string();
  }
  const std::string dev = "/dev/";
  if (shown.rfind(dev, 0) == 0) return shown.substr(dev.size());
  // Without the C++ escapes the prefix is four characters long, two backslashes, a dot and a
  // backslash, so a Windows device name keeps just its "COM12".
  if (shown.rfind("\\\\.\\", 0) == 0) return shown.substr(4);
  // Other paths keep the part after their last slash of either kind; a name without a slash is
  // shown whole.
  const auto slash = shown.find_last_of("/\\");
  return slash == std::string::npos ? shown : shown.substr(slash + 1);
}

// Whether the device a COM entry stands for is there now; a name that is no
// path (a Windows port name) counts as there unless the platform says missing.
bool DevicePresent(const std::string& path, const std::string& described) {
  // "(missing)" has nine characters. The size test comes first, since the unsigned subtraction
  // would wrap round for a shorter text.
  if (described.size() >= 9 && described.compare(described.size() - 9, 9, "(missing)") == 0) return false;
  if (path.empty() || path[0] != '/') return true;
  std::error_code ec;
  // With ec passed in, a look-up that fails gives false instead of throwing, so a path that cannot
  // be examined counts as missing.
  return std::filesystem::exists(path, ec);
}

// The switch has no default case, so a compiler that checks enum switches can point out a tone
// added later. None leaves the switch and gets white.
std::uint32_t ToneColour(CpuRowTone tone) {
  switch (tone) {
    case CpuRowTone::Good: return 0x00FF00;
    case CpuRowTone::Pending: return 0xFFBF00;
    case CpuRowTone::Bad: return 0xFF0000;
    case CpuRowTone::Neutral: return 0xC0C0C0;
    case CpuRowTone::None: break;
  }
  return 0xFFFFFF;
}

// Only exactly 1 takes the singular, so a count of 0 reads "0 CPUs".
std::string Plural(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// The status line's tones.
constexpr int kTonePlain = 0;
// Several calls below pass these tones as plain numbers (0, 1 or 2), so giving a constant another
// value means changing those calls as well.
constexpr int kToneGood = 1;
constexpr int kToneProblem = 2;
constexpr int kToneCaution = 3;

// What the status line says of file images that no connected CPU takes.
std::string UnusedImagesText(const std::vector<std::string>& names) {
  return (names.size() == 1 ? "no connected CPU for the file's image of " : "no connected CPU for the file's images of ") +
         NameList(names);
}

}  // namespace

// Returns an empty text on success and otherwise the message that says what is wrong; options read
// before the problem stay filled in. startArgs is left alone when neither a level nor another
// argument is given.
std::string ParseGuiArgs(const std::vector<std::string>& args, GuiOptions& options) {
  bool levelOption = false;      // --level given
  bool levelArgument = false;    // -l0/-l9 given as the first other argument
  bool firstOtherSeen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i onto it, so the loop does not read
    // it again. False means that the option came last. Whatever follows is taken, even a text that
    // begins with a dash.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    bool qtValue = false;
    if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--level") {
      if (!value(v) || (v != "0" && v != "9")) return "--level takes 0 or 9";
      // Catches a second --level and a --level after -l0 or -l9; the opposite order is caught
      // further down. An ignored first argument does not count as a level: for "abc --level 9",
      // startArgs holds "abc" for a moment and is then replaced by the argument for level 9.
      if (levelOption || levelArgument) return "the access level is given twice";
      levelOption = true;
      options.startArgs = {Commands::AccessLevelArg(v == "9" ? 9 : 0)};
    } else if (a == "--settings-dir") {
      if (!value(v) || v.empty()) return "--settings-dir takes a directory";
      options.settingsDir = v;
    } else if (a == "--screenshot") {
      if (!value(v) || v.empty()) return "--screenshot takes a file name";
      options.screenshot = v;
    } else if (a == "--screenshot-after-terms") {
      if (!value(v) || v.empty()) return "--screenshot-after-terms takes a file name";
      options.screenshotAfterTerms = v;
    } else if (IsQtOption(a, qtValue)) {
      // Qt's value is skipped along with its option, or it would be taken for the first other
      // argument and decide the level. If the value is missing, i moves past the end and the loop
      // stops.
      if (qtValue) ++i;
    } else if (!firstOtherSeen) {
      // Start-up's argument: "-l9" selects level 9, anything else level 0.
      firstOtherSeen = true;
      if (Commands::IsAccessLevelArg(a)) {
        if (levelOption) return "the access level is given twice";
        levelArgument = true;
        options.startArgs = {a};
      } else {
        options.ignored.push_back(a);
        if (!levelOption) options.startArgs = {a};
      }
    } else {
      // Only the first other argument can choose the level, so a later -l9 ends up here as well.
      options.ignored.push_back(a);
    }
  }
  return {};
}

// Members are initialised in the order in which the class declares them, not in the order written
// here. panel and serial_ therefore have to be declared before loader, which is built from both.
GuiApp::GuiApp(SerialPort& serial, SocketApi& sockets, SystemInfo& system)
    : serial_(serial), system_(system), loader(PlatformDeps{panel, serial_, sockets, system}) {
  Wire();
  panel.firmwareFolder = system_.ProgramDirectory() + "/firmware";

  // A port that will not open (or fails later) says why in the status line.
  serial_.onFailure = [this](const std::string&, const std::string& reason) {
    ShowStatus("COM " + std::to_string(loader.rec.UserData.uwComPort) + ": " + reason, true);
  };
  serial_.onOpened = [this](const std::string&) {
    // Only a text that begins with "COM " is cleared, the prefix the failure handler above writes.
    // A result or a note of another kind stays, and a change to that prefix has to be made in both
    // places.
    if (StatusText().rfind("COM ", 0) == 0) ShowStatus("", false);
  };

  // The rate on a CPU's progress bar: the bytes the flash run programs into that CPU.
  panel.progressBytes = [this](int row, std::uint64_t& total) {
    const FlashProgress& p = loader.rec.outcome.progress;
    // cpuIndex counts from 0 and rows from 1, so while cpuIndex is 2 only row 3 gets a total.
    // Before the size is known, bytesTotal is 0 and no row gets one.
    if (p.bytesTotal == 0 || p.cpuIndex + 1 != row) return false;
    total = p.bytesTotal;
    return true;
  };
}

// `on` passes an event straight to a command and `job` adds a Refresh; other controls get a lambda
// of their own that asks, checks or updates the window around the command. The lambdas capture
// this, so no callback may run once the GuiApp is gone.
void GuiApp::Wire() {
  using Member = int (Commands::*)(int, int, int, void*, int, int);
  auto on = [this](int resource, int control, Member m) {
    panel.SetControlCallback(resource, control, [this, m](int p, int c, int e, int d1, int d2) {
      return (loader.cmd.*m)(p, c, e, nullptr, d1, d2);
    });
  };
  // The target commands: the window's record of what they started follows at once.
  auto job = [this](int resource, int control, Member m) {
    panel.SetControlCallback(resource, control, [this, m](int p, int c, int e, int d1, int d2) {
      const int rc = (loader.cmd.*m)(p, c, e, nullptr, d1, d2);
      Refresh();
      return rc;
    });
  };
  job(kResMain, MAIN_CMD_TARGET_RESET, &Commands::CMD_TARGET_RESET_Callback);
  job(kResMain, MAIN_CMD_FLASH_ALL, &Commands::CMD_FLASH_ALL_Callback);
  // Erase all asks first, naming the CPUs it would erase.
  panel.SetControlCallback(kResMain, MAIN_CMD_ERASE_ALL, [this](int p, int c, int e, int d1, int d2) {
    const auto& r = loader.rec;
    // The question is put only on a commit, with no sequence running and a target connected. In
    // any other case the command is called without it and gives its own answer.
    if (e == EVENT_COMMIT && !panel.GetWaitCursorState() && (r.ubMcFlag[1] & MF1_TARGET_CONNECTED)) {
      // The connected count is limited to the number of records before it is used to index
      // CpuData.
      const int n = std::min<int>(r.ubMcConnectedCpuCnt, static_cast<int>(kCpuRecords));
      std::string names;
      for (int i = 0; i < n; ++i) names += (i ? ", " : "") + NameText(r.CpuData[static_cast<std::size_t>(i)].chCpuName);
      const std::string question = "Erase the application of " + std::string(n == 1 ? "this CPU" : "these CPUs") +
                                   "?\n\n" + names + "\n\nAn erased CPU runs no application until it is flashed again.";
      // Only the answer 1 goes on. Anything else returns before the erase command is called, so
      // the status text is true.
      if (loader.hmi.HmiYesNoMessageBox("Erase all", question) != 1) {
        SetStatus("Erase all: not started, nothing erased", 0);
        return 0;
      }
    }
    const int rc = loader.cmd.CMD_ERASE_ALL_Callback(p, c, e, nullptr, d1, d2);
    Refresh();
    return rc;
  });
  on(kResMain, MAIN_CMD_LOG_CLR, &Commands::CMD_LOG_CLR_Callback);
  on(kResMain, MAIN_CMD_LOG_SAVE, &Commands::CMD_LOG_SAVE_Callback);
  on(kResMain, MAIN_CMD_TEST, &Commands::CMD_TEST_Callback);
  panel.SetControlCallback(kResMain, MAIN_CMD_EXIT, [this](int p, int c, int e, int d1, int d2) {
    // Quitting in the middle of a flash or erase run leaves the CPU it is at
    // half-written: ask first, and take anything but a yes as no.
    if (e == EVENT_COMMIT && panel.GetWaitCursorState() && loader.rec.outcome.flash == RunState::Running) {
      const bool erase = loader.rec.outcome.eraseOnly;
      const std::string question =
          std::string(erase ? "An erase" : "A flash") + " run is at CPU " + CpuName(loader.mcycle.FlashControlCpu()) +
          ".\nQuitting now leaves that CPU without an application.\n\nQuit anyway?";
      if (panel.ConfirmPopupDefaultNo("Exit", question) != 1) return 0;
    }
    // The number is compared before and after the command to learn whether the exit started a
    // reset. exitReset_ has to be set before Refresh, which may find that reset already settled
    // and call JobEnded, where the flag adds that the program did not quit.
    const std::uint32_t resets = loader.rec.outcome.resetSeq;
    const int rc = loader.cmd.CMD_EXIT_Callback(p, c, e, nullptr, d1, d2);
    if (loader.rec.outcome.resetSeq != resets) exitReset_ = true;
    Refresh();
    return rc;
  });
  panel.SetControlCallback(kResMain, MAIN_CMD_STOP, [this](int, int, int e, int, int) {
    if (e == EVENT_COMMIT) Stop();
    return 0;
  });
  on(kResSett, SETT_CMD_OK, &Commands::CMD_SETT_OK_Callback);
  on(kResSett, SETT_CMD_HELP, &Commands::CMD_SETT_HELP_Callback);
  on(kResIntro, INTRO_CMD_ACCEPT, &Commands::INTRO_CMD_ACCEPT_Callback);
  on(kResIntro, INTRO_CMD_DISCARD, &Commands::INTRO_CMD_DISCARD_Callback);
  panel.SetControlCallback(kResMain, MAIN_RING_CONNECT, [this](int p, int c, int e, int d1, int d2) {
    // Read before the command is called, because the command may itself start a sequence and so
    // change the wait cursor state.
    const bool acts = e == EVENT_COMMIT && !panel.GetWaitCursorState();
    // A link is chosen only for a node number the field really holds; the
    // connect would read any text as some node.
    if (acts && panel.GetCtrlVal(p, MAIN_RING_CONNECT) != 0) {
      // Entry 0 is no link and needs no node number, so it skips this check. With a bad number the
      // ring goes back to 0 and the connect command is never called.
      const std::string problem = NodeNumberProblem(panel.GetCtrlString(p, MAIN_STR_NODE_NO));
      if (!problem.empty()) {
        panel.SetCtrlVal(p, MAIN_RING_CONNECT, 0);
        ShowStatus(problem, true);
        return 0;
      }
    }
    // A new link choice starts without the note, the states and the bars of an earlier one.
    if (acts) {
      // Clearing comes before the command, so that a port failure reported while the command runs
      // stays on the status line. If a connect starts, Refresh sees its new number and sets rows_
      // to Records; otherwise the states stay cleared.
      ShowStatus("", false);
      rows_ = Rows::Nothing;
      ClearBars();
    }
    const int rc = loader.cmd.RING_CONNECT_Callback(p, c, e, nullptr, d1, d2);
    if (acts) loader.cmd.DimTargetCommands();
    Refresh();
    return rc;
  });
  panel.SetControlCallback(kResMain, MAIN_STR_NODE_NO, [this](int p, int c, int e, int d1, int d2) {
    // Gaining the focus is enough, before anything is typed: the states and bars belong to the
    // node connected earlier, and the number may now change.
    const bool acts = e == EVENT_GOT_FOCUS && !panel.GetWaitCursorState();
    const int rc = loader.cmd.STR_NODE_NO_Callback(p, c, e, nullptr, d1, d2);
    if (acts) {
      loader.cmd.DimTargetCommands();
      rows_ = Rows::Nothing;
      ClearBars();
      Refresh();
    }
    return rc;
  });
  panel.SetControlCallback(kResMain, MAIN_CMD_SETTINGS, [this](int p, int c, int e, int d1, int d2) {
    const int rc = loader.cmd.CMD_SETTINGS_Callback(p, c, e, nullptr, d1, d2);
    QWidget* sett = panel.PanelWidget(SettingsPanel());
    // The command may leave the settings panel closed, so the devices are scanned only when the
    // panel is really visible afterwards.
    if (e == EVENT_COMMIT && sett && sett->isVisible()) {
      ScanDevices();
      const int com = loader.rec.UserData.uwComPort;
      // ShowComChoice ignores numbers outside 1..8, so a stored port such as 0 is shown as COM1
      // instead of leaving an older choice standing.
      ShowComChoice(com >= 1 && com <= 8 ? com : 1);
    }
    return rc;
  });
  panel.SetControlCallback(kResMain, MAIN_CMD_OPEN_FW, [this](int p, int c, int e, int d1, int d2) {
    const int rc = loader.interp.CMD_OPEN_FW_Callback(p, c, e, nullptr, d1, d2);
    Refresh();
    return rc;
  });
  panel.SetControlCallback(kResSett, SETT_COM_NUMBER, [this](int, int, int e, int, int) {
    if (e == EVENT_COMMIT) ShowComChoice(panel.GetCtrlVal(SettingsPanel(), SETT_COM_NUMBER));
    return 0;
  });
  panel.SetControlCallback(kResSett, SETT_CMD_SCAN_PORTS, [this](int, int, int e, int, int) {
    if (e != EVENT_COMMIT) return 0;
    ScanDevices();
    SetComStatus(devices_.empty() ? "No serial devices found."
                                  : std::to_string(devices_.size()) + " serial device(s) found.",
                 false);
    return 0;
  });
  panel.SetControlCallback(kResSett, SETT_CMD_ASSIGN_PORT, [this](int, int, int e, int, int) {
    if (e != EVENT_COMMIT) return 0;
    auto* combo = qobject_cast<QComboBox*>(panel.Control(SettingsPanel(), SETT_COM_DEVICE));
    if (!combo) return 0;
    // A device from the list stands for its path; anything else was typed in.
    std::string device = combo->currentText().toStdString();
    const int i = combo->currentIndex();
    // The entry of a link reads "path -> target", which is no path, so the path comes from the
    // item's data. Comparing the texts notices an entry that was picked and then edited; such a
    // text is taken as typed.
    if (i >= 0 && combo->itemText(i) == combo->currentText()) device = combo->itemData(i).toString().toStdString();
    AssignComDevice(panel.GetCtrlVal(SettingsPanel(), SETT_COM_NUMBER), device);
    return 0;
  });
  panel.SetPanelCallback(kResMain, [this](int p, int e, int d1, int d2) {
    // Escape is the Stop button's key.
    if (e == EVENT_KEYPRESS && d1 == VAL_ESC_VKEY) {
      // Stop passes the key to MAIN_Callback itself, so returning here keeps the key from being
      // delivered twice.
      Stop();
      return 0;
    }
    return loader.cmd.MAIN_Callback(p, e, nullptr, d1, d2);
  });
  panel.SetPanelCallback(kResSett, [this](int p, int e, int d1, int d2) {
    return loader.cmd.PANEL_SETT_Callback(p, e, nullptr, d1, d2);
  });
}

int GuiApp::Start(const std::vector<std::string>& startArgs) {
  // Start-up comes first, since everything below looks up controls of the main panel. When it
  // fails, -1 is returned and none of that is attempted.
  if (loader.cmd.Startup(startArgs, &watch_) != 0) return -1;
  RefreshRingLabels();  // the settings file may have named devices
  // While a sequence runs, every command the busy check refuses looks so, and Stop is live.
  panel.SetBusyControls(MainPanel(),
                        {MAIN_CMD_FLASH_ALL, MAIN_CMD_ERASE_ALL, MAIN_CMD_TARGET_RESET, MAIN_CMD_OPEN_FW, MAIN_CMD_SETTINGS,
                         MAIN_CMD_LOG_CLR, MAIN_CMD_LOG_SAVE, MAIN_RING_CONNECT, MAIN_STR_NODE_NO},
                        MAIN_CMD_STOP);
  // The link list says what is there now each time it opens.
  if (auto* ring = panel.Control(MainPanel(), MAIN_RING_CONNECT))
    ring->installEventFilter(new ListOpenWatch(ring, [this] { RefreshRingLabels(); }));
  // Refresh writes the file line only after a file open, so the line gets its first text here.
  ShowFirmwareFile();
  return 0;
}

// Text and tone are set together because Refresh and JobEnded read statusTone_ to decide whether a
// text may be replaced: a problem holds its place against connect texts and notes on images. An
// empty text gets the plain tone, so clearing the line also ends that hold.
void GuiApp::SetStatus(const std::string& text, int tone) {
  auto* label = qobject_cast<QLabel*>(panel.Control(MainPanel(), MAIN_STATUS_LINE));
  if (!label) return;
  statusTone_ = text.empty() ? 0 : tone;
  label->setText(QString::fromStdString(text));
  label->setStyleSheet(statusTone_ == kToneProblem   ? QStringLiteral("color: #b00000; font-weight: bold;")
                       : statusTone_ == kToneGood    ? QStringLiteral("color: #006000; font-weight: bold;")
                       : statusTone_ == kToneCaution ? QStringLiteral("color: #b06000; font-weight: bold;")
                                                     : QString());
}

void GuiApp::ShowGoodStatus(const std::string& text) { SetStatus(text, 1); }

// -1 stands for no progress; JobEnded takes a value of 0 or more as a bar that is in use.
void GuiApp::ClearBars() {
  for (int row = 1; row <= 8; ++row) panel.SetCpuProgress(row, -1);
}

std::string GuiApp::CpuName(std::size_t index) const {
  // The connect's record keeps the names after the clearing operations.
  const auto& c = loader.rec.outcome.connect;
  // Both limits are needed: cpusFound tells how many names the connect filled in, and the array's
  // size bounds the access. Beyond either, index 2 becomes "CPU 3".
  if (index < c.cpusFound && index < c.cpus.size()) return NameText(c.cpus[index].name);
  return "CPU " + std::to_string(index + 1);
}

// Empty until the scan has located something. With node 5 and CPU address 7 the index is 2, shown
// as position 3; an address not above the node gives position 1. The total comes from the record's
// CPU counter.
std::string GuiApp::ScanPosition() const {
  const auto& c = loader.rec.outcome.connect;
  if (!c.located) return {};
  // Index 0 is named by its CPU address, every further index as node + index.
  const int index = c.cpuAddress > c.node ? c.cpuAddress - c.node : 0;
  return "position " + std::to_string(index + 1) + " of " + std::to_string(loader.rec.ubMcCpuCounter);
}

void GuiApp::Stop() {
  // Read before the key is passed on, as handling it may end the sequence. The key goes to the
  // sequencer in either case; only the note on the status line depends on a run.
  const bool running = panel.GetWaitCursorState();
  loader.cmd.MAIN_Callback(MainPanel(), EVENT_KEYPRESS, nullptr, VAL_ESC_VKEY, 0);
  if (!running) return;
  if (job_ == Job::Connect) {
    // With the flag set, Refresh writes no further scan positions, which would otherwise replace
    // this note at the next CPU.
    stopAsked_ = true;
    SetStatus("stopping at the next CPU position\u2026", 0);
  } else if (job_ == Job::Flash) {
    // A CPU left half-written would hold no application: the run ends once
    // the CPU it is at has been finished and verified.
    SetStatus("stopping after CPU " + CpuName(loader.mcycle.FlashControlCpu()) + "\u2026", 0);
  }
}

// Gives the text ShowRows last put in the table and works out nothing anew. Rows count from 1, and
// a row outside 1..8 gives an empty text.
std::string GuiApp::CpuStateText(int row) const {
  if (row < 1 || row > 8) return {};
  return shownStates_[static_cast<std::size_t>(row - 1)];
}

// May be called as often as wanted: each block acts only when its sequence number differs from the
// one seen last, so a start is noticed once. The port loss, the scan position and the end of the
// job follow in that order, and the rows come last.
void GuiApp::Refresh(bool now) {
  const auto& r = loader.rec;
  const auto& out = r.outcome;
  // Worked out ahead of the blocks below, which store the new numbers and would hide the change
  // from the row update at the end.
  const bool began = out.connect.seq != seenConnectSeq_ || loader.interp.lastOpen.seq != seenOpenSeq_ ||
                     out.flashSeq != seenFlashSeq_ || out.resetSeq != seenResetSeq_;
  if (out.connect.seq != seenConnectSeq_) {
    seenConnectSeq_ = out.connect.seq;
    rows_ = Rows::Records;
    job_ = Job::Connect;
    jobClock_.start();
    stopAsked_ = false;
    shownPosition_.clear();
  }
  if (loader.interp.lastOpen.seq != seenOpenSeq_) {
    seenOpenSeq_ = loader.interp.lastOpen.seq;
    // A new file: what each CPU needs for it, from the records.
    if (rows_ == Rows::Run) rows_ = Rows::Records;
    ShowFirmwareFile();
    // A file opened on a connected node says at once what it holds for CPUs the node lacks.
    if (job_ == Job::None && statusTone_ != kToneProblem) {
      // Skipped while a job runs, as the end of a connect or flash reports such images itself, and
      // while a problem is showing. A file that fits the node takes away an earlier caution but
      // leaves other texts alone.
      const std::vector<std::string> unused = ImagesWithoutCpu(r);
      if (!unused.empty()) SetStatus(UnusedImagesText(unused), kToneCaution);
      else if (statusTone_ == kToneCaution) SetStatus("", kTonePlain);
    }
  }
  if (out.flashSeq != seenFlashSeq_) {
    seenFlashSeq_ = out.flashSeq;
    rows_ = Rows::Run;
    job_ = Job::Flash;
    jobClock_.start();
    // The losses counted so far are the baseline: only a higher or otherwise different count later
    // on means that the port was lost during this run.
    lossesAtRunStart_ = loader.uart.loss().count;
    runPortLost_ = false;
    ClearBars();
    SetStatus("", 0);
  }
  if (out.resetSeq != seenResetSeq_) {
    seenResetSeq_ = out.resetSeq;
    job_ = Job::Reset;
    jobClock_.start();
    ClearBars();
    SetStatus("", 0);
  }
  // Tested before the job's end is handled, so JobEnded already knows of a loss noticed in the
  // same call. The flag stays set until the next flash run starts, because ShowRows goes on using
  // it for the failure cause.
  if (job_ == Job::Flash && loader.uart.loss().count != lossesAtRunStart_) runPortLost_ = true;
  if (job_ == Job::Connect && !stopAsked_) {
    const std::string pos = ScanPosition();
    // The position shows unless the status line already says why the port failed.
    if (!pos.empty() && pos != shownPosition_ && statusTone_ != 2) SetStatus("Connecting: " + pos, 0);
    // Noted even when a problem kept the position off the status line, so only a further position
    // is written later.
    shownPosition_ = pos;
  }
  bool ended = false;
  // Asked after the blocks above, so a sequence that began and settled between two calls still
  // gets its result. job_ goes back to None first, which keeps the result from being reported
  // twice.
  if (job_ != Job::None && loader.cmd.IsSettled()) {
    const Job job = job_;
    job_ = Job::None;
    JobEnded(job);
    ended = true;
  }
  // The states are a handful of comparisons and texts per row: not on every
  // 2 ms tick, but at once when something began or ended.
  if (now || began || ended || !rowsClock_.isValid() || rowsClock_.hasExpired(kRowsEveryMs)) {
    // An early update restarts the clock as well, so the next timed one waits the full
    // kRowsEveryMs from here.
    rowsClock_.start();
    ShowRows();
  }
}

void GuiApp::ShowRows() {
  const auto& r = loader.rec;
  // The cause concerns the whole run, so it is worked out once for the eight rows, and only when
  // they show a run.
  const std::string cause = rows_ == Rows::Run ? RunFailureCause(r, runPortLost_) : std::string();
  for (int row = 1; row <= 8; ++row) {
    const auto i = static_cast<std::size_t>(row - 1);
    const CpuRowState st = rows_ == Rows::Nothing ? CpuRowState{} : CpuRowStateOf(r, i, rows_ == Rows::Run, cause);
    // Only the text is compared, and the colour is written along with a changed text. Two states
    // that follow each other with different tones therefore need different texts.
    if (st.text == shownStates_[i]) continue;
    shownStates_[i] = st.text;
    panel.SetTableCellVal(MainPanel(), MAIN_CPU_TABLE, CPU_TABLE_STATE_COLUMN, row, st.text);
    panel.SetTableCellColor(MainPanel(), MAIN_CPU_TABLE, CPU_TABLE_STATE_COLUMN, row, ToneColour(st.tone));
  }
}

// Refresh calls this once for each job that has settled, after clearing job_. Each case reads the
// outcome record and words the result; a flash or reset whose state is none of those handled here
// leaves the status line as it is.
void GuiApp::JobEnded(Job job) {
  const auto& r = loader.rec;
  const auto& out = r.outcome;
  // Rounded to the nearest second: 12,400 ms gives 12 and 12,500 ms gives 13.
  const long seconds = std::lround(static_cast<double>(jobClock_.elapsed()) / 1000.0);
  switch (job) {
    case Job::None: return;
    case Job::Connect: {
      const auto& c = out.connect;
      // A stopped scan leaves a partial node: the images of the CPUs it did
      // not reach are unused like those of CPUs the node does not have.
      const std::vector<std::string> unused = ImagesWithoutCpu(r);
      // The stop is tested before the state, so a stopped scan is reported as stopped whatever
      // state the record holds. Finding no CPU at all makes it a problem; otherwise images without
      // a CPU make it a caution.
      if (c.aborted) {
        const std::string text = "Scan stopped: " + Plural(c.cpusFound, "CPU", "CPUs") + " found before the stop";
        if (!c.cpusFound) SetStatus(text, kToneProblem);
        else if (!unused.empty()) SetStatus(text + "; " + UnusedImagesText(unused), kToneCaution);
        else SetStatus(text, kTonePlain);
      } else if (c.state == RunState::Ok) {
        // A problem that came up during the scan stays on the line even though the connect
        // succeeded.
        if (statusTone_ != kToneProblem) {
          if (!unused.empty()) SetStatus("Connected; " + UnusedImagesText(unused), kToneCaution);
          else SetStatus("", kTonePlain);
        }
      } else if (statusTone_ != 2) {
        // Whatever the port said stays; otherwise where the scan gave up.
        const std::string pos = ScanPosition();
        // At position 3 of 8 with an unclear probe this reads "Connect failed at position 3 of 8:
        // the probe there got no clear answer". If the scan located nothing, the position is left
        // out.
        SetStatus("Connect failed" + (pos.empty() ? std::string() : " at " + pos) +
                      (c.unclearProbe ? ": the probe there got no clear answer" : ""),
                  2);
      }
      return;
    }
    case Job::Flash: {
      if (out.flash == RunState::Ok) {
        int flashed = 0, skipped = 0, erased = 0;
        for (const auto& cpu : out.cpu) {
          flashed += cpu.action == CpuAction::Flashed;
          skipped += cpu.action == CpuAction::Skipped;
          erased += cpu.action == CpuAction::Erased;
        }
        std::string text;
        if (out.eraseOnly) {
          text = std::to_string(erased) + " erased";
        } else {
          // Two flashed and one skipped in 41 s give "2 flashed, 1 up to date, 41 s". With all
          // three counts at 0 it still says "0 flashed", so the text does not begin with the comma
          // added below.
          if (flashed || (!skipped && !erased)) text = std::to_string(flashed) + " flashed";
          if (skipped) text += (text.empty() ? "" : ", ") + std::to_string(skipped) + " up to date";
          // An image that only erases leaves its CPU erased.
          if (erased) text += (text.empty() ? "" : ", ") + std::to_string(erased) + " erased";
        }
        text += ", " + std::to_string(seconds) + " s";
        // Green only when the whole file went somewhere: an image no CPU took is no success.
        const std::vector<std::string> unused = out.eraseOnly ? std::vector<std::string>() : ImagesWithoutCpu(r);
        if (!unused.empty()) SetStatus(text + "; " + UnusedImagesText(unused), kToneCaution);
        else ShowGoodStatus(text);
        return;
      }
      if (out.flash == RunState::Stopped) {
        int done = 0, untouched = 0;
        std::size_t last = 0;
        // Limited to the size of the outcome array, which may be smaller than the connected count.
        const std::size_t connected = std::min<std::size_t>(r.ubMcConnectedCpuCnt, kOutcomeCpus);
        for (std::size_t i = 0; i < connected; ++i) {
          if (out.cpu[i].action == CpuAction::None) {
            ++untouched;
          } else {
            // Whatever was done to a CPU counts as done, a skip included. With four CPUs connected
            // and the first two handled, last is 1 and the text says 2 done and 2 not touched.
            ++done;
            last = i;
          }
        }
        SetStatus("Stopped after CPU " + CpuName(last) + ": " + std::to_string(done) + " done, " +
                      std::to_string(untouched) + " not touched, " + std::to_string(seconds) + " s",
                  0);
        return;
      }
      if (out.flash != RunState::Failed) return;
      // kOutcomeCpus is one past the last index and stands for "no CPU to blame". The loop ends at
      // the first CPU that failed or had no image.
      std::size_t failed = kOutcomeCpus;
      for (std::size_t i = 0; i < kOutcomeCpus && failed == kOutcomeCpus; ++i)
        if (out.cpu[i].action == CpuAction::Failed || out.cpu[i].action == CpuAction::NoImage) failed = i;
      // The general cause gives way to a more exact one, and the first match below wins. After a
      // lost port a failed bootloader update is not named as the cause, since RunFailureCause has
      // been told of the loss.
      std::string cause = RunFailureCause(r, runPortLost_);
      if (out.bootImageOverUdp) cause = "a bootloader update image needs the serial link";
      else if (out.bootUpdateFailed && !runPortLost_) cause = "bootloader update failed";
      else if (failed < kOutcomeCpus && out.cpu[failed].action == CpuAction::NoImage) cause = "no image in file";
      SetStatus("FAILED: " + (failed < kOutcomeCpus ? CpuName(failed) + ": " : std::string()) + cause, 2);
      // The bar of the CPU it failed on stays where it stopped, red, with the cause.
      const int row = static_cast<int>(failed) + 1;
      // The range test comes first, because without a failed CPU the row would lie beyond the
      // outcome array. A CPU that failed before its bar appeared has a negative progress and gets
      // no bar, only its row state and the status text.
      if (failed < kOutcomeCpus && panel.CpuProgress(row) >= 0)
        panel.FailCpuProgress(row, QString::fromStdString(Format("failed at %d %%: %s", panel.CpuProgress(row), cause.c_str())));
      return;
    }
    case Job::Reset: {
      // The flag is used up here, so a later reset that has nothing to do with Exit does not carry
      // the hint about quitting.
      const bool forExit = exitReset_;
      exitReset_ = false;
      rows_ = Rows::Nothing;  // the CPUs have restarted and the link is given up
      if (out.reset == RunState::Ok) {
        ShowGoodStatus(Plural(out.cpusReset, "CPU", "CPUs") + " reset, " + std::to_string(seconds) + " s");
      } else if (out.reset == RunState::Failed) {
        std::string text = "FAILED: ";
        // A negative resetFailedCpu means that no single CPU failed to answer; the reset then
        // failed for want of a link.
        if (out.resetFailedCpu >= 0) text += CpuName(static_cast<std::size_t>(out.resetFailedCpu)) + ": no answer to the reset";
        else text += "reset: no link to the target";
        if (forExit) text += "; the program did not quit (Exit quits without a reset now)";
        SetStatus(text, 2);
      }
      return;
    }
  }
}

void GuiApp::ShowFirmwareFile() {
  auto* label = qobject_cast<QLabel*>(panel.Control(MainPanel(), MAIN_FW_FILE_INFO));
  if (!label) return;
  const auto& r = loader.rec;
  const OpenResult& o = loader.interp.lastOpen;
  const QString path = QString::fromStdString(o.path);
  const QString name = QFileInfo(path).fileName();
  QString text;
  if ((r.ubMcFlag1 & MFX_FIRMWARE_OPEN) && !name.isEmpty()) {
    const std::string version = NameText(r.ContData.chVersion);
    const std::string date = NameText(r.ContData.chDate);
    text = name;
    // An open file without a container version is described as a single image; the date follows in
    // both cases if there is one.
    if (!version.empty()) text += QStringLiteral("   container version ") + QString::fromStdString(version);
    else text += QStringLiteral("   (a single image)");
    if (!date.empty()) text += QStringLiteral(", ") + QString::fromStdString(date);
  } else if (!name.isEmpty() && o.end != OpenEnd::Opened && o.end != OpenEnd::None && o.end != OpenEnd::Aborted) {
    // Reached only when an open ended in a real failure, as success, no attempt and a cancelled
    // one are ruled out above. Both values go into one arg call, which fills the places in a
    // single pass, so a file name that contains "%2" is left as it is.
    text = QStringLiteral("No firmware file open (%1: %2)").arg(name, QString::fromUtf8(OpenEndReason(o.end)));
  } else if (!(r.ubMcFlag1 & MFX_FIRMWARE_OPEN)) {
    text = QStringLiteral("No firmware file open");
  } else {
    return;  // a cancelled open leaves the open file as it is
  }
  label->setText(text);
  label->setToolTip(path);
}

int GuiApp::Run() { return loader.cmd.Run(); }

// Needs the main panel, so Start has to come first. During the 200 ms other events and timers are
// handled too, and the window may change before it is rendered.
bool GuiApp::Screenshot(const QString& pngPath) {
  // Run the event loop briefly: the layout settles and the timers move any
  // queued display entries onto the panel.
  QEventLoop settle;
  QTimer::singleShot(200, &settle, &QEventLoop::quit);
  settle.exec();
  return panel.RenderPanel(MainPanel(), pngPath);
}

// Clicks the button as a user would, so the callback wired to it runs. False means that the terms
// are not showing and nothing was clicked.
bool GuiApp::AcceptTerms() {
  auto* accept = qobject_cast<QAbstractButton*>(panel.Control(loader.rec.panelIntro, INTRO_CMD_ACCEPT));
  if (!accept || !accept->isVisible()) return false;
  accept->click();
  // Objects handed to deleteLater during the click would otherwise wait for the event loop; this
  // has them deleted before the method returns.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

std::string GuiApp::SettingsPath() const { return system_.ProgramDirectory() + "/" + kSettingsFileName; }

void GuiApp::RefreshRingLabels() {
  auto* ring = qobject_cast<QComboBox*>(panel.Control(MainPanel(), MAIN_RING_CONNECT));
  if (!ring) return;
  for (int i = 0; i < ring->count(); ++i) {
    const int value = ring->itemData(i).toInt();
    // Only the values 1 to 8 are COM ports; the other entries keep their text and tooltip.
    if (value < 1 || value > 8) continue;
    const std::string path = loader.rec.host.ComDevice(static_cast<unsigned>(value));
    const std::string device = DescribeDevice(path);
    const bool present = DevicePresent(path, device);
    // The number and a short name; the whole path (and where a link leads) in the tooltip.
    QString text = QStringLiteral("COM%1  %2").arg(value).arg(QString::fromStdString(ShortDeviceName(path)));
    if (!present) text += QStringLiteral(" (missing)");
    ring->setItemText(i, text);
    // The number goes in first and the device text last, so a "%" in a path is not taken for a
    // place to fill.
    ring->setItemData(i, QStringLiteral("COM%1: %2").arg(value).arg(QString::fromStdString(device)), Qt::ToolTipRole);
  }
  const int current = ring->currentIndex();
  // The closed ring shows the current entry's tooltip, so a shortened name can still be read in
  // full. An entry that has none gets the general text.
  ring->setToolTip(current >= 0 && ring->itemData(current, Qt::ToolTipRole).isValid()
                       ? ring->itemData(current, Qt::ToolTipRole).toString()
                       : QStringLiteral("Link to the node: a COM port or the UDP gateway"));
  // The closed ring stays compact; its list is as wide as its longest entry.
  ring->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  ring->setMinimumContentsLength(16);
  // Measured after the loop, so that the width fits the labels just written.
  ring->view()->setMinimumWidth(ring->view()->sizeHintForColumn(0) + 32);
}

void GuiApp::ScanDevices() {
  devices_ = ScanSerialDevices(scanRoots);
  auto* combo = qobject_cast<QComboBox*>(panel.Control(SettingsPanel(), SETT_COM_DEVICE));
  if (!combo) return;
  // Clearing the list also empties the edit field, so a text the user has typed is put aside and
  // restored below.
  const QString typed = combo->currentText();
  combo->clear();
  for (const SerialDevice& d : devices_) {
    const std::string shown = d.target.empty() ? d.path : d.path + " -> " + d.target;
    combo->addItem(QString::fromStdString(shown), QString::fromStdString(d.path));
  }
  // Adding to an empty combo box selects its first entry, and -1 takes that back. This comes
  // before the text is restored, since a change of index rewrites the edit field.
  combo->setCurrentIndex(-1);
  combo->setEditText(typed);
  combo->view()->setMinimumWidth(combo->view()->sizeHintForColumn(0) + 32);
}

void GuiApp::ShowComChoice(int com) {
  if (com < 1 || com > 8) return;
  panel.SetCtrlVal(SettingsPanel(), SETT_COM_NUMBER, com);
  // COM1 is at index 0, hence the range test above. An empty entry means that no device was
  // assigned, and the name ComDevice gives for it is then marked as the default.
  const auto& configured = loader.rec.host.comDevices[static_cast<std::size_t>(com - 1)];
  const std::string device = loader.rec.host.ComDevice(static_cast<unsigned>(com));
  if (auto* combo = qobject_cast<QComboBox*>(panel.Control(SettingsPanel(), SETT_COM_DEVICE))) {
    combo->setCurrentIndex(-1);
    combo->setEditText(QString::fromStdString(device));
  }
  SetComStatus("COM" + std::to_string(com) + " uses " + device + (configured.empty() ? " (default)" : ""), false);
}

bool GuiApp::AssignComDevice(int com, const std::string& device) {
  auto& r = loader.rec;
  // The namespace is needed: inside the class the plain name would find this method and not the
  // free function. The writer passed in captures by reference, so it may be used only during this
  // call.
  const ComAssignment a = fwl::AssignComDevice(
      com, device, SettingsPath(), panel.GetWaitCursorState(), r.UserData, r.host, loader.hmi,
      [&](const std::string& path, std::string& error) { return WriteComSetting(path, com, device, error); });
  // The link list shows the assigned devices, so its labels are renewed only when the assignment
  // was accepted.
  if (a.assigned) RefreshRingLabels();
  SetComStatus(a.status, !a.assigned);
  return a.assigned;
}

void GuiApp::SetComStatus(const std::string& text, bool problem) {
  if (auto* label = qobject_cast<QLabel*>(panel.Control(SettingsPanel(), SETT_COM_STATUS))) {
    label->setText(QString::fromStdString(text));
    label->setStyleSheet(problem ? QStringLiteral("color: #b00000;") : QString());
  }
}

void GuiApp::ShowStatus(const std::string& text, bool problem) {
  auto* label = qobject_cast<QLabel*>(panel.Control(MainPanel(), MAIN_STATUS_LINE));
  // A text that already shows is left alone together with its tone, so a failure reported again
  // and again does not set the label anew each time.
  if (!label || label->text() == QString::fromStdString(text)) return;
  SetStatus(text, problem ? 2 : 0);
}

// Empty when the label is missing as well as when it shows nothing, so callers can compare the
// text without a test of their own.
std::string GuiApp::StatusText() const {
  auto* label = qobject_cast<QLabel*>(panel.Control(MainPanel(), MAIN_STATUS_LINE));
  return label ? label->text().toStdString() : std::string();
}

}  // namespace fwl
