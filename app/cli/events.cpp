#include "app/cli/events.h"

#include "app/cli/report.h"

namespace fwl::cli {

void EventWriter::Emit(const std::string& node, const std::string& type, const EventFields& fields) {
  EventFields line = {{"schema_version", kEventSchemaVersion},
                      {"time", UtcTimestamp()},
                      {"node", node.empty() ? EventFields() : EventFields(node)},
                      {"event", type}};
  for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
  // Texts from files and targets may hold any bytes: invalid UTF-8 is replaced.
  std::string text = line.dump(-1, ' ', false, EventFields::error_handler_t::replace);
  text += '\n';
  const std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace fwl::cli
