// Scripted meter behaviour: a file with one step per request, so a scenario
// or a soak can mix faults in a known order.
#include <fstream>

#include "sim/meter.h"
#include "sim/util/args.h"

namespace sim {

namespace {

std::string trim(const std::string &s) {
  const char *ws = " \t\r\n";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

bool parse_meter_script(const std::string &path, std::vector<MeterStep> &steps, std::string &error) {
  std::ifstream in(path);
  if (!in) throw UnreadableInput("meter script " + path + ": cannot be read");
  steps.clear();
  std::string raw;
  for (int line = 1; std::getline(in, raw); ++line) {
    std::string text = trim(raw.substr(0, raw.find('#')));
    if (text.empty()) continue;
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const bool has_arg = colon != std::string::npos;
    const std::string arg = has_arg ? text.substr(colon + 1) : "";
    const std::string where = path + ":" + std::to_string(line) + ": ";
    MeterStep step;
    step.behaviour = find_meter_behaviour(name, MeterPlace::Step);
    step.text = text;
    step.line = line;
    if (!step.behaviour) {
      error = where + "unknown step '" + text + "' (" + meter_behaviour_list(MeterPlace::Step) + ")";
      return false;
    }
    std::string why;
    if (!read_meter_value(*step.behaviour, MeterPlace::Step, has_arg, arg, step.arg, why)) {
      error = where + "step '" + name + "' " +
              (has_arg && step.behaviour->step.use == MeterValue::None ? why : "needs " + why + ", not '" + text + "'");
      return false;
    }
    steps.push_back(step);
  }
  if (steps.empty()) {
    const std::string list = meter_behaviour_list(MeterPlace::Step);
    error = "meter script " + path + ": no steps (one a line: " + list.substr(0, list.find(',', list.find(',') + 1)) +
            ", ...)";
    return false;
  }
  return true;
}

}  // namespace sim
