// vantorel-fleet: many complete simulated nodes, one or more receiving
// stations: how many frames they hear, and whether the nodes keep a region's
// rules (see --help and docs/fleet.md).
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "runs.h"
#include "sim/simulation.h"
#include "sim/util/args.h"
#include "sim/util/number.h"
#include "sim/util/version.h"

namespace {

// The option setters write straight into this struct by reference, so it has to outlive the
// command line built over it. main sets merge and check before parsing, and check_options fills in
// the defaults that depend on other options.
struct Cli {
  fleet::FleetConfig cfg;
  // 0 means the option was not given; main then asks default_jobs.
  uint32_t jobs = 0;
  bool json = false, merge = false, sharded = false, strict = false, check = false, dry = false;
  // Kept apart from the value because 0 dB is a threshold a user may ask for, so the value alone
  // cannot tell "not given".
  bool got_capture_db = false;
  // Shard 0 of 1 is the whole fleet, which is also what all_nodes returns by default.
  uint32_t shard_k = 0, shard_m = 1, seeds = 1;
  std::string plot, out, region = "AS923", positions;
  std::vector<uint32_t> sweep;
  std::vector<std::string> files;
  // check-region
  double freq_hz = 920600000, bw_hz = 125000, power_dbm = 11, airtime_ms = 0, period_ms = 6215, gap_ms = 998,
         lbt_us = 0;
  // These five give the time on air in check_settings when airtime_ms stays 0; frames then repeats
  // that frame within one cycle.
  uint32_t sf = 7, cr = 5, preamble = 8, payload = 42, frames = 2;
  // which options were given, for the checks across them
  bool got_nodes = false, got_time = false, got_stations = false, got_air = false, got_lora = false,
       got_geo_param = false;
};

// The whole string must be one finite number: "12x" stops at the x and is refused, and so are
// "inf" and "nan". v is written even when the result is false, so callers pass a local and copy it
// only on success.
bool parse_real(const std::string &s, double &v) {
  // strtod on an empty string stops at its terminator, which the test below would take for a
  // complete number 0.
  if (s.empty()) return false;
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it, so a value left by an earlier call
  // would refuse a good number.
  errno = 0;
  v = std::strtod(s.c_str(), &end);
  return !errno && *end == '\0' && std::isfinite(v);
}

unsigned default_jobs();

// Which of the program's three forms an option may be given to.
enum Where : unsigned { kRun = 1, kMerge = 2, kCheck = 4 };

// The program's options, one table: the parser and --help come from it.
sim::CommandLine fleet_command_line(Cli &c) {
  using sim::refuse;
  using sim::value_option;
  // An option's setter, refused where it does not belong.
  auto at = [&c](unsigned where, const std::string &name, const sim::OptionSetter &set) -> sim::OptionSetter {
    // The mode is read when the option is met, not when the table is built. A setter of the wrong
    // mode never runs, so a refused option leaves the settings as they were.
    return [&c, where, name, set](const std::string &v, std::string &error) {
      const unsigned here = c.merge ? kMerge : c.check ? kCheck : kRun;
      // The modes are bits. An option for kRun | kCheck has mask 5; under merge (2) the AND is 0
      // and it is refused.
      if (!(where & here)) {
        if (c.check)
          return refuse(error, (where & kRun)
                                   ? name + " belongs to a fleet run; check-region takes the settings (see --help)"
                                   : name + " does not belong to check-region (see --help)");
        if (c.merge) return refuse(error, name + " belongs to the run; merge takes the fleet from its shards");
        // Neither merge nor check-region is active here, so this is a plain run given an option
        // that only check-region takes.
        return refuse(error, name + " belongs to check-region (a fleet takes the settings from its firmware)");
      }
      return set(v, error);
    };
  };
  // Both bounds are inclusive. The number goes into a local first, so out and got change only when
  // it was accepted; got may be null for options whose presence nobody asks about.
  auto real = [&](unsigned where, const std::string &name, const std::string &value, const std::string &help, double lo,
                  double hi, const char *what, double &out, bool *got = nullptr) {
    return value_option(
        name, value, help, at(where, name, [name, lo, hi, what, &out, got](const std::string &v, std::string &error) {
          double d = 0;
          // NaN would pass both comparisons, as each is false for it; parse_real has already
          // refused it.
          if (!parse_real(v, d) || d < lo || d > hi) {
            char b[300];
            // snprintf cuts an overlong value to fit the buffer, so a huge argument only shortens
            // the message.
            std::snprintf(b, sizeof b, "%s needs %s from %g to %g: '%s'", name.c_str(), what, lo, hi, v.c_str());
            return refuse(error, b);
          }
          out = d;
          if (got) *got = true;
          return true;
        }));
  };
  // An option whose value a declared rule checks once it belongs here. Its
  // rule is listed (--list-options, for the front door) only in the mode it
  // belongs to, as elsewhere the program refuses the option itself first.
  const unsigned here = c.merge ? kMerge : c.check ? kCheck : kRun;
  // here is captured by value because it is a local of this function; it is fixed when the table
  // is built, which is why the mode has to be known before that.
  auto ruled = [&, here](unsigned where, const std::string &name, const std::string &value, const std::string &help,
                         sim::ValueRule rule, std::function<void(const std::string &, uint64_t)> take) {
    // The rule is copied into the setter here and moved into the option on the next line. Swapping
    // the two would hand the setter an emptied rule.
    sim::Option o = value_option(name, value, help, at(where, name, sim::ruled_setter(rule, std::move(take))));
    if (where & here) o.rule = std::move(rule);
    return o;
  };
  // The accepted number is narrowed to 32 bits, so hi must fit in a uint32_t. The error text is
  // built from the same lo and hi that the rule tests, so the two cannot drift apart.
  auto whole = [&](unsigned where, const std::string &name, const std::string &value, const std::string &help,
                   uint64_t lo, uint64_t hi, uint32_t &out, bool *got = nullptr) {
    return ruled(where, name, value, help,
                 sim::whole_rule(
                     lo, hi, name + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi)),
                 [&out, got](const std::string &, uint64_t n) {
                   out = static_cast<uint32_t>(n);
                   if (got) *got = true;
                 });
  };
  // A flag has no value name, and its setter ignores the value it is handed. Giving a flag twice
  // is harmless.
  auto flag = [&](unsigned where, const std::string &name, const std::string &help, bool &target) {
    return value_option(name, "", help, at(where, name, [&target](const std::string &, std::string &) {
                          target = true;
                          return true;
                        }));
  };
  auto choice = [&](unsigned where, const std::string &name, const std::string &value, const std::string &help,
                    const sim::OptionSetter &set) { return value_option(name, value, help, at(where, name, set)); };
  // cfg and g refer into c, not to locals, so setters that capture them stay valid after this
  // function returns, as long as c lives.
  fleet::FleetConfig &cfg = c.cfg;
  fleet::Geometry &g = cfg.geo;
  sim::CommandLine cl;
  cl.program = "vantorel-fleet";
  cl.usage = R"(usage: vantorel-fleet [options]
       vantorel-fleet merge FILES... [--json] [--plot FILE] [--region NAME] [--strict] [--out FILE]
       vantorel-fleet check-region --region NAME [settings] [--json] [--strict]

Simulates a fleet of complete nodes (each with its own identifier, seed, radio
random number and clock error, drawn from the fleet seed and its index) and
resolves the channel at the receiving stations from all their transmissions.
)";
  cl.sections = {
      {"Fleet:",
       {
           whole(kRun, "--nodes", "N", "number of nodes (default 10; at most 1000000 and what memory allows)", 1,
                 fleet::kMaxNodes, cfg.nodes, &c.got_nodes),
           choice(kRun, "--hours", "H", "simulated hours (default 1)",
                  [&c](const std::string &v, std::string &e) {
                    double d = 0;
                    // Both duration options share got_time, so giving the two together, or one of
                    // them twice, is refused instead of the last one winning.
                    if (c.got_time) return refuse(e, "give the duration once (--hours or --seconds)");
                    // The limit is tested in seconds: 1e8 s is about 27777 hours, or 1e17 ns,
                    // which fits in 64 bits.
                    if (!parse_real(v, d) || d <= 0 || d * 3600 > 1e8)
                      return refuse(e, "--hours needs a duration above 0 (at most 1e8 s): '" + v + "'");
                    // One hour is 3600e9 ns, so 0.5 becomes 1.8e12. Rounding keeps a decimal
                    // fraction that binary cannot hold exactly from losing a nanosecond.
                    c.cfg.duration_ns = static_cast<sim::ns_t>(std::llround(d * 3600e9));
                    c.got_time = true;
                    return true;
                  }),
           choice(kRun, "--seconds", "S", "simulated seconds instead",
                  [&c](const std::string &v, std::string &e) {
                    double d = 0;
                    // The same guard as in --hours, needed in both because the options may come in
                    // either order.
                    if (c.got_time) return refuse(e, "give the duration once (--hours or --seconds)");
                    if (!parse_real(v, d) || d <= 0 || d > 1e8)
                      return refuse(e, "--seconds needs a duration above 0 (at most 1e8 s): '" + v + "'");
                    c.cfg.duration_ns = static_cast<sim::ns_t>(std::llround(d * 1e9));
                    c.got_time = true;
                    return true;
                  }),
           ruled(kRun, "--seed", "S", "fleet seed (default 1)",
                 sim::whole_rule(0, UINT64_MAX, "--seed needs a whole number"),
                 [&cfg](const std::string &, uint64_t n) { cfg.seed = n; }),
           real(kRun, "--clock-ppm", "P", "each node's MSI error drawn within +-P ppm (0 to 100000; default 0)", 0,
                sim::kMaxClockPpm, "parts per million", cfg.clock_ppm),
           ruled(kRun, "--power-up", "MODE", "together (all at t = 0, default) or spread (over one 6.215 s cycle)",
                 sim::choice_rule({"together", "spread"}, "--power-up must be together or spread, not '{}'"),
                 [&cfg](const std::string &v, uint64_t) { cfg.spread = v == "spread"; }),
           ruled(kRun, "--variant", "V", "3p-tcxo (default), 3p-notcxo, 1p-tcxo, 1p-notcxo",
                 sim::choice_rule({"3p-tcxo", "3p-notcxo", "1p-tcxo", "1p-notcxo"},
                                  "unknown variant '{}' (3p-tcxo, 3p-notcxo, 1p-tcxo, 1p-notcxo)"),
                 [&cfg](const std::string &v, uint64_t) { cfg.variant = v; }),
           ruled(kRun, "--runner", "host|emu",
                 "host (default): the firmware built for this machine; emu: the ARM image",
                 sim::choice_rule({"host", "emu"}, "--runner must be host or emu, not '{}'"),
                 [&cfg](const std::string &v, uint64_t) { cfg.runner = v; }),
           choice(kRun, "--image", "ELF", "emu runner: the firmware image",
                  [&cfg](const std::string &v, std::string &) {
                    cfg.image = v;
                    return true;
                  }),
           choice(kRun, "--firmware", "SO", "host runner: the firmware object (default: the build's, for the variant)",
                  [&cfg](const std::string &v, std::string &) {
                    cfg.firmware = v;
                    return true;
                  }),
           // Not the count itself: the help reads the same on every machine and in
           // every allocation (Slurm's, taskset's).
           whole(kRun, "--jobs", "J", "worker processes (default: the CPUs this process may use)", 1, 4096, c.jobs),
       }},
      {"Channel:",
       {
           ruled(kRun, "--capture-model", "M",
                 "sum-lock (default), sum or pairwise:\n"
                 "  sum-lock  the frame's energy against the sum of the interferers' over\n"
                 "            the overlap, overlaps in the first (preamble - 5) symbols not\n"
                 "            counted, and the receiver follows one frame at a time (a frame\n"
                 "            starting while it is locked on another is lost)\n"
                 "  sum       the same sum over the whole frame, no timing\n"
                 "  pairwise  at least X dB above each overlapping frame (the old model)",
                 sim::choice_rule({fleet::capture_model_name(fleet::CaptureModel::sum_lock),
                                   fleet::capture_model_name(fleet::CaptureModel::sum),
                                   fleet::capture_model_name(fleet::CaptureModel::pairwise)},
                                  "--capture-model must be sum-lock, sum or pairwise, not '{}'"),
                 [&cfg](const std::string &v, uint64_t) { fleet::parse_capture_model(v, cfg.capture); }),
           real(kRun, "--capture-db", "X",
                "the model's threshold (default 6 dB for sum and sum-lock, the same-SF\n"
                "figure of Goursaud and Gorce; pairwise: default 0, any overlap loses all)",
                0, 100, "a threshold in dB", cfg.capture_db, &c.got_capture_db),
           real(kRun, "--rssi-spread", "DB",
                "without positions: each node's received power drawn within DB dB below\n"
                "its output power (default 0)",
                0, 100, "dB", cfg.rssi_spread_db),
       }},
      {"Places (default none: no path loss, no sensitivity, one station):",
       {
           choice(kRun, "--positions", "disc:R|FILE",
                  "disc:R: nodes evenly over a disc of R metres; FILE: a CSV file of\n"
                  "'node,x_m,y_m' and 'station,x_m,y_m' lines (metres)",
                  [&c](const std::string &v, std::string &) {
                    // Only stored here. Its meaning depends on --nodes, --stations and --sweep,
                    // which may follow it, so check_options takes it apart after everything is
                    // read.
                    c.positions = v;
                    return true;
                  }),
           whole(kRun, "--stations", "K",
                 "with a disc: K stations (1: at the centre; more: evenly on a ring at R/2);\n"
                 "a frame is delivered when any station decodes it",
                 1, fleet::kMaxStations, g.stations, &c.got_stations),
           real(kRun, "--path-loss-db", "PL0", "path loss at the reference distance (default 127.41 dB)", 0, 300, "dB",
                g.pl0_db, &c.got_geo_param),
           real(kRun, "--reference-m", "D0", "the reference distance (default 40 m)", 0.001, 1e6, "metres", g.d0_m,
                &c.got_geo_param),
           real(kRun, "--path-loss-exponent", "G", "how fast the loss grows with distance (default 2.08)", 0, 10,
                "an exponent", g.gamma, &c.got_geo_param),
           real(kRun, "--shadowing-db", "S", "log-normal shadowing, drawn once per node and station (default 3.57 dB)",
                0, 40, "dB", g.sigma_db, &c.got_geo_param),
           real(kRun, "--sensitivity-dbm", "S",
                "the stations' sensitivity (default: from the frame's spreading factor\n"
                "and bandwidth, -124 dBm at SF7 and 125 kHz)",
                -200, -1, "dBm", g.sensitivity_dbm, &c.got_geo_param),
       }},
      {"Regions:",
       {
           choice(kRun | kMerge | kCheck, "--region", "NAME",
                  "rules to check the nodes' transmissions against: EU868, US915, AS923\n"
                  "(default), JP920; the verdict carries every rule, its source and why",
                  [&c](const std::string &v, std::string &e) {
                    // Only a name the lookup knows is stored, because check_settings and main
                    // later dereference the result of the same lookup without a null test.
                    const fleet::Region *r = fleet::find_region(v);
                    if (!r) return refuse(e, "unknown region '" + v + "' (" + fleet::region_names() + ")");
                    c.region = r->name;
                    return true;
                  }),
           real(kRun | kCheck, "--antenna-gain-dbi", "G",
                "the nodes' antenna, for the radiated-power limits (default 0 dBi)", -30, 30, "dBi",
                cfg.antenna_gain_dbi),
           flag(kRun | kMerge | kCheck, "--strict", "exit 1 when the region's rules are broken", c.strict),
       }},
      {"Output:",
       {
           flag(kRun | kMerge | kCheck, "--json",
                "one fleet_tx line per transmission in time order, then fleet_summary", c.json),
           choice(kRun | kMerge, "--plot", "FILE",
                  ".svg or .png, drawn by gnuplot: delivery ratio over the run, or against\n"
                  "fleet size with --sweep",
                  [&c](const std::string &v, std::string &e) {
                    // A name shorter than four characters gives an empty ending and is refused, as
                    // substr must not start before the string. The comparison ignores case, so
                    // "run.SVG" passes.
                    const std::string low = v.size() >= 4 ? v.substr(v.size() - 4) : "";
                    if (strcasecmp(low.c_str(), ".svg") != 0 && strcasecmp(low.c_str(), ".png") != 0)
                      return refuse(e, "--plot needs a file ending in .svg or .png: '" + v + "'");
                    c.plot = v;
                    return true;
                  }),
           choice(kRun, "--sweep", "LIST",
                  "one fleet per size (e.g. 1,2,5,10,20,50), delivery ratio beside random\n"
                  "access at the same load, (1 - 4T/P)^(N-1)",
                  [&c](const std::string &v, std::string &e) {
                    size_t p = 0;
                    // The bound is <= so that an empty list or a trailing comma still yields one
                    // empty item to reject: in "1,2," the last pass starts at p = 4, the length,
                    // where substr is legal and returns "".
                    while (p <= v.size()) {
                      const size_t q = v.find(',', p);
                      const std::string one = v.substr(p, q == std::string::npos ? std::string::npos : q - p);
                      uint64_t n = 0;
                      // n starts at 0 for each item, so an item that sets nothing also fails the
                      // test against 1.
                      if (!sim::parse_decimal(one, n) || n < 1 || n > fleet::kMaxNodes)
                        return refuse(e, "--sweep needs fleet sizes from 1 to " + std::to_string(fleet::kMaxNodes) +
                                             ", comma-separated: '" + v + "'");
                      // Sizes are kept in the order given and duplicates stay, so "10,5,10" runs
                      // three fleets. Giving the option again adds to the list.
                      c.sweep.push_back(static_cast<uint32_t>(n));
                      if (q == std::string::npos) break;
                      p = q + 1;
                    }
                    return true;
                  }),
           whole(kRun, "--seeds", "K",
                 "with --sweep: K fleets per size (seeds S to S+K-1), the mean and its 95 %\n"
                 "confidence interval (default 1)",
                 1, 1000, c.seeds),
           choice(kRun | kMerge | kCheck, "--out", "FILE", "write the output there instead of standard output",
                  [&c](const std::string &v, std::string &e) {
                    // An empty name means standard output everywhere else in the program, so it
                    // cannot also be accepted as a file.
                    if (v.empty()) return refuse(e, "--out needs a file");
                    c.out = v;
                    return true;
                  }),
           flag(kRun | kMerge, "--dry-run", "check the options and the firmware, say what would run, run nothing",
                c.dry),
       }},
      {"Beyond one machine:",
       {
           choice(kRun, "--shard", "K/M",
                  "simulate only the nodes whose index is K modulo M and write their\n"
                  "transmissions; `merge` resolves the channel from all M shards and gives\n"
                  "exactly the result of the whole run (./vantorel fleet slurm ... runs\n"
                  "the shards as a Slurm job array)",
                  [&c](const std::string &v, std::string &e) {
                    const size_t slash = v.find('/');
                    uint64_t k = 0, m = 0;
                    // The slash is tested first, as the substr calls rely on its position. m is
                    // bounded by kMaxNodes and k by m, so both casts below keep their value. "4/4"
                    // is refused: the shards of 4 are 0 to 3.
                    if (slash == std::string::npos || !sim::parse_decimal(v.substr(0, slash), k) ||
                        !sim::parse_decimal(v.substr(slash + 1), m) || m < 1 || k >= m || m > fleet::kMaxNodes)
                      return refuse(e, "--shard needs K/M with 0 <= K < M (e.g. 0/4): '" + v + "'");
                    c.sharded = true;
                    c.shard_k = static_cast<uint32_t>(k);
                    c.shard_m = static_cast<uint32_t>(m);
                    return true;
                  }),
       }},
      {"check-region settings (nothing simulated; defaults are the node's):",
       {
           real(kCheck, "--frequency-hz", "F", "centre frequency (920600000)", 1e6, 1e10, "hertz", c.freq_hz),
           real(kCheck, "--bandwidth-hz", "B", "(125000)", 1e3, 1e7, "hertz", c.bw_hz),
           real(kCheck, "--power-dbm", "P", "conducted output power (11)", -40, 40, "dBm", c.power_dbm),
           real(kCheck, "--airtime-ms", "T", "time on air of one frame, or from the LoRa settings:", 0.001, 1e6,
                "milliseconds", c.airtime_ms, &c.got_air),
           whole(kCheck, "--sf", "S", "spreading factor (7)", 5, 12, c.sf, &c.got_lora),
           ruled(kCheck, "--coding-rate", "4/N", "(4/5)",
                 sim::choice_rule({"4/5", "4/6", "4/7", "4/8"}, "--coding-rate must be 4/5, 4/6, 4/7 or 4/8: '{}'"),
                 [&c](const std::string &v, uint64_t) {
                   // The rule has let through only "4/5" to "4/8", so the third character exists
                   // and is the digit wanted: "4/7" gives 7.
                   c.cr = static_cast<uint32_t>(v[2] - '0');
                   c.got_lora = true;
                 }),
           whole(kCheck, "--preamble", "N", "symbols (8)", 1, 65535, c.preamble, &c.got_lora),
           whole(kCheck, "--payload-bytes", "N", "(42)", 1, 255, c.payload, &c.got_lora),
           real(kCheck, "--period-ms", "P", "one cycle, start to start (6215)", 1, 1e9, "milliseconds", c.period_ms),
           whole(kCheck, "--frames", "N", "frames per cycle (2)", 1, 1000, c.frames),
           real(kCheck, "--frame-gap-ms", "G", "start to start within the cycle (998)", 0, 1e9, "milliseconds",
                c.gap_ms),
           real(kCheck, "--lbt-us", "U", "carrier sense before each frame (0: none, as the node)", 0, 1e7,
                "microseconds", c.lbt_us),
       }},
  };
  cl.epilogue =
      "Exit status: 0 done, 1 the run failed (a node, a file) or, with --strict, a broken region\n"
      "rule, 2 bad arguments or shards that do not make one whole fleet.\n";
  // main skips the word merge itself, so what arrives here is a shard file. In the other two modes
  // a bare word is an error, which also catches a misspelt subcommand.
  cl.positional = [&c](const std::string &arg, std::string &e) {
    if (!c.merge) return refuse(e, "unexpected argument '" + arg + "' (see --help)");
    c.files.push_back(arg);
    return true;
  };
  return cl;
}

