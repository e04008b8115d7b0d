// The one description of the event stream: every kind, its fields and their
// types, with the words the documentation shows. Emitters write what it
// says (a test holds every event of real runs against it), readers check a
// line against it, and the events page of the docs is made from it.
#pragma once

#include <string>
#include <vector>

#include "sim/events.h"

namespace sim {

enum class FieldType {
  text,     // a JSON string
  integer,  // a whole number, may be negative
  count,    // a whole number from 0 up
  real,     // a number, or the string "nan", "inf" or "-inf"
  flag,     // true or false
  object,   // a nested object
  list,     // a nested array
};

struct FieldSpec {
  const char *name;
  FieldType type;
  bool optional;  // present only when 'about' says
  const char *about;
};

struct KindSpec {
  const char *name;  // one of sim/event_kinds.h
  const char *when;
  std::vector<FieldSpec> fields;  // in the order a line carries them
};

const std::vector<KindSpec> &event_schema();
const KindSpec *find_kind(const std::string &name);
const char *field_type_name(FieldType type);

// What is wrong with an event by the schema (an unknown kind, a field
// missing, unknown or of another type), or "" when nothing is.
std::string check_event(const Event &e);

// The table of kinds for the docs, in Markdown.
std::string event_schema_markdown();

}  // namespace sim
