/*
 * Turns the result of a run into indented JSON text, for a single node or for a whole line. Both
 * public writers build on RunToJson, so a node inside a line document has the same shape as a
 * document of its own. Values that are not known are mostly written as null with their key kept,
 * while a few keys appear only when they apply. The ordered JSON type keeps the keys in the order
 * they are added here. UtcTimestamp stands apart and supplies the time format for reports and log
 * lines.
 */
#include "app/cli/report.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace fwl::cli {

namespace {

using json = nlohmann::ordered_json;

// Only an unset value becomes null; a set but empty string stays "".
json OrNull(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

// Written as a string of fixed width, so leading zeros survive: 0x1A2B gives "0x00001A2B". The
// mask keeps the value to 8 hex digits where unsigned long has 64 bits.
json Crc(const std::optional<unsigned long>& v) {
  if (!v) return json();
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", *v & 0xFFFFFFFFUL);
  return text;
}

// Rounds to whole milliseconds: 1.23456 gives 1.235.
double Rounded(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

json RunToJson(const RunReport& r) {
  json link = {{"kind", r.linkKind}};
  // Any other kind leaves the link object with "kind" alone, so readers must not expect address
  // fields in it.
  if (r.linkKind == "serial") {
    link["com"] = r.com;
    link["device"] = r.device;
  } else if (r.linkKind == "udp") {
    link["gateway"] = r.gateway;
    link["gateway_port"] = r.gatewayPort;
    link["local_port"] = r.localPort;
  }
  json actions = json::array();
  for (const auto& a : r.actions) {
    json j = {{"action", a.action}, {"result", a.result}};
    // The key is left out, not set to null, when the action has no error text.
    if (!a.error.empty()) j["error"] = a.error;
    actions.push_back(std::move(j));
  }
  json cpus = json::array();
  for (const auto& c : r.cpus) {
    // The index counts from 0 and the table row from 1, so index 0 is written with table_row 1.
    json cpu = {{"index", c.index},
                {"table_row", c.index + 1},
                {"address", c.address},
                {"name", c.name},
                {"bootloader", c.bootloader},
                {"application_before", OrNull(c.applicationBefore)},
                {"application_after", OrNull(c.applicationAfter)}};
    // Only where it is needed: application_after null then means no revision can be claimed.
    if (c.applicationState) cpu["application_state"] = *c.applicationState;
    cpu["application_expected"] = OrNull(c.expectedApplication);
    cpu["crc"] = c.crc;
    cpu["crc32_target"] = Crc(c.crcTarget);
    cpu["crc32_file"] = Crc(c.crcFile);
    cpu["action"] = c.action;
    cpu["verdict"] = OrNull(c.verdict);
    cpu["cause"] = c.cause.empty() ? json() : json(c.cause);
    cpu["reset"] = OrNull(c.reset);
    cpu["bytes"] = c.bytes;
    cpu["seconds"] = Rounded(c.seconds);
    cpus.push_back(std::move(cpu));
  }
  // Stays null unless the report holds firmware details; the path in "firmware_file" is written
  // separately, so it can be present without them.
  json firmware;
  if (r.firmware) {
    const FirmwareInfo& f = *r.firmware;
    firmware = {{"path", f.path},
                {"name", f.name},
                {"size", f.size},
                {"sha256", f.sha256.empty() ? json() : json(f.sha256)},
                {"container_version", f.containerVersion.empty() ? json() : json(f.containerVersion)}};
  }
  const SettingsUsed& s = r.settings;
  // The link is copied here because it appears twice, in the settings and at the top level. This
  // has to come before the move below, which empties the local value.
  json settings = {{"link", link},
                   {"baud", s.baud},
                   {"block_mode", s.blockMode},
                   {"time1", s.time[0]},
                   {"time2", s.time[1]},
                   {"time3", s.time[2]},
                   {"time4", s.time[3]},
                   {"time5", s.time[4]},
                   {"retries", s.retries},
                   {"connect_attempts", s.connectAttempts},
                   {"answer_driven", s.answerDriven},
                   {"require_all_cpus", s.requireAllCpus}};
  return {{"schema_version", kResultSchemaVersion},
          {"program", "fwloader-cli"},
          {"version", r.version},
          {"software_revision", r.softwareRevision},
          {"name", r.name},
          {"started_at", r.startedAt},
          {"ended_at", r.endedAt},
          {"duration_seconds", Rounded(r.durationSeconds)},
          {"link", std::move(link)},
          {"node", r.node},
          {"firmware_file", r.firmwareFile.empty() ? json() : json(r.firmwareFile)},
          {"firmware", std::move(firmware)},
          {"settings", std::move(settings)},
          {"actions", std::move(actions)},
          {"cpus", std::move(cpus)},
          {"images_without_cpu", r.imagesWithoutCpu},
          {"log_file", r.logFile.empty() ? json() : json(r.logFile)},
          {"result", r.result},
          {"exit_code", r.exitCode},
          {"errors", r.errors}};
}

// Texts from files and targets may hold any bytes: invalid UTF-8 is replaced, never fatal.
std::string Dump(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

}  // namespace

std::string ReportToJson(const RunReport& r) { return Dump(RunToJson(r)); }

// Wraps the node documents in one for the line and counts their results. Any result other than
// "ok" or "interrupted", an empty one included, counts as failed, so the three counts add up to
// the number of nodes: "ok", "failed" and "" give 1 ok and 2 failed.
std::string LineReportToJson(const LineReport& r) {
  json nodes = json::array();
  int ok = 0, failed = 0, interrupted = 0;
  for (const auto& n : r.nodes) {
    nodes.push_back(RunToJson(n));
    if (n.result == "ok") ++ok;
    else if (n.result == "interrupted") ++interrupted;
    else ++failed;
  }
  // The summary takes its node count from the report, not from the local array, which has been
  // moved from by then.
  const json doc = {{"schema_version", kResultSchemaVersion},
                    {"program", "fwloader-cli"},
                    {"version", r.version},
                    {"software_revision", r.softwareRevision},
                    {"line_file", r.lineFile},
                    {"started_at", r.startedAt},
                    {"ended_at", r.endedAt},
                    {"duration_seconds", Rounded(r.durationSeconds)},
                    {"nodes", std::move(nodes)},
                    {"summary",
                     {{"nodes", r.nodes.size()},
                      {"ok", ok},
                      {"failed", failed},
                      {"interrupted", interrupted},
                      {"result", r.result},
                      {"exit_code", r.exitCode}}}};
  return Dump(doc);
}

std::string UtcTimestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // Taken from the same reading of the clock as the seconds, so the two parts belong together; a
  // count ending in 5007 leaves 7, printed as ".007".
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  // Both variants fill the caller's tm instead of a shared buffer, which matters because the node
  // threads of a line run stamp their log lines at the same time.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The zero-padded fields keep a
  // fixed width, so stamps sort by time as plain text.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

}  // namespace fwl::cli