// Appends to the two coordinate lists in file order. On false, g may already hold some of the
// lines, so the caller has to give up and not go on with it.
bool read_places(const std::string &path, fleet::Geometry &g, std::string &err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  unsigned n = 0;
  while (std::getline(in, line)) {
    // Counted before the skips below, so the number in an error message is the one an editor
    // shows.
    ++n;
    // getline leaves the carriage return of a CRLF file, and it would make the y value fail to
    // parse.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines, # comments and a header line starting with "role," are passed over.
    if (line.empty() || line[0] == '#' || line.rfind("role,", 0) == 0) continue;
    // Without a first comma b is npos as well, so testing b alone below covers both a line with no
    // comma and one with a single comma.
    const size_t a = line.find(','), b = a == std::string::npos ? a : line.find(',', a + 1);
    double x = 0, y = 0;
    const std::string role = line.substr(0, a);
    // b is tested first because the substr calls after it need both commas. "node,10,-5" has a = 4
    // and b = 7, giving "10" and "-5". A fourth field stays in the y text and makes it fail.
    if (b == std::string::npos || !parse_real(line.substr(a + 1, b - a - 1), x) || !parse_real(line.substr(b + 1), y) ||
        (role != "node" && role != "station") || std::abs(x) > 1e7 || std::abs(y) > 1e7) {
      err = path + ": line " + std::to_string(n) + " is not 'node,x_m,y_m' or 'station,x_m,y_m'";
      return false;
    }
    (role == "node" ? g.node_xy : g.station_xy).emplace_back(x, y);
  }
  // A file of only nodes or only stations has nothing to resolve, and an empty file ends here too.
  if (g.node_xy.empty() || g.station_xy.empty()) {
    err = path + ": needs at least one node and one station";
    return false;
  }
  if (g.station_xy.size() > fleet::kMaxStations || g.node_xy.size() > fleet::kMaxNodes) {
    err = path + ": at most " + std::to_string(fleet::kMaxStations) + " stations and " +
          std::to_string(fleet::kMaxNodes) + " nodes";
    return false;
  }
  // The limit above keeps the cast exact. The file alone sets the station count, since
  // check_options refuses --stations beside a file.
  g.stations = static_cast<uint32_t>(g.station_xy.size());
  return true;
}

