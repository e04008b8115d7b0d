// The station's channel, the merge of the nodes' streams, what each node is
// drawn as, and the regional limits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "fleet.h"

namespace fleet {

// ------------------------------------------------------------- channel -----

Channel::Channel(double capture_db, Power power, std::function<void(const Verdict &)> out)
    : capture_db_(capture_db), power_(std::move(power)), out_(std::move(out)) {}

void Channel::release(ns_t up_to) {
  while (head_ < pending_.size() && pending_[head_].tx.t_end <= up_to) {
    Verdict &v = pending_[head_++];
    std::sort(v.lost_to.begin(), v.lost_to.end());
    v.lost_to.erase(std::unique(v.lost_to.begin(), v.lost_to.end()), v.lost_to.end());
    v.delivered = v.tx.received && v.lost_to.empty();
    out_(v);
  }
  if (head_ == pending_.size()) {
    pending_.clear();
    head_ = 0;
  } else if (head_ > 256 && head_ * 2 > pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void Channel::push(const Tx &tx) {
  if (have_last_ && tx_before(tx, last_)) throw std::logic_error("channel: transmissions out of time order");
  have_last_ = true;
  last_ = tx;
  // Nothing that starts from now on can reach a frame already over.
  release(tx.t_start);
  Verdict nv;
  nv.tx = tx;
  for (size_t i = head_; i < pending_.size(); ++i) {
    Verdict &v = pending_[i];
    const Tx &o = v.tx;
    if (o.freq_hz != tx.freq_hz || o.sf != tx.sf) continue;
    if (!(o.t_start < tx.t_end && tx.t_start < o.t_end)) continue;
    const double po = power_ ? power_(o.node) : 0.0, pn = power_ ? power_(tx.node) : 0.0;
    if (capture_db_ <= 0 || po - pn < capture_db_) v.lost_to.push_back(tx.node);
    if (capture_db_ <= 0 || pn - po < capture_db_) nv.lost_to.push_back(o.node);
  }
  pending_.push_back(std::move(nv));
}

void Channel::finish() {
  // Equal end times leave in the order they came.
  release(INT64_MAX);
}

// --------------------------------------------------------------- merge -----

Merge::Merge(std::vector<std::unique_ptr<TxSource>> sources) : src_(std::move(sources)), head_(src_.size()) {
  for (uint32_t i = 0; i < src_.size(); ++i)
    if (src_[i]->next(head_[i])) heap_.push_back(i);
  for (size_t i = heap_.size(); i-- > 0;) sift_down(i);
}

void Merge::sift_down(size_t i) {
  const size_t n = heap_.size();
  while (true) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && less(heap_[l], heap_[m])) m = l;
    if (r < n && less(heap_[r], heap_[m])) m = r;
    if (m == i) return;
    std::swap(heap_[i], heap_[m]);
    i = m;
  }
}

bool Merge::next(Tx &tx) {
  if (heap_.empty()) return false;
  const uint32_t s = heap_[0];
  tx = head_[s];
  if (!src_[s]->next(head_[s])) {
    heap_[0] = heap_.back();
    heap_.pop_back();
  } else if (tx_before(head_[s], tx)) {
    throw std::runtime_error("a transmission stream is not in time order");
  }
  if (!heap_.empty()) sift_down(0);
  return true;
}

// --------------------------------------------------------------- nodes -----

namespace {
uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
// A value of its own for each (seed, node, purpose).
uint64_t draw(uint64_t seed, uint32_t index, uint32_t what) {
  return splitmix(splitmix(seed) ^ splitmix((static_cast<uint64_t>(index) << 8) | what));
}
double unit(uint64_t v) { return static_cast<double>(v >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
}  // namespace

NodeParams node_params(const FleetConfig &c, uint32_t index) {
  NodeParams p;
  p.index = index;
  p.seed = draw(c.seed, index, 0);
  p.clock_ppm = c.clock_ppm > 0 ? c.clock_ppm * (2.0 * unit(draw(c.seed, index, 1)) - 1.0) : 0.0;
  p.power_on_ns = c.spread ? static_cast<ns_t>(unit(draw(c.seed, index, 2)) * kCycleNs) : 0;
  p.rssi_db = -c.rssi_spread_db * unit(draw(c.seed, index, 3));
  // Eight drawn bytes, then the index: never two nodes with one identifier.
  const uint64_t id = draw(c.seed, index, 4);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llX%08X", static_cast<unsigned long long>(id), index);
  p.uid = buf;
  return p;
}

std::string FleetConfig::identity() const {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "variant=%s runner=%s clock_ppm=%.17g power_up=%s capture_db=%.17g rssi_spread_db=%.17g",
                variant.c_str(), runner.c_str(), clock_ppm, spread ? "spread" : "together", capture_db, rssi_spread_db);
  return buf;
}

// ------------------------------------------------------------- regions -----

const std::vector<Region> &regions() {
  static const std::vector<Region> r = {
      {"EU868", 863.0, 870.0, 0.01, 0, "1 % duty cycle (ETSI EN 300 220, band 868.0-868.6 MHz)"},
      {"US915", 902.0, 928.0, 0, 400, "400 ms dwell time per transmission (FCC 47 CFR 15.247)"},
      {"AS923", 915.0, 928.0, 0, 400, "400 ms dwell time per transmission (where the uplink dwell limit applies)"},
      {"JP920", 920.5, 928.1, 0.10, 4000,
       "4 s per transmission, 10 % of the time on air (ARIB STD-T108, without carrier sense)"},
  };
  return r;
}

const Region *find_region(const std::string &name) {
  for (const Region &r : regions())
    if (strcasecmp(r.name, name.c_str()) == 0) return &r;
  return nullptr;
}

double Summary::duty_cycle_max() const {
  double m = 0;
  for (const NodeTally &t : per_node) m = std::max(m, t.duty_cycle());
  return m;
}

ns_t Summary::longest_ns() const {
  ns_t m = 0;
  for (const NodeTally &t : per_node) m = std::max(m, t.longest_ns);
  return m;
}

double Summary::load(ns_t duration_ns) const {
  if (duration_ns == 0) return 0;
  const ns_t air = std::accumulate(per_node.begin(), per_node.end(), ns_t{0},
                                   [](ns_t a, const NodeTally &t) { return a + t.airtime_ns; });
  return static_cast<double>(air) / static_cast<double>(duration_ns);
}

}  // namespace fleet
