#pragma once
// Where the lower layers write their log lines: the log window of the main
// panel. The display queue implements it; the links and the settings reader
// only see this.

#include <string>

namespace fwl {

class LogSink {
 public:
  virtual ~LogSink() = default;

  // Queues a log line (priority 4, log window).
  virtual void Log(const std::string& text) = 0;
  // Appends to the log window at once, bypassing the queue.
  virtual void LogDirect(const std::string& text) = 0;
  // Queues a log line that must stand on a line of its own: a line left open
  // by a sequence (progress dots, "opened ...") is ended first.
  virtual void LogOwnLine(const std::string& text) = 0;

 protected:
  LogSink() = default;
  LogSink(const LogSink&) = default;
  LogSink& operator=(const LogSink&) = default;
};

}  // namespace fwl
