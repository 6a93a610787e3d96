/*
 * Turns the argument list into a filled CliOptions, or into one line of text that says what is
 * wrong with it. A local Parser binds the options to fields of the caller's struct and attaches
 * the checks that concern one value; ParseCommandLine runs it and then applies the rules that span
 * several options. HelpText builds the same Parser over a throwaway struct, so the help and the
 * accepted options come from one definition. CLI11 may have written some fields before a check
 * fails, so the struct is meaningful only when the returned text is empty.
 */
#include "app/cli/cli_options.h"

#include "app/cli/cli_system.h"
#include "app/cli/text_checks.h"
#include "files/node_number.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace fwl::cli {

namespace {

const char* const kDescription =
    "Loads firmware into the CPUs of a controller node over a COM port or the node's\n"
    "Ethernet gateway, without a window: for scripts and production lines.";

// The lines are broken by hand, as this text does not pass through Wrap. The exit code table
// repeats the kExit constants of the header, so a change to one needs the same change in the
// other.
const char* const kFooter =
    "Order of the actions: start-up (terms of use accepted), the settings panel's\n"
    "values, open, node number and connect, flash or erase, reset, save log, exit.\n"
    "When an action fails, the later target actions are not started; the log is\n"
    "still saved. At the exit the question \"Reset before Quit?\" is answered no\n"
    "(with --reset the targets have been reset already and it is not asked).\n"
    "\n"
    "Output: stdout is the log window, line for line (with --json - the log goes\n"
    "to stderr and the result document to stdout). stderr carries one line per\n"
    "failure with its cause and, on a terminal only, a live progress line while a\n"
    "CPU is programmed.\n"
    "\n"
    "Ctrl-C while a sequence runs asks it to stop, as Escape does in the window: a\n"
    "connect stops at the next CPU position, a flash or erase once the CPU in\n"
    "progress is finished and verified. A second Ctrl-C closes the link at once and\n"
    "leaves that CPU without an application. Either way the log is saved\n"
    "(--save-log) and the run ends with code 130.\n"
    "\n"
    "--line FILE runs every node the file names at once, each with its own link,\n"
    "settings and log (--log-dir); the file is checked whole first. Exit 0 only\n"
    "if every node succeeded. --events writes JSON Lines (the schema is\n"
    "schemas/events.schema.json), --json one document (schemas/result.schema.json).\n"
    "\n"
    "Exit codes:\n"
    "  0    every action succeeded\n"
    "  1    an action failed (its cause is on stderr)\n"
    "  2    usage error: nothing was started and nothing sent to a target\n"
    "  130  interrupted (Ctrl-C)\n"
    "\n"
#ifdef _WIN32
    "--list-ports lists the COM ports registered with Windows\n"
    "(HARDWARE\\DEVICEMAP\\SERIALCOMM) with their names in the device manager.\n"
#else
    "For tests: --list-ports looks in $FWL_SERIAL_BY_ID_DIR instead of\n"
    "/dev/serial/by-id and in $FWL_SERIAL_DEV_DIR instead of /dev.\n"
#endif
    "\n"
    "Examples:\n"
    "  Flash node 3 on a USB adapter by its stable name, then reset it:\n"
    "    fwloader-cli --com 1 --node 3 --open firmware.fct --flash --reset \\\n"
    "      --device /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3B7Q-if00-port0\n"
    "  Flash node 3 through its Ethernet gateway:\n"
    "    fwloader-cli --udp 192.168.1.10 --node 3 --open firmware.fct --flash\n"
    "  Check that every CPU holds the file's firmware, writing nothing:\n"
    "    fwloader-cli --com 1 --node 3 --open firmware.fct --verify\n"
    "  Flash every node of a production line, one log file per node:\n"
    "    fwloader-cli --line line.json --log-dir logs --json line-result.json\n"
    "  Erase every CPU and keep the result as JSON:\n"
    "    fwloader-cli --com 1 --node 3 --erase --json result.json\n";

// The device a COM port stands for when the settings name none.
#ifdef _WIN32
const char* const kDefaultDevice = "COM<N>";
#else
// Text for the help of --device only, nothing opens it. The pattern counts from zero: COM 1 stands
// for /dev/ttyS0.
const char* const kDefaultDevice = "/dev/ttyS<N-1>";
#endif

// The node-number text as the node field takes it; the window checks its
// field with the same words.
std::string CheckNode(std::string& text) { return NodeNumberProblem(text); }

// Follows the CLI11 validator convention used by the checks here: an empty result accepts the
// value, anything else becomes the error message.
std::string CheckIpv4(std::string& text) {
  return IsIpv4(text) ? std::string() : "'" + text + "' is not an IPv4 address A.B.C.D with parts 0..255";
}

// Help texts wrapped to the description column, so that --help fits 80 columns.
constexpr std::size_t kNameColumn = 30;
// 80 - 30 = 50 characters for each line of description.
constexpr std::size_t kTextWidth = 80 - kNameColumn;

// Greedy word wrap: a word joins the current line if it still fits with its blank, else it opens
// the next line. With 45 characters on the line a word of 4 fits (45 + 1 + 4 = 50); with 46 it
// moves down. A word longer than 50 is not split and gets a line to itself.
std::string Wrap(const std::string& text) {
  std::string out, line, word;
  auto flush = [&] {
    // Several blanks in a row reach this with no word collected, so they collapse into one.
    if (word.empty()) return;
    if (!line.empty() && line.size() + 1 + word.size() > kTextWidth) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ') flush();
    else word += c;
  }
  // The last word has no blank after it and would be lost without this call.
  flush();
  return out + line;
}

// Options are shown with their value text only (no type names, needs or excludes).
class HelpFormatter : public CLI::Formatter {
 public:
  // CLI11 places this text directly behind the option names, hence the leading blank. Options
  // without a value text, such as the flags, add nothing.
  std::string make_option_opts(const CLI::Option* opt) const override {
    return opt->get_option_text().empty() ? std::string() : " " + opt->get_option_text();
  }
};

std::string CheckName(std::string& text) {
  return IsNodeName(text) ? std::string() : "'" + text + "' is not a name (1 to 64 letters, digits, '-', '_' and '.')";
}

// The CLI11 app keeps references to fields of the CliOptions given to the constructor, so that
// struct must outlive the Parser.
struct Parser {
  CLI::App app{kDescription, "fwloader-cli"};
  // Holds "on" or "off" as typed and stays empty when the option is absent. ParseCommandLine
  // converts it, so that "not given" remains different from "off".
  std::string blockMode;