// The checks across options, once all are read.
bool check_options(Cli &c, std::string &err) {
  // Returns false with err set at the first conflict, and main turns that into exit status 2. The
  // order matters: the node count from a positions file must be settled before the shard and
  // memory checks use it.
  fleet::Geometry &g = c.cfg.geo;
  // check-region simulates nothing, so only its own conflict is looked at and none of the fleet
  // defaults below are applied.
  if (c.check) {
    if (c.got_air && c.got_lora) {
      err = "give --airtime-ms or the LoRa settings (--sf, --coding-rate, --preamble, --payload-bytes), not both";
      return false;
    }
    return true;
  }
  if (!c.got_nodes) c.cfg.nodes = 10;
  // The default threshold depends on the model, and --capture-model may come after or not at all,
  // so it can only be chosen here.
  if (!c.got_capture_db) c.cfg.capture_db = c.cfg.capture == fleet::CaptureModel::pairwise ? 0 : 6;
  if (c.merge && c.files.empty()) {
    err = "merge needs the shard files (see --help)";
    return false;
  }
  // The sweep replaces the node count for each of its fleets, so an explicit one would be silently
  // ignored. When both conflicts apply, the one with --nodes is reported.
  if (!c.sweep.empty() && (c.got_nodes || c.sharded)) {
    err = c.got_nodes ? "--sweep sets the fleet sizes: leave out --nodes"
                      : "--sweep runs whole fleets: it cannot be sharded";
    return false;
  }
  // "--seeds 1" without --sweep passes, as it asks for nothing beyond the default.
  if (c.seeds > 1 && c.sweep.empty()) {
    err = "--seeds belongs to --sweep (a single fleet has one seed: --seed)";
    return false;
  }
  // A shard holds only its own nodes' transmissions, so there are no deliveries to report or draw
  // until merge has put all of them through the channel.
  if (c.sharded && (c.json || !c.plot.empty())) {
    err = "--shard writes transmissions for merge; --json and --plot belong to merge";
    return false;
  }
  if (c.cfg.runner == "emu" && c.cfg.image.empty()) {
    err = "--runner emu needs --image ELF";
    return false;
  }
  if (c.positions.empty()) {
    if (c.got_stations || c.got_geo_param) {
      err = c.got_stations ? "--stations needs --positions (disc:R or a CSV file)"
                           : "the path-loss options need --positions (disc:R or a CSV file)";
      return false;
    }
  } else if (c.positions.rfind("disc:", 0) == 0) {
    // substr(5) drops "disc:". A bare "disc:" leaves an empty string, which parse_real refuses.
    if (!parse_real(c.positions.substr(5), g.radius_m) || g.radius_m <= 0 || g.radius_m > 1e6) {
      err = "--positions disc:R needs a radius in metres above 0 (at most 1e6): '" + c.positions + "'";
      return false;
    }
    g.kind = fleet::Geometry::disc;
    // Placing the stations needs the radius and the station count, so it has to wait until both
    // are final.
    fleet::place_stations(g);
  } else {
    if (c.got_stations) {
      err = "--stations is for a disc; a CSV file lists its stations";
      return false;
    }
    g.kind = fleet::Geometry::file;
    g.csv = c.positions;
    if (!read_places(c.positions, g, err)) return false;
    // An explicit --nodes may accompany a file only if it agrees with it; otherwise the count is
    // simply taken from the file further down.
    if (c.got_nodes && c.cfg.nodes != g.node_xy.size()) {
      err = "--nodes " + std::to_string(c.cfg.nodes) + " but " + c.positions + " places " +
            std::to_string(g.node_xy.size()) + " nodes";
      return false;
    }
    if (!c.sweep.empty()) {
      err = "--sweep draws fleets of several sizes; positions from a file fix one fleet";
      return false;
    }
    c.cfg.nodes = static_cast<uint32_t>(g.node_xy.size());
  }
  // Both would set the received power of a node, so only one source of it is allowed.
  if (g.kind != fleet::Geometry::none && c.cfg.rssi_spread_db > 0) {
    err = "--rssi-spread is for fleets without positions; with positions the path loss and shadowing set the power";
    return false;
  }
  // With 10 nodes and M = 12, shards 10 and 11 would have no node at all. M equal to the node
  // count is still fine, at one node each.
  if (c.sharded && c.shard_m > c.cfg.nodes) {
    err = "--shard " + std::to_string(c.shard_k) + "/" + std::to_string(c.shard_m) + " splits " +
          std::to_string(c.cfg.nodes) + " nodes more ways than there are nodes";
    return false;
  }
  uint64_t biggest = c.cfg.nodes;
  // In a sweep the largest size decides, because the fleets are resolved one after another and not
  // held together.
  for (uint32_t s : c.sweep) biggest = std::max<uint64_t>(biggest, s);
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // If the system does not report its memory, have is 0 and the check is left out. The products
  // are formed as doubles so that they cannot overflow an integer.
  const double have = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0;
  const double need = static_cast<double>(biggest) *
                      static_cast<double>(fleet::merge_bytes_per_node() + sizeof(fleet::NodeParams) + 64);
  // Half of the physical memory is the limit, which leaves room for the workers and for everything
  // else on the machine.
  if (have > 0 && need > have / 2) {
    char b[200];
    std::snprintf(b, sizeof b,
                  "%llu nodes need about %.0f MiB to resolve the channel, more than half of this machine's %.0f MiB",
                  static_cast<unsigned long long>(biggest), need / 1048576, have / 1048576);
    err = b;
    return false;
  }
  return true;
}

