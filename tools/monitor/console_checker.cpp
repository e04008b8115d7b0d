/*
 * Follows a node's console as events pass through, and adds findings where the text, its order or
 * its timing departs from what the node prints. emit() passes each event on, then hands a complete
 * console line to line(), which classifies it, compares it with the successors of the line before
 * and sends summary lines on to summary() for the cycle's period and the meter's state. The
 * previous line, the last summary and the phase mode carry over between lines, so events must come
 * in time order. Silence shows when the next console line arrives or when idle() is called with a
 * later time.
 */
#include "console_checker.h"

#include "sim/event_kinds.h"
#include "sim/util/text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vantorel {

namespace {

using Kind = ConsoleChecker::Kind;

}  // namespace

namespace {

// "<prefix><number>" with nothing after the number.
bool number_after(const std::string &s, const char *prefix, double *v) {
  const size_t n = std::strlen(prefix);
  // The prefix alone is refused, so at least one character is left for strtod. If that is no
  // number, 'end' stays on it and the last test fails.
  if (s.compare(0, n, prefix) != 0 || s.size() == n) return false;
  char *end = nullptr;
  *v = std::strtod(s.c_str() + n, &end);
  return *end == '\0';
}

// "a, b, c, d": the summary line's four numbers, nothing after them.
bool summary_values(const std::string &s, double v[4]) {
  const char *p = s.c_str();
  for (int i = 0; i < 4; ++i) {
    if (i) {
      if (std::strncmp(p, ", ", 2) != 0) return false;
      p += 2;
    }
    char *end = nullptr;
    v[i] = std::strtod(p, &end);
    // strtod reports a missing number only by not moving, so without this test "1, 2, 3, " would
    // pass with a 0 in fourth place.
    if (end == p) return false;
    p = end;
  }
  return *p == '\0';
}

bool is_hex24(const std::string &s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// 'prev' matters for empty lines alone, which look alike: after current 3 it is the separator's,
// after Cos phi the cycle's, anywhere else the banner's.
Kind classify(const std::string &s, Kind prev) {
  double v;
  if (s.empty()) return prev == Kind::C3 ? Kind::SepBlank : prev == Kind::Cos ? Kind::CosBlank : Kind::BannerBlank;
  if (s == "VANTOREL") return Kind::Banner;
  if (s.compare(0, 6, "UUID: ") == 0 && is_hex24(s.substr(6))) return Kind::Uid;
  // Compared byte for byte with what the node prints, "Lenght" and the run of spaces after
  // "Power:" included. Tidying a text here would turn good lines into unknown ones.
  static const std::pair<const char *, Kind> values[] = {{"Voltage 1: ", Kind::V1},
                                                         {"Voltage 2: ", Kind::V2},
                                                         {"Voltage 3: ", Kind::V3},
                                                         {"current 1: ", Kind::C1},
                                                         {"current 2: ", Kind::C2},
                                                         {"current 3: ", Kind::C3},
                                                         {"Lenght of buffer voltage framed: ", Kind::LenV},
                                                         {"Lenght of buffer current framed: ", Kind::LenC},
                                                         {"Power:   ", Kind::P},
                                                         {"Voltage: ", Kind::U},
                                                         {"Current: ", Kind::I},
                                                         {"Cos phi: ", Kind::Cos}};
  const auto *hit =
      std::find_if(std::begin(values), std::end(values), [&](const auto &x) { return number_after(s, x.first, &v); });
  if (hit != std::end(values)) return hit->second;
  if (s == std::string(49, '=')) return Kind::Separator;
  double four[4];
  if (summary_values(s, four)) return Kind::Summary;
  return Kind::Unknown;
}

const char *name_of(Kind k) {
  switch (k) {
    case Kind::BannerBlank: return "the banner's blank line";
    case Kind::Banner: return "the banner";
    case Kind::Uid: return "the identifier line";
    case Kind::V1: return "Voltage 1";
    case Kind::V2: return "Voltage 2";
    case Kind::V3: return "Voltage 3";
    case Kind::C1: return "current 1";
    case Kind::C2: return "current 2";
    case Kind::C3: return "current 3";
    case Kind::SepBlank: return "the blank line before the separator";
    case Kind::Separator: return "the separator";
    case Kind::Summary: return "the summary line";
    case Kind::LenV: return "the voltage frame's length line";
    case Kind::LenC: return "the current frame's length line";
    case Kind::P: return "Power";
    case Kind::U: return "Voltage";
    case Kind::I: return "Current";
    case Kind::Cos: return "Cos phi";
    case Kind::CosBlank: return "the blank line after Cos phi";
    default: return "an unknown line";
  }
}

// What may follow each line in the node's own order (a restart, the banner,
// may follow anything and is judged on its own).
std::vector<Kind> next_of(Kind k) {
  switch (k) {
    case Kind::BannerBlank: return {Kind::Banner};
    case Kind::Banner: return {Kind::Uid, Kind::P, Kind::Summary};
    case Kind::Uid: return {Kind::V1, Kind::Summary};
    case Kind::V1: return {Kind::V2};
    case Kind::V2: return {Kind::V3};
    case Kind::V3: return {Kind::C1};
    case Kind::C1: return {Kind::C2};
    case Kind::C2: return {Kind::C3};
    case Kind::C3: return {Kind::SepBlank};
    case Kind::SepBlank: return {Kind::Separator};
    case Kind::Separator: return {Kind::Summary};
    // The three-phase order goes on with the frame lengths, the single-phase order with Power, and
    // a summary may also follow directly on another.
    case Kind::Summary: return {Kind::LenV, Kind::P, Kind::Summary};
    case Kind::LenV: return {Kind::LenC};
    case Kind::LenC: return {Kind::V1, Kind::Summary};
    case Kind::P: return {Kind::U};
    case Kind::U: return {Kind::I};
    case Kind::I: return {Kind::Cos};
    case Kind::Cos: return {Kind::CosBlank};
    case Kind::CosBlank: return {Kind::Summary};
    // No successors for None and Unknown; line() skips the order check after these.
    default: return {};
  }
}

std::string quote_line(const std::string &s) { return "'" + sim::printable(s) + "'"; }

std::string seconds(sim::ns_t ns) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", static_cast<double>(ns) / sim::kS);
  return b;
}

}  // namespace

