// The stations' channel, the merge of the nodes' streams, and what each node
// is drawn as.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <numeric>
#include <queue>
#include <set>
#include <stdexcept>

#include "fleet.h"

namespace fleet {

const char *capture_model_name(CaptureModel m) {
  switch (m) {
    case CaptureModel::pairwise: return "pairwise";
    case CaptureModel::sum: return "sum";
    default: return "sum-lock";
  }
}

bool parse_capture_model(const std::string &s, CaptureModel &m) {
  static const CaptureModel all[] = {CaptureModel::pairwise, CaptureModel::sum, CaptureModel::sum_lock};
  const CaptureModel *it =
      std::find_if(std::begin(all), std::end(all), [&s](CaptureModel c) { return s == capture_model_name(c); });
  if (it == std::end(all)) return false;
  m = *it;
  return true;
}

// ------------------------------------------------------------- channel -----

namespace {

constexpr double kNoPower = -std::numeric_limits<double>::infinity();

// Maximum over a sliding run of values addressed by absolute index: push at
// the back, pop at the front, query any stretch in between in O(log n).
class RingMax {
 public:
  void push(double v) {
    if (size() == cap_) grow();
    set(back_++, v);
  }
  void pop() { set(front_++, kNoPower); }
  uint64_t front() const { return front_; }
  uint64_t back() const { return back_; }
  uint64_t size() const { return back_ - front_; }
  double max(uint64_t a, uint64_t b) const {  // [a, b)
    double m = kNoPower;
    while (a < b) {
      const uint64_t pa = a % cap_;
      const uint64_t end = std::min<uint64_t>(b, a + (cap_ - pa));  // up to the wrap
      m = std::max(m, range(pa, pa + (end - a)));
      a = end;
    }
    return m;
  }

 private:
  void set(uint64_t i, double v) {
    size_t p = static_cast<size_t>(i % cap_) + cap_;
    t_[p] = v;
    for (p /= 2; p >= 1; p /= 2) t_[p] = std::max(t_[2 * p], t_[2 * p + 1]);
  }
  double range(uint64_t l, uint64_t r) const {  // ring positions [l, r), no wrap
    double m = kNoPower;
    for (l += cap_, r += cap_; l < r; l /= 2, r /= 2) {
      if (l & 1) m = std::max(m, t_[l++]);
      if (r & 1) m = std::max(m, t_[--r]);
    }
    return m;
  }
  void grow() {
    std::vector<double> vals;
    for (uint64_t i = front_; i < back_; ++i) vals.push_back(t_[i % cap_ + cap_]);
    cap_ *= 2;
    t_.assign(2 * cap_, kNoPower);
    const uint64_t f = front_;
    for (size_t k = 0; k < vals.size(); ++k) t_[(f + k) % cap_ + cap_] = vals[k];
    for (size_t p = cap_ - 1; p >= 1; --p) t_[p] = std::max(t_[2 * p], t_[2 * p + 1]);
  }
  size_t cap_ = 64;
  std::vector<double> t_ = std::vector<double>(128, kNoPower);
  uint64_t front_ = 0, back_ = 0;
};

double mw(double dbm) { return std::pow(10.0, dbm / 10.0); }

}  // namespace

// One station's view of one frequency and spreading factor.
struct Lane {
  // The integral of the power on the air, F(t) = int P dt, swept forward:
  // the interference a frame meets over [a, b) is F(b) - F(a) less its own.
  ns_t t = 0;
  long double f = 0, p = 0;
  uint32_t active = 0;
  enum Ev : uint8_t { end, mark };
  struct Event {
    ns_t at;
    Ev what;
    uint64_t seq;  // the frame (Channel order)
    double mw;
    double dbm;
    bool operator>(const Event &o) const { return at != o.at ? at > o.at : what < o.what; }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  std::multiset<double> on_air;  // dBm of the frames on the air (pairwise)
  // The frames of this lane in order, for the strongest one that starts
  // while a frame is on the air (pairwise).
  RingMax later;
  std::deque<std::pair<ns_t, uint64_t>> starts;  // start, lane index
  // The frame the receiver follows (sum_lock).
  ns_t locked_until = std::numeric_limits<ns_t>::min();
  uint32_t locked_node = 0;
};

struct Channel::Impl {
  struct PerStation {
    double dbm = 0, mw = 0;
    Lane *lane = nullptr;
    uint64_t lane_index = 0;
    double strongest_before = kNoPower;  // pairwise: on the air at the start
    ns_t from = 0;                       // counted interference from here
    long double f_from = 0, f_end = 0;
    bool busy = false;  // sum_lock: the receiver was following another frame
    uint32_t busy_by = 0;
  };
  struct Entry {
    Verdict v;
    std::vector<PerStation> st;
    // Overlapping frames, when lost_to is listed: node, start, end, dBm per station.
    struct Other {
      uint32_t node;
      ns_t start, end;
      std::vector<double> dbm;
    };
    std::vector<Other> others;
  };

