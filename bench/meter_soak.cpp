// vantorel-soak: the whole node against a scripted meter for many cycles,
// and what became of each behaviour.
//
//   vantorel-soak [--cycles N] [--script FILE] [--variant V] [--seed N]
//
// Every request takes the next step of the script (bench/soak.meter by
// default), round and round. The table gives, per step, how many requests
// met it and how the attempt ended: the cycle took values from it, reported
// "no answer" (10000) or "CRC failed" (10001) on it, or repeated the request
// after it. Then the totals: outcomes, line collisions, writes into freed
// memory, resets and the longest cycle. A benchmark, not a test: it judges
// nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sim/simulation.h"
#include "sim/util/args.h"

#ifndef VANTOREL_SOURCE_DIR
#define VANTOREL_SOURCE_DIR "."
#endif

namespace {

enum Outcome { kValues, kNoAnswer, kCrc, kRepeated, kOutcomes };
const char *const kOutcomeNames[kOutcomes] = {"values", "no answer", "CRC failed", "repeated"};

struct Row {
  std::string step;
  uint64_t requests = 0;
  uint64_t ended[kOutcomes] = {};
};

class SoakSink : public sim::EventSink {
 public:
  explicit SoakSink(int cycles) : target_(cycles) {}
  void emit(const sim::Event &e) override {
    const std::string &k = e.kind;
    if (k == sim::kind::kMeterStep) {
      const int line = static_cast<int>(e.get_int("line"));
      Row &r = rows[line];
      r.step = e.get_str("step");
      ++r.requests;
      steps_.push_back(line);
    } else if (k == sim::kind::kConsole) {
      // The summary line: four numbers, the first one or an error code.
      const std::string &text = e.get_str("text");
      size_t commas = 0;
      for (char c : text) commas += c == ',';
      if (commas == 3)
        outcome_ = text.rfind("10000.000000,", 0) == 0   ? kNoAnswer
                   : text.rfind("10001.000000,", 0) == 0 ? kCrc
                                                         : kValues;
    } else if (k == sim::kind::kWatchdogRefresh) {
      if (last_refresh_ && e.t - last_refresh_ > longest_cycle) longest_cycle = e.t - last_refresh_;
      last_refresh_ = e.t;
      if (outcome_ != kOutcomes) close_cycle();
    } else if (k == sim::kind::kMeterRequest) {
      ++requests;
    } else if (k == sim::kind::kLineCollision) {
      ++collisions;
    } else if (k == sim::kind::kHeapViolation || k == sim::kind::kHwViolation) {
      ++violations;
    } else if (k == sim::kind::kReset) {
      ++resets;
    }
  }
  std::map<int, Row> rows;  // by line of the script
  uint64_t totals[kOutcomes] = {};
  uint64_t cycles = 0, requests = 0, collisions = 0, violations = 0, resets = 0;
  sim::ns_t longest_cycle = 0;

 private:
  void close_cycle() {
    ++cycles;
    ++totals[outcome_];
    for (size_t i = 0; i < steps_.size(); ++i) ++rows[steps_[i]].ended[i + 1 == steps_.size() ? outcome_ : kRepeated];
    steps_.clear();
    outcome_ = kOutcomes;
    if (target_ >= 10 && cycles % (target_ / 10) == 0)
      std::fprintf(stderr, "vantorel-soak: %llu of %d cycles\n", static_cast<unsigned long long>(cycles), target_);
  }
  int target_;
  std::vector<int> steps_;  // lines met by the requests of the cycle under way
  Outcome outcome_ = kOutcomes;
  sim::ns_t last_refresh_ = 0;
};

const char kUsage[] = R"(usage: vantorel-soak [--cycles N] [--script FILE] [--variant V] [--seed N]

Runs the node against a meter that takes each request the next step of a
script, round and round, and prints per step how the cycles ended.
)";

}  // namespace