// Gives one finding for each full kSilence since the last line, dated when that limit was reached
// and not 'now'. A call 2.5 kSilence after the line yields two, at 1 and 2 times kSilence; calling
// again at once adds none, since silences_ remembers them.
void ConsoleChecker::idle(sim::ns_t now) {
  if (!timing_) return;
  while (now - last_line_ >= static_cast<sim::ns_t>(silences_ + 1) * kSilence) {
    ++silences_;
    const sim::ns_t at = last_line_ + static_cast<sim::ns_t>(silences_) * kSilence;
    finding(at, "silence",
            silences_ == 1
                ? "the console has said nothing for " + seconds(at - last_line_) +
                      (any_line_ ? "" : " since the start") + ", longer than the longest cycle (" +
                      seconds(kLongestCycle) + ")"
                : "the console still says nothing after " + seconds(at - last_line_) + ", and no restart followed");
  }
}

void ConsoleChecker::emit(const sim::Event &e) {
  // Has to run before last_line_ moves, or the gap this line ends would be lost, and before the
  // line is passed on, so that the earlier-dated findings come out first.
  if (e.kind == sim::kind::kConsole) idle(e.t);
  out_.emit(e);
  if (e.kind == sim::kind::kConsole) {
    // A partial line counts here too: it is no silence, even though its text is not judged.
    any_line_ = true;
    last_line_ = e.t;
    silences_ = 0;
  }
  // A line cut short (the end of a run or a log) is not judged: it says
  // nothing about the node's order.
  if (e.kind != sim::kind::kConsole || e.get_bool("partial", false)) return;
  std::string text = e.get_str("text");
  // The line's own ending is not part of what it says.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  line(e.t, text);
}

void ConsoleChecker::finding(sim::ns_t t, const std::string &what, const std::string &message) {
  ++findings_;
  out_.emit(sim::Event(t, sim::kind::kMonitorFinding).str("what", what).str("message", message));
}