  ChannelConfig cfg;
  std::function<void(const Verdict &)> out;
  std::deque<Entry> pending;
  uint64_t first_seq = 0;
  std::map<std::pair<uint64_t, uint8_t>, std::vector<Lane>> lanes;  // (frequency, sf) -> per station
  bool have_last = false;
  Tx last;

  Entry &at(uint64_t seq) { return pending[static_cast<size_t>(seq - first_seq)]; }

  void advance(Lane &l, ns_t to) {
    while (!l.events.empty() && l.events.top().at <= to) {
      const Lane::Event e = l.events.top();
      l.events.pop();
      l.f += l.p * static_cast<long double>(e.at - l.t);
      l.t = e.at;
      if (e.what == Lane::end) {
        if (--l.active == 0) l.p = 0;  // no drift left behind by the sums
        else l.p -= e.mw;
        auto it = l.on_air.find(e.dbm);
        if (it != l.on_air.end()) l.on_air.erase(it);
        for (PerStation &ps : at(e.seq).st)
          if (ps.lane == &l) ps.f_end = l.f;
      } else {
        for (PerStation &ps : at(e.seq).st)
          if (ps.lane == &l) ps.f_from = l.f;
      }
    }
    if (to > l.t) {
      l.f += l.p * static_cast<long double>(to - l.t);
      l.t = to;
    }
  }

  void advance_all(ns_t to) {
    for (auto &k : lanes)
      for (Lane &l : k.second) advance(l, to);
  }

  // A frame's fate at one station, once everything that overlaps it is in.
  bool decoded(const Entry &e, uint32_t s, std::vector<uint32_t> *lost_to) {
    const Tx &tx = e.v.tx;
    const PerStation &ps = e.st[s];
    if (!tx.received) return false;
    if (cfg.sensitivity && ps.dbm < cfg.sensitivity(tx)) return false;
    const double x = cfg.capture_db;
    bool ok = true;
    if (cfg.model == CaptureModel::pairwise) {
      Lane &l = *ps.lane;
      // The lane's frames that start before this one ends.
      const auto it = std::lower_bound(l.starts.begin(), l.starts.end(), tx.t_end,
                                       [](const std::pair<ns_t, uint64_t> &a, ns_t t) { return a.first < t; });
      const uint64_t upto = it == l.starts.end() ? l.later.back() : it->second;
      const double strongest = std::max(ps.strongest_before, l.later.max(ps.lane_index + 1, upto));
      ok = strongest == kNoPower || (x > 0 && ps.dbm - strongest >= x);
      if (!ok && lost_to)
        for (const Entry::Other &o : e.others)
          if (x <= 0 || ps.dbm - o.dbm[s] < x) lost_to->push_back(o.node);
      return ok;
    }
    if (ps.busy) {
      if (lost_to) lost_to->push_back(ps.busy_by);
      return false;
    }
    long double inter =
        ps.f_end - ps.f_from - static_cast<long double>(ps.mw) * static_cast<long double>(tx.t_end - ps.from);
    if (inter > 0) {
      const long double energy = static_cast<long double>(ps.mw) * static_cast<long double>(tx.t_end - tx.t_start);
      ok = 10 * std::log10(static_cast<double>(energy / inter)) >= x;
    }
    if (!ok && lost_to)
      for (const Entry::Other &o : e.others)
        if (o.start < tx.t_end && ps.from < o.end) lost_to->push_back(o.node);
    return ok;
  }

  void release(ns_t up_to) {
    advance_all(up_to);
    while (!pending.empty() && pending.front().v.tx.t_end <= up_to) {
      Entry &e = pending.front();
      Verdict &v = e.v;
      std::vector<uint32_t> lost;
      v.decoded.assign(cfg.stations, 0);
      v.delivered = false;
      for (uint32_t s = 0; s < cfg.stations; ++s) {
        v.decoded[s] = decoded(e, s, cfg.list_lost_to ? &lost : nullptr);
        v.delivered = v.delivered || v.decoded[s];
      }
      if (!v.delivered) {
        std::sort(lost.begin(), lost.end());
        lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
        v.lost_to = std::move(lost);
      }
      out(v);
      for (PerStation &ps : e.st) {
        if (cfg.model == CaptureModel::pairwise) {
          Lane &l = *ps.lane;
          // Frames before this one in the lane are done with too.
          while (l.later.front() <= ps.lane_index) l.later.pop();
          while (!l.starts.empty() && l.starts.front().second <= ps.lane_index) l.starts.pop_front();
        }
      }
      pending.pop_front();
      ++first_seq;
    }
  }

