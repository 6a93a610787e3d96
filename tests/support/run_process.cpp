#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

namespace fwl::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (options.stderrTerminal) {
    // The parent reads the terminal's master side; the child writes to its slave.
    errPipe[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = errPipe[0] >= 0 && grantpt(errPipe[0]) == 0 && unlockpt(errPipe[0]) == 0 ? ptsname(errPipe[0])
                                                                                               : nullptr;
    if (name == nullptr) {
      close(outPipe[0]);
      close(outPipe[1]);
      if (errPipe[0] >= 0) close(errPipe[0]);
      return;
    }
    // The slave is held open from here on (by this process until the child
    // has it), so the master never sees a hang-up before the child ends.
    errPipe[1] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (errPipe[1] < 0) {
      close(outPipe[0]);
      close(outPipe[1]);
      close(errPipe[0]);
      return;
    }
    termios t{};
    tcgetattr(errPipe[1], &t);
    t.c_oflag &= static_cast<tcflag_t>(~OPOST);  // bytes as written, no CR added
    tcsetattr(errPipe[1], TCSANOW, &t);
  } else if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return;
  }
  // The child of a threaded test may only make async-signal-safe calls
  // until it execs (another thread may have held the allocator's lock at the
  // fork), so its argument and environment arrays are built here.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                      [&](const auto& kv) { return kv.first == key; });
    if (!replaced) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Nothing else of the test goes with the program: a descriptor it kept (a
    // simulated node's pseudo-terminal master, say) would keep the far end of
    // a link alive after the test closed it.
    close_range(3, ~0U, 0);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (pid_ < 0) done_ = true;
}

ChildProcess::~ChildProcess() {
  if (!done_) Wait(std::chrono::milliseconds(0));
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool ChildProcess::Pump(std::chrono::milliseconds wait) {
  std::array<pollfd, 2> fds{{{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return true;
  char buf[4096];
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n <= 0) {
      close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    } else {
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit, std::size_t from) {
  const auto stop = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (result_.out.find(text, from) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!Pump(std::min(left, std::chrono::milliseconds(100)))) return result_.out.find(text, from) != std::string::npos;
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !done_) kill(pid_, sig);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (done_ || pid_ <= 0) {
    done_ = true;
    return result_;
  }
  const auto stop = std::chrono::steady_clock::now() + limit;
  while (outFd_ >= 0 || errFd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid_, SIGKILL);
      result_.timedOut = true;
      break;
    }
    Pump(std::min(left, std::chrono::milliseconds(100)));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  for (int i = 0; i < 1000 && Pump(std::chrono::milliseconds(0)); ++i) {
  }
  result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  done_ = true;
  return result_;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ChildProcess child(program, args, options);
  return child.Wait(options.timeout);
}

}  // namespace fwl::test
