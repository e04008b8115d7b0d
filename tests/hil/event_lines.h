// What the programs print with --json, held against the event schema.
#pragma once

#include <sstream>
#include <string>

#include "sim/event_schema.h"

namespace hil_test {

// The lines of a --json output that are not events the schema describes,
// each with what is wrong; "" when every line is one.
inline std::string strays(const std::string &out) {
  std::string bad;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    sim::Event e(0, "");
    std::string why;
    if (!sim::parse_event(line, &e, &why)) why += " (not an event)";
    else why = sim::check_event(e);
    if (!why.empty()) bad += why + ": " + line + "\n";
  }
  return bad;
}

}  // namespace hil_test