  void push(const Tx &tx) {
    if (have_last && tx_before(tx, last)) throw std::logic_error("channel: transmissions out of time order");
    have_last = true;
    last = tx;
    // Nothing that starts from now on can reach a frame already over.
    release(tx.t_start);
    const uint64_t seq = first_seq + pending.size();
    pending.emplace_back();
    Entry &e = pending.back();
    e.v.tx = tx;
    e.v.rx_dbm.resize(cfg.stations);
    e.st.resize(cfg.stations);
    std::vector<Lane> &ls = lanes[{tx.freq_hz, tx.sf}];
    if (ls.empty()) ls.resize(cfg.stations);
    const double sym_ns = static_cast<double>(uint64_t{1} << std::min<uint8_t>(tx.sf, 30)) * 1e9 /
                          static_cast<double>(tx.bw_hz ? tx.bw_hz : 125000);
    for (uint32_t s = 0; s < cfg.stations; ++s) {
      PerStation &ps = e.st[s];
      Lane &l = ls[s];
      ps.lane = &l;
      ps.dbm = cfg.power ? cfg.power(tx, s) : 0.0;
      ps.mw = mw(ps.dbm);
      e.v.rx_dbm[s] = static_cast<float>(ps.dbm);
      if (cfg.model == CaptureModel::pairwise) {
        if (!l.on_air.empty()) ps.strongest_before = *l.on_air.rbegin();
        ps.lane_index = l.later.back();
        l.later.push(ps.dbm);
        l.starts.emplace_back(tx.t_start, ps.lane_index);
        l.on_air.insert(ps.dbm);
      }
      ps.from = tx.t_start;
      if (cfg.model == CaptureModel::sum_lock) {
        const double skip = tx.preamble > 5 ? (tx.preamble - 5) * sym_ns : 0.0;
        ps.from = std::min(tx.t_end, tx.t_start + static_cast<ns_t>(std::llround(skip)));
        if (l.locked_until > tx.t_start) {
          ps.busy = true;
          ps.busy_by = l.locked_node;
        } else if (tx.received && (!cfg.sensitivity || ps.dbm >= cfg.sensitivity(tx))) {
          l.locked_until = tx.t_end;
          l.locked_node = tx.node;
        }
      }
      // The sweep stands at this start (release moved it).
      if (ps.from == tx.t_start) ps.f_from = l.f;
      else l.events.push({ps.from, Lane::mark, seq, ps.mw, ps.dbm});
      l.events.push({tx.t_end, Lane::end, seq, ps.mw, ps.dbm});
      l.p += ps.mw;
      ++l.active;
    }
    if (cfg.list_lost_to) {
      std::vector<double> mine(cfg.stations);
      for (uint32_t s = 0; s < cfg.stations; ++s) mine[s] = e.st[s].dbm;
      for (size_t i = 0; i + 1 < pending.size(); ++i) {
        Entry &o = pending[i];
        const Tx &ot = o.v.tx;
        if (ot.freq_hz != tx.freq_hz || ot.sf != tx.sf) continue;
        if (!(ot.t_start < tx.t_end && tx.t_start < ot.t_end)) continue;
        std::vector<double> theirs(cfg.stations);
        for (uint32_t s = 0; s < cfg.stations; ++s) theirs[s] = o.st[s].dbm;
        o.others.push_back({tx.node, tx.t_start, tx.t_end, mine});
        e.others.push_back({ot.node, ot.t_start, ot.t_end, std::move(theirs)});
      }
    }
  }
};

Channel::Channel(ChannelConfig cfg, std::function<void(const Verdict &)> out) : impl_(std::make_unique<Impl>()) {
  if (cfg.stations == 0) cfg.stations = 1;
  impl_->cfg = std::move(cfg);
  impl_->out = std::move(out);
}

Channel::~Channel() = default;

void Channel::push(const Tx &tx) { impl_->push(tx); }

void Channel::finish() {
  // Equal end times leave in the order they came.
  impl_->release(std::numeric_limits<ns_t>::max());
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
constexpr double kPi = 3.14159265358979323846;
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
  if (c.geo.kind == Geometry::disc) {
    // Even over the area: the radius goes with the square root.
    const double r = c.geo.radius_m * std::sqrt(unit(draw(c.seed, index, 5)));
    const double a = 2 * kPi * unit(draw(c.seed, index, 6));
    p.x_m = r * std::cos(a);
    p.y_m = r * std::sin(a);
  } else if (c.geo.kind == Geometry::file && index < c.geo.node_xy.size()) {
    p.x_m = c.geo.node_xy[index].first;
    p.y_m = c.geo.node_xy[index].second;
  }
  return p;
}

uint32_t station_count(const FleetConfig &c) {
  return c.geo.kind == Geometry::none ? 1 : static_cast<uint32_t>(c.geo.station_xy.size());
}

void place_stations(Geometry &g) {
  if (g.kind != Geometry::disc) return;
  g.station_xy.clear();
  for (uint32_t k = 0; k < g.stations; ++k) {
    if (g.stations == 1) {
      g.station_xy.emplace_back(0.0, 0.0);
    } else {
      const double a = 2 * kPi * k / g.stations;
      g.station_xy.emplace_back(g.radius_m / 2 * std::cos(a), g.radius_m / 2 * std::sin(a));
    }
  }
}

double path_loss_db(const Geometry &g, double d_m) {
  return g.pl0_db + 10 * g.gamma * std::log10(std::max(d_m, 1.0) / g.d0_m);
}

double rx_power_dbm(const FleetConfig &c, const NodeParams &p, const Tx &tx, uint32_t station) {
  if (c.geo.kind == Geometry::none) return tx.tx_dbm + p.rssi_db;
  const auto &s = c.geo.station_xy.at(station);
  const double d = std::hypot(p.x_m - s.first, p.y_m - s.second);
  double shadow = 0;
  if (c.geo.sigma_db > 0) {
    // One normal draw per node and station (Box-Muller): the link fades
    // once, as a fixed meter's does.
    const uint64_t k = c.seed ^ splitmix(0x5354ull << 32 | station);
    const double u1 = 1.0 - unit(draw(k, p.index, 7)), u2 = unit(draw(k, p.index, 8));
    shadow = c.geo.sigma_db * std::sqrt(-2 * std::log(u1)) * std::cos(2 * kPi * u2);
  }
  return tx.tx_dbm - path_loss_db(c.geo, d) - shadow;
}

// The data sheet's 125 kHz sensitivities (SF6-SF12), moved by the noise in
// the bandwidth for the others; SF5 three decibels above SF6.
double sensitivity_dbm(uint8_t sf, uint32_t bw_hz) {
  static const double at125[] = {-118, -121, -124, -127, -130, -133, -135, -137};  // SF5..SF12
  const int i = std::clamp<int>(sf, 5, 12) - 5;
  return at125[i] + 10 * std::log10(static_cast<double>(bw_hz ? bw_hz : 125000) / 125000.0);
}

std::string Geometry::identity() const {
  if (kind == none) return "positions=none";
  char buf[256];
  std::snprintf(buf, sizeof buf, " d0_m=%.17g pl0_db=%.17g gamma=%.17g sigma_db=%.17g sensitivity_dbm=%.17g", d0_m,
                pl0_db, gamma, sigma_db, sensitivity_dbm);
  std::string s = kind == disc ? "positions=disc radius_m=" + std::to_string(radius_m) : "positions=csv";
  s += " stations=" + std::to_string(station_xy.size());
  // The places themselves, folded into one number: two shards of one fleet
  // agree on every one of them.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    h = splitmix(h ^ b);
  };
  for (const auto &xy : node_xy) mix(xy.first), mix(xy.second);
  for (const auto &xy : station_xy) mix(xy.first), mix(xy.second);
  char hb[40];
  std::snprintf(hb, sizeof hb, " places=%016llx", static_cast<unsigned long long>(h));
  return s + hb + buf;
}

std::string FleetConfig::identity() const {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "variant=%s runner=%s clock_ppm=%.17g power_up=%s capture=%s capture_db=%.17g rssi_spread_db=%.17g ",
                variant.c_str(), runner.c_str(), clock_ppm, spread ? "spread" : "together", capture_model_name(capture),
                capture_db, rssi_spread_db);
  return buf + geo.identity();
}

