#pragma once
// Runs a program with arguments and collects its standard output and exit code.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace fwl::test {

struct ProcessResult {
  int exitCode = -1;  // -1: killed by a signal or by the time limit
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct ProcessOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added to the environment
  std::chrono::milliseconds timeout{120000};              // then the program is killed
  bool stderrTerminal = false;  // stderr is a pseudo-terminal (what a person at a terminal sees)
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// A program running beside the test: its output is collected while the test
// waits for a text, sends a signal, or waits for its end.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until stdout holds `text` (after `from`), the program ends, or the time passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0);
  void Signal(int sig);
  // Waits for the end (killing the program after the limit) and returns what it wrote.
  ProcessResult Wait(std::chrono::milliseconds limit);
  const std::string& out() const { return result_.out; }

 private:
  bool Pump(std::chrono::milliseconds wait);  // false once both streams are closed
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool done_ = false;
  ProcessResult result_;
};

}  // namespace fwl::test