  explicit Parser(CliOptions& o) {
    app.footer(kFooter);
    app.formatter(std::make_shared<HelpFormatter>());
    // The width belongs to the formatter object, so it is set after the formatter has been
    // replaced; the other way round it would be lost with the old one.
    app.get_formatter()->column_width(kNameColumn);
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.add_flag("--version", o.version, Wrap("Print the program version and the software revision, then exit"));
    app.add_flag("--list-ports", o.listPorts, Wrap("List the serial devices present and the device each COM port (settings file) maps to, "
                 "then exit"));

    app.add_option("--level", o.level, Wrap("Access level: 0 normal, 9 service level"))
        ->check(CLI::IsMember({0, 9}))
        ->option_text("0|9");
    app.add_option("--settings-dir", o.settingsDir, Wrap("Folder that holds Tessarin.ini (default: the program's folder)"))
        ->option_text("DIR");

    const char* link = "Link";
    // The pointer is kept because --device and --udp refer to this option below. DoConnect indexes
    // the device table with N - 1, so a wider range here has to match the size of that table.
    auto* com = app.add_option("--com", o.com, Wrap("Connect through COM port N"))
                    ->check(CLI::Range(1, 8))
                    ->option_text("1..8")
                    ->group(link);
    app.add_option("--device", o.device, Wrap(std::string("Device of that COM port for this run (instead of the settings' comN= or ") + kDefaultDevice + ")"))
        ->needs(com)
        ->option_text("PATH")
        ->group(link);
    // The exclusion works in both directions, whichever of the two options is typed first, so a
    // run has at most one link.
    auto* udp = app.add_option("--udp", o.udp, Wrap("Connect through the node's Ethernet gateway at this address"))
                    ->check(CLI::Validator(CheckIpv4, "A.B.C.D", "IPV4"))
                    ->option_text("A.B.C.D")
                    ->excludes(com)
                    ->group(link);
    // DoConnect narrows both port numbers to 16 bits; the ranges here keep that conversion free of
    // loss. Zero is accepted only for the local port, where it has a meaning of its own.
    app.add_option("--gateway-port", o.gatewayPort, Wrap("UDP port of the gateway (default: settings file, else 49152)"))
        ->check(CLI::Range(1, 65535))
        ->needs(udp)
        ->option_text("P")
        ->group(link);
    app.add_option("--local-port", o.localPort, Wrap("Local UDP port (default: settings file, else 49153; 0 = any free port)"))
        ->check(CLI::Range(0, 65535))
        ->needs(udp)
        ->option_text("P")
        ->group(link);
    // Kept as text, since the runner types it into the node field unchanged and the connect code
    // reads the field.
    app.add_option("--node", o.node, Wrap("Node number, as typed into the node field (26 or 0x1A); default 0"))
        ->check(CLI::Validator(CheckNode, "0..255", "NODE"))
        ->option_text("N")
        ->group(link);

    const char* sett = "Settings panel (not stored; defaults in brackets)";
    // The order has to match CliOptions::time: entry 0 belongs to --time1, which fills time[0],
    // and so on up to entry 4 for --time5.
    const char* timeHelp[5] = {
        "Time1: a request must be complete this long after its first byte; watched by the target [50]",
        "Time2: the first answer byte must arrive this long after a request; watched here [200]",
        "Time3: an answer must be complete this long after its first byte; watched here [200]",
        "Time4: a block's first byte must follow the block acknowledge within this time; watched by the "
        "target [2000]",
        "Time5: a block must be complete this long after its first byte; watched by the target [1000]"};
    for (int i = 0; i < 5; ++i) {
      app.add_option("--time" + std::to_string(i + 1), o.time[i], Wrap(timeHelp[i]))
          ->check(CLI::Range(0, 65535))
          ->option_text("MS")
          ->group(sett);
    }
    app.add_option("--retries", o.retries, Wrap("Repetitions of a request after a fault [5]"))
        ->check(CLI::Range(0, 100))
        ->option_text("0..100")
        ->group(sett);
    // DoSettings maps 9600 and 19200 to their own ring entries and treats every other value as
    // 38400. A further rate needs a case there as well as an entry here.
    app.add_option("--baud", o.baud, Wrap("Line rate agreed with the target on a COM port [38400]"))
        ->check(CLI::IsMember({9600, 19200, 38400}))
        ->option_text("9600|19200|38400")
        ->group(sett);
    app.add_option("--block-mode", blockMode, Wrap("Block mode on the COM port [on]"))
        ->check(CLI::IsMember({"on", "off"}))
        ->option_text("on|off")
        ->group(sett);
    app.add_option("--connect-attempts", o.connectAttempts,
                   Wrap("How often a connect that ends in \"cannot connect to Target\" is made in all, the link "
                        "chosen again each time [1]"))
        ->check(CLI::Range(1, 10))
        ->option_text("1..10")
        ->group(sett);
    // A plain flag can only switch the stepping on. Without it the runner leaves the check box as
    // the settings panel shows it.
    app.add_flag("--fast", o.fast, Wrap("Answer-driven stepping: the next step runs as soon as its answer is complete, "
                 "not on the next 2 ms tick; same requests, time-outs and retries [off]"))
        ->group(sett);

    const char* act = "Actions (in this order)";
    app.add_option("--open", o.openFile, Wrap("Open a firmware file: a container (.fct); at level 9 also an image file (.bin)"))
        ->option_text("FILE")
        ->group(act);
    // The pointers to flash and erase serve the exclusions below. Together these cover all three
    // pairs of flash, erase and verify, so the runner can rely on at most one target action being
    // set.
    auto* flash = app.add_flag("--flash", o.flash, Wrap("Flash every connected CPU (needs --open and a link)"))->group(act);
    auto* erase = app.add_flag("--erase", o.erase, Wrap("Erase the application of every connected CPU (needs a link)"))
                      ->excludes(flash)
                      ->group(act);
    app.add_flag("--verify", o.verify,
                 Wrap("Compare every connected CPU with the opened file without writing anything: current, differs, "
                      "application corrupt or no image; exit 0 only if every CPU is current (needs --open and a link)"))
        ->excludes(flash)
        ->excludes(erase)
        ->group(act);
    app.add_flag("--require-all-cpus", o.requireAllCpus,
                 Wrap("With --flash: an image in the file for a CPU name that no connected CPU has fails the run "
                      "(exit 1); without it such an image is only named on stderr. Recommended on production lines"))
        ->group(act);
    app.add_flag("--reset", o.reset, Wrap("Reset every connected CPU (needs a link)"))->group(act);
    app.add_option("--save-log", o.saveLog, Wrap("Save the log window to FILE before the exit"))
        ->option_text("FILE")
        ->group(act);
    // The check runs while the arguments are parsed, so a target it refuses ends as a usage error
    // before any step has started.
    app.add_option("--json", o.json, Wrap("Write a result document (JSON) to FILE, or to stdout with -"))
        ->check(CLI::Validator(CheckWritable, "FILE|-", "WRITABLE"))
        ->option_text("FILE|-")
        ->group("Output");
    app.add_option("--events", o.events, Wrap("Write the run's events as JSON Lines to FILE, or to stdout with -"))
        ->check(CLI::Validator(CheckWritable, "FILE|-", "WRITABLE"))
        ->option_text("FILE|-")
        ->group("Output");
    // The default name "node" is also what ParseCommandLine compares with to notice that --name
    // was used together with --line.
    app.add_option("--name", o.name, Wrap("The node's name in the result document and the events [node]"))
        ->check(CLI::Validator(CheckName, "NAME", "NAME"))
        ->option_text("NAME")
        ->group("Output");

    const char* lineGroup = "Production line";
    app.add_option("--line", o.line, Wrap("Run every node of this line file (JSON) at once; the file names the nodes, "
                                          "their links and settings, the firmware and the actions"))
        ->option_text("FILE")
        ->group(lineGroup);
    app.add_option("--log-dir", o.logDir, Wrap("With --line: one log file per node in DIR (NAME.log)"))
        ->option_text("DIR")
        ->group(lineGroup);
  }
};

}  // namespace