// The CPUs this process may run on (a Slurm task's allocation with task
// affinity or cgroups), and no more than Slurm gave the task when it says.
unsigned default_jobs() {
  // 0 stands for "not known yet": the affinity mask is tried first, then the number of online
  // CPUs, and at last 1, so the result is never 0.
  unsigned n = 0;
  cpu_set_t set;
  // The call can fail, for instance when the kernel's CPU mask is larger than cpu_set_t; n then
  // stays 0 and the fallback below is used.
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) {
    const long o = sysconf(_SC_NPROCESSORS_ONLN);
    n = o > 0 ? static_cast<unsigned>(o) : 1;
  }
  uint32_t slurm = 0;
  const char *cpt = std::getenv("SLURM_CPUS_PER_TASK");
  // Slurm's figure can only lower the count. With 16 CPUs in the mask, a value of 4 gives 4, while
  // 32 leaves 16; text that is not a number is ignored.
  if (cpt && sim::parse_decimal(cpt, slurm) && slurm > 0 && slurm < n) n = slurm;
  return n;
}

// One whole fleet through the channel into a report.
int resolve(const fleet::FleetConfig &cfg, fleet::Report &rep, bool list_lost_to,
            const std::function<int(const std::function<void(const fleet::Tx &)> &, std::string &)> &source) {
  // Worked out once for each index, so that the power lookup, made per frame and station, is a
  // plain array access.
  std::vector<fleet::NodeParams> params;
  params.reserve(cfg.nodes);
  for (uint32_t i = 0; i < cfg.nodes; ++i) params.push_back(fleet::node_params(cfg, i));
  fleet::ChannelConfig cc;
  cc.model = cfg.capture;
  cc.capture_db = cfg.capture_db;
  cc.stations = fleet::station_count(cfg);
  cc.list_lost_to = list_lost_to;
  // Captures params and cfg by reference, which holds because the channel lives and dies inside
  // this function.
  cc.power = [&cfg, &params](const fleet::Tx &tx, uint32_t s) {
    // An index outside the fleet gets a level far below any real signal instead of a read past the
    // end of params.
    return tx.node < params.size() ? fleet::rx_power_dbm(cfg, params[tx.node], tx, s) : -1000.0;
  };
  // Without places there is no path loss, so no sensitivity is set and weak frames are not dropped
  // for being weak.
  if (cfg.geo.kind != fleet::Geometry::none) {
    const double fixed = cfg.geo.sensitivity_dbm;
    cc.sensitivity = [fixed](const fleet::Tx &tx) {
      // A negative value is one the user gave, as the option accepts only -200 to -1. Anything
      // else means the limit follows each frame's spreading factor and bandwidth.
      return fixed < 0 ? fixed : fleet::sensitivity_dbm(tx.sf, tx.bw_hz);
    };
  }
  // Each verdict goes straight into the report, so the list of verdicts is not kept here.
  fleet::Channel ch(cc, [&rep](const fleet::Verdict &v) { rep.add(v); });
  std::string err;
  int rc = 0;
  // An exception from the source or the channel becomes status 1, so the caller still gets to
  // remove its partial output file.
  try {
    rc = source([&ch](const fleet::Tx &tx) { ch.push(tx); }, err);
    // Only a source that ran to its end may close the channel; after a failure, the remaining
    // verdicts would be drawn from an incomplete set of frames.
    if (rc == 0) ch.finish();
  } catch (const std::exception &e) {
    err = e.what();
    rc = 1;
  }
  // The message is printed here, so callers only pass the status on.
  if (rc != 0) std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
  return rc;
}

