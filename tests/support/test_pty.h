#pragma once
// A pseudo-terminal owned by a test: the slave's path stands in for a serial
// device, and the master shows whether anything was sent to it.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace fwl::test {

class TestPty {
 public:
  TestPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name != nullptr) path_ = name;
  }
  ~TestPty() {
    if (master_ >= 0) close(master_);
  }
  TestPty(const TestPty&) = delete;
  TestPty& operator=(const TestPty&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Whether any byte written to the slave is waiting at the master.
  bool HasInput() const {
    int n = 0;
    return ioctl(master_, FIONREAD, &n) == 0 && n > 0;
  }

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace fwl::test
