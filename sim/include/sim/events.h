// What a run shows: a stream of timestamped events. The runner prints them as
// one JSON object per line (--json) or as a human-readable view; tests read
// them. Kinds and their fields are a published schema, written down once in
// sim/event_schema.h (docs/events.md shows it): add fields, never rename them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <memory>

// Only the declarations: the events header is in every model, and the
// library in full triples a model's compile time. Readers of the values
// include <nlohmann/json.hpp>.
#include <nlohmann/json_fwd.hpp>

#include "sim/clock.h"
#include "sim/event_kinds.h"
#include "sim/util/hex.h"

namespace sim {

std::string json_escape(const std::string &s);

// A field an event cannot give as asked: absent, or holding another type.
class EventError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Event {
  using Json = nlohmann::ordered_json;

  Event(ns_t t_ns, std::string kind_name);
  Event(const Event &other);
  Event(Event &&other) noexcept;
  Event &operator=(const Event &other);
  Event &operator=(Event &&other) noexcept;
  ~Event();

  // Fields keep the order they are set in; the line is written only when
  // someone asks for it (to_json).
  Event &str(const std::string &key, std::string v);
  Event &num(const std::string &key, int64_t v);
  Event &unum(const std::string &key, uint64_t v);
  Event &real(const std::string &key, double v);  // NaN and infinities as the strings "nan", "inf", "-inf"
  Event &boolean(const std::string &key, bool v);
  // A nested value given as JSON text; the line carries the text as given.
  Event &raw(const std::string &key, std::string json);

  // Reading. A field that is absent or of another type throws EventError,
  // which names the event, the field and what it holds.
  bool has(const std::string &key) const { return find(key) != nullptr; }
  const Json *find(const std::string &key) const;  // null when absent
  const Json &at(const std::string &key) const;
  const Json &fields() const;  // all of them: an object, in order
  const std::string &get_str(const std::string &key) const;
  int64_t get_int(const std::string &key) const;
  uint64_t get_uint(const std::string &key) const;
  double get_real(const std::string &key) const;  // a number, or "nan", "inf", "-inf"
  bool get_bool(const std::string &key) const;
  // The same for a field that may be absent: 'absent' then.
  std::string get_str(const std::string &key, const std::string &absent) const;
  int64_t get_int(const std::string &key, int64_t absent) const;
  uint64_t get_uint(const std::string &key, uint64_t absent) const;
  double get_real(const std::string &key, double absent) const;
  bool get_bool(const std::string &key, bool absent) const;

  std::string to_json() const;                           // {"t_ns":..,"kind":"..",<fields in order>}
  std::string field_json(const std::string &key) const;  // a field's JSON text as the line carries it

  ns_t t;
  std::string kind;

 private:
  friend bool parse_event(const std::string &line, Event *out, std::string *why);
  Json &values();
  Event &set(const std::string &key, Json &&v);
  [[noreturn]] void wrong(const std::string &key, const char *wanted) const;
  void write_field(std::string &out, const std::string &key, const Json &value) const;

  std::unique_ptr<Json> fields_;                               // null when there are none
  std::vector<std::pair<std::string, std::string>> verbatim_;  // raw() fields: key, text
};

// One line of a --json stream (the runner's, the monitor's, the meter
// server's) as an event. False, with the reason, for a line that is not one:
// not JSON, not an object, no unsigned "t_ns" or no string "kind". Strings
// come back byte for byte as the writer had them (it escapes every byte
// from 0x7F up as \u00XX).
bool parse_event(const std::string &line, Event *out, std::string *why);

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
