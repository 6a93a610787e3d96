/*
 * Turns the JSON of a line file into one set of run options per node and stops at the first
 * mistake. ReadLineFile checks the file's kind and size and loads it, ParseLineText wraps the
 * parse and empties the result on an error, and ParseInto does the checking. Level, firmware and
 * actions are settled before the node loop because every node's options receive a copy of them.
 * Within the loop, maps of the names, devices and local ports seen so far let a clash name the
 * earlier node.
 */
#include "app/cli/line_config.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>

#include "app/cli/text_checks.h"
#include "files/utf8_path.h"

namespace fwl::cli {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The deepest nesting of objects and arrays, counted outside strings, so that
// a file nested without end is refused before the parser sees it.
int NestingDepth(const std::string& text) {
  // {"a":[1]} gives 2, while {"a":"[["} gives 1 because brackets inside a string are skipped.
  // Malformed text gets a number too; refusing it is left to the parser.
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and an escaped backslash does not escape what follows it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A JSON value as a person would type it, shortened for the error line.
std::string Shown(const json& v) {
  // With the default error handler, dump would throw on invalid UTF-8; replacing the bad bytes
  // keeps the error message possible.
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  // A text of 40 bytes stays whole; a longer one becomes 37 bytes plus three dots, 40 again.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// The checks of one node, each failing with "node "NAME": key "KEY": why".
class NodeReader {
 public:
  // Keeps a reference, so the JSON value must outlive the reader. Until Named is called the node
  // goes by its position counted from 1: index 0 is "node 1".
  NodeReader(const json& j, std::size_t index) : j_(j) { who_ = "node " + std::to_string(index + 1); }

  std::string error;

  void Named(const std::string& name) { who_ = "node " + Quoted(name); }
  // The first failure is kept and later ones are dropped. The result is false in every case, so a
  // check can return Fail(...) directly.
  bool Fail(const std::string& key, const std::string& why) {
    if (error.empty()) error = who_ + ": key " + Quoted(key) + ": " + why;
    return false;
  }
  // For callers that return the error text itself instead of a bool.
  std::string Err(const std::string& key, const std::string& why) {
    Fail(key, why);
    return error;
  }
  bool Has(const char* key) const { return j_.contains(key); }

  // A missing key counts as success and leaves `out` untouched, so an unset optional still means
  // "not given". Both bounds are allowed values: with 1..8, 8 passes and 9 fails. A number written
  // as 3.0 is not an integer to the parser and is refused.
  bool Int(const char* key, long lo, long hi, std::optional<int>& out) {
    if (!Has(key)) return true;
    const json& v = j_.at(key);
    if (!v.is_number_integer()) return Fail(key, Shown(v) + " is not a whole number");
    const long long x = v.get<long long>();
    if (x < lo || x > hi)
      return Fail(key, std::to_string(x) + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    // The largest bound the callers pass is 65535, so the value fits an int.
    out = static_cast<int>(x);
    return true;
  }
  bool Text(const char* key, std::string& out) {
    if (!Has(key)) return true;
    const json& v = j_.at(key);
    if (!v.is_string()) return Fail(key, Shown(v) + " is not a text");
    out = v.get<std::string>();
    if (out.empty() || out.size() > 4096) return Fail(key, "a text of 1 to 4096 characters is expected");
    return true;
  }

 private:
  const json& j_;
  std::string who_;
};

// A new key has to be added to these sets as well as to the code that reads it, otherwise files
// that use it are refused as unknown.
const std::set<std::string> kTopKeys = {"firmware", "actions", "level", "nodes", "require_all_cpus"};
const std::set<std::string> kNodeKeys = {"name",     "com",   "device", "udp",   "gateway_port", "local_port",
                                         "node",     "baud",  "block_mode", "time1", "time2", "time3",
                                         "time4",    "time5", "retries", "connect_attempts"};

}  // namespace

namespace {

// Returns "" or the first error. On an error `line` may already be partly filled; ParseLineText,
// its caller, clears it.
std::string ParseInto(const std::string& text, const std::string& folder, const CliOptions& base,
                      const LinkDefaults& defaults, LineConfig& line) {
  // Checked here as well as in ReadLineFile, because ParseLineText also takes texts that did not
  // come from a file.
  if (text.size() > kLineFileMaxBytes) return "larger than 1 MiB";
  if (NestingDepth(text) > kLineFileMaxDepth)
    return "nested deeper than " + std::to_string(kLineFileMaxDepth) + " levels";
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {  // a syntax error, or a number beyond every type
    std::string what = e.what();
    // The library's messages open with a bracketed exception name and number; the part up to "] "
    // is cut off for the user.
    if (const auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return "not JSON: " + what;
  }
  if (!doc.is_object()) return "not a JSON object with \"firmware\", \"actions\" and \"nodes\"";
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (!kTopKeys.count(it.key())) return "key " + Quoted(it.key()) + ": unknown (keys: actions, firmware, level, nodes, require_all_cpus)";

  int level = base.level;
  if (doc.contains("level")) {
    const json& v = doc["level"];
    if (!v.is_number_integer() || (v.get<long long>() != 0 && v.get<long long>() != 9))
      return "key \"level\": " + Shown(v) + " is not 0 or 9";
    level = v.get<int>();
  }

  if (!doc.contains("firmware") || !doc["firmware"].is_string() || doc["firmware"].get<std::string>().empty())
    return "key \"firmware\": the firmware file's name is expected";
  std::string firmware = doc["firmware"].get<std::string>();
  if (firmware.size() > 4096) return "key \"firmware\": longer than 4096 characters";
  // With the folder "/lines", "fw/a.fct" becomes "/lines/fw/a.fct". An empty folder leaves the
  // name relative to the working directory.
  if (!PathFromUtf8(firmware).is_absolute() && !folder.empty()) firmware = Utf8FromPath(PathFromUtf8(folder) / PathFromUtf8(firmware));
  if (level != 9 && !IsContainerName(firmware))
    return "key \"firmware\": at access level 0 only .fct container files can be opened (\"level\": 9 for image files)";
  line.firmware = firmware;

  bool flash = false, erase = false, verify = false, reset = false;
  if (!doc.contains("actions") || !doc["actions"].is_array() || doc["actions"].empty())
    return "key \"actions\": a list of actions is expected (\"flash\", \"erase\" or \"verify\", and \"reset\")";
  for (const json& a : doc["actions"]) {
    // An entry that is not a string becomes "", which matches no action, so the check below
    // refuses it and shows its real value.
    const std::string name = a.is_string() ? a.get<std::string>() : std::string();
    bool* flag = name == "flash" ? &flash : name == "erase" ? &erase : name == "verify" ? &verify : name == "reset" ? &reset : nullptr;
    if (!flag) return "key \"actions\": " + Shown(a) + " is not \"flash\", \"erase\", \"verify\" or \"reset\"";
    if (*flag) return "key \"actions\": " + Shown(a) + " is named twice";
    *flag = true;
  }
  // The bools add up as 0 or 1, so "flash" with "verify" makes 2 and is refused. "reset" is left
  // out of the sum and may stand alone or beside one of them.
  if (flash + erase + verify > 1) return "key \"actions\": only one of \"flash\", \"erase\" and \"verify\" can be given";

  bool requireAllCpus = false;
  if (doc.contains("require_all_cpus")) {
    const json& v = doc["require_all_cpus"];
    if (!v.is_boolean()) return "key \"require_all_cpus\": " + Shown(v) + " is not true or false";
    requireAllCpus = v.get<bool>();
    if (requireAllCpus && !flash && !verify) return "key \"require_all_cpus\": goes with \"flash\" or \"verify\"";
  }

  if (!doc.contains("nodes") || !doc["nodes"].is_array() || doc["nodes"].empty())
    return "key \"nodes\": a list of nodes is expected";
  if (doc["nodes"].size() > kLineMaxNodes) return "key \"nodes\": more than " + std::to_string(kLineMaxNodes) + " nodes";

  std::map<std::string, std::string> names;       // name -> the node that has it
  std::map<std::string, std::string> devices;     // device -> node
  std::map<int, std::string> localPorts;          // UDP local port -> node
  const json& nodes = doc["nodes"];
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const json& j = nodes[i];
    NodeReader r(j, i);
    if (!j.is_object()) return "node " + std::to_string(i + 1) + ": an object with \"name\" and a link is expected";
    LineNode node;
    // `o` refers into `node`, which is moved into the list at the end of the pass; nothing may use
    // it after that.
    CliOptions& o = node.options;
    o.level = level;
    o.settingsDir = base.settingsDir;
    o.openFile = firmware;
    o.flash = flash;
    o.erase = erase;
    o.verify = verify;
    o.reset = reset;
    o.requireAllCpus = requireAllCpus;

    // The name comes first, so that later errors can use it in place of the position.
    if (!j.contains("name") || !j["name"].is_string() || !IsNodeName(j["name"].get<std::string>()))
      return r.Err("name", "a name of 1 to 64 letters, digits, '-', '_' or '.' is expected");
    node.name = j["name"].get<std::string>();
    r.Named(node.name);
    o.name = node.name;
    if (const auto dup = names.find(node.name); dup != names.end())
      return r.Err("name", Quoted(node.name) + " is the name of " + dup->second + " too");
    names[node.name] = "node " + std::to_string(i + 1);
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!kNodeKeys.count(it.key())) return r.Err(it.key(), "unknown");

    // The two sides are equal when both links are given or neither is. With both the error names
    // "udp", with neither "com".
    if (r.Has("com") == r.Has("udp")) return r.Err(r.Has("com") ? "udp" : "com", "give either \"com\" or \"udp\"");
    if (!r.Int("com", 1, 8, o.com)) return r.error;
    if (r.Has("device") && !o.com) return r.Err("device", "goes with \"com\"");
    if (!r.Text("device", o.device)) return r.error;
    if (!r.Text("udp", o.udp)) return r.error;
    if (r.Has("udp") && !IsIpv4(o.udp)) return r.Err("udp", Quoted(o.udp) + " is not an IPv4 address A.B.C.D");
    for (const char* key : {"gateway_port", "local_port"})
      if (r.Has(key) && !r.Has("udp")) return r.Err(key, "goes with \"udp\"");
    if (!r.Int("gateway_port", 1, 65535, o.gatewayPort)) return r.error;
    // 0 is allowed here, unlike for the gateway port: it asks for any free port.
    if (!r.Int("local_port", 0, 65535, o.localPort)) return r.error;

    if (r.Has("node")) {
      const json& v = j["node"];
      if (v.is_number_integer()) {
        const long long n = v.get<long long>();
        if (n < 0 || n > 255) return r.Err("node", std::to_string(n) + " is outside 0..255");
        // The number is stored as text: 26 becomes "26", while the string "0x1A" is checked and
        // then kept as typed.
        o.node = std::to_string(n);
      } else if (v.is_string()) {
        std::string t = v.get<std::string>();
        unsigned long value = 0;
        // Three or four characters in all, so one or two hex digits after the prefix. "0x1A" gives
        // 1 * 16 + 10 = 26; "26" as a string is refused for want of the prefix.
        bool ok = t.size() > 2 && t.size() <= 4 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
        for (std::size_t k = 2; ok && k < t.size(); ++k) {
          ok = std::isxdigit(static_cast<unsigned char>(t[k])) != 0;
          // For a character that is no hex digit this value is meaningless, but `ok` is already
          // false, which ends the loop and refuses the text.
          value = value * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(t[k])) ? t[k] - '0' : std::tolower(t[k]) - 'a' + 10);
        }
        if (!ok || value > 255) return r.Err("node", Shown(v) + " is not a node number 0..255 (or \"0x1A\")");
        o.node = t;
      } else {
        return r.Err("node", Shown(v) + " is not a node number 0..255");
      }
    }
    if (r.Has("baud")) {
      const json& v = j["baud"];
      // The type is tested as well because the library compares numbers by value, so 9600.0 would
      // equal 9600.
      if (!v.is_number_integer() || (v != 9600 && v != 19200 && v != 38400))
        return r.Err("baud", Shown(v) + " is not 9600, 19200 or 38400");
      o.baud = v.get<int>();
    }
    if (r.Has("block_mode")) {
      const json& v = j["block_mode"];
      if (v.is_boolean()) o.blockMode = v.get<bool>();
      else if (v == "on" || v == "off") o.blockMode = v == "on";
      else return r.Err("block_mode", Shown(v) + " is not \"on\", \"off\", true or false");
    }
    for (int t = 0; t < 5; ++t) {
      // Keys count from 1 and the array from 0: "time1" fills time[0] and "time5" fills time[4].
      const std::string key = "time" + std::to_string(t + 1);
      if (!r.Int(key.c_str(), 0, 65535, o.time[t])) return r.error;
    }
    if (!r.Int("retries", 0, 100, o.retries)) return r.error;
    if (!r.Int("connect_attempts", 1, 10, o.connectAttempts)) return r.error;

    // Two nodes on one device or one local UDP port would take each other's answers.
    if (o.com) {
      // The range check on "com" above keeps this index within 0..7.
      std::string device = !o.device.empty() ? o.device : defaults.comDevice[static_cast<std::size_t>(*o.com - 1)];
      std::error_code ec;
      // Resolves links and "..", so two names for one device, such as a symbolic link and its
      // target, get the same key. If that fails, the name as written is compared.
      const fs::path canonical = fs::weakly_canonical(PathFromUtf8(device), ec);
      const std::string key = ec ? device : Utf8FromPath(canonical);
      if (const auto dup = devices.find(key); dup != devices.end())
        return r.Err(o.device.empty() ? "com" : "device", device + " is the device of " + dup->second + " too");
      devices[key] = "node " + Quoted(node.name);
    } else {
      const int port = o.localPort ? *o.localPort : defaults.udpLocalPort;
      // Port 0 is not recorded, since the system picks a free port for each such node and several
      // may ask for it.
      if (port != 0) {
        if (const auto dup = localPorts.find(port); dup != localPorts.end())
          return r.Err("local_port", "local UDP port " + std::to_string(port) + " is the port of " + dup->second +
                                          " too (give each node its own, or 0 for any free port)");
        localPorts[port] = "node " + Quoted(node.name);
      }
    }
    line.nodes.push_back(std::move(node));
  }
  return {};
}

}  // namespace