std::function<void(size_t)> progress_for(uint32_t total) {
  // Without a terminal on standard error there is no progress at all, as the carriage returns
  // would pile up in a log file.
  if (!isatty(2)) return nullptr;
  // total is captured by value because the returned function outlives this call.
  return [total](size_t done) {
    std::fprintf(stderr, "\rvantorel-fleet: %zu/%u nodes simulated", done, total);
    // The line is rewritten in place until the last node; the newline then keeps later output from
    // landing on top of it.
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
  };
}

// Lists k, k + m, k + 2m and so on below n: for n = 10, k = 1, m = 4 that is 1, 5, 9. Over all k
// below m, each node appears in exactly one list.
std::vector<uint32_t> all_nodes(uint32_t n, uint32_t k = 0, uint32_t m = 1) {
  std::vector<uint32_t> v;
  for (uint32_t i = k; i < n; i += m) v.push_back(i);
  return v;
}

// rc is the status to return if everything was written; a write error overrides it with 1,
// whatever the run itself had to say.
int finish_output(FILE *out, const Cli &cli, int rc = 0) {
  // Buffered output may meet a full disk only at the flush, and ferror also catches a write that
  // failed earlier.
  bool ok = std::fflush(out) == 0 && !std::ferror(out);
  // Saved at once, since fclose may change errno before the message is printed.
  const int why = errno;
  // The file is closed even after a failed flush, and the close can itself report an error.
  // Standard output is left open.
  if (out != stdout && std::fclose(out) != 0) ok = false;
  if (ok) return rc;
  std::fprintf(stderr, "vantorel-fleet: cannot write %s: %s\n", cli.out.empty() ? "standard output" : cli.out.c_str(),
               std::strerror(why ? why : errno));
  if (out != stdout) std::remove(cli.out.c_str());  // a cut file must not pass for a whole one
  return 1;
}

