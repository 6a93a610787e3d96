#include "app/cli/report.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace fwl::cli {

namespace {

nlohmann::ordered_json OrNull(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

std::string ReportToJson(const RunReport& r) {
  using json = nlohmann::ordered_json;
  json link = {{"kind", r.linkKind}};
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
    if (!a.error.empty()) j["error"] = a.error;
    actions.push_back(std::move(j));
  }
  json cpus = json::array();
  for (const auto& c : r.cpus) {
    cpus.push_back({{"index", c.index},
                    {"address", c.address},
                    {"name", c.name},
                    {"bootloader", c.bootloader},
                    {"application_before", OrNull(c.applicationBefore)},
                    {"application_after", OrNull(c.applicationAfter)},
                    {"crc", c.crc},
                    {"action", c.action},
                    {"reset", OrNull(c.reset)},
                    {"bytes", c.bytes},
                    {"seconds", std::round(c.seconds * 1000.0) / 1000.0}});
  }
  const json doc = {{"program", "fwloader-cli"},
                    {"version", r.version},
                    {"software_revision", r.softwareRevision},
                    {"link", std::move(link)},
                    {"node", r.node},
                    {"firmware_file", r.firmwareFile.empty() ? json() : json(r.firmwareFile)},
                    {"actions", std::move(actions)},
                    {"cpus", std::move(cpus)},
                    {"result", r.result},
                    {"exit_code", r.exitCode},
                    {"errors", r.errors}};
  // Texts from files and targets may hold any bytes: invalid UTF-8 is replaced, never fatal.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace fwl::cli
