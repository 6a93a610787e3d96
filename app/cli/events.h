#pragma once
// The event stream of fwloader-cli (--events): JSON Lines, one object per
// event, each with the schema version, the time, the node's name and the
// event's type, then its own fields (schemas/events.schema.json). Wrappers rely
// on it: an event's meaning changes only with a new kEventSchemaVersion.
//
// One stream serves every node of a line run; the sinks are called from the
// nodes' threads and keep each event's line whole.

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fwl::cli {

inline constexpr int kEventSchemaVersion = 1;

using EventFields = nlohmann::ordered_json;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `node` is the node's name; an empty name stands for the whole line run.
  virtual void Emit(const std::string& node, const std::string& type, const EventFields& fields) = 0;
};

// Writes each event as one line to a file (or stdout) and flushes it, so that a
// wrapper reading the stream sees every event as it happens.
class EventWriter : public EventSink {
 public:
  explicit EventWriter(std::FILE* out) : out_(out) {}
  void Emit(const std::string& node, const std::string& type, const EventFields& fields) override;

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

// Hands every event to several sinks (the stream and the line display).
class EventTee : public EventSink {
 public:
  void Add(EventSink* sink) {
    if (sink) sinks_.push_back(sink);
  }
  void Emit(const std::string& node, const std::string& type, const EventFields& fields) override {
    for (EventSink* s : sinks_) s->Emit(node, type, fields);
  }
  bool empty() const { return sinks_.empty(); }

 private:
  std::vector<EventSink*> sinks_;
};

}  // namespace fwl::cli
