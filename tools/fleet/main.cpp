// vantorel-fleet: many complete simulated nodes, one receiving station: how
// many of them it hears (see --help and docs/fleet.md).
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runs.h"
#include "sim/simulation.h"
#include "sim/util/args.h"
#include "sim/util/number.h"
#include "sim/util/version.h"

namespace {

const char kUsage[] = R"(usage: vantorel-fleet [options]
       vantorel-fleet merge FILES... [--json] [--plot FILE] [--region NAME] [--out FILE]

Simulates a fleet of complete nodes (each with its own identifier, seed, radio
random number and clock error, drawn from the fleet seed and its index) and
resolves the channel at one receiving station from all their transmissions.

Fleet:
  --nodes N            number of nodes (default 10; at most 1000000 and what memory allows)
  --hours H            simulated hours (default 1)
  --seconds S          simulated seconds instead
  --seed S             fleet seed (default 1)
  --clock-ppm P        each node's MSI error drawn within +-P ppm (0 to 100000; default 0)
  --power-up MODE      together (all at t = 0, default) or spread (over one 6.215 s cycle)
  --variant V          3p-tcxo (default), 3p-notcxo, 1p-tcxo, 1p-notcxo
  --runner host|emu    host (default): the firmware built for this machine; emu: the ARM image
  --image ELF          emu runner: the firmware image
  --jobs J             worker processes (default: every core, here %u)

Channel:
  --capture-db X       a frame survives an overlap when it is at least X dB above every frame
                       it overlaps (default: overlapping frames are all lost)
  --rssi-spread DB     each node's received power drawn within DB dB (default 0: all equal)
  --region NAME        limits to check: EU868, US915, AS923 (default), JP920

Output:
  --json               one fleet_tx line per transmission in time order, then fleet_summary
  --plot FILE          .svg (drawn here) or .png (through rsvg-convert): delivery ratio over
                       the run, or against fleet size with --sweep
  --sweep LIST         one fleet per size (e.g. 1,2,5,10,20,50), delivery ratio beside the
                       textbook curve for random access at the same load
  --out FILE           write the output there instead of standard output

Beyond one machine:
  --shard K/M          simulate only the nodes whose index is K modulo M and write their
                       transmissions; `merge` resolves the channel from all M shards and gives
                       exactly the result of the whole run

Exit status: 0 done, 1 the run failed (a node, a file), 2 bad arguments or shards that do
not make one whole fleet.
)";

struct Cli {
  fleet::FleetConfig cfg;
  unsigned jobs = 0;
  bool json = false, help = false, merge = false, sharded = false;
  uint32_t shard_k = 0, shard_m = 1;
  std::string plot, out, region = "AS923";
  std::vector<uint32_t> sweep;
  std::vector<std::string> files;
};

bool parse_real(const std::string &s, double &v) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  v = std::strtod(s.c_str(), &end);
  return !errno && *end == '\0' && std::isfinite(v);
}

