// What the meter can do with a request, once each: the table the --meter
// modes, the script steps, their messages and the help text all read.
//
// A new behaviour is one entry (its name, its value as a mode and as a step,
// what it puts on the line) and its test in tests/runner/meter_test.cpp.
#include <cstdint>

#include "sim/meter.h"
#include "sim/util/args.h"
#include "sim/util/number.h"

namespace sim {

namespace {

using Bursts = std::vector<MeterBurst>;
constexpr uint32_t kNoLimit = UINT32_MAX;

void close_crc(std::vector<uint8_t> &frame) {
  uint16_t c = modbus_crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(c & 0xFF));
  frame.push_back(static_cast<uint8_t>(c >> 8));
}

Bursts answer(MeterDeed &d) { return {{d.react, std::move(d.answer)}}; }

Bursts nothing(MeterDeed &) { return {}; }

Bursts bad_crc(MeterDeed &d) {
  spoil_crc(d.answer);
  return answer(d);
}

Bursts swapped_crc(MeterDeed &d) {
  const size_t n = d.answer.size();
  std::swap(d.answer[n - 2], d.answer[n - 1]);
  return answer(d);
}

// The 5-byte exception answer, whatever the request asked.
Bursts exception(MeterDeed &d) {
  std::vector<uint8_t> ex{d.answer.at(0), static_cast<uint8_t>(d.answer.at(1) | 0x80), static_cast<uint8_t>(d.arg)};
  close_crc(ex);
  return {{d.react, ex}};
}

Bursts late(MeterDeed &d) { return {{static_cast<ns_t>(d.arg) * kMs, std::move(d.answer)}}; }

Bursts noise(MeterDeed &d) {
  d.answer.resize(1 + d.rng.below(200));
  for (uint8_t &b : d.answer) b = static_cast<uint8_t>(d.rng.next());
  return answer(d);
}

Bursts glitch(MeterDeed &d) {
  d.answer.insert(d.answer.begin(), static_cast<uint8_t>(d.rng.next()));
  return answer(d);
}

Bursts partial(MeterDeed &d) {
  if (d.answer.size() > d.arg) d.answer.resize(d.arg);
  return answer(d);
}

Bursts garbage(MeterDeed &d) {
  std::vector<uint8_t> junk(d.arg);
  for (uint8_t &b : junk) b = static_cast<uint8_t>(d.rng.next());
  return {{d.react, junk}};
}

// Random bytes back to back for MS ms from the reaction time: a meter that
// keeps the line busy, or a second talker on the pair.
Bursts babble(MeterDeed &d) {
  const ns_t span = static_cast<ns_t>(d.arg) * kMs;
  std::vector<uint8_t> junk(static_cast<size_t>((span + d.char_ns - 1) / d.char_ns));
  for (uint8_t &b : junk) b = static_cast<uint8_t>(d.rng.next());
  return {{d.react, junk}};
}

// The answer's first byte alone, flagged by the node's receiver as the
// line spoilt it; nothing follows.
template <LineFlaw F>
Bursts flawed(MeterDeed &d) {
  MeterBurst b{d.react, {d.answer.at(0)}};
  b.flaw = F;
  return {b};
}

Bursts twice(MeterDeed &d) {
  std::vector<uint8_t> both = d.answer;
  both.insert(both.end(), d.answer.begin(), d.answer.end());
  return {{d.react, both}};
}

Bursts split(MeterDeed &d) {
  const size_t half = d.answer.size() / 2;
  const ns_t second = d.react + d.char_ns * static_cast<ns_t>(half) + static_cast<ns_t>(d.arg) * kMs;
  return {{d.react, std::vector<uint8_t>(d.answer.begin(), d.answer.begin() + static_cast<long>(half))},
          {second, std::vector<uint8_t>(d.answer.begin() + static_cast<long>(half), d.answer.end())}};
}

using V = MeterValue;

// The first is the default mode, and the answer an Every behaviour gives
// the requests it does not meet. The order is the order of every list.
const std::vector<MeterBehaviour> kBehaviours = {
    // name, value, unit, as a mode, as a step, what it does
    {"good", "", "", {V::None}, {V::None}, answer},
    {"silent", "", "", {V::None}, {V::None}, nothing},
    {"bad-crc", "", "", {V::None}, {V::None}, bad_crc},
    {"swapped-crc", "", "", {V::None}, {}, swapped_crc},
    {"exception", "CODE", "", {V::Optional, 1, 255, 4}, {V::Optional, 1, 255, 4}, exception},
    {"late", "MS", "", {V::Required, 1, 3600000}, {V::Required, 0, 3600000}, late},
    {"flaky", "N", "", {V::Every, 1, kNoLimit}, {}, nothing},
    {"noise", "", "", {V::None}, {}, noise},
    {"glitch", "N", "", {V::Every, 1, kNoLimit}, {V::None}, glitch},
    {"partial", "N", " bytes", {}, {V::Required, 1, 255}, partial},
    {"garbage", "N", " bytes", {}, {V::Required, 1, 255}, garbage},
    {"babble", "MS", "", {V::Required, 1, 60000}, {V::Required, 1, 60000}, babble},
    {"framing-error", "", "", {}, {V::None}, flawed<LineFlaw::framing>},
    {"noise-error", "", "", {}, {V::None}, flawed<LineFlaw::noise>},
    {"overrun", "", "", {}, {V::None}, flawed<LineFlaw::overrun>},
    {"double", "", "", {}, {V::None}, twice},
    {"split", "MS", "", {}, {V::Required, 0, 60000}, split},
    {"script", "FILE", "", {V::Required}, {}, nullptr},
};

const MeterValue &value_in(const MeterBehaviour &b, MeterPlace place) {
  return place == MeterPlace::Mode ? b.mode : b.step;
}

// "good", "late:MS", "exception[:CODE]".
std::string syntax(const MeterBehaviour &b, MeterPlace place) {
  switch (value_in(b, place).use) {
    case V::NotThere:
    case V::None: return b.name;
    case V::Optional: return std::string(b.name) + "[:" + b.value + "]";
    case V::Required:
    case V::Every: break;
  }
  return std::string(b.name) + ":" + b.value;
}

}  // namespace

