/*
 * Runs the nodes of a production line at the same time, one thread per node, and sums up their
 * outcomes in one exit code and report. RunLine opens the logs first, starts a RunNode per slot,
 * joins the threads and only then closes the logs and gathers the reports. A slot belongs to one
 * thread while the threads run, so it needs no lock. What the threads share is the LineDisplay,
 * which guards its state and output with a mutex, and the event tee, to which the caller's sink
 * and that display are added.
 */
#include "app/cli/line_runner.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/cli/cli_runner.h"
#include "app/cli/cli_system.h"
#include "app/cli/platform_types.h"
#include "display/text_format.h"
#include "files/utf8_path.h"
#include "sequencer/firmware_loader.h"

namespace fwl::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives a field as text whatever its JSON type: strings come without quotes, other values in their
// JSON form, so the number 3 gives "3". A missing or null field gives an empty text, which callers
// use to leave parts out.
std::string Str(const EventFields& f, const char* key) {
  const auto it = f.find(key);
  if (it == f.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// One line per node: on a terminal redrawn in place as the node's events
// come; elsewhere one plain line per event. Failure lines go above the node
// lines. Called from every node's thread.
class LineDisplay : public EventSink {
 public:
  // The node list is fixed from here on, since its size is also the number of screen rows a redraw
  // moves the cursor over. The name column is as wide as the longest name, but at least 4.
  LineDisplay(std::FILE* out, bool live, const std::vector<std::string>& names) : out_(out), live_(live) {
    for (const auto& n : names) {
      State st;
      st.name = n;
      nodes_.push_back(st);
      width_ = std::max(width_, n.size());
    }
  }

  // Updates the node's state from the event, then redraws or prints a plain line. An event for a
  // name that is not in the list is dropped; a type with no branch here leaves the state alone but
  // still reaches the output step.
  void Emit(const std::string& node, const std::string& type, const EventFields& f) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    State* s = Find(node);
    if (!s) return;
    if (type == "run_start") s->phase = "starting";
    else if (type == "file_opened") s->phase = "file opened";
    else if (type == "link_opened") s->phase = "connecting";
    else if (type == "cpu_found") {
      ++s->cpusFound;
      s->phase = "connecting";
      s->detail = std::to_string(s->cpusFound) + " CPU(s) found";
    } else if (type == "cpu_started") {
      s->phase = Str(f, "action");
      s->cpu = Str(f, "name");
      s->detail.clear();
    } else if (type == "progress") {
      const double rate = f.value("bytes_per_second", 0.0);
      // The time left may be missing or not a number, and then stays "--:--". Otherwise it is cut
      // to whole seconds: 125.8 gives 125, shown as "2:05".
      const auto left = f.find("seconds_left");
      std::string leftText = "--:--";
      if (left != f.end() && left->is_number()) {
        const long secs = static_cast<long>(left->get<double>());
        leftText = Format("%ld:%02ld", secs / 60, secs % 60);
      }
      s->detail = Format("block %s/%s  %3d%%  %s  %s left", Str(f, "block").c_str(), Str(f, "blocks").c_str(),
                         f.value("percent", 0), RateText(rate).c_str(), leftText.c_str());
    } else if (type == "cpu_done") {
      const std::string verdict = Str(f, "verdict");
      s->detail = Str(f, "result") + (verdict.empty() ? "" : ": " + verdict);
      ++s->cpusDone;
    } else if (type == "reset") {
      s->phase = "reset";
      s->cpu.clear();
      s->detail = Str(f, "result");
    } else if (type == "run_end") {
      const std::string result = Str(f, "result");
      s->phase = result == "ok" ? "done" : result == "interrupted" ? "interrupted" : "FAILED";
      s->cpu.clear();
      s->detail = "exit " + Str(f, "exit_code");
    }
    // Off a terminal, progress is printed only when its quarter changes: integer division turns 0
    // to 24 percent into 0, 25 to 49 into 1 and 100 into 4. lastQuarter starts at -1, so a node's
    // first progress event is printed even at 0 percent.
    if (live_) {
      Redraw();
    } else if (type != "progress" || f.value("percent", 0) / 25 != s->lastQuarter) {
      if (type == "progress") s->lastQuarter = f.value("percent", 0) / 25;
      std::fprintf(out_, "%s: %s\n", node.c_str(), PlainText(type, f).c_str());
      std::fflush(out_);
    }
  }

  // A line for the person at the line that is no failure, above the node lines.
  void Note(const std::string& node, const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Wipes the drawn block: up one row per node, to the first column, then clear to the end of
    // the screen. Resetting drawn_ makes the next Redraw start at the cursor, below the message,
    // instead of moving up over it.
    if (live_ && drawn_) std::fprintf(out_, "\x1b[%zuA\r\x1b[J", nodes_.size());
    drawn_ = false;
    std::fprintf(out_, "%s: %s\n", node.c_str(), text.c_str());
    if (live_) Redraw();
    std::fflush(out_);
  }

  void Failure(const std::string& node, const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (live_ && drawn_) std::fprintf(out_, "\x1b[%zuA\r\x1b[J", nodes_.size());
    drawn_ = false;
    std::fprintf(out_, "fwloader-cli: %s: %s\n", node.c_str(), text.c_str());
    if (live_) Redraw();
    std::fflush(out_);
  }

 private:
  struct State {
    std::string name;
    std::string phase = "waiting";
    std::string cpu;
    std::string detail;
    int cpusFound = 0;
    int cpusDone = 0;
    int lastQuarter = -1;
  };

  // The first match wins, so names must differ for each node to have a line of its own.
  State* Find(const std::string& name) {
    for (auto& n : nodes_)
      if (n.name == name) return &n;
    return nullptr;
  }

  // The caller must hold mutex_, which is not recursive and so must not be locked again here. Each
  // row ends in a newline, which leaves the cursor just below the block: with 3 nodes, going up 3
  // rows lands on the first. Clearing a row before writing it removes the tail of a longer earlier
  // text.
  void Redraw() {
    if (drawn_) std::fprintf(out_, "\x1b[%zuA", nodes_.size());
    for (const auto& n : nodes_) {
      std::string text = Format("%-*s  %-12s %-9s %s", static_cast<int>(width_), n.name.c_str(), n.phase.c_str(),
                                n.cpu.c_str(), n.detail.c_str());
      std::fprintf(out_, "\r\x1b[K%s\n", text.c_str());
    }
    drawn_ = true;
    std::fflush(out_);
  }

  static std::string PlainText(const std::string& type, const EventFields& f) {
    if (type == "run_start") return "started";
    if (type == "file_opened") return "opened " + Str(f, "name") + " (" + Str(f, "size") + " bytes)";
    if (type == "link_opened") {
      // The event must carry a "link" object: at() throws when the key is missing, where Str would
      // give an empty text.
      const EventFields& l = f.at("link");
      return Str(l, "kind") == "serial" ? "link opened: COM " + Str(l, "com") + " (" + Str(l, "device") + ")"
                                        : "link opened: gateway " + Str(l, "gateway") + ":" + Str(l, "gateway_port");
    }
    if (type == "cpu_found")
      return "CPU found: " + Str(f, "name") + " (address " + Str(f, "address") + "), bootloader " +
             Str(f, "bootloader") + ", application " +
             (Str(f, "application").empty() ? std::string("none") : Str(f, "application")) + ", CRC " + Str(f, "crc");
    if (type == "cpu_started") return Str(f, "action") + " CPU " + Str(f, "name");
    if (type == "progress")
      return "CPU " + Str(f, "name") + " block " + Str(f, "block") + "/" + Str(f, "blocks") + " " +
             Str(f, "percent") + "%";
    if (type == "cpu_done") {
      // The cause is added in brackets only when it differs from the verdict, so the same text is
      // not printed twice.
      const std::string verdict = Str(f, "verdict"), cause = Str(f, "cause");
      return "CPU " + Str(f, "name") + " " + Str(f, "result") + (verdict.empty() ? "" : ": " + verdict) +
             (cause.empty() || cause == verdict ? "" : " (" + cause + ")");
    }
    if (type == "reset") return "reset " + Str(f, "result");
    if (type == "run_end") return "ended: " + Str(f, "result") + ", exit " + Str(f, "exit_code");
    return type;
  }

  std::mutex mutex_;
  std::FILE* out_;
  bool live_;
  std::vector<State> nodes_;
  std::size_t width_ = 4;
  bool drawn_ = false;
};

// A node's console: its log lines go to its log file, each behind a
// timestamp; its failure lines to the display; its progress comes to the
// display as events.
class NodeConsole : public Console {
 public:
  NodeConsole(std::string name, std::FILE* log, LineDisplay& display)
      : Console(nullptr, false), name_(std::move(name)), log_(log), display_(display) {}
  void LogLine(const std::string& line) override {
    // Without a log folder there is no file, and the line is dropped.
    if (!log_) return;
    const std::string stamp = UtcTimestamp();
    std::fprintf(log_, "%s ", stamp.c_str());
    // Written by length, so a zero byte inside the line does not cut it short.
    std::fwrite(line.data(), 1, line.size(), log_);
    std::fputc('\n', log_);
    std::fflush(log_);
  }
  void Failure(const std::string& text) override { display_.Failure(name_, text); }
  void Note(const std::string& text) override { display_.Note(name_, text); }
  void Progress(const std::string&) override {}

 private:
  std::string name_;
  std::FILE* log_;
  LineDisplay& display_;
};

// What one thread is given and what it leaves behind. node points into the LineConfig, which must
// outlive the threads; RunLine opens and closes the log. exitCode starts as failed, so a slot
// without a result cannot count as a success.
struct NodeSlot {
  const LineNode* node = nullptr;
  std::string logPath;
  std::FILE* log = nullptr;
  int exitCode = kExitFailed;
  RunReport report;
};

void RunNode(NodeSlot& slot, LineDisplay& display, EventSink& events) {
  const CliOptions& opt = slot.node->options;
  NodeConsole console(slot.node->name, slot.log, display);
  // Every node owns its platform objects and its loader; they live on the heap,
  // since a thread's stack may be smaller than the main one's.
  auto panel = std::make_unique<CliPanel>();
  auto serial = std::make_unique<PlatformSerialPort>();
  auto sockets = std::make_unique<PlatformSocketApi>();
  auto system = std::make_unique<PlatformSystemInfo>(opt.settingsDir);
  // Locals are destroyed in reverse order, so the runner goes first, then the loader, and last the
  // platform objects handed to them. Keep this order of declaration.
  auto loader = std::make_unique<FirmwareLoader>(PlatformDeps{*panel, *serial, *sockets, *system});
  auto runner = std::make_unique<CliRunner>(opt, *panel, *loader, *serial, console);
  runner->SetEvents(&events);
  runner->report().logFile = slot.logPath;
  slot.exitCode = runner->Run();
  runner->EmitRunEnd(slot.exitCode);
  // The runner ends with this function, so its report is copied to the slot, where RunLine picks
  // it up after the join.
  slot.report = runner->report();
}

}  // namespace

