// The checks of the console monitor: follows the node's console line by line
// (the banner, the identifier line, the values, the summary with its error
// codes, the frames announced) and says what looks wrong: a banner again
// (the node restarted), a cycle much longer or shorter than nominal, a line
// missing or out of order, a line the node never prints, a meter failure.
//
// It is an EventSink: feed it the runner's "console" events (from a live
// port, a log of them, or a run) and it passes each on, followed by its own
// "monitor_cycle" and "monitor_finding" events.
#pragma once

#include <string>
#include <vector>

#include "sim/events.h"

namespace vantorel {

// Nominal reporting cycle: 5 s of rest, the meter's answer and, in the
// three-phase profile, the second frame 1 s after the first.
constexpr sim::ns_t kNominalCycle3p = 6200 * sim::kMs;
constexpr sim::ns_t kNominalCycle1p = 5200 * sim::kMs;

// The longest cycle the node makes, whatever the meter does: the 6011 ms of
// a three-phase cycle without values and three attempts that each wait out
// a busy line to the end of its bound (166 ms), send the request (8.33 ms)
// and time out (1001 ms). Saying nothing for longer is silence.
constexpr sim::ns_t kLongestCycle = 9537 * sim::kMs;
constexpr sim::ns_t kSilence = 10 * sim::kS;
static_assert(kSilence > kLongestCycle, "silence is longer than any cycle");

class ConsoleChecker : public sim::EventSink {
 public:
  // 'timing': the event times are real (live, or a log with times); off for
  // a plain text log, where the cycle length cannot be judged.
  explicit ConsoleChecker(sim::EventSink &out, bool timing = true) : out_(out), timing_(timing) {}

  void emit(const sim::Event &e) override;

  void set_timing(bool on) { timing_ = on; }
  // The time now, between lines (a live source): a silence is reported
  // while it lasts, once it is longer than kSilence and again after each
  // further kSilence without a line (a restart did not follow). A log's gaps
  // are judged from its own times as the lines come.
  void idle(sim::ns_t now);
  // A finding of another reader (the station's frames).
  void report(sim::ns_t t, const std::string &what, const std::string &message) { finding(t, what, message); }
  int cycles() const { return cycles_; }
  int findings() const { return findings_; }

  enum Kind {
    None,
    BannerBlank,
    Banner,
    Uid,
    V1,
    V2,
    V3,
    C1,
    C2,
    C3,
    SepBlank,
    Separator,
    Summary,
    LenV,
    LenC,
    P,
    U,
    I,
    Cos,
    CosBlank,
    Unknown,
  };

 private:
  void line(sim::ns_t t, const std::string &text);
  void finding(sim::ns_t t, const std::string &what, const std::string &message);
  void summary(sim::ns_t t, const std::string &body);

  sim::EventSink &out_;
  bool timing_;
  Kind prev_ = None;
  Kind skipped_from_ = None;  // the line before an unknown one
  std::string prev_text_;
  bool seen_before_ = false;  // a line before this banner: a banner now is a restart
  bool single_phase_ = false;
  bool have_summary_ = false;  // since the last banner
  sim::ns_t last_summary_ = 0;
  sim::ns_t last_banner_ = 0;
  int cycles_ = 0;
  int findings_ = 0;
  bool any_line_ = false;
  sim::ns_t last_line_ = 0;
  int silences_ = 0;  // reported since the last line
};

}  // namespace vantorel