const std::vector<MeterBehaviour> &meter_behaviours() { return kBehaviours; }

const MeterBehaviour *find_meter_behaviour(const std::string &name, MeterPlace place) {
  for (const MeterBehaviour &b : kBehaviours)
    if (name == b.name && value_in(b, place).use != V::NotThere) return &b;
  return nullptr;
}

std::string meter_behaviour_list(MeterPlace place) {
  std::string out;
  for (const MeterBehaviour &b : kBehaviours)
    if (value_in(b, place).use != V::NotThere) out += (out.empty() ? "" : ", ") + syntax(b, place);
  return out;
}

std::string meter_mode_help(size_t width) {
  std::string text;
  std::vector<const MeterBehaviour *> modes;
  for (const MeterBehaviour &b : kBehaviours)
    if (b.mode.use != V::NotThere) modes.push_back(&b);
  for (size_t i = 0; i < modes.size(); ++i) {
    text += i == 0 ? "" : i + 1 == modes.size() ? ", or " : ", ";
    text += syntax(*modes[i], MeterPlace::Mode);
    if (i == 0) text += " (default)";
    if (!modes[i]->act)
      text += ": one step a request, round and round (" + meter_behaviour_list(MeterPlace::Step) + ")";
  }
  return wrap_text(text, width);
}

bool read_meter_value(const MeterBehaviour &b, MeterPlace place, bool has_arg, const std::string &arg, uint32_t &value,
                      std::string &why) {
  const MeterValue &v = value_in(b, place);
  value = v.def;
  if (v.use == V::None || v.use == V::NotThere) {
    if (has_arg) why = "takes no value";
    return !has_arg;
  }
  if (v.use == V::Optional && !has_arg) return true;
  if (has_arg && parse_decimal(arg, value) && value >= v.lo && value <= v.hi) return true;
  why = std::string(b.name) + ":" + b.value + " (" + std::to_string(v.lo) +
        (v.hi == kNoLimit ? " or more" : " to " + std::to_string(v.hi) + b.unit) + ")";
  return false;
}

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

std::vector<MeterBurst> meter_step_bursts(const MeterStep &step, std::vector<uint8_t> answer, uint32_t reaction_ms,
                                          ns_t char_ns, Rng &rng) {
  MeterDeed deed{std::move(answer), step.arg, static_cast<ns_t>(reaction_ms) * kMs, char_ns, rng};
  return step.behaviour && step.behaviour->act ? step.behaviour->act(deed) : Bursts{{deed.react, deed.answer}};
}

}  // namespace sim
