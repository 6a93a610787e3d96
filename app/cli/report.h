#pragma once
// The result of a run as the --json document gives it: the link, the node,
// what each action did, and per CPU its revisions, CRC state and outcome.

#include <optional>
#include <string>
#include <vector>

namespace fwl::cli {

struct ActionResult {
  std::string action;  // open, connect, flash, erase, reset, save-log
  std::string result;  // ok, failed, interrupted, not-run
  std::string error;   // the cause, for a person (empty when ok)
};

struct CpuReport {
  int index = 0;  // table row - 1
  int address = 0;
  std::string name;
  std::string bootloader;                        // "P0107-02"
  std::optional<std::string> applicationBefore;  // none: no application
  std::optional<std::string> applicationAfter;
  std::string crc;     // ok, corrupt, no-application
  std::string action;  // none, skipped, flashed, erased, failed, reset
  std::optional<std::string> reset;  // done, failed; unset when no reset was asked for
  unsigned long long bytes = 0;      // bytes sent in programming blocks
  double seconds = 0;                // time spent on this CPU in the flash or erase run
};

struct RunReport {
  std::string version;
  std::string softwareRevision;
  std::string linkKind;  // none, serial, udp
  int com = 0;
  std::string device;
  std::string gateway;
  int gatewayPort = 0;
  int localPort = 0;
  int node = 0;
  std::string firmwareFile;
  std::vector<ActionResult> actions;
  std::vector<CpuReport> cpus;
  std::string result;  // ok, failed, interrupted
  int exitCode = 0;
  std::vector<std::string> errors;
};

std::string ReportToJson(const RunReport& report);

}  // namespace fwl::cli