// Parses first, then tests the combinations in a fixed order and reports the first broken rule
// only. An empty argument list passes, and so does a link without any action, which just connects
// and reports.
std::string ParseCommandLine(const std::vector<std::string>& args, CliOptions& o) {
  Parser p(o);
  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // CallForHelp is itself derived from ParseError, so it has to be caught first; otherwise --help
  // would be reported as a usage error.
  try {
    p.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    o.help = true;
    return {};
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    // CLI11 messages can span several lines, while the caller is promised one.
    if (const auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
    return what;
  }
  if (!p.blockMode.empty()) o.blockMode = p.blockMode == "on";
  // The information options end the checks here, so --version together with --flash is accepted
  // although no file and no link are given.
  if (o.help || o.version || o.listPorts) return {};
  // Both writers on one target would mix their output; this includes "-" for both, where they
  // would share stdout.
  if (!o.json.empty() && o.json == o.events) return "--json and --events cannot both write to " + o.json;

  // Whatever the line file supplies is refused here instead of overriding the file. --device,
  // --gateway-port and --local-port need no test of their own: each requires --com or --udp, which
  // HasLink already sees.
  if (!o.line.empty()) {
    // The line file names the links, the firmware and the actions.
    if (o.HasLink() || !o.node.empty() || o.HasSettings() || !o.openFile.empty() || o.HasTargetAction() || o.reset ||
        o.requireAllCpus || !o.saveLog.empty() || o.name != "node")
      return "--line takes the nodes, links, settings, firmware and actions from its file; only --level, "
             "--settings-dir, --log-dir, --json and --events go with it";
    return {};
  }
  if (!o.logDir.empty()) return "--log-dir goes with --line";

  if (o.flash && (o.openFile.empty() || !o.HasLink())) return "--flash needs --open FILE and a link (--com or --udp)";
  if (o.erase && !o.HasLink()) return "--erase needs a link (--com or --udp)";
  if (o.reset && !o.HasLink()) return "--reset needs a link (--com or --udp)";
  if (o.verify && (o.openFile.empty() || !o.HasLink())) return "--verify needs --open FILE and a link (--com or --udp)";
  if (o.requireAllCpus && !o.flash && !o.verify) return "--require-all-cpus goes with --flash or --verify";
  // The parser admits only levels 0 and 9, so "not 9" means level 0 here. With --open image.bin
  // the run is refused at this point unless --level 9 is given.
  if (!o.openFile.empty() && o.level != 9 && !IsContainerName(o.openFile))
    return "at access level 0 only .fct container files can be opened (use --level 9 for image files)";
  return {};
}

// The struct only gives the options something to bind to; nothing is parsed into it.
std::string HelpText() {
  CliOptions unused;
  Parser p(unused);
  return p.app.help();
}

}  // namespace fwl::cli
