#pragma once
// A production-line run: every node of the line file at once in one process,
// each on a thread of its own with its own loader (settings, link, log), so
// that a failing, silent or vanished node never stops, slows or garbles the
// others. One display shows a line per node; the events of all nodes go to one
// stream; the result document holds one node document per node.

#include <cstdio>
#include <string>

#include "app/cli/events.h"
#include "app/cli/line_config.h"
#include "app/cli/report.h"

namespace fwl::cli {

struct LineOutputs {
  std::string lineFile;
  std::string logDir;      // empty: no log files
  EventSink* events = nullptr;
  std::FILE* display = nullptr;  // the node lines and failure lines
  bool liveDisplay = false;      // a terminal: one line per node, redrawn in place
};

// Runs the line; fills the document and returns the exit code (0 every node
// succeeded, 1 one failed, 130 interrupted). A log folder or file that cannot
// be made ends it before anything starts, with exit 2 and one line on stderr.
int RunLine(const LineConfig& line, const LineOutputs& out, LineReport& report);

}  // namespace fwl::cli
