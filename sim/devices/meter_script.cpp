// Scripted meter behaviour: a file with one step per request, so a scenario
// or a soak can mix faults in a known order.
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "sim/meter.h"
#include "sim/util/number.h"

namespace sim {

namespace {

struct StepName {
  const char *name;
  MeterStep::Kind kind;
  // 0: no value; 1: a value from lo to hi is required; 2: optional (default def).
  int arg;
  uint32_t lo, hi, def;
  const char *value;  // what the value is, for the error
};

const StepName kSteps[] = {
    {"good", MeterStep::Good, 0, 0, 0, 0, ""},
    {"silent", MeterStep::Silent, 0, 0, 0, 0, ""},
    {"late", MeterStep::Late, 1, 0, 3600000, 0, "MS (0 to 3600000)"},
    {"bad-crc", MeterStep::BadCrc, 0, 0, 0, 0, ""},
    {"exception", MeterStep::Exception, 2, 1, 255, 4, "C (1 to 255)"},
    {"glitch", MeterStep::Glitch, 0, 0, 0, 0, ""},
    {"partial", MeterStep::Partial, 1, 1, 255, 0, "N (1 to 255 bytes)"},
    {"garbage", MeterStep::Garbage, 1, 1, 255, 0, "N (1 to 255 bytes)"},
    {"double", MeterStep::Double, 0, 0, 0, 0, ""},
    {"split", MeterStep::Split, 1, 0, 60000, 0, "MS (0 to 60000)"},
};

std::string trim(const std::string &s) {
  const char *ws = " \t\r\n";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

void close_crc(std::vector<uint8_t> &frame) {
  uint16_t c = modbus_crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(c & 0xFF));
  frame.push_back(static_cast<uint8_t>(c >> 8));
}

}  // namespace

void spoil_crc(std::vector<uint8_t> &answer) {
  const size_t n = answer.size();
  if (n < 2) return;
  const uint16_t good = static_cast<uint16_t>(answer[n - 2] | answer[n - 1] << 8);
  for (uint16_t flip = 0x0101;; flip = static_cast<uint16_t>(flip + 0x0202)) {
    uint16_t bad = good ^ flip;
    uint16_t swapped = static_cast<uint16_t>((bad & 0xFF) << 8 | bad >> 8);
    if (bad != good && swapped != good) {
      answer[n - 2] = static_cast<uint8_t>(bad & 0xFF);
      answer[n - 1] = static_cast<uint8_t>(bad >> 8);
      return;
    }
  }
}

bool parse_meter_script(const std::string &path, std::vector<MeterStep> &steps, std::string &error) {
  std::ifstream in(path);
  if (!in) {
    error = "meter script " + path + ": cannot be read";
    return false;
  }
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
    const StepName *found = nullptr;
    for (const StepName &s : kSteps)
      if (name == s.name) found = &s;
    if (!found) {
      error = where + "unknown step '" + text +
              "' (good, silent, late:MS, bad-crc, exception:C, glitch, partial:N, garbage:N, double, split:MS)";
      return false;
    }
    MeterStep step;
    step.kind = found->kind;
    step.text = text;
    step.line = line;
    step.arg = found->def;
    if (found->arg == 0 && has_arg) {
      error = where + "step '" + name + "' takes no value";
      return false;
    }
    if ((found->arg == 1 || has_arg) && found->arg != 0 &&
        (!parse_decimal(arg, step.arg) || step.arg < found->lo || step.arg > found->hi)) {
      error = where + "step '" + name + "' needs " + name + ":" + found->value + ", not '" + text + "'";
      return false;
    }
    steps.push_back(step);
  }
  if (steps.empty()) {
    error = "meter script " + path + ": no steps (one a line: good, silent, late:MS, ...)";
    return false;
  }
  return true;
}

std::vector<MeterBurst> meter_step_bursts(const MeterStep &step, std::vector<uint8_t> answer, uint32_t reaction_ms,
                                          ns_t char_ns, Rng &rng) {
  const ns_t react = static_cast<ns_t>(reaction_ms) * kMs;
  switch (step.kind) {
    case MeterStep::Good: break;
    case MeterStep::Silent: return {};
    case MeterStep::Late: return {{static_cast<ns_t>(step.arg) * kMs, answer}};
    case MeterStep::BadCrc: spoil_crc(answer); break;
    case MeterStep::Exception: {
      std::vector<uint8_t> ex{answer.at(0), static_cast<uint8_t>(answer.at(1) | 0x80), static_cast<uint8_t>(step.arg)};
      close_crc(ex);
      return {{react, ex}};
    }
    case MeterStep::Glitch: answer.insert(answer.begin(), static_cast<uint8_t>(rng.next())); break;
    case MeterStep::Partial:
      if (answer.size() > step.arg) answer.resize(step.arg);
      break;
    case MeterStep::Garbage: {
      std::vector<uint8_t> junk(step.arg);
      for (uint8_t &b : junk) b = static_cast<uint8_t>(rng.next());
      return {{react, junk}};
    }
    case MeterStep::Double: {
      std::vector<uint8_t> twice = answer;
      twice.insert(twice.end(), answer.begin(), answer.end());
      return {{react, twice}};
    }
    case MeterStep::Split: {
      const size_t half = answer.size() / 2;
      const ns_t second = react + char_ns * half + static_cast<ns_t>(step.arg) * kMs;
      return {{react, std::vector<uint8_t>(answer.begin(), answer.begin() + static_cast<long>(half))},
              {second, std::vector<uint8_t>(answer.begin() + static_cast<long>(half), answer.end())}};
    }
  }
  return {{react, answer}};
}

}  // namespace sim