// --------------------------------------------------------------- summary ---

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

Emission Summary::worst_air() const {
  return std::accumulate(per_node.begin(), per_node.end(), Emission(),
                         [](const Emission &e, const NodeTally &t) { return worst(e, t.air); });
}

double Summary::load(ns_t duration_ns) const {
  if (duration_ns == 0) return 0;
  const ns_t air = std::accumulate(per_node.begin(), per_node.end(), ns_t{0},
                                   [](ns_t a, const NodeTally &t) { return a + t.airtime_ns; });
  return static_cast<double>(air) / static_cast<double>(duration_ns);
}

double Summary::reference_ratio() const {
  ns_t air = 0, powered = 0;
  uint64_t n = 0, f = 0;
  for (const NodeTally &t : per_node) {
    if (!t.frames) continue;
    air += t.airtime_ns, powered += t.powered_ns, f += t.frames, ++n;
  }
  if (!f || !powered) return 0;
  // 4T/P with two frames per cycle: twice a frame's time over the time
  // between one node's frames.
  const double T = static_cast<double>(air) / static_cast<double>(f);
  const double rate = static_cast<double>(f) / static_cast<double>(powered);  // frames per ns per node
  const double p_hit = std::min(1.0, 2 * T * rate);
  return std::pow(1 - p_hit, static_cast<double>(n - 1));
}

}  // namespace fleet