bool parse(int argc, char **argv, Cli &c, std::string &err) {
  c.merge = argc > 1 && std::string(argv[1]) == "merge";
  bool got_nodes = false, got_time = false;
  for (sim::ArgReader args(argc, argv, c.merge ? 2 : 1); args.next();) {
    const std::string &a = args.name(), &v = args.value();
    auto need = [&] {
      if (args.take_value()) return true;
      err = a + " needs a value";
      return false;
    };
    auto only_run = [&] {
      if (!c.merge) return true;
      err = a + " belongs to the run; merge takes the fleet from its shards";
      return false;
    };
    uint64_t n = 0;
    double d = 0;
    if (a == "--help" || a == "-h") {
      c.help = true;
    } else if (a == "--json") {
      c.json = true;
    } else if (a == "--nodes") {
      if (!need() || !only_run()) return false;
      if (!sim::parse_decimal(v, n) || n < 1 || n > fleet::kMaxNodes) {
        err = "--nodes needs a whole number from 1 to " + std::to_string(fleet::kMaxNodes) + ": '" + v + "'";
        return false;
      }
      c.cfg.nodes = static_cast<uint32_t>(n);
      got_nodes = true;
    } else if (a == "--hours" || a == "--seconds") {
      if (!need() || !only_run()) return false;
      const double scale = a == "--hours" ? 3600.0 : 1.0;
      if (got_time) {
        err = "give the duration once (--hours or --seconds)";
        return false;
      }
      if (!parse_real(v, d) || d <= 0 || d * scale > 1e8) {
        err = a;
        err += " needs a duration above 0 (at most 1e8 s): '" + v + "'";
        return false;
      }
      c.cfg.duration_ns = static_cast<sim::ns_t>(std::llround(d * scale * 1e9));
      got_time = true;
    } else if (a == "--seed") {
      if (!need() || !only_run()) return false;
      if (!sim::parse_decimal(v, n)) {
        err = "--seed needs a whole number: '" + v + "'";
        return false;
      }
      c.cfg.seed = n;
    } else if (a == "--clock-ppm") {
      if (!need() || !only_run()) return false;
      if (!parse_real(v, d) || d < 0 || d > sim::kMaxClockPpm) {
        err = "--clock-ppm needs parts per million from 0 to 100000 (each node is drawn within +-P): '" + v + "'";
        return false;
      }
      c.cfg.clock_ppm = d;
    } else if (a == "--power-up") {
      if (!need() || !only_run()) return false;
      if (v != "together" && v != "spread") {
        err = "--power-up must be together or spread, not '" + v + "'";
        return false;
      }
      c.cfg.spread = v == "spread";
    } else if (a == "--variant") {
      if (!need() || !only_run()) return false;
      if (v != "3p-tcxo" && v != "3p-notcxo" && v != "1p-tcxo" && v != "1p-notcxo") {
        err = "unknown variant '" + v + "' (3p-tcxo, 3p-notcxo, 1p-tcxo, 1p-notcxo)";
        return false;
      }
      c.cfg.variant = v;
    } else if (a == "--runner") {
      if (!need() || !only_run()) return false;
      if (v != "host" && v != "emu") {
        err = "--runner must be host or emu, not '" + v + "'";
        return false;
      }
      c.cfg.runner = v;
    } else if (a == "--image") {
      if (!need() || !only_run()) return false;
      c.cfg.image = v;
    } else if (a == "--firmware") {
      if (!need() || !only_run()) return false;
      c.cfg.firmware = v;
    } else if (a == "--jobs") {
      if (!need() || !only_run()) return false;
      if (!sim::parse_decimal(v, n) || n < 1 || n > 4096) {
        err = "--jobs needs a whole number from 1 to 4096: '" + v + "'";
        return false;
      }
      c.jobs = static_cast<unsigned>(n);
    } else if (a == "--capture-db") {
      if (!need() || !only_run()) return false;
      if (!parse_real(v, d) || d <= 0 || d > 100) {
        err = "--capture-db needs a margin above 0 dB (at most 100): '" + v + "'";
        return false;
      }
      c.cfg.capture_db = d;
    } else if (a == "--rssi-spread") {
      if (!need() || !only_run()) return false;
      if (!parse_real(v, d) || d < 0 || d > 100) {
        err = "--rssi-spread needs dB from 0 to 100: '" + v + "'";
        return false;
      }
      c.cfg.rssi_spread_db = d;
    } else if (a == "--region") {
      if (!need()) return false;
      if (!fleet::find_region(v)) {
        err = "unknown region '" + v + "' (EU868, US915, AS923, JP920)";
        return false;
      }
      c.region = fleet::find_region(v)->name;
    } else if (a == "--plot") {
      if (!need()) return false;
      const std::string low = v.size() >= 4 ? v.substr(v.size() - 4) : "";
      if (strcasecmp(low.c_str(), ".svg") != 0 && strcasecmp(low.c_str(), ".png") != 0) {
        err = "--plot needs a file ending in .svg or .png: '" + v + "'";
        return false;
      }
      c.plot = v;
    } else if (a == "--out") {
      if (!need()) return false;
      if (v.empty()) {
        err = "--out needs a file";
        return false;
      }
      c.out = v;
    } else if (a == "--sweep") {
      if (!need() || !only_run()) return false;
      size_t p = 0;
      while (p <= v.size()) {
        size_t q = v.find(',', p);
        std::string one = v.substr(p, q == std::string::npos ? std::string::npos : q - p);
        if (!sim::parse_decimal(one, n) || n < 1 || n > fleet::kMaxNodes) {
          err = "--sweep needs fleet sizes from 1 to " + std::to_string(fleet::kMaxNodes) + ", comma-separated: '" + v +
                "'";
          return false;
        }
        c.sweep.push_back(static_cast<uint32_t>(n));
        if (q == std::string::npos) break;
        p = q + 1;
      }
    } else if (a == "--shard") {
      if (!need() || !only_run()) return false;
      const size_t slash = v.find('/');
      uint64_t k = 0, m = 0;
      if (slash == std::string::npos || !sim::parse_decimal(v.substr(0, slash), k) ||
          !sim::parse_decimal(v.substr(slash + 1), m) || m < 1 || k >= m || m > fleet::kMaxNodes) {
        err = "--shard needs K/M with 0 <= K < M (e.g. 0/4): '" + v + "'";
        return false;
      }
      c.sharded = true;
      c.shard_k = static_cast<uint32_t>(k);
      c.shard_m = static_cast<uint32_t>(m);
    } else if (a.rfind('-', 0) == 0 && a != "-") {
      err = "unknown option '" + a + "' (see --help)";
      return false;
    } else if (c.merge) {
      c.files.push_back(a);
    } else {
      err = "unexpected argument '" + a + "' (see --help)";
      return false;
    }
  }
  if (c.help) return true;
  if (!got_nodes) c.cfg.nodes = 10;
  if (c.merge && c.files.empty()) {
    err = "merge needs the shard files (see --help)";
    return false;
  }
  if (!c.sweep.empty() && (got_nodes || c.sharded)) {
    err = got_nodes ? "--sweep sets the fleet sizes: leave out --nodes"
                    : "--sweep runs whole fleets: it cannot be sharded";
    return false;
  }
  if (c.sharded && (c.json || !c.plot.empty())) {
    err = "--shard writes transmissions for merge; --json and --plot belong to merge";
    return false;
  }
  if (c.sharded && c.shard_m > c.cfg.nodes) {
    err = "--shard " + std::to_string(c.shard_k) + "/" + std::to_string(c.shard_m) + " splits " +
          std::to_string(c.cfg.nodes) + " nodes more ways than there are nodes";
    return false;
  }
  if (c.cfg.runner == "emu" && c.cfg.image.empty()) {
    err = "--runner emu needs --image ELF";
    return false;
  }
  if (c.cfg.capture_db == 0 && c.cfg.rssi_spread_db > 0) {
    err = "--rssi-spread only matters with --capture-db X";
    return false;
  }
  uint64_t biggest = c.cfg.nodes;
  for (uint32_t s : c.sweep) biggest = std::max<uint64_t>(biggest, s);
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  const double have = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0;
  const double need = static_cast<double>(biggest) *
                      static_cast<double>(fleet::merge_bytes_per_node() + sizeof(fleet::NodeParams) + 64);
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

unsigned default_jobs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// One whole fleet through the channel into a report.
int resolve(const fleet::FleetConfig &cfg, fleet::Report &rep,
            const std::function<int(const std::function<void(const fleet::Tx &)> &, std::string &)> &source) {
  std::vector<double> power(cfg.nodes);
  for (uint32_t i = 0; i < cfg.nodes; ++i) power[i] = fleet::node_params(cfg, i).rssi_db;
  fleet::Channel ch(
      cfg.capture_db, [&power](uint32_t n) { return n < power.size() ? power[n] : 0.0; },
      [&rep](const fleet::Verdict &v) { rep.add(v); });
  std::string err;
  int rc = 0;
  try {
    rc = source([&ch](const fleet::Tx &tx) { ch.push(tx); }, err);
    if (rc == 0) ch.finish();
  } catch (const std::exception &e) {
    err = e.what();
    rc = 1;
  }
  if (rc != 0) std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
  return rc;
}

std::function<void(size_t)> progress_for(uint32_t total) {
  if (!isatty(2)) return nullptr;
  return [total](size_t done) {
    std::fprintf(stderr, "\rvantorel-fleet: %zu/%u nodes simulated", done, total);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
  };
}

std::vector<uint32_t> all_nodes(uint32_t n, uint32_t k = 0, uint32_t m = 1) {
  std::vector<uint32_t> v;
  for (uint32_t i = k; i < n; i += m) v.push_back(i);
  return v;
}

int finish_output(FILE *out, const Cli &cli) {
  bool ok = std::fflush(out) == 0 && !std::ferror(out);
  const int why = errno;
  if (out != stdout && std::fclose(out) != 0) ok = false;
  if (ok) return 0;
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

}  // namespace

int main(int argc, char **argv) {
  // --version: the tree this program was built from.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s %s\n", "vantorel-fleet", VANTOREL_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  Cli cli;
  std::string err;
  if (!parse(argc, argv, cli, err)) {
    std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
    return 2;
  }
  if (cli.help) {
    std::printf(kUsage, default_jobs());
    return 0;
  }
  const unsigned jobs = cli.jobs ? cli.jobs : default_jobs();
  // Every file is opened before the work starts: an hour of simulation must
  // not end in "cannot write".
  if (!cli.plot.empty()) {
    const bool existed = ::access(cli.plot.c_str(), F_OK) == 0;
    FILE *p = std::fopen(cli.plot.c_str(), "a");
    if (!p) {
      std::fprintf(stderr, "vantorel-fleet: cannot write %s: %s\n", cli.plot.c_str(), std::strerror(errno));
      return 1;
    }
    std::fclose(p);
    if (!existed) std::remove(cli.plot.c_str());
    if (!fleet::png_tool_ready(cli.plot, err)) {
      std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
      return 1;
    }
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
  auto fail_out = [&](int rc) {
    if (out != stdout) {
      std::fclose(out);
      std::remove(cli.out.c_str());  // never leave a part that looks like a whole
    }
    return rc;
  };

  if (cli.sharded) {
    fleet::ShardHeader h{cli.cfg, cli.shard_k, cli.shard_m};
    fleet::write_shard_header(out, h);
    uint64_t count = 0;
    const std::vector<uint32_t> nodes = all_nodes(cli.cfg.nodes, cli.shard_k, cli.shard_m);
    if (!fleet::run_nodes(
            cli.cfg, nodes, jobs, [&](const fleet::Tx &tx) { fleet::write_shard_tx(out, tx), ++count; },
            progress_for(static_cast<uint32_t>(nodes.size())), err)) {
      std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
      return fail_out(1);
    }
    fleet::write_shard_end(out, count);
    return finish_output(out, cli);
  }

  if (!cli.sweep.empty()) {
    std::vector<std::pair<double, double>> sim_pts;
    double load_per_node = 0;
    uint64_t nodes_total = 0;
    if (!cli.json)
      std::fprintf(out,
                   "sweep: %.4g h simulated per fleet, seed %llu, clock within +-%g ppm, power-up %s\n"
                   "  %6s  %9s  %9s  %8s  %8s  %8s\n",
                   static_cast<double>(cli.cfg.duration_ns) / 3600e9, static_cast<unsigned long long>(cli.cfg.seed),
                   cli.cfg.clock_ppm, cli.cfg.spread ? "spread" : "together", "nodes", "frames", "delivered", "ratio",
                   "load G", "e^-2G");
    for (uint32_t n : cli.sweep) {
      fleet::FleetConfig cfg = cli.cfg;
      cfg.nodes = n;
      fleet::Report rep(cfg, nullptr, false);
      int rc = resolve(cfg, rep, [&](const std::function<void(const fleet::Tx &)> &sink, std::string &e) {
        return fleet::run_nodes(cfg, all_nodes(n), jobs, sink, progress_for(n), e) ? 0 : 1;
      });
      if (rc) return fail_out(rc);
      const fleet::Summary &s = rep.summary();
      const double g = s.load(cfg.duration_ns);
      load_per_node += g;
      nodes_total += n;
      sim_pts.emplace_back(n, s.ratio());
      if (cli.json)
        std::fprintf(out,
                     "{\"kind\":\"fleet_sweep\",\"nodes\":%u,\"frames\":%llu,\"delivered\":%llu,\"ratio\":%.6f,"
                     "\"load\":%.6f,\"aloha_ratio\":%.6f}\n",
                     n, static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.delivered),
                     s.ratio(), g, std::exp(-2 * g));
      else
        std::fprintf(out, "  %6u  %9llu  %9llu  %7.2f%%  %8.4f  %7.2f%%\n", n,
                     static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.delivered),
                     100 * s.ratio(), g, 100 * std::exp(-2 * g));
      std::fflush(out);
    }
    if (!cli.plot.empty()) {
      fleet::Chart chart;
      chart.title = "Delivery ratio against fleet size";
      chart.x_label = "nodes heard by one station";
      chart.y_label = "frames delivered";
      chart.log_x = true;
      fleet::Series aloha{"random access e^-2G", "#d62728", {}, false};
      double lo = sim_pts.front().first, hi = lo;
      for (const auto &p : sim_pts) lo = std::min(lo, p.first), hi = std::max(hi, p.first);
      // The load grows with the fleet: one node's share, measured over the sweep.
      const double gn = nodes_total ? load_per_node / static_cast<double>(nodes_total) : 0;
      for (int k = 0; k <= 60; ++k) {
        double x = lo * std::pow(hi / lo, k / 60.0);
        if (hi == lo) x = lo;
        aloha.points.emplace_back(x, std::exp(-2 * gn * x));
      }
      chart.series.push_back({"simulated nodes", "#1f77b4", sim_pts, true});
      chart.series.push_back(aloha);
      if (int rc = plot_or_fail(chart, cli.plot)) return fail_out(rc);
    }
    return finish_output(out, cli);
  }

  // One fleet, run here or merged from shards.
  fleet::FleetConfig cfg = cli.cfg;
  std::unique_ptr<fleet::Report> rep;
  int rc = 0;
  if (cli.merge) {
    std::vector<std::unique_ptr<fleet::TxSource>> shards;
    rc = fleet::open_shards(cli.files, cfg, shards, err);
    if (rc) {
      std::fprintf(stderr, "vantorel-fleet: %s\n", err.c_str());
      return fail_out(rc);
    }
    rep = std::make_unique<fleet::Report>(cfg, cli.json ? out : nullptr, !cli.plot.empty());
    rc = resolve(cfg, *rep, [&](const std::function<void(const fleet::Tx &)> &sink, std::string &) {
      fleet::Merge merge(std::move(shards));
      fleet::Tx tx;
      while (merge.next(tx)) sink(tx);
      return 0;
    });
    if (rc) return fail_out(rc);
  } else {
    rep = std::make_unique<fleet::Report>(cfg, cli.json ? out : nullptr, !cli.plot.empty());
    rc = resolve(cfg, *rep, [&](const std::function<void(const fleet::Tx &)> &sink, std::string &e) {
      return fleet::run_nodes(cfg, all_nodes(cfg.nodes), jobs, sink, progress_for(cfg.nodes), e) ? 0 : 1;
    });
    if (rc) return fail_out(rc);
  }
  if (cli.json) rep->print_json_summary(out, region);
  else
    rep->print_text(
        out, region,
        cli.merge ? ", merged from " + std::to_string(cli.files.size()) + " shard" + (cli.files.size() == 1 ? "" : "s")
                  : ", " + cfg.runner + " runner, " + std::to_string(jobs) + " job" + (jobs == 1 ? "" : "s"));
  if (!cli.plot.empty()) {
    fleet::Chart chart;
    chart.title = "Delivery ratio over the run (" + std::to_string(cfg.nodes) + " nodes)";
    chart.x_label = "minutes";
    chart.x_max = static_cast<double>(cfg.duration_ns) / 60e9;
    chart.y_label = "frames delivered";
    chart.series.push_back({"delivered", "#1f77b4", rep->timeline(), true});
    if (int prc = plot_or_fail(chart, cli.plot)) return fail_out(prc);
  }
  return finish_output(out, cli);
}