void ConsoleChecker::line(sim::ns_t t, const std::string &text) {
  const Kind k = classify(text, prev_);
  if (k == Kind::Unknown) {
    finding(t, "unknown_line", "a line the node never prints: " + quote_line(text));
    // A garbled line stands where the one expected would be: the lines after
    // it are judged from there (one finding for the one fault).
    // A line put in between is allowed for too.
    const std::vector<Kind> next = next_of(prev_);
    skipped_from_ = prev_;
    // With one possible successor, the garbled line is taken for it: after Voltage 1 it stands for
    // Voltage 2, and Voltage 3 may follow. skipped_from_ keeps Voltage 1, so Voltage 2 is accepted
    // too if the line was merely put in between. With several successors the next line goes
    // unchecked.
    prev_ = next.size() == 1 ? next[0] : k;
    prev_text_ = text;
    return;
  }
  const Kind skipped_from = skipped_from_;
  // The second way to go on holds for just the one line after the garbled one.
  skipped_from_ = Kind::None;
  if (k == Kind::Banner) {
    if (seen_before_) {
      std::string when = have_summary_ ? ", " + seconds(t - last_summary_) + " after the last summary"
                                       : ", " + seconds(t - last_banner_) + " after the previous one";
      finding(t, "restart", "the node restarted: its banner again" + when);
    }
    seen_before_ = true;
    // Forgetting the summary keeps the time of the restart out of the next cycle's period. The
    // count of cycles runs on.
    have_summary_ = single_phase_ = false;
    last_banner_ = t;
    prev_ = k;
    prev_text_ = text;
    return;
  }
  // A blank line before the banner is judged with the banner.
  if (prev_ != Kind::None && prev_ != Kind::Unknown && k != Kind::BannerBlank) {
    // A stray blank line becomes prev_ as the banner's blank, so it is reported at the line after
    // it, with the banner as what was expected.
    const std::vector<Kind> next = next_of(prev_), or_next = next_of(skipped_from);
    if (std::find(next.begin(), next.end(), k) == next.end() &&
        std::find(or_next.begin(), or_next.end(), k) == or_next.end()) {
      std::string expected;
      for (size_t i = 0; i < next.size(); ++i) expected += (i ? " or " : "") + std::string(name_of(next[i]));
      finding(t, "sequence",
              "line missing or out of order: " + quote_line(text) + " after " + quote_line(prev_text_) + " (expected " +
                  (expected.empty() ? std::string("the banner") : expected) + ")");
    }
  }
  if (k != Kind::BannerBlank) seen_before_ = true;
  // The mode is settled before summary() picks the nominal cycle by it, and while prev_ is still
  // the line before: the second of two summaries in a row is already timed as single-phase.
  if (k == Kind::P || k == Kind::Cos || (k == Kind::Summary && prev_ == Kind::Summary)) single_phase_ = true;
  if (k == Kind::Uid || k == Kind::V1 || k == Kind::LenV) single_phase_ = false;
  double len = 0;
  if ((number_after(text, "Lenght of buffer voltage framed: ", &len) ||
       number_after(text, "Lenght of buffer current framed: ", &len)) &&
      len != 41)
    finding(t, "frame_length",
            "a frame of " + text.substr(text.rfind(' ') + 1) + " bytes announced, not 41: " + quote_line(text));
  if (k == Kind::Summary) summary(t, text);
  // Taken over even after a finding, so one missing line gives one finding: Voltage 1, Voltage 3
  // is reported once and current 1 then fits again.
  prev_ = k;
  prev_text_ = text;
}

void ConsoleChecker::summary(sim::ns_t t, const std::string &body) {
  double v[4] = {};
  // The result needs no test, because classify() has already parsed this same text as four
  // numbers.
  summary_values(body, v);
  ++cycles_;
  // 10000 and 10001 stand for a failed reading only when the other three values are 0; with a
  // current beside it, 10000 is taken as measured.
  const bool rest_zero = v[1] == 0 && v[2] == 0 && v[3] == 0;
  const char *meter = rest_zero && v[0] == 10000 ? "no answer" : rest_zero && v[0] == 10001 ? "bad crc" : "ok";
  std::string values = "[";
  for (int i = 0; i < 4; ++i) {
    char b[40];
    // strtod accepts "nan" and "inf", which JSON has no way to write, so they become null.
    if (std::isfinite(v[i])) std::snprintf(b, sizeof b, "%.6f", v[i]);
    else std::snprintf(b, sizeof b, "null");
    values += (i ? "," : "") + std::string(b);
  }
  values += "]";
  sim::Event cycle(t, sim::kind::kMonitorCycle);
  cycle.num("cycle", cycles_).raw("values", values).str("meter", meter);
  // The first summary after the start or a banner has nothing to be measured from, so it gets no
  // period and no timing finding.
  const bool timed = timing_ && have_summary_;
  const sim::ns_t period = timed ? t - last_summary_ : 0;
  if (timed) cycle.unum("period_ns", period);
  out_.emit(cycle);

  const std::string n = std::to_string(cycles_);
  if (std::strcmp(meter, "no answer") == 0)
    finding(t, "meter_no_answer", "the meter did not answer (three time-outs): cycle " + n + " reports 10000");
  else if (std::strcmp(meter, "bad crc") == 0)
    finding(t, "meter_bad_crc", "the meter's answer failed its CRC: cycle " + n + " reports 10001");
  if (timed) {
    const sim::ns_t nominal = single_phase_ ? kNominalCycle1p : kNominalCycle3p;
    const std::string said = "cycle " + n + " took " + seconds(period);
    // A quarter either way is allowed: for a nominal 8 s, more than 10 s is long and less than 6 s
    // is short. A meter that did not answer can give a second finding here for the same cycle.
    if (period > nominal / 4 * 5)
      finding(t, "cycle_long",
              said + ", much longer than the nominal " + seconds(nominal) +
                  (std::strcmp(meter, "no answer") == 0 ? " (the meter's time-outs)" : ""));
    else if (period < nominal / 4 * 3)
      finding(t, "cycle_short", said + ", much shorter than the nominal " + seconds(nominal));
  }
  // Set last, since the period above needs the time of the summary before.
  have_summary_ = true;
  last_summary_ = t;
}

}  // namespace vantorel
