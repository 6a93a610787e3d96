#pragma once
// The result of a run as the --json document gives it: when it ran, the
// firmware file and the settings used, the link, the node, what each action
// did, and per CPU its revisions, CRC-32 values, verdict and cause. A line run
// (--line) writes one such document per node inside a document of its own.
// Both follow schemas/result.schema.json; kResultSchemaVersion changes with
// any change of a field's meaning.

#include <optional>
#include <string>
#include <vector>

namespace fwl::cli {

inline constexpr int kResultSchemaVersion = 1;

struct ActionResult {
  std::string action;  // open, connect, flash, erase, verify, reset, save-log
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
  // Set only when the application after the run is not known: "unknown" (a
  // run cut off while it was writing this CPU).
  std::optional<std::string> applicationState;
  std::optional<std::string> expectedApplication;  // the revision the opened file holds for this CPU
  std::optional<unsigned long> crcTarget;          // the application CRC-32 the target reported
  std::optional<unsigned long> crcFile;            // the application CRC-32 of the file's image
  std::string crc;     // ok, corrupt, no-application
  std::string action;  // none, skipped, flashed, erased, verified, failed, reset, interrupted
  std::optional<std::string> verdict;  // --verify: current, differs, application corrupt, no image
  std::string cause;                   // why this CPU failed or differs (empty otherwise)
  std::optional<std::string> reset;    // done, failed; unset when no reset was asked for
  unsigned long long bytes = 0;        // bytes sent in programming blocks
  double seconds = 0;                  // time spent on this CPU in the flash or erase run
};

struct FirmwareInfo {
  std::string path;  // as given
  std::string name;  // the file's name without its folder
  unsigned long long size = 0;
  std::string sha256;            // lower-case hex; empty when the file could not be read
  std::string containerVersion;  // the container's version text; empty for an image file
};

struct SettingsUsed {
  int baud = 0;
  bool blockMode = false;
  int time[5] = {0, 0, 0, 0, 0};
  int retries = 0;
  int connectAttempts = 1;
  bool answerDriven = false;  // --fast
  bool requireAllCpus = false;  // --require-all-cpus
};

struct RunReport {
  std::string version;
  std::string softwareRevision;
  std::string name;       // the node's name (--name, or the line file's)
  std::string startedAt;  // UTC, ISO 8601 with milliseconds
  std::string endedAt;
  double durationSeconds = 0;
  std::string linkKind;  // none, serial, udp
  int com = 0;
  std::string device;
  std::string gateway;
  int gatewayPort = 0;
  int localPort = 0;
  int node = 0;
  std::string firmwareFile;
  std::optional<FirmwareInfo> firmware;
  SettingsUsed settings;
  std::vector<ActionResult> actions;
  std::vector<CpuReport> cpus;
  // CPU names of the opened file's images that no connected CPU has (as the connect found the node).
  std::vector<std::string> imagesWithoutCpu;
  std::string logFile;  // the saved log or the node's log file; empty: none
  std::string result;   // ok, failed, interrupted
  int exitCode = 0;
  std::vector<std::string> errors;
};

struct LineReport {
  std::string version;
  std::string softwareRevision;
  std::string lineFile;
  std::string startedAt;
  std::string endedAt;
  double durationSeconds = 0;
  std::vector<RunReport> nodes;
  std::string result;  // ok, failed, interrupted
  int exitCode = 0;
};

std::string ReportToJson(const RunReport& report);
std::string LineReportToJson(const LineReport& report);

// The time now as the documents and events give it: UTC, ISO 8601 with milliseconds.
std::string UtcTimestamp();

}  // namespace fwl::cli