std::string ParseLineText(const std::string& text, const std::string& folder, const CliOptions& base,
                          const LinkDefaults& defaults, LineConfig& line) {
  // Cleared at the start too, so that nodes from an earlier call are not added to.
  line = {};
  std::string error;
  try {
    error = ParseInto(text, folder, base, defaults, line);
  } catch (const json::exception& e) {  // every value is checked before it is read; this is the last guard
    error = std::string("not a line file: ") + e.what();
  }
  if (!error.empty()) line = {};  // nothing of a file that cannot run is kept
  return error;
}

std::string ReadLineFile(const std::string& path, const CliOptions& base, const LinkDefaults& defaults,
                         LineConfig& line) {
  const fs::path p = PathFromUtf8(path);
  std::error_code ec;
  // Refuses folders, pipes and devices before anything is opened; reading a pipe could wait
  // without end.
  if (!fs::is_regular_file(p, ec)) return "line file " + path + ": " + (ec ? ec.message() : fs::exists(p) ? "not a file" : "No such file or directory");
  const auto size = fs::file_size(p, ec);
  if (ec) return "line file " + path + ": " + ec.message();
  // Tested before the buffer is allocated, so a huge file costs no memory.
  if (size > kLineFileMaxBytes) return "line file " + path + ": larger than 1 MiB";
  std::ifstream in(p, std::ios::binary);
  if (!in) return "line file " + path + ": cannot be read";
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter count means that the read failed or the file shrank after its size was taken. An
  // empty file passes here and is then refused by the parser.
  if (in.gcount() != static_cast<std::streamsize>(text.size())) return "line file " + path + ": read error";
  // The file's own folder is handed on as the base for a relative firmware name, so the run does
  // not depend on where the program was started.
  const std::string error = ParseLineText(text, Utf8FromPath(p.parent_path()), base, defaults, line);
  return error.empty() ? error : "line file " + path + ": " + error;
}

}  // namespace fwl::cli
