// What a run shows: a stream of timestamped events. The runner prints them as
// one JSON object per line (--json) or as a human-readable view; tests read
// them. Kinds and field names are a published schema (see docs/events.md): add
// fields, never rename them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/event_kinds.h"
#include "sim/util/hex.h"

namespace sim {

std::string json_escape(const std::string &s);

struct Event {
  Event(ns_t t_ns, std::string kind_name) : t(t_ns), kind(std::move(kind_name)) {}

  Event &str(const std::string &key, const std::string &v) { return raw(key, "\"" + json_escape(v) + "\""); }
  Event &num(const std::string &key, int64_t v) { return raw(key, std::to_string(v)); }
  Event &unum(const std::string &key, uint64_t v) { return raw(key, std::to_string(v)); }
  Event &real(const std::string &key, double v);
  Event &boolean(const std::string &key, bool v) { return raw(key, v ? "true" : "false"); }
  Event &raw(const std::string &key, std::string json) {
    fields.emplace_back(key, std::move(json));
    return *this;
  }
  // The JSON text of a field, or empty when absent.
  const std::string *get(const std::string &key) const {
    auto it = std::find_if(fields.begin(), fields.end(), [&key](const auto &f) { return f.first == key; });
    return it == fields.end() ? nullptr : &it->second;
  }
  std::string to_json() const;  // {"t_ns":..,"kind":"..",<fields in order>}

  ns_t t;
  std::string kind;
  std::vector<std::pair<std::string, std::string>> fields;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const Event &e) = 0;
};

// Keeps every event (tests).
class EventRecorder : public EventSink {
 public:
  void emit(const Event &e) override { events.push_back(e); }
  std::vector<Event> events;
};

}  // namespace sim