int main(int argc, char **argv) {
  const std::string default_script = std::string(VANTOREL_SOURCE_DIR) + "/bench/soak.meter";
  std::string script;
  sim::SimOptions opts;
  opts.cycles = 10000;
  const sim::CommandLine runner = sim::sim_command_line(opts);
  const sim::Option *meter = runner.find("--meter");
  sim::CommandLine cl;
  cl.program = "vantorel-soak";
  cl.usage = kUsage;
  cl.sections = {
      {"",
       {
           sim::with_help(*runner.find("--cycles"), "reporting cycles to run (default 10000)"),
           sim::value_option("--script", "FILE", "meter script, one step a request (default bench/soak.meter)",
                             [&script, meter](const std::string &v, std::string &why) {
                               script = v;
                               return meter->set("script:" + v, why);
                             }),
           sim::with_help(*runner.find("--variant"), "firmware variant (default 3p-tcxo)"),
           sim::with_help(*runner.find("--seed"), "seed of the meter's and the radio's random sources (default 1)"),
       }}};
  if (int status = sim::read_command_line(cl, argc, argv); status >= 0) return status;
  std::string error;
  if (script.empty()) {
    script = default_script;
    if (!meter->set("script:" + script, error)) {
      std::fprintf(stderr, "vantorel-soak: %s\n", error.c_str());
      return 2;
    }
  }
  // The default is named as docs/reliability.md and --help name it.
  const std::string shown = script == default_script ? "bench/soak.meter" : script;
  const std::string variant = opts.variant;
  SoakSink sink(opts.cycles);
  const auto wall0 = std::chrono::steady_clock::now();
  sim::RunResult r = sim::run_simulation(opts, sink);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (r.reason == sim::StopReason::load_error) {
    std::fprintf(stderr, "vantorel-soak: %s\n", r.error.c_str());
    return 1;
  }

  std::fflush(stderr);
  std::printf("vantorel-soak: %s, %llu cycles, meter script %s\n\n", variant.c_str(),
              static_cast<unsigned long long>(sink.cycles), shown.c_str());
  std::printf("%-4s %-14s %9s %9s %10s %11s %9s\n", "line", "step", "requests", kOutcomeNames[0], kOutcomeNames[1],
              kOutcomeNames[2], kOutcomeNames[3]);
  for (const auto &kv : sink.rows) {
    const Row &row = kv.second;
    std::printf("%-4d %-14s %9llu %9llu %10llu %11llu %9llu\n", kv.first, row.step.c_str(),
                static_cast<unsigned long long>(row.requests), static_cast<unsigned long long>(row.ended[kValues]),
                static_cast<unsigned long long>(row.ended[kNoAnswer]), static_cast<unsigned long long>(row.ended[kCrc]),
                static_cast<unsigned long long>(row.ended[kRepeated]));
  }
  std::printf("\ncycles %llu: values %llu, no answer %llu, CRC failed %llu\n",
              static_cast<unsigned long long>(sink.cycles), static_cast<unsigned long long>(sink.totals[kValues]),
              static_cast<unsigned long long>(sink.totals[kNoAnswer]),
              static_cast<unsigned long long>(sink.totals[kCrc]));
  std::printf("requests %llu (%.3f a cycle), line collisions %llu, heap and hardware violations %llu, resets %llu\n",
              static_cast<unsigned long long>(sink.requests),
              sink.cycles ? static_cast<double>(sink.requests) / static_cast<double>(sink.cycles) : 0.0,
              static_cast<unsigned long long>(sink.collisions), static_cast<unsigned long long>(sink.violations),
              static_cast<unsigned long long>(sink.resets));
  std::printf("longest cycle %.3f s (watchdog period 32.768 s); %.0f simulated s in %.1f s of wall time\n",
              static_cast<double>(sink.longest_cycle) / sim::kS, static_cast<double>(r.t_ns) / sim::kS, wall);
  return 0;
}
