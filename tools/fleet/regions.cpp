// The rule table. Every limit names where it is written; where the limit was
// taken from a secondary summary rather than the text itself the source says
// so ("as commonly listed"), and the docs page repeats it: check those against
// the current text before relying on them.
//
// Sources:
//   [CFR]   47 CFR 15.247 (a)(1)(i), (a)(2), (b), (e); 47 CFR 15.249 (a)
//   [ERC]   ERC Recommendation 70-03 Annex 1 (non-specific short range devices),
//           bands h1.3-h1.8, as transposed by EU Decision 2017/1483; EN 300 220-2.
//           Duty cycle: the sum of on-times over a continuous one-hour period.
//   [ARIB]  ARIB STD-T108 (920 MHz band telemeter, telecontrol and data transmission),
//           for land mobile and specified low-power stations, with and without carrier
//           sense; MIC notice H31 No. 123 (carrier sense and transmission time)
//   [RP002] LoRa Alliance RP002 Regional Parameters 1.0.4/1.0.5, AS923
#include "regions.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace fleet {

namespace {

// Judges what a node put on the air against a region's radio rules. air_of condenses bursts in
// start order into an Emission, and worst joins two of these into one with the less favourable
// value of each figure. check_region passes an Emission to the region's function, which appends
// one RuleResult per rule and lets settle derive the overall status and reason. verdict_text and
// verdict_json then render the verdict. The caller has to set the listening time and antenna gain,
// which air_of leaves at their defaults.
constexpr ns_t kHour = 3600 * sim::kS;

// Most time on air within any window of length w over bursts in start order
// that do not overlap each other. The maximum is reached with the window
// starting at a burst's start or ending at a burst's end.
ns_t window_max(const std::vector<Burst> &b, ns_t w) {
  // Tries one window per burst start and one per burst end, in linear time since j and k only move
  // forward. Bursts 0-10 and 50-60 with w = 55: the window [0, 55) holds 20 less the 5 beyond its
  // end, 15; the window [5, 60) also gives 15, which is the result.
  const size_t n = b.size();
  std::vector<ns_t> pre(n + 1, 0);  // air of bursts [0, i)
  for (size_t i = 0; i < n; ++i) pre[i + 1] = pre[i] + (b[i].end - b[i].start);
  ns_t best = 0;
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {  // [start_i, start_i + w)
    const ns_t hi = b[i].start + w;
    // With w = 0 the scan does not advance, and a j behind i would make the sum negative.
    if (j < i) j = i;
    while (j < n && b[j].start < hi) ++j;
    ns_t air = pre[j] - pre[i];
    // As bursts do not overlap, only the last one counted can reach past the window's end.
    if (j > i && b[j - 1].end > hi) air -= b[j - 1].end - hi;
    best = std::max(best, air);
  }
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {  // [end_i - w, end_i)
    // Held at 0 so the window does not begin before the time axis does.
    const ns_t lo = b[i].end > w ? b[i].end - w : 0;
    while (k < i && b[k].end <= lo) ++k;
    // k stops at i at the latest, so burst i is included; only burst k can begin before the window
    // and need trimming.
    ns_t air = pre[i + 1] - pre[k];
    if (b[k].start < lo) air -= lo - b[k].start;
    best = std::max(best, air);
  }
  return best;
}

template <typename... A>
std::string fmt(const char *f, A... a) {
  // Longer results are cut to 255 characters.
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

std::string ms(ns_t t) { return fmt("%.1f ms", static_cast<double>(t) / 1e6); }

// A fraction, not a percentage; 0 when nothing was observed.
double duty(const Emission &e) {
  return e.hour_window_ns > 0 ? static_cast<double>(e.hour_air_ns) / static_cast<double>(e.hour_window_ns) : 0.0;
}

std::string duty_measured(const Emission &e) {
  // air_of caps the window at one hour, so reaching kHour means a full hour was observed.
  if (e.hour_window_ns >= kHour)
    return fmt("%.3f %% (%.1f s on air in the worst hour)", 100 * duty(e), static_cast<double>(e.hour_air_ns) / 1e9);
  return fmt("%.3f %% over the %.0f s observed (shorter than the one-hour window)", 100 * duty(e),
             static_cast<double>(e.hour_window_ns) / 1e9);
}

// The band a transmission occupies: centre +- half the bandwidth.
double occ_lo(const Emission &e) { return static_cast<double>(e.freq_lo_hz) - e.bw_hz / 2.0; }
// The widest bandwidth seen is applied at both ends. A single 125 kHz channel at 868.1 MHz
// occupies 868.0375-868.1625 MHz.
double occ_hi(const Emission &e) { return static_cast<double>(e.freq_hi_hz) + e.bw_hz / 2.0; }

std::string occupied(const Emission &e) { return fmt("%.4f-%.4f MHz", occ_lo(e) / 1e6, occ_hi(e) / 1e6); }

// The reason is stored even when the rule holds. settle reads it only from broken rules and
// verdict_text leaves it out for kept ones, but verdict_json prints it regardless.
RuleResult rule(const char *id, std::string text, std::string source, std::string measured, bool ok,
                std::string reason = "") {
  return {id,
          std::move(text),
          std::move(source),
          std::move(measured),
          ok ? RuleStatus::kept : RuleStatus::broken,
          std::move(reason)};
}

RuleResult band_rule(const char *id, double lo_mhz, double hi_mhz, const char *source, const Emission &e) {
  // A channel that touches the band edge exactly is still inside.
  const bool ok = occ_lo(e) >= lo_mhz * 1e6 && occ_hi(e) <= hi_mhz * 1e6;
  return rule(id, fmt("the whole channel within %.6g-%.6g MHz", lo_mhz, hi_mhz), source, occupied(e), ok,
              ok ? "" : "the transmission lies outside the band");
}

// Broken outranks unchecked, which outranks kept. The first broken rule in the list supplies the
// reason, so the order in which rules are added decides what the user reads. kept_reason also
// serves a verdict that ends as unchecked.
void settle(RegionVerdict &v, const std::string &kept_reason) {
  v.status = RuleStatus::kept;
  for (const RuleResult &r : v.rules)
    if (r.status == RuleStatus::unchecked && v.status == RuleStatus::kept) v.status = RuleStatus::unchecked;
  for (const RuleResult &r : v.rules)
    if (r.status == RuleStatus::broken) {
      v.status = RuleStatus::broken;
      if (v.reason.empty()) v.reason = r.reason;
    }
  if (v.reason.empty()) v.reason = kept_reason;
}

// ----------------------------------------------------------------- EU868 ---

struct SubBand {
  const char *ref;
  double lo_mhz, hi_mhz;
  double erp_dbm;  // e.r.p.
  // A fraction of the hour: 0.01 is 1 %, or 36 s.
  double duty;
  bool from_text;  // read in the transposed text; else as commonly listed
};
// 25 mW = 13.98 dBm, 500 mW = 26.99 dBm e.r.p.
const SubBand kEuBands[] = {
    {"h1.3", 863.0, 865.0, 13.98, 0.001, false}, {"h1.4", 865.0, 868.0, 13.98, 0.01, false},
    {"h1.5", 868.0, 868.6, 13.98, 0.01, true},   {"h1.6", 868.7, 869.2, 13.98, 0.001, true},
    {"h1.7", 869.4, 869.65, 26.99, 0.10, true},  {"h1.8", 869.7, 870.0, 13.98, 0.01, false},
};

void eu868(const Emission &e, RegionVerdict &v) {
  // Both edges must lie in the same entry. 868.1 MHz at 125 kHz fits h1.5, while 868.65 MHz spans
  // 868.5875-868.7125 MHz and fits none.
  const SubBand *sb = std::find_if(std::begin(kEuBands), std::end(kEuBands), [&e](const SubBand &b) {
    return occ_lo(e) >= b.lo_mhz * 1e6 && occ_hi(e) <= b.hi_mhz * 1e6;
  });
  if (sb == std::end(kEuBands)) {
    v.rules.push_back(rule("EU868.sub_band", "the whole channel within one sub-band of 863-870 MHz",
                           "ERC/REC 70-03 Annex 1 h1.3-h1.8", occupied(e), false,
                           occ_hi(e) <= 863e6 || occ_lo(e) >= 870e6
                               ? "the transmission is outside 863-870 MHz"
                               : "the transmission is not inside one sub-band (it straddles or falls between them)"));
    // Without a sub-band there is no power or duty limit to compare with, so the check ends here.
    // The broken rule just added supplies the reason.
    settle(v, "");
    return;
  }
  const std::string src = std::string("ERC/REC 70-03 Annex 1 band ") + sb->ref +
                          (sb->from_text ? "" : " (as commonly listed; check the current text)");
  const std::string &s = src;
  v.rules.push_back(rule("EU868.sub_band",
                         fmt("the whole channel within one sub-band (here %.6g-%.6g MHz)", sb->lo_mhz, sb->hi_mhz), s,
                         occupied(e), true));
  // E.r.p. is measured against a half-wave dipole, which has 2.15 dBi of gain: 11 dBm into a 2 dBi
  // antenna is 10.85 dBm e.r.p. The small tolerance below keeps rounding from failing a value
  // right at the limit.
  const double erp = e.power_dbm + e.antenna_gain_dbi - 2.15;
  v.rules.push_back(
      rule("EU868.erp", fmt("at most %.2f dBm e.r.p. (%.0f mW)", sb->erp_dbm, std::pow(10, sb->erp_dbm / 10)), s,
           fmt("%.2f dBm e.r.p. (%.1f dBm conducted, %.1f dBi antenna)", erp, e.power_dbm, e.antenna_gain_dbi),
           erp <= sb->erp_dbm + 1e-9, "the radiated power is above the sub-band's limit"));
  if (e.lbt_us > 0) {
    RuleResult r =
        rule("EU868.duty_cycle", fmt("at most %g %% in any hour, or listen-before-talk with AFA", 100 * sb->duty),
             "ERC/REC 70-03 Annex 1 (\"or alternatively\"); EN 300 220-2", duty_measured(e), true);
    // rule() yields only kept or broken, so unchecked is set by hand. A node that listens
    // therefore gets at best an unchecked verdict here.
    r.status = RuleStatus::unchecked;
    r.reason =
        "with listen-before-talk the harmonised standard's access rules replace the duty cycle; they are "
        "not checked here";
    v.rules.push_back(r);
  } else {
    // On a run shorter than an hour the share of the observed time is compared: 6 s on air in 600
    // s counts as 1 %.
    const bool ok = duty(e) <= sb->duty + 1e-12;
    v.rules.push_back(rule("EU868.duty_cycle", fmt("at most %g %% of any continuous hour on air", 100 * sb->duty), s,
                           duty_measured(e), ok,
                           fmt("the duty cycle is above the sub-band's %g %% (the node does not listen before "
                               "talking, so the duty-cycle limit applies)",
                               100 * sb->duty)));
  }
  settle(v, "within the sub-band's power and duty-cycle limits");
}

// ----------------------------------------------------------------- US915 ---

void us915(const Emission &e, RegionVerdict &v) {
  v.rules.push_back(band_rule("US915.band", 902, 928, "47 CFR 15.247 (902-928 MHz)", e));
  const bool narrow = e.bw_hz < 250000;
  const uint32_t need_ch = narrow ? 50 : 25;
  // Hopping is judged by the number of distinct channels used, not by their order.
  const bool hopping = e.channels >= need_ch;
  const bool dts = e.bw_hz >= 500000;
  const std::string chan = fmt(e.channels == 1 ? "%.0f channel of %.0f kHz" : "%.0f channels of %.0f kHz",
                               static_cast<double>(e.channels), e.bw_hz / 1e3);
  const double eirp = e.power_dbm + e.antenna_gain_dbi;
  // Each dB of antenna gain above 6 dBi lowers the limit by one: 9 dBi leaves 27 dBm.
  const double conducted_limit = 30 - std::max(0.0, e.antenna_gain_dbi - 6);
  // Tracks whether 15.247 still holds as a whole; each later check can only clear it.
  bool ok247 = hopping || dts;
  RuleResult mode = rule("US915.15.247.mode",
                         "frequency hopping over at least 50 channels (25 when 250 kHz or wider), or digital "
                         "modulation with a 6 dB bandwidth of at least 500 kHz",
                         "47 CFR 15.247 (a)(1)(i), (a)(2)",
                         chan +
                             (dts       ? " (digital modulation)"
                              : hopping ? " (hopping)"
                                        : "") +
                             ", " + ms(e.channel_20s_air_ns) + " on one channel in any 20 s",
                         ok247,
                         "a fixed " + fmt("%.0f", e.bw_hz / 1e3) +
                             " kHz channel is not permitted under 15.247: it neither hops over at least " +
                             std::to_string(need_ch) + " channels nor is it 500 kHz wide");
  v.rules.push_back(mode);
  // A channel of 500 kHz or more already qualifies as digital modulation, so the dwell limit is
  // not applied to it even if it also hops.
  if (hopping && !dts) {
    const ns_t limit = 400 * sim::kMs;
    // The 20 s figure serves the wide channels too. Air in 20 s is at least the air in any 10 s
    // within it, so this is the stricter test.
    const bool ok = e.channel_20s_air_ns <= limit;
    v.rules.push_back(
        rule("US915.15.247.dwell",
             narrow ? "at most 0.4 s on one channel in any 20 s" : "at most 0.4 s on one channel in any 10 s",
             "47 CFR 15.247 (a)(1)(i)", ms(e.channel_20s_air_ns) + " on one channel in 20 s", ok,
             "a hopping channel is held longer than 0.4 s"));
    ok247 = ok247 && ok;
  }
  // Power limits are checked only while the mode and dwell rules hold.
  if (ok247) {
    const bool ok = e.power_dbm <= conducted_limit + 1e-9;
    v.rules.push_back(rule("US915.15.247.power", "at most 30 dBm conducted (less by the antenna gain above 6 dBi)",
                           "47 CFR 15.247 (b)(3), (b)(4) (as commonly quoted)", fmt("%.1f dBm conducted", e.power_dbm),
                           ok, "the output power is above 1 W"));
    ok247 = ok247 && ok;
    if (dts) {
      // An even spread divides the power by the number of 3 kHz slices. At 500 kHz that is about
      // 167 slices or 22.2 dB, so 30 dBm becomes 7.8 dBm, just within the limit.
      const double psd = e.power_dbm - 10 * std::log10(e.bw_hz / 3000.0);
      const bool pok = psd <= 8 + 1e-9;
      v.rules.push_back(rule("US915.15.247.psd", "at most 8 dBm in any 3 kHz (digital modulation)",
                             "47 CFR 15.247 (e) (as commonly quoted)",
                             fmt("%.1f dBm in 3 kHz (spread evenly over the channel)", psd), pok,
                             "the power spectral density is above 8 dBm in 3 kHz"));
      ok247 = ok247 && pok;
    }
  }
  // The fallback for anything else in 902-928 MHz: 50 mV/m at 3 m, about
  // -1.25 dBm EIRP ((E d)^2 / 30).
  const bool ok249 = eirp <= -1.25 + 1e-9;
  RuleResult r249 = rule("US915.15.249", "otherwise at most 50 mV/m at 3 m (about -1.25 dBm EIRP)", "47 CFR 15.249 (a)",
                         fmt("%.1f dBm EIRP", eirp), ok249, "");
  // Meeting either section is enough. The 15.249 row is set to kept here even when its own limit
  // is exceeded, or settle would call the region broken.
  if (ok247) {
    r249.status = RuleStatus::kept;
    r249.reason = "not needed: 15.247 is kept";
  } else if (!ok249) {
    r249.reason = "the power is above what 15.249 allows a transmitter outside 15.247";
  }
  v.rules.push_back(r249);
  // The opposite case: a low-power sender passes on 15.249, so the rows whose id starts with
  // US915.15.247 are set to kept. The band row has another prefix, so a channel outside 902-928
  // MHz still breaks the verdict.
  if (!ok247 && ok249)
    for (RuleResult &r : v.rules)
      if (r.id.rfind("US915.15.247", 0) == 0) r.status = RuleStatus::kept, r.reason = "not needed: 15.249 is kept";
  settle(v, ok247 ? "kept under 15.247" : "kept under 15.249 (low power)");
  // With both sections failed and the mode at fault, the reason names both obstacles and replaces
  // the one settle picked. If dwell, power or density was at fault, settle's choice stands.
  if (v.status == RuleStatus::broken && !ok247 && !ok249)
    v.reason = mode.status == RuleStatus::broken
                   ? mode.reason + "; and at " + fmt("%.1f", eirp) + " dBm EIRP it is above 15.249's -1.25 dBm"
                   : v.reason;
}

// ----------------------------------------------------------------- AS923 ---

void as923(const Emission &e, RegionVerdict &v) {
  v.rules.push_back(band_rule("AS923.band", 915, 928, "RP002 AS923 (915-928 MHz)", e));
  v.rules.push_back(rule("AS923.dwell", "at most 400 ms per transmission where the country sets UplinkDwellTime = 1",
                         "RP002 AS923 (dwell time is country-specific)", ms(e.longest_ns),
                         e.longest_ns <= 400 * sim::kMs, "a transmission is longer than 400 ms"));
  // This row is set to unchecked below whatever was measured, so an AS923 verdict is never plainly
  // kept: it is unchecked or broken.
  RuleResult r = rule("AS923.access", "duty-cycle or listen-before-talk rules of the country",
                      "RP002 AS923 (the end-device keeps the country's rules)", duty_measured(e), true);
  r.status = RuleStatus::unchecked;
  r.reason = e.lbt_us > 0 ? "country-specific; not checked here"
                          : "country-specific and not checked here: the node does not listen before talking, so it "
                            "is lawful only where no carrier sense is required (not Japan: see JP920)";
  v.rules.push_back(r);
  settle(v, "within the band and the dwell time");
}

// ----------------------------------------------------------------- JP920 ---

void jp920(const Emission &e, RegionVerdict &v) {
  v.rules.push_back(
      band_rule("JP920.band", 915.9, 929.7, "ARIB STD-T108, specified low-power stations (915.9-929.7 MHz)", e));
  // Compares the power at the antenna connector; antenna gain is not counted. 13.0103 dBm is 20
  // mW.
  v.rules.push_back(rule("JP920.power", "at most 20 mW (13.0 dBm) antenna power",
                         "ARIB STD-T108, specified low-power stations (as commonly listed)",
                         fmt("%.1f dBm", e.power_dbm), e.power_dbm <= 13.0103 + 1e-9, "the power is above 20 mW"));
  // Channels 24-32 (centres 920.6-922.2 MHz) need 5 ms of carrier sense;
  // the ones above may use 128 us with shorter transmissions.
  const bool low = occ_lo(e) < 922.3e6;
  const double need_us = low ? 5000 : 128;
  const bool cs_ok = e.lbt_us >= need_us;
  v.rules.push_back(
      rule("JP920.carrier_sense",
           low ? "carrier sense of at least 5 ms before each transmission at 920.5-922.3 MHz"
               : "carrier sense of at least 128 us before each transmission",
           "ARIB STD-T108, specified low-power stations; MIC notice H31 No. 123",
           e.lbt_us > 0 ? fmt("%.0f us", e.lbt_us) : "none", cs_ok,
           e.lbt_us > 0
               ? "the carrier sense is shorter than required"
               : "the node transmits without listening; carrier sense is required here, and the class without carrier "
                 "sense (since version 1.4) has its own limits, which these rules do not hold"));
  // The time and pause limits follow how long the node really listens, not what its channel
  // demands. A node that does not listen at all is held to the short-sense limits as well as
  // failing the carrier sense rule.
  const bool long_cs = e.lbt_us >= 5000;
  const ns_t max_tx = long_cs ? 4 * sim::kS : 400 * sim::kMs;
  const ns_t min_pause = long_cs ? 50 * sim::kMs : 2 * sim::kMs;
  const char *tsrc = "MIC notice H31 No. 123 (applied as written for land mobile stations)";
  v.rules.push_back(rule("JP920.tx_time", long_cs ? "at most 4 s per transmission" : "at most 0.4 s per transmission",
                         tsrc, ms(e.longest_ns), e.longest_ns <= max_tx, "a transmission is too long"));
  v.rules.push_back(rule("JP920.pause",
                         long_cs ? "at least 50 ms between transmissions" : "at least 2 ms between transmissions", tsrc,
                         !e.have_pause ? "one transmission" : ms(e.min_pause_ns),
                         !e.have_pause || e.min_pause_ns >= min_pause, "the pause after a transmission is too short"));
  if (!long_cs) {
    const ns_t total = 360 * sim::kS;
    // Scales a shorter run up to an hour: 6 s on air in 600 s becomes 36 s per hour. A full hour
    // has a scale of 1, and an empty window gives 0 instead of a division by zero.
    const double scale = e.hour_window_ns > 0 ? static_cast<double>(kHour) / static_cast<double>(e.hour_window_ns) : 0;
    const double per_hour = static_cast<double>(e.hour_air_ns) * scale;
    v.rules.push_back(rule("JP920.hourly", "at most 360 s on air per hour", tsrc,
                           fmt("%.1f s per hour", per_hour / 1e9), per_hour <= static_cast<double>(total),
                           "more than 360 s on air per hour"));
  }
  settle(v, "within carrier sense, transmission time and power");
}

}  // namespace

// The bursts must be in start order and must not overlap, because the pauses and window_max depend
// on it.
Emission air_of(const std::vector<Burst> &bursts, ns_t observed_ns) {
  Emission e;
  e.observed_ns = observed_ns;
  // A 600 s run is judged over 600 s, a longer one over its worst hour.
  e.hour_window_ns = std::min(observed_ns, kHour);
  e.bursts = bursts.size();
  std::map<uint64_t, std::vector<Burst>> per_channel;
  for (size_t i = 0; i < bursts.size(); ++i) {
    const Burst &b = bursts[i];
    // Zero stands for no frequency yet, so the first burst sets the lower bound.
    if (!e.freq_lo_hz || b.freq_hz < e.freq_lo_hz) e.freq_lo_hz = b.freq_hz;
    e.freq_hi_hz = std::max(e.freq_hi_hz, b.freq_hz);
    e.bw_hz = std::max(e.bw_hz, b.bw_hz);
    e.power_dbm = std::max(e.power_dbm, b.power_dbm);
    e.longest_ns = std::max(e.longest_ns, b.end - b.start);
    if (i > 0) {
      // Overlapping or touching bursts count as a pause of 0. That is a real value, so have_pause
      // tells it from no pause seen.
      const ns_t gap = b.start > bursts[i - 1].end ? b.start - bursts[i - 1].end : 0;
      if (!e.have_pause || gap < e.min_pause_ns) e.min_pause_ns = gap;
      e.have_pause = true;
    }
    // Appending keeps each channel's bursts in start order for window_max below.
    per_channel[b.freq_hz].push_back(b);
  }
  e.channels = static_cast<uint32_t>(per_channel.size());
  e.hour_air_ns = window_max(bursts, e.hour_window_ns);
  // Channels are measured apart: 300 ms on each of two channels gives 300 ms, not 600.
  for (const auto &c : per_channel)
    e.channel_20s_air_ns = std::max(e.channel_20s_air_ns, window_max(c.second, 20 * sim::kS));
  return e;
}

Emission worst(const Emission &a, const Emission &b) {
  // A node that sent nothing has no say, so an Emission without bursts is a neutral starting value
  // when many are folded together.
  if (!a.bursts) return b;
  if (!b.bursts) return a;
  // Each figure is chosen on its own, so the result may match neither node. Fields not touched
  // below come from a.
  Emission e = a;
  e.freq_lo_hz = std::min(a.freq_lo_hz, b.freq_lo_hz);
  e.freq_hi_hz = std::max(a.freq_hi_hz, b.freq_hi_hz);
  e.bw_hz = std::max(a.bw_hz, b.bw_hz);
  e.power_dbm = std::max(a.power_dbm, b.power_dbm);
  e.channels = std::min(a.channels, b.channels);  // the fewest channels is the worst for hopping
  e.bursts = std::max(a.bursts, b.bursts);
  e.longest_ns = std::max(a.longest_ns, b.longest_ns);
  // The highest duty cycle, with the window it was seen in.
  const double da = a.hour_window_ns ? static_cast<double>(a.hour_air_ns) / static_cast<double>(a.hour_window_ns) : 0;
  const double db = b.hour_window_ns ? static_cast<double>(b.hour_air_ns) / static_cast<double>(b.hour_window_ns) : 0;
  // Air and window move as a pair, since a ratio of mixed values would mean nothing. 6 s in 600 s
  // (1 %) outranks 20 s in 3600 s (0.56 %).
  if (db > da) e.hour_air_ns = b.hour_air_ns, e.hour_window_ns = b.hour_window_ns;
  e.channel_20s_air_ns = std::max(a.channel_20s_air_ns, b.channel_20s_air_ns);
  // A pause counts only from a side that has one; otherwise the default would pass for a measured
  // value.
  if (!a.have_pause) e.min_pause_ns = b.min_pause_ns, e.have_pause = b.have_pause;
  else if (b.have_pause) e.min_pause_ns = std::min(a.min_pause_ns, b.min_pause_ns);
  e.observed_ns = std::max(a.observed_ns, b.observed_ns);
  // The shortest listening time is the worst, so one node that does not listen sets it to 0 for
  // both.
  e.lbt_us = std::min(a.lbt_us, b.lbt_us);
  e.antenna_gain_dbi = std::max(a.antenna_gain_dbi, b.antenna_gain_dbi);
  return e;
}

ns_t lora_airtime_ns(uint8_t sf, uint32_t bw_hz, uint8_t cr, uint16_t preamble, uint8_t payload_bytes) {
  // cr is the denominator of the coding rate, 5 for 4/5 up to 8 for 4/8. Unsupported settings
  // return 0 rather than an error.
  if (sf < 5 || sf > 12 || bw_hz == 0 || cr < 5 || cr > 8) return 0;
  // One symbol lasts 2^sf / bandwidth: SF7 at 125 kHz gives 1.024 ms.
  const double tsym_ns = static_cast<double>(1u << sf) * 1e9 / bw_hz;
  // Low data rate optimisation, which carries two bits fewer per symbol. At 125 kHz it starts with
  // SF11 (16.384 ms); SF10 (8.192 ms) stays without.
  const int ldro = tsym_ns >= 16e6 ? 1 : 0;
  int num, den;
  double overhead;  // symbols besides the payload blocks: preamble, sync, header
  if (sf >= 7) {
    // Counts the bits left for the payload blocks, with explicit header and CRC. For 41 bytes at
    // SF7 that is 328 - 28 + 44 = 344 bits, in blocks of 28.
    num = 8 * payload_bytes - 4 * sf + 28 + 16;
    den = 4 * (sf - 2 * ldro);
    overhead = preamble + 4.25 + 8;
  } else {
    // SF5 and SF6 have two more symbols of overhead, and ldro has no part in their block size.
    num = 8 * payload_bytes - 4 * sf + 16 + 20;
    den = 4 * sf;
    overhead = preamble + 6.25 + 8;
  }
  // Rounds up, because a started block is sent whole: 344 / 28 gives 13. With cr 5 and a preamble
  // of 8 that is 20.25 + 65 = 85.25 symbols, or 87.296 ms at 1.024 ms each. A count of zero or
  // less means the payload fits in the header block.
  const int blocks = num > 0 ? (num + den - 1) / den : 0;
  return static_cast<ns_t>(std::llround((overhead + blocks * cr) * tsym_ns));
}

const char *rule_status_name(RuleStatus s) {
  switch (s) {
    case RuleStatus::kept: return "kept";
    case RuleStatus::broken: return "broken";
    default: return "unchecked";
  }
}

const std::vector<Region> &regions() {
  // Built on first use and kept until the program ends, so the pointers find_region returns stay
  // valid.
  static const std::vector<Region> r = {
      {"EU868", "863-870 MHz: the sub-band's e.r.p. and duty cycle over any hour (ERC/REC 70-03, EN 300 220)"},
      {"US915", "902-928 MHz: hopping or 500 kHz digital modulation, power, dwell (47 CFR 15.247), else 15.249"},
      {"AS923", "915-928 MHz: 400 ms dwell; duty cycle and carrier sense are the country's (RP002)"},
      {"JP920", "915.9-929.7 MHz: carrier sense, transmission time and pause, power (ARIB STD-T108)"},
  };
  return r;
}

const Region *find_region(const std::string &name) {
  // Case does not matter, so "eu868" finds EU868; an unknown name gives a null pointer.
  for (const Region &r : regions())
    if (strcasecmp(r.name, name.c_str()) == 0) return &r;
  return nullptr;
}

std::string region_names() {
  std::string s;
  for (const Region &r : regions()) s += (s.empty() ? "" : ", ") + std::string(r.name);
  return s;
}

RegionVerdict check_region(const Region &r, const Emission &e) {
  RegionVerdict v;
  v.region = r.name;
  // Returns before the rules run: the default frequency of 0 would otherwise be reported as a band
  // violation.
  if (!e.bursts) {
    v.status = RuleStatus::unchecked;
    v.reason = "nothing was transmitted";
    return v;
  }
  const std::string n = r.name;
  if (n == "EU868") eu868(e, v);
  else if (n == "US915") us915(e, v);
  else if (n == "AS923") as923(e, v);
  else jp920(e, v);
  return v;
}

namespace {
std::string json_str(const std::string &s) {
  std::string o = "\"";
  for (char c : s) {
    // Quotes and backslashes get a backslash, and control characters are dropped. The unsigned
    // cast matters where char is signed: UTF-8 bytes would look negative and be dropped too.
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    o += c;
  }
  return o + "\"";
}
// Unchecked covers the case of no transmission as well, so that verdict also reads as kept as far
// as checked.
const char *verdict_word(RuleStatus s) {
  return s == RuleStatus::kept ? "kept" : s == RuleStatus::broken ? "NOT kept" : "kept as far as checked";
}
}  // namespace

std::string verdict_text(const RegionVerdict &v) {
  std::string o = "region " + v.region + ": " + verdict_word(v.status) + ": " + v.reason + "\n";
  for (const RuleResult &r : v.rules) {
    o += "  " + std::string(rule_status_name(r.status)) + "  " + r.rule + " [" + r.source + "]: " + r.measured;
    if (!r.reason.empty() && r.status != RuleStatus::kept) o += ": " + r.reason;
    o += "\n";
  }
  return o;
}

std::string verdict_json(const RegionVerdict &v) {
  // Returns bare members without the surrounding braces, for the caller to place inside an object
  // of its own.
  std::string o = "\"region\":" + json_str(v.region) + ",\"within_region\":" + (v.kept() ? "true" : "false") +
                  ",\"region_status\":" + json_str(rule_status_name(v.status)) +
                  ",\"region_reason\":" + json_str(v.reason) + ",\"region_rules\":[";
  for (size_t i = 0; i < v.rules.size(); ++i) {
    const RuleResult &r = v.rules[i];
    o += std::string(i ? "," : "") + "{\"id\":" + json_str(r.id) +
         ",\"status\":" + json_str(rule_status_name(r.status)) + ",\"rule\":" + json_str(r.rule) +
         ",\"source\":" + json_str(r.source) + ",\"measured\":" + json_str(r.measured) +
         ",\"reason\":" + json_str(r.reason) + "}";
  }
  return o + "]";
}

}  // namespace fleet