int plot_or_fail(const fleet::Chart &chart, const std::string &path) {
  std::string err;
  if (!fleet::write_plot(chart, path, err)) {
    std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

// Student's t for a two-sided 95 % interval with k - 1 degrees of freedom.
double t95(uint32_t k) {
  // Indexed by the degrees of freedom, 0 to 29; entry 0 is only a filler, as one sample has no
  // interval.
  static const double t[] = {0,     12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262,
                             2.228, 2.201,  2.179, 2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093,
                             2.086, 2.080,  2.074, 2.069, 2.064, 2.060, 2.056, 2.052, 2.048, 2.045};
  const uint32_t dof = k - 1;
  // Five seeds give 4 degrees of freedom and 2.776; 30 seeds reach the last entry, 2.045. From 31
  // on, the normal distribution's 1.96 is used. k must be at least 1, or the subtraction wraps.
  return dof < sizeof t / sizeof t[0] ? t[dof] : 1.96;
}

// check-region: the stated settings as a transmitter's frames over two hours.
int check_settings(const Cli &c) {
  double air_ms = c.airtime_ms;
  // The option's lowest value is 0.001, so 0 means it was not given and the LoRa settings decide.
  // The narrowing casts keep their values because the options bound each setting. The result is in
  // nanoseconds, and dividing by 1e6 gives milliseconds.
  if (air_ms <= 0)
    air_ms = static_cast<double>(fleet::lora_airtime_ns(static_cast<uint8_t>(c.sf), static_cast<uint32_t>(c.bw_hz),
                                                        static_cast<uint8_t>(c.cr), static_cast<uint16_t>(c.preamble),
                                                        static_cast<uint8_t>(c.payload))) /
             1e6;
  // The last frame ends (frames - 1) gaps plus one time on air after the cycle starts: three
  // frames 998 ms apart at 100 ms each need 2096 ms.
  if (c.frames > 1 && (c.frames - 1) * c.gap_ms + air_ms > c.period_ms) {
    std::fprintf(stderr, "vantorel-fleet: %u frames %g ms apart, %.1f ms each, do not fit in a %g ms cycle\n", c.frames,
                 c.gap_ms, air_ms, c.period_ms);
    return 2;
  }
  // A transmitter cannot send two frames at once, so each must end before the next begins. Equal
  // values pass: the frames then touch.
  if (c.frames > 1 && c.gap_ms < air_ms) {
    std::fprintf(stderr, "vantorel-fleet: frames %g ms apart overlap themselves (%.1f ms each)\n", c.gap_ms, air_ms);
    return 2;
  }
  const sim::ns_t observed = 2 * 3600 * sim::kS;
  std::vector<fleet::Burst> bursts;
  const auto period = static_cast<sim::ns_t>(std::llround(c.period_ms * 1e6));
  const auto gap = static_cast<sim::ns_t>(std::llround(c.gap_ms * 1e6));
  const auto air = static_cast<sim::ns_t>(std::llround(air_ms * 1e6));
  // The period is at least 1 ms, so the loop advances. The default 6215 ms gives 1159 cycle starts
  // in the 7200 s, and a frame that would end after the window is left out.
  for (sim::ns_t t = 0; t < observed; t += period)
    for (uint32_t k = 0; k < c.frames; ++k)
      if (t + k * gap + air <= observed)
        bursts.push_back({t + k * gap, t + k * gap + air, static_cast<uint64_t>(std::llround(c.freq_hz)),
                          static_cast<uint32_t>(c.bw_hz), c.power_dbm});
  fleet::Emission e = fleet::air_of(bursts, observed);
  // The bursts say nothing about carrier sense or the antenna, so both are added before the region
  // is checked.
  e.lbt_us = c.lbt_us;
  e.antenna_gain_dbi = c.cfg.antenna_gain_dbi;
  const fleet::RegionVerdict v = fleet::check_region(*fleet::find_region(c.region), e);
  FILE *out = stdout;
  // Opened only after the settings were accepted, so a refused call does not empty an existing
  // file.
  if (!c.out.empty() && !(out = std::fopen(c.out.c_str(), "w"))) {
    std::fprintf(stderr, "vantorel-fleet: cannot write %s: %s\n", c.out.c_str(), std::strerror(errno));
    return 1;
  }
  if (c.json)
    std::fprintf(out,
                 "{\"kind\":\"fleet_region\",\"frequency_hz\":%.0f,\"bandwidth_hz\":%.0f,\"power_dbm\":%g,"
                 "\"airtime_ms\":%.3f,\"period_ms\":%g,\"frames\":%u,\"duty_cycle\":%.6f,%s}\n",
                 c.freq_hz, c.bw_hz, c.power_dbm, air_ms, c.period_ms, c.frames,
                 static_cast<double>(e.hour_air_ns) / static_cast<double>(e.hour_window_ns),
                 fleet::verdict_json(v).c_str());
  else
    std::fprintf(out, "settings: %.6g MHz, %g kHz, %g dBm, %.1f ms on air, %u frame%s per %g ms\n%s", c.freq_hz / 1e6,
                 c.bw_hz / 1e3, c.power_dbm, air_ms, c.frames, c.frames == 1 ? "" : "s", c.period_ms,
                 fleet::verdict_text(v).c_str());
  // A broken rule changes the status only with --strict; the verdict is printed either way.
  return finish_output(out, c, c.strict && !v.kept() ? 1 : 0);
}

}  // namespace

// Nothing is simulated until the options, the plot target, the firmware and the output file have
// all been checked. After that one of three paths runs: a shard written for merge, a sweep, or a
// single fleet that is either simulated here or merged.
int main(int argc, char **argv) {
  Cli cli;
  std::string err;
  // merge and check-region read what follows them.
  const std::string sub = argc > 1 ? argv[1] : "";
  // Must be set before fleet_command_line is called, because the table decides while it is being
  // built which rules to list for this mode.
  cli.merge = sub == "merge";
  cli.check = sub == "check-region";
  // With a subcommand the arguments shift by one, so its word takes the place of the program name
  // and parsing starts after it.
  const int skip = cli.merge || cli.check ? 1 : 0;
  {
    const sim::CommandLine cl = fleet_command_line(cli);
    // A status of 0 or more means the program is finished, after help or an error for instance; a
    // negative one means go on.
    if (int status = sim::read_command_line(cl, argc - skip, argv + skip); status >= 0) return status;
  }
  if (!check_options(cli, err)) {
    std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
    return 2;
  }
  if (cli.check) return check_settings(cli);
  const unsigned jobs = cli.jobs ? cli.jobs : default_jobs();
  // A dry run stops before any file is opened, so it neither creates nor empties one.
  if (cli.dry) {
    // merge runs no node, so it needs no firmware.
    if (!cli.merge && !fleet::firmware_identity(cli.cfg, cli.cfg.firmware_id, err)) {
      std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
      return 1;
    }
    std::printf("would %s: %s; %u job%s\n", cli.merge ? "merge the shards" : "simulate the fleet",
                cli.merge ? "" : fleet::settings_line(cli.cfg).c_str(), jobs, jobs == 1 ? "" : "s");
    return 0;
  }
  // Every file is opened before the work starts: an hour of simulation must
  // not end in "cannot write".
  if (!cli.plot.empty()) {
    // Remembered so that the probe below can remove a file it created itself, yet leave an older
    // plot alone.
    const bool existed = ::access(cli.plot.c_str(), F_OK) == 0;
    // Append mode tests that the file can be written without emptying a plot that is there; "w"
    // would destroy it even if the run then failed.
    FILE *p = std::fopen(cli.plot.c_str(), "a");
    if (!p) {
      std::fprintf(stderr, "vantorel-fleet: cannot write %s: %s\n", cli.plot.c_str(), std::strerror(errno));
      return 1;
    }
    std::fclose(p);
    if (!existed) std::remove(cli.plot.c_str());
    // A missing plotting tool is also found now instead of after the simulation.
    if (!fleet::plot_tool_ready(err)) {
      std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
      return 1;
    }
  }
  // Fills in firmware_id, which has to be in the configuration before a shard header is written.
  // It also comes before the output file is opened, so unusable firmware leaves an earlier result
  // untouched.
  if (!cli.merge && !fleet::firmware_identity(cli.cfg, cli.cfg.firmware_id, err)) {
    std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
    return 1;
  }
  FILE *out = stdout;
  if (!cli.out.empty()) {
    out = std::fopen(cli.out.c_str(), "w");
    if (!out) {
      std::fprintf(stderr, "vantorel-fleet: cannot write %s: %s\n", cli.out.c_str(), std::strerror(errno));
      return 1;
    }
  }
  const fleet::Region *region = fleet::find_region(cli.region);
  // Every failure after the output file is open has to return through this. It hands the status
  // back unchanged and does nothing to standard output.
  auto fail_out = [&](int rc) {
    if (out != stdout) {
      std::fclose(out);
      std::remove(cli.out.c_str());  // never leave a part that looks like a whole
    }
    return rc;
  };

  if (cli.sharded) {
    fleet::ShardWriter w(out);
    // The header carries the whole configuration along with K and M, which is how merge knows the
    // fleet without being given its options.
    w.header({cli.cfg, cli.shard_k, cli.shard_m});
    std::vector<std::pair<uint32_t, fleet::Emission>> air;
    bool nodes_written = false;
    // The node records go out once, ahead of the first transmission. This relies on run_nodes
    // handing over all emissions before its first frame: one that came later would be missing from
    // the file.
    auto write_nodes = [&] {
      if (nodes_written) return;
      // Sorted by index, so the file does not depend on the order in which the nodes were
      // finished.
      std::sort(air.begin(), air.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
      for (const auto &a : air) w.node(a.first, a.second);
      nodes_written = true;
    };
    const std::vector<uint32_t> nodes = all_nodes(cli.cfg.nodes, cli.shard_k, cli.shard_m);
    if (!fleet::run_nodes(
            cli.cfg, nodes, jobs,
            [&](const fleet::Tx &tx) {
              write_nodes();
              w.tx(tx);
            },
            progress_for(static_cast<uint32_t>(nodes.size())), err,
            [&](uint32_t i, const fleet::Emission &e) { air.emplace_back(i, e); })) {
      std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
      return fail_out(1);
    }
    // Covers a shard whose nodes sent nothing, where the transmission callback never ran.
    // Otherwise the call does nothing.
    write_nodes();
    // Reached only after a complete run, so a shard that was cut short does not get its end.
    w.end();
    return finish_output(out, cli);
  }

  if (!cli.sweep.empty()) {
    // Each point holds the fleet size, the mean delivery ratio and the half width of its interval,
    // the last two in percent.
    std::vector<std::array<double, 3>> sim_pts;
    // Summed over all sizes and seeds of the sweep, and used only for the reference curve of the
    // plot.
    double air_total = 0, frames_total = 0, powered_total = 0;
    bool broken = false;
    if (!cli.json)
      std::fprintf(out,
                   "sweep: %s, seed %llu%s\n"
                   "  %6s  %9s  %9s  %8s  %8s  %8s  %10s\n",
                   fleet::settings_line(cli.cfg).c_str(), static_cast<unsigned long long>(cli.cfg.seed),
                   cli.seeds > 1 ? (" to " + std::to_string(cli.cfg.seed + cli.seeds - 1) + " (" +
                                    std::to_string(cli.seeds) + " fleets per size)")
                                       .c_str()
                                 : "",
                   "nodes", "frames", "delivered", "ratio", "+-95%", "load G", "(1-4T/P)^(N-1)");
    for (uint32_t n : cli.sweep) {
      std::vector<double> ratios;
      uint64_t frames = 0, delivered = 0;
      double g = 0, ref = 0;
      for (uint32_t k = 0; k < cli.seeds; ++k) {
        // Each fleet gets its own copy with its size and seed. With --seed 7 and --seeds 3 the
        // seeds are 7, 8 and 9, the same three for every size.
        fleet::FleetConfig cfg = cli.cfg;
        cfg.nodes = n;
        cfg.seed = cli.cfg.seed + k;
        // A null stream and false mean no line per transmission and no timeline; only the summary
        // is wanted here.
        fleet::Report rep(cfg, nullptr, false);
        int rc = resolve(cfg, rep, false, [&](const std::function<void(const fleet::Tx &)> &sink, std::string &e) {
          return fleet::run_nodes(cfg, all_nodes(n), jobs, sink, progress_for(n), e,
                                  [&rep](uint32_t i, const fleet::Emission &a) { rep.set_air(i, a); })
                     ? 0
                     : 1;
        });
        if (rc) return fail_out(rc);
        const fleet::Summary &s = rep.summary();
        ratios.push_back(s.ratio());
        frames += s.frames, delivered += s.delivered;
        // Dividing each term by the number of seeds makes the finished sum a mean.
        g += s.load(cfg.duration_ns) / cli.seeds;
        ref += s.reference_ratio() / cli.seeds;
        // One fleet that breaks a rule is enough for --strict to fail the whole sweep; the
        // remaining sizes are still run.
        broken = broken || !rep.region_verdict(*region).kept();
        for (const fleet::NodeTally &t : s.per_node) {
          // A node that never sent would add powered time without frames and make the measured
          // cycle too long.
          if (!t.frames) continue;
          air_total += static_cast<double>(t.airtime_ns);
          frames_total += static_cast<double>(t.frames);
          powered_total += static_cast<double>(t.powered_ns);
        }
      }
      // The plain mean of the fleets' ratios, each with equal weight, which may differ slightly
      // from delivered / frames in the same row.
      const double mean = std::accumulate(ratios.begin(), ratios.end(), 0.0) / static_cast<double>(ratios.size());
      // The sum of squared deviations; the division by K - 1 follows in the next expression.
      const double var = std::accumulate(ratios.begin(), ratios.end(), 0.0,
                                         [mean](double a, double r) { return a + (r - mean) * (r - mean); });
      // t times the standard error. Ratios 0.90, 0.92 and 0.94 have a standard deviation of 0.02,
      // divided by the root of 3 about 0.0115, times 4.303 about 0.050. A single seed gives 0, as
      // its spread is unknown.
      const double ci = ratios.size() > 1 ? t95(cli.seeds) * std::sqrt(var / static_cast<double>(ratios.size() - 1)) /
                                                std::sqrt(static_cast<double>(ratios.size()))
                                          : 0.0;
      sim_pts.push_back({static_cast<double>(n), 100 * mean, 100 * ci});
      if (cli.json)
        std::fprintf(
            out,
            "{\"kind\":\"fleet_sweep\",\"nodes\":%u,\"seeds\":%u,\"frames\":%llu,\"delivered\":%llu,"
            "\"ratio\":%.6f,\"ratio_ci95\":%.6f,\"load\":%.6f,\"reference_ratio\":%.6f,\"capture_model\":\"%s\"}\n",
            n, cli.seeds, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(delivered), mean, ci,
            g, ref, fleet::capture_model_name(cli.cfg.capture));
      else
        std::fprintf(out, "  %6u  %9llu  %9llu  %7.2f%%  %7.2f%%  %8.4f  %9.2f%%\n", n,
                     static_cast<unsigned long long>(frames), static_cast<unsigned long long>(delivered), 100 * mean,
                     100 * ci, g, 100 * ref);
      // Each size may take long, so its row is pushed out at once for anyone following the output.
      std::fflush(out);
    }
    if (!cli.plot.empty()) {
      // The reference with the time on air and the cycle measured over the sweep.
      const double T = frames_total > 0 ? air_total / frames_total : 0;
      // Frames per nanosecond of one node's powered time.
      const double rate = powered_total > 0 ? frames_total / powered_total : 0;
      // A cycle holds two frames, so its length is twice the mean time between frames: two frames
      // in 6.215 s give P = 6.215 s.
      const double P = rate > 0 ? 2 / rate : 0;
      fleet::Chart chart;
      chart.title = "Frames delivered against fleet size";
      chart.caption = fleet::settings_line(cli.cfg) + "; " + std::to_string(cli.seeds) + " seed" +
                      (cli.seeds == 1 ? "" : "s") + " per size" +
                      (cli.seeds > 1 ? ", bars: 95 % confidence interval of the mean" : "");
      chart.x_label = "nodes heard by the stations";
      chart.y_label = "frames delivered (%)";
      chart.log_x = true;
      double lo = sim_pts.front()[0], hi = lo;
      // The sizes may be listed in any order, so the first and last points cannot serve as the
      // ends of the axis.
      for (const auto &p : sim_pts) lo = std::min(lo, p[0]), hi = std::max(hi, p[0]);
      // The margin is a factor, not a difference, so it looks equally wide at both ends of a
      // logarithmic axis. It also keeps the range above zero width when there is a single size.
      chart.x_min = lo / 1.3, chart.x_max = hi * 1.3;
      char name[200];
      std::snprintf(name, sizeof name, "random access, no capture: (1 - 4T/P)^(N-1), T = %.1f ms, P = %.3f s", T / 1e6,
                    P / 1e9);
      fleet::Series ref{name, {}, true};
      for (int k = 0; k <= 80; ++k) {
        // Steps by a constant factor, which spaces the 81 points evenly on the log axis. For sizes
        // 1 to 50 the middle point, k = 40, lies at about 7.07, the root of 50.
        const double x = chart.x_min * std::pow(chart.x_max / chart.x_min, k / 80.0);
        // 2 * T * rate is 4T/P with P = 2 / rate. The clamp matters at high load: pow of a
        // negative base with a fractional exponent is NaN.
        ref.points.push_back({x, 100 * std::pow(std::max(0.0, 1 - 2 * T * rate), x - 1), 0});
      }
      chart.series.push_back(
          {std::string("simulated nodes, capture model ") + fleet::capture_model_name(cli.cfg.capture), sim_pts,
           false});
      chart.series.push_back(ref);
      // A failed plot also removes the --out file, so the run does not leave half of what was
      // asked for.
      if (int rc = plot_or_fail(chart, cli.plot)) return fail_out(rc);
    }
    return finish_output(out, cli, cli.strict && broken ? 1 : 0);
  }

  // One fleet, run here or merged from shards.
  fleet::FleetConfig cfg = cli.cfg;
  // A pointer because the report needs the final configuration, which in a merge is known only
  // once the shards have been opened.
  std::unique_ptr<fleet::Report> rep;
  int rc = 0;
  if (cli.merge) {
    std::vector<std::unique_ptr<fleet::TxSource>> shards;
    std::vector<fleet::Emission> air;
    // Fills cfg from the shards, so what follows describes the fleet that was run and not this
    // call's defaults. Its status is passed on as it is, to tell a file error from shards that do
    // not fit together.
    rc = fleet::open_shards(cli.files, cfg, air, shards, err);
    if (rc) {
      std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
      return fail_out(rc);
    }
    // With --json the report gets the stream itself and writes lines while the channel is being
    // resolved, ahead of the summary.
    rep = std::make_unique<fleet::Report>(cfg, cli.json ? out : nullptr, !cli.plot.empty());
    // air is indexed by node number. The emissions come from the shard files here, where a local
    // run gets them through the callback of run_nodes.
    for (uint32_t i = 0; i < air.size(); ++i) rep->set_air(i, air[i]);
    rc = resolve(cfg, *rep, cli.json, [&](const std::function<void(const fleet::Tx &)> &sink, std::string &) {
      // The shards are moved away, so this source can be run only once.
      fleet::Merge merge(std::move(shards));
      fleet::Tx tx;
      while (merge.next(tx)) sink(tx);
      return 0;
    });
    if (rc) return fail_out(rc);
  } else {
    rep = std::make_unique<fleet::Report>(cfg, cli.json ? out : nullptr, !cli.plot.empty());
    // Same path as the merge, with the frames coming from the worker processes; run_nodes returns
    // true on success, which becomes status 0.
    rc = resolve(cfg, *rep, cli.json, [&](const std::function<void(const fleet::Tx &)> &sink, std::string &e) {
      return fleet::run_nodes(cfg, all_nodes(cfg.nodes), jobs, sink, progress_for(cfg.nodes), e,
                              [&rep](uint32_t i, const fleet::Emission &a) { rep->set_air(i, a); })
                 ? 0
                 : 1;
    });
    if (rc) return fail_out(rc);
  }
  if (cli.json) rep->print_json_summary(out, region);
  else
    rep->print_text(
        out, region,
        cli.merge ? ", merged from " + std::to_string(cli.files.size()) + " shard" + (cli.files.size() == 1 ? "" : "s")
                  : ", " + cfg.runner + " runner, " + std::to_string(std::min(jobs, cfg.nodes)) + " job" +
                        (std::min(jobs, cfg.nodes) == 1 ? "" : "s"));
  if (!cli.plot.empty()) {
    fleet::Chart chart;
    chart.title = "Frames delivered over the run, " + std::to_string(cfg.nodes) + " node" +
                  (cfg.nodes == 1 ? "" : "s") + ", seed " + std::to_string(cfg.seed);
    chart.caption = fleet::settings_line(cfg) + "; one point per sixtieth of the run";
    chart.x_label = "minutes";
    chart.x_min = 0;
    // Nanoseconds to minutes: one hour, 3.6e12 ns, gives 60.
    chart.x_max = static_cast<double>(cfg.duration_ns) / 60e9;
    chart.y_label = "frames delivered (%)";
    fleet::Series s{"delivered in the slice", {}, false};
    for (const auto &p : rep->timeline()) s.points.push_back({p.first, 100 * p.second, 0});
    chart.series.push_back(s);
    const double ref = 100 * rep->summary().reference_ratio();
    // The fleet size does not change during a run, so the reference is a level line and two points
    // are enough.
    chart.series.push_back({"random access, no capture: (1 - 4T/P)^(N-1)", {{0, ref, 0}, {chart.x_max, ref, 0}}, true});
    if (int prc = plot_or_fail(chart, cli.plot)) return fail_out(prc);
  }
  const bool broken = !rep->region_verdict(*region).kept();
  // A broken rule is a result, not a failure: the output is kept whole and only the status says
  // so, which is why this does not go through fail_out.
  return finish_output(out, cli, cli.strict && broken ? 1 : 0);
}