int RunLine(const LineConfig& line, const LineOutputs& out, LineReport& report) {
  std::vector<NodeSlot> slots(line.nodes.size());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < line.nodes.size(); ++i) {
    slots[i].node = &line.nodes[i];
    names.push_back(line.nodes[i].name);
  }
  // Skips slots whose log was not opened. It does not reset the handles, so it may run only once
  // on each way out.
  auto closeLogs = [&] {
    for (auto& s : slots)
      if (s.log) std::fclose(s.log);
  };
  if (!out.logDir.empty()) {
    std::error_code ec;
    fs::create_directories(PathFromUtf8(out.logDir), ec);
    // Also catches a path that exists but is not a folder; when there is no error code to show,
    // the message says so in words.
    if (ec || !fs::is_directory(PathFromUtf8(out.logDir), ec)) {
      std::fprintf(stderr, "fwloader-cli: the log folder %s cannot be made: %s\n", out.logDir.c_str(),
                   ec ? ec.message().c_str() : "not a folder");
      return kExitUsage;
    }
    for (auto& s : slots) {
      // The node's name becomes the file name, and opening with "wb" empties a log already there
      // under that name.
      s.logPath = Utf8FromPath(PathFromUtf8(out.logDir) / PathFromUtf8(s.node->name + ".log"));
#ifdef _WIN32
      s.log = _wfopen(PathFromUtf8(s.logPath).c_str(), L"wb");
#else
      s.log = std::fopen(s.logPath.c_str(), "wb");
#endif
      if (!s.log) {
        const std::string why = WhyNotWritten(s.logPath);
        std::fprintf(stderr, "fwloader-cli: node \"%s\": the log file %s cannot be written%s%s\n",
                     s.node->name.c_str(), s.logPath.c_str(), why.empty() ? "" : ": ", why.c_str());
        closeLogs();
        return kExitUsage;
      }
    }
  }

  LineDisplay display(out.display ? out.display : stdout, out.liveDisplay, names);
  EventTee events;
  events.Add(out.events);
  events.Add(&display);

  report.lineFile = out.lineFile;
  report.startedAt = UtcTimestamp();
  // The duration comes from the steady clock, so setting the system time during a run does not
  // distort it.
  const auto start = Clock::now();
  {
    EventFields nodes = EventFields::array();
    for (const auto& n : names) nodes.push_back(n);
    // Events about the whole line carry an empty node name and go straight to the caller's sink,
    // since the display only has rows for nodes.
    if (out.events)
      out.events->Emit({}, "line_start", {{"line_file", out.lineFile}, {"firmware_file", line.firmware}, {"nodes", nodes}});
  }

  std::vector<std::thread> threads;
  threads.reserve(slots.size());
  // Capturing s by reference is sound because it names the element, not a loop copy, and slots is
  // not resized while the threads run.
  for (auto& s : slots) threads.emplace_back([&s, &display, &events] { RunNode(s, display, events); });
  // Logs and slots may be touched again only after every join, as a running node still writes to
  // both.
  for (auto& t : threads) t.join();
  closeLogs();

  bool allOk = true;
  for (auto& s : slots) {
    allOk = allOk && s.exitCode == kExitOk;
    // Reports keep the order of the line file's nodes, whichever node finished first.
    report.nodes.push_back(std::move(s.report));
  }
  // An interrupt outranks the node results: even if every node succeeded, the run counts as
  // interrupted. Without one, a single failed node fails the line.
  const int code = InterruptCount() > 0 ? kExitInterrupted : allOk ? kExitOk : kExitFailed;
  report.exitCode = code;
  report.result = code == kExitOk ? "ok" : code == kExitInterrupted ? "interrupted" : "failed";
  report.endedAt = UtcTimestamp();
  report.durationSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (out.events) {
    int ok = 0;
    for (const auto& n : report.nodes) ok += n.result == "ok";
    out.events->Emit({}, "line_end",
                     {{"result", report.result},
                      {"exit_code", code},
                      {"nodes", report.nodes.size()},
                      {"nodes_ok", ok}});
  }
  return code;
}

}  // namespace fwl::cli
