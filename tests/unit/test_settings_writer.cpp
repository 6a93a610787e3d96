/*
 * Puts one table of assignment attempts through AssignComDevice, with a lambda standing in for the
 * file writer and a vector standing in for the log. After a call the test compares the returned
 * result, the number of write attempts, the stored device and the logged lines, so a refusal that
 * still left a trace in one of them would show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/settings_writer.h"
#include "platform/log_sink.h"

namespace fwl {
namespace {

// The three entry points share one vector, so a line is seen whichever of them the code uses, and
// a second line would fail the comparison too.
struct LogLines : LogSink {
  std::vector<std::string> lines;
  void Log(const std::string& text) override { lines.push_back(text); }
  void LogDirect(const std::string& text) override { lines.push_back(text); }
  void LogOwnLine(const std::string& text) override { lines.push_back(text); }
};

// The COM assignment rule: when it refuses, nothing is written, the host
// settings keep their device and the log stays empty; when it assigns, all
// three follow the new device.
TEST(ComAssignment, RefusesOrWritesRecordsAndLogs) {
  struct Case {
    const char* name;
    bool running;
    int com;
    bool writeOk;
    bool portOpenOnCom2;
    bool assigned;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"sequence running", true, 2, true, false, false,
       "Not assigned: a sequence is running; assign the device when it has ended."},
      {"COM0", false, 0, true, false, false, "Not assigned: choose COM1 to COM8."},
      {"COM9", false, 9, true, false, false, "Not assigned: choose COM1 to COM8."},
      {"write fails", false, 2, false, false, false, "Not assigned: disk full"},
      {"assigned", false, 2, true, false, true, "COM2 = /dev/ttyUSB3, kept in /s/Tessarin.ini"},
      {"assigned to the open port", false, 2, true, true, true,
       "COM2 = /dev/ttyUSB3, kept in /s/Tessarin.ini; used from the next connect"},
  };
  for (const Case& c : cases) {
    HostSettings host;
    // The array counts from zero and COM ports from one, so index 1 is COM2. The old value makes
    // an unwanted overwrite visible.
    host.comDevices[1] = "/dev/old";
    UserDataRec user;
    if (c.portOpenOnCom2) {
      user.ubFlags = UF_LINK_OPEN;
      user.ubChannel = CHANNEL_SERIAL;
      user.uwComPort = 2;
    }
    LogLines log;
    int writes = 0;
    const ComAssignment a = AssignComDevice(c.com, "/dev/ttyUSB3", "/s/Tessarin.ini", c.running, user, host, log,
                                            [&](const std::string& path, std::string& error) {
                                              // Counting comes before the outcome, so a failed
                                              // write is still one attempt: "write fails" expects
                                              // 1 here, while COM0, COM9 and a running sequence
                                              // expect 0.
                                              ++writes;
                                              EXPECT_EQ(path, "/s/Tessarin.ini");
                                              if (!c.writeOk) error = "disk full";
                                              return c.writeOk;
                                            });
    EXPECT_EQ(a.assigned, c.assigned) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(writes, (c.running || c.com < 1 || c.com > 8) ? 0 : 1) << c.name;
    EXPECT_EQ(host.comDevices[1], c.assigned ? "/dev/ttyUSB3" : "/dev/old") << c.name;
    EXPECT_EQ(log.lines, c.assigned ? std::vector<std::string>{"COM 2 device: /dev/ttyUSB3\n"}
                                    : std::vector<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace fwl
