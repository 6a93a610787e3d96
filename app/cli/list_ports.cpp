#include "app/cli/list_ports.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/cli/cli_options.h"

namespace fwl::cli {

namespace {

namespace fs = std::filesystem;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The device a path finally names, or empty when it does not resolve.
std::string Resolve(const fs::path& p) {
  std::error_code ec;
  const fs::path c = fs::canonical(p, ec);
  return ec ? std::string() : c.string();
}

// Kernel-style names: prefix followed by a number only.
bool NumberAfter(const std::string& name, const std::string& prefix, unsigned long& number) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.size() - prefix.size() > 6) return false;
  number = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    number = number * 10 + static_cast<unsigned long>(name[i] - '0');
  }
  return true;
}

// /dev/ttyS* exist for every possible UART; only those that open and answer a
// terminal status query have hardware behind them. A port another program holds
// exclusively is listed as busy.
enum class Answer { Yes, Busy, No };
Answer AnswersStatusQuery(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY ? Answer::Busy : Answer::No;
  termios t{};
  const bool ok = ::tcgetattr(fd, &t) == 0;
  ::close(fd);
  return ok ? Answer::Yes : Answer::No;
}

struct Listed {
  std::string path;
  std::string target;  // what a link resolves to, when it differs
  std::string note;
};

}  // namespace

int ListPorts(const ComMap& map, std::ostream& out) {
  const fs::path byId = EnvOr(kEnvById, "/dev/serial/by-id");
  const fs::path devDir = EnvOr(kEnvDevDir, "/dev");
  std::vector<Listed> listed;
  std::error_code ec;

  std::vector<fs::path> links;
  for (fs::directory_iterator it(byId, ec), end; !ec && it != end; it.increment(ec)) links.push_back(it->path());
  std::sort(links.begin(), links.end());
  for (const auto& l : links) {
    const std::string target = Resolve(l);
    listed.push_back({l.string(), target.empty() ? "(does not resolve)" : target, {}});
  }

  struct Numbered {
    int group;
    unsigned long number;
    fs::path path;
  };
  std::vector<Numbered> ttys;
  const char* const prefixes[] = {"ttyUSB", "ttyACM", "ttyS"};
  for (fs::directory_iterator it(devDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (int g = 0; g < 3; ++g) {
      unsigned long n = 0;
      if (NumberAfter(name, prefixes[g], n)) ttys.push_back({g, n, it->path()});
    }
  }
  std::sort(ttys.begin(), ttys.end(), [](const Numbered& a, const Numbered& b) {
    return a.group != b.group ? a.group < b.group : a.number < b.number;
  });
  for (const auto& t : ttys) {
    const std::string target = Resolve(t.path);
    if (target.empty()) continue;  // a dangling name is no device
    Listed l{t.path.string(), target == t.path.string() ? std::string() : target, {}};
    if (t.group == 2) {
      const Answer a = AnswersStatusQuery(t.path.string());
      if (a == Answer::No) continue;
      if (a == Answer::Busy) l.note = "busy";
    }
    listed.push_back(l);
  }

  // Which COM ports name each device (by what they finally resolve to).
  std::array<std::string, 8> comTarget;
  for (std::size_t i = 0; i < 8; ++i) comTarget[i] = Resolve(map.device[i]);
  auto comsOf = [&](const Listed& l) {
    const std::string dev = l.target.empty() ? Resolve(l.path) : l.target;
    std::string coms;
    for (std::size_t i = 0; i < 8; ++i)
      if (!dev.empty() && comTarget[i] == dev) coms += (coms.empty() ? "" : ",") + std::string("COM") + std::to_string(i + 1);
    return coms;
  };

  out << "Serial devices:\n";
  if (listed.empty()) out << "  none found\n";
  for (const auto& l : listed) {
    std::string line = "  " + l.path;
    if (!l.target.empty()) line += " -> " + l.target;
    const std::string coms = comsOf(l);
    std::string tail;
    if (!l.note.empty()) tail += "  (" + l.note + ")";
    if (!coms.empty()) tail += "  " + coms;
    out << line << tail << "\n";
  }

  out << "COM ports (" << map.settingsFile << (map.settingsFound ? "" : ", not found: defaults") << "):\n";
  for (std::size_t i = 0; i < 8; ++i) {
    std::string line = "  COM" + std::to_string(i + 1) + "  " + map.device[i];
    line += map.fromSettings[i] ? "  (com" + std::to_string(i + 1) + "= in the settings)" : "  (default)";
    unsigned long n = 0;
    if (comTarget[i].empty()) line += "  not present";
    else if (NumberAfter(fs::path(comTarget[i]).filename().string(), "ttyS", n) &&
             AnswersStatusQuery(comTarget[i]) == Answer::No)
      line += "  no port behind it";
    else line += "  present";
    out << line << "\n";
  }
  return kExitOk;
}

}  // namespace fwl::cli
