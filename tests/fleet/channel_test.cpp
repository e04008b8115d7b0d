// The station's channel and the merge, on hand-built transmissions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

#include "fleet.h"
#include "runs.h"

using namespace fleet;

namespace {

Tx frame(uint32_t node, ns_t start, ns_t end, uint64_t freq = 920600000, uint8_t sf = 7) {
  Tx t;
  t.node = node;
  t.t_start = start;
  t.t_end = end;
  t.freq_hz = freq;
  t.sf = sf;
  return t;
}

std::vector<Verdict> resolve(std::vector<Tx> txs, double capture_db = 0, std::map<uint32_t, double> power = {},
                             CaptureModel model = CaptureModel::pairwise) {
  std::sort(txs.begin(), txs.end(), tx_before);
  std::vector<Verdict> out;
  ChannelConfig cc;
  cc.model = model;
  cc.capture_db = capture_db;
  cc.power = [&power](const Tx &t, uint32_t) { return power.count(t.node) ? power[t.node] : 0.0; };
  Channel ch(cc, [&out](const Verdict &v) { out.push_back(v); });
  for (const Tx &t : txs) ch.push(t);
  ch.finish();
  return out;
}

using Lost = std::vector<uint32_t>;

}  // namespace

TEST(Channel, OverlapOnOneChannelLosesBoth) {
  struct Case {
    const char *what;
    std::vector<Tx> txs;
    std::vector<Lost> lost_to;  // per frame in time order; empty = delivered
  } cases[] = {
      {"alone", {frame(0, 0, 100)}, {{}}},
      {"touching: one ends as the next starts", {frame(0, 0, 100), frame(1, 100, 200)}, {{}, {}}},
      {"touching while a long frame holds the earlier one back",
       {frame(0, 0, 1000), frame(1, 10, 100), frame(2, 100, 200)},
       {{1, 2}, {0}, {0}}},
      {"one nanosecond of overlap", {frame(0, 0, 100), frame(1, 99, 199)}, {{1}, {0}}},
      {"same start", {frame(0, 50, 150), frame(1, 50, 150)}, {{1}, {0}}},
      {"one inside the other", {frame(0, 0, 300), frame(1, 100, 200)}, {{1}, {0}}},
      {"other frequency", {frame(0, 0, 100), frame(1, 50, 150, 920800000)}, {{}, {}}},
      {"other spreading factor", {frame(0, 0, 100), frame(1, 50, 150, 920600000, 8)}, {{}, {}}},
      {"a chain: the middle frame loses to both",
       {frame(0, 0, 100), frame(1, 90, 190), frame(2, 180, 280), frame(3, 280, 380)},
       {{1}, {0, 2}, {1}, {}}},
      {"a long frame met by many",
       {frame(0, 0, 1000), frame(1, 10, 20), frame(2, 500, 510), frame(1, 990, 1100)},
       {{1, 2}, {0}, {0}, {0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Verdict> v = resolve(c.txs);
    ASSERT_EQ(v.size(), c.lost_to.size());
    for (size_t i = 0; i < v.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(v[i].lost_to, c.lost_to[i]);
      EXPECT_EQ(v[i].delivered, c.lost_to[i].empty());
    }
  }
}

// Capture: the stronger frame survives when it is at least the margin above
// every frame it overlaps; the weaker is lost either way.
TEST(Channel, CaptureMargins) {
  struct Case {
    const char *what;
    std::map<uint32_t, double> power;
    std::vector<Tx> txs;
    std::vector<Lost> lost_to;
  } cases[] = {
      {"10 dB above", {{0, 0}, {1, -10}}, {frame(0, 0, 100), frame(1, 50, 150)}, {{}, {0}}},
      {"exactly the margin, the later frame stronger",
       {{0, -6}, {1, 0}},
       {frame(0, 0, 100), frame(1, 50, 150)},
       {{1}, {}}},
      {"exactly the margin, the earlier frame stronger",
       {{0, 0}, {1, -6}},
       {frame(0, 0, 100), frame(1, 50, 150)},
       {{}, {0}}},
      {"just short of the margin", {{0, 0}, {1, -5.9}}, {frame(0, 0, 100), frame(1, 50, 150)}, {{1}, {0}}},
      {"equal power", {}, {frame(0, 0, 100), frame(1, 50, 150)}, {{1}, {0}}},
      {"above one overlapping frame, not the other",
       {{0, 0}, {1, -10}, {2, -3}},
       {frame(0, 0, 100), frame(1, 10, 60), frame(2, 70, 120)},
       {{2}, {0}, {0}}},
      {"power does not matter on another frequency",
       {{0, 0}, {1, -20}},
       {frame(0, 0, 100), frame(1, 50, 150, 923200000)},
       {{}, {}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Verdict> v = resolve(c.txs, 6.0, c.power);
    ASSERT_EQ(v.size(), c.lost_to.size());
    for (size_t i = 0; i < v.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(v[i].lost_to, c.lost_to[i]);
    }
  }
}

// Verdicts leave in the order frames came, even when a short frame behind a
// long one is settled first; a frame the station could not hear alone is
// never delivered; a stream out of order is refused, not resolved wrongly.
TEST(Channel, OrderAndRefusals) {
  std::vector<Tx> txs = {frame(0, 0, 1000), frame(1, 2000, 2100), frame(2, 10, 20), frame(3, 3000, 3100)};
  txs[1].received = false;
  std::vector<Verdict> v = resolve(txs);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].tx.node, 0u);
  EXPECT_EQ(v[1].tx.node, 2u);
  EXPECT_EQ(v[2].tx.node, 1u);
  EXPECT_FALSE(v[2].delivered);
  EXPECT_TRUE(v[2].lost_to.empty());
  EXPECT_TRUE(v[3].delivered);

  ChannelConfig cc;
  Channel ch(cc, [](const Verdict &) {});
  ch.push(frame(0, 500, 600));
  EXPECT_THROW(ch.push(frame(1, 499, 600)), std::logic_error);
}

// The sum models on hand-built cases: the interferers' energy adds up, a
// short overlap is no loss, and with lock timing the receiver stays with the
// frame it heard first and ignores what ends within the first preamble
// symbols (3 symbols of 1.024 ms at SF7, 125 kHz, preamble 8).
TEST(Channel, SumOfInterferersAndLockTiming) {
  constexpr ns_t ms = sim::kMs;
  auto other_network = [](Tx t) {  // on the air, but no station can decode it
    t.received = false;
    return t;
  };
  struct Case {
    const char *what;
    CaptureModel model;
    std::map<uint32_t, double> power;
    std::vector<Tx> txs;
    std::vector<Lost> lost_to;  // per frame in time order; empty = delivered...
    std::vector<bool> delivered;
  } cases[] = {
      {"a fifth of the frame overlapped at equal power: 7 dB, both kept",
       CaptureModel::sum,
       {},
       {frame(0, 0, 100 * ms), frame(1, 80 * ms, 180 * ms)},
       {{}, {}},
       {true, true}},
      {"three tenths overlapped: 5.2 dB, both lost",
       CaptureModel::sum,
       {},
       {frame(0, 0, 100 * ms), frame(1, 70 * ms, 170 * ms)},
       {{1}, {0}},
       {false, false}},
      {"two interferers 7 dB down: each alone would not do, their sum (4 dB) does",
       CaptureModel::sum,
       {{0, 0}, {1, -7}, {2, -7}},
       {frame(0, 0, 100 * ms), frame(1, 0, 100 * ms), frame(2, 0, 100 * ms)},
       {{1, 2}, {0, 2}, {0, 1}},
       {false, false, false}},
      {"the same three with pairwise capture at 6 dB: the strong frame survives",
       CaptureModel::pairwise,
       {{0, 0}, {1, -7}, {2, -7}},
       {frame(0, 0, 100 * ms), frame(1, 0, 100 * ms), frame(2, 0, 100 * ms)},
       {{}, {0, 2}, {0, 1}},
       {true, false, false}},
      {"locked on the earlier frame: the later one is lost however strong, and takes the earlier with it",
       CaptureModel::sum_lock,
       {{0, -20}, {1, 0}},
       {frame(0, 0, 50 * ms), frame(1, 48 * ms, 148 * ms)},
       {{1}, {0}},
       {false, false}},
      {"locked on the earlier, stronger frame: it survives the weak later one",
       CaptureModel::sum_lock,
       {{0, 0}, {1, -20}},
       {frame(0, 0, 100 * ms), frame(1, 48 * ms, 148 * ms)},
       {{}, {0}},
       {true, false}},
      {"without lock timing the strong later frame is kept",
       CaptureModel::sum,
       {{0, -20}, {1, 0}},
       {frame(0, 0, 50 * ms), frame(1, 48 * ms, 148 * ms)},
       {{1}, {}},
       {false, true}},
      {"an undecodable frame that ends within the first preamble symbols does not count",
       CaptureModel::sum_lock,
       {{0, 20}, {1, 0}},
       {other_network(frame(0, 0, 12 * ms)), frame(1, 10 * ms, 110 * ms)},
       {{}, {}},
       {false, true}},
      {"...but it does without lock timing",
       CaptureModel::sum,
       {{0, 20}, {1, 0}},
       {other_network(frame(0, 0, 12 * ms)), frame(1, 10 * ms, 110 * ms)},
       {{}, {0}},
       {false, false}},
      {"...and it does when it reaches past them",
       CaptureModel::sum_lock,
       {{0, 3}, {1, 0}},
       {other_network(frame(0, 0, 40 * ms)), frame(1, 10 * ms, 110 * ms)},
       {{}, {0}},
       {false, false}},
      {"touching frames never interfere",
       CaptureModel::sum_lock,
       {},
       {frame(0, 0, 100 * ms), frame(1, 100 * ms, 200 * ms)},
       {{}, {}},
       {true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Verdict> v = resolve(c.txs, 6.0, c.power, c.model);
    ASSERT_EQ(v.size(), c.lost_to.size());
    for (size_t i = 0; i < v.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(v[i].lost_to, c.lost_to[i]);
      EXPECT_EQ(v[i].delivered, c.delivered[i]);
    }
  }
}

// Several stations: a frame is delivered when any of them decodes it; each
// station has its own powers, sensitivity and receiver lock.
TEST(Channel, StationsDecodeOnTheirOwn) {
  constexpr ns_t ms = sim::kMs;
  // Node 0 is near station 0, node 1 near station 1; node 2 is near neither.
  const std::map<std::pair<uint32_t, uint32_t>, double> rx = {{{0, 0}, -80}, {{0, 1}, -125}, {{1, 0}, -126},
                                                              {{1, 1}, -90}, {{2, 0}, -130}, {{2, 1}, -131}};
  ChannelConfig cc;
  cc.stations = 2;
  cc.power = [&rx](const Tx &t, uint32_t s) { return rx.at({t.node, s}); };
  cc.sensitivity = [](const Tx &) { return -124.0; };
  std::vector<Verdict> v;
  Channel ch(cc, [&v](const Verdict &x) { v.push_back(x); });
  ch.push(frame(0, 0, 100 * ms));
  ch.push(frame(1, 50 * ms, 150 * ms));  // overlaps node 0's frame at both stations
  ch.push(frame(2, 300 * ms, 400 * ms));
  ch.finish();
  ASSERT_EQ(v.size(), 3u);
  // Station 0 locks on node 0 (node 1 is below its sensitivity); station 1
  // hears node 0 below its sensitivity, so it is free for node 1.
  EXPECT_EQ(v[0].decoded, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(v[1].decoded, (std::vector<uint8_t>{0, 1}));
  EXPECT_TRUE(v[0].delivered && v[1].delivered);
  EXPECT_FALSE(v[2].delivered);  // below every station's sensitivity: lost to nobody
  EXPECT_TRUE(v[2].lost_to.empty());
  EXPECT_FLOAT_EQ(v[1].rx_dbm[1], -90.0f);
}

namespace {

// The channel again, the slow obvious way: every pair of frames compared.
std::vector<Verdict> brute_force(const std::vector<Tx> &txs, const ChannelConfig &cc) {
  std::vector<Verdict> out(txs.size());
  auto p = [&](size_t i, uint32_t s) { return cc.power(txs[i], s); };
  for (size_t i = 0; i < txs.size(); ++i) {
    out[i].tx = txs[i];
    out[i].decoded.assign(cc.stations, 0);
  }
  for (uint32_t s = 0; s < cc.stations; ++s) {
    std::map<std::pair<uint64_t, uint8_t>, std::pair<ns_t, uint32_t>> lock;  // per lane: until, node
    for (size_t i = 0; i < txs.size(); ++i) {
      const Tx &a = txs[i];
      const double sym = static_cast<double>(1u << a.sf) * 1e9 / a.bw_hz;
      const ns_t from = cc.model == CaptureModel::sum_lock
                            ? a.t_start + static_cast<ns_t>(std::llround((a.preamble - 5) * sym))
                            : a.t_start;
      bool busy = false;
      uint32_t busy_by = 0;
      if (cc.model == CaptureModel::sum_lock) {
        auto &l = lock[{a.freq_hz, a.sf}];
        if (l.first > a.t_start) busy = true, busy_by = l.second;
        else if (a.received && p(i, s) >= cc.sensitivity(a)) l = {a.t_end, a.node};
      }
      std::vector<uint32_t> lost;
      double strongest = -1e300, inter = 0;
      for (size_t j = 0; j < txs.size(); ++j) {
        const Tx &b = txs[j];
        if (j == i || b.freq_hz != a.freq_hz || b.sf != a.sf || !(b.t_start < a.t_end && a.t_start < b.t_end)) continue;
        strongest = std::max(strongest, p(j, s));
        const ns_t lo = std::max(from, b.t_start), hi = std::min(a.t_end, b.t_end);
        if (hi > lo) inter += std::pow(10, p(j, s) / 10) * static_cast<double>(hi - lo);
        if (cc.model == CaptureModel::pairwise ? cc.capture_db <= 0 || p(i, s) - p(j, s) < cc.capture_db : hi > lo)
          lost.push_back(b.node);
      }
      bool ok = a.received && p(i, s) >= cc.sensitivity(a);
      if (ok && cc.model == CaptureModel::pairwise) ok = lost.empty();
      if (ok && cc.model != CaptureModel::pairwise) {
        const double energy = std::pow(10, p(i, s) / 10) * static_cast<double>(a.t_end - a.t_start);
        ok = !busy && (inter == 0 || 10 * std::log10(energy / inter) >= cc.capture_db);
      }
      out[i].decoded[s] = ok;
      if (ok || !a.received || p(i, s) < cc.sensitivity(a)) continue;
      if (busy) lost = {busy_by};
      out[i].lost_to.insert(out[i].lost_to.end(), lost.begin(), lost.end());
    }
  }
  for (Verdict &v : out) {
    v.delivered = std::any_of(v.decoded.begin(), v.decoded.end(), [](uint8_t d) { return d != 0; });
    if (v.delivered) v.lost_to.clear();
    std::sort(v.lost_to.begin(), v.lost_to.end());
    v.lost_to.erase(std::unique(v.lost_to.begin(), v.lost_to.end()), v.lost_to.end());
  }
  return out;
}

}  // namespace

// A busy channel, every model, two stations: the streaming channel (which
// never compares all pairs) gives what comparing every pair gives. Over a
// hundred frames are on the air at once in places, past the first growth of
// its window.
TEST(Channel, StreamingAgreesWithComparingEveryPair) {
  uint64_t x = 11;
  auto rnd = [&x](uint64_t n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return (x >> 33) % n;
  };
  std::vector<Tx> txs;
  std::map<std::pair<uint32_t, uint32_t>, double> rx;
  for (uint32_t n = 0; n < 400; ++n) {
    rx[{n, 0}] = -100 - static_cast<double>(rnd(300)) / 10;
    rx[{n, 1}] = -100 - static_cast<double>(rnd(300)) / 10;
    const bool crowd = n < 150;  // all at once, to fill the window
    const ns_t start = crowd ? 5 * sim::kMs + rnd(1000) : rnd(8000) * sim::kMs;
    Tx t = frame(n, start, start + (crowd ? 80 : 20 + rnd(150)) * sim::kMs, rnd(4) ? 920600000 : 920800000,
                 static_cast<uint8_t>(rnd(5) ? 7 : 9));
    t.received = rnd(10) != 0;
    txs.push_back(t);
  }
  std::sort(txs.begin(), txs.end(), tx_before);
  for (CaptureModel m : {CaptureModel::pairwise, CaptureModel::sum, CaptureModel::sum_lock})
    for (double db : {0.0, 6.0}) {
      SCOPED_TRACE(std::string(capture_model_name(m)) + " at " + std::to_string(db) + " dB");
      ChannelConfig cc;
      cc.model = m;
      cc.capture_db = db;
      cc.stations = 2;
      cc.power = [&rx](const Tx &t, uint32_t s) { return rx.at({t.node, s}); };
      cc.sensitivity = [](const Tx &) { return -125.0; };
      std::vector<Verdict> got;
      Channel ch(cc, [&got](const Verdict &v) { got.push_back(v); });
      for (const Tx &t : txs) ch.push(t);
      ch.finish();
      const std::vector<Verdict> want = brute_force(txs, cc);
      ASSERT_EQ(got.size(), want.size());
      size_t delivered = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[i].tx.node, want[i].tx.node);
        EXPECT_EQ(got[i].decoded, want[i].decoded);
        EXPECT_EQ(got[i].lost_to, want[i].lost_to);
        delivered += got[i].delivered;
      }
      EXPECT_GT(delivered, 20u);  // both fates are well represented
      EXPECT_LT(delivered, got.size() - 20);
    }
}

namespace {
class VectorSource : public TxSource {
 public:
  explicit VectorSource(std::vector<Tx> v) : v_(std::move(v)) {}
  bool next(Tx &tx) override {
    if (i_ == v_.size()) return false;
    tx = v_[i_++];
    return true;
  }

 private:
  std::vector<Tx> v_;
  size_t i_ = 0;
};
}  // namespace

// The k-way merge gives the one order a sort would, ties by node included,
// and an unordered stream stops it.
TEST(Merge, OrdersStreamsLikeASort) {
  std::vector<std::vector<Tx>> streams(5);
  std::vector<Tx> all;
  uint64_t x = 7;
  for (uint32_t n = 0; n < streams.size(); ++n) {
    ns_t t = 0;
    for (int k = 0; k < 40; ++k) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      t += static_cast<ns_t>((x >> 40) % 3);  // equal start times happen
      streams[n].push_back(frame(n, t, t + 5));
      streams[n].back().sequence = static_cast<uint16_t>(k);
      all.push_back(streams[n].back());
    }
  }
  std::sort(all.begin(), all.end(), tx_before);
  std::vector<std::unique_ptr<TxSource>> src;
  for (auto &s : streams) src.push_back(std::make_unique<VectorSource>(s));
  src.push_back(std::make_unique<VectorSource>(std::vector<Tx>{}));
  Merge m(std::move(src));
  Tx t;
  size_t i = 0;
  while (m.next(t)) {
    ASSERT_LT(i, all.size());
    EXPECT_EQ(t.node, all[i].node);
    EXPECT_EQ(t.t_start, all[i].t_start);
    EXPECT_EQ(t.sequence, all[i].sequence);
    ++i;
  }
  EXPECT_EQ(i, all.size());

  std::vector<std::unique_ptr<TxSource>> bad;
  bad.push_back(std::make_unique<VectorSource>(std::vector<Tx>{frame(0, 10, 20), frame(0, 5, 15)}));
  Merge mb(std::move(bad));
  EXPECT_THROW(while (mb.next(t)){}, std::runtime_error);
}

// What makes each node itself: drawn the same way every time, within the
// bounds asked for, and never two nodes with one identifier.
TEST(Nodes, DrawnFromSeedAndIndex) {
  FleetConfig c;
  c.nodes = 500;
  c.seed = 9;
  c.clock_ppm = 40;
  c.spread = true;
  c.rssi_spread_db = 12;
  std::vector<std::string> uids;
  double lo = 0, hi = 0;
  for (uint32_t i = 0; i < c.nodes; ++i) {
    NodeParams p = node_params(c, i), again = node_params(c, i);
    EXPECT_EQ(p.seed, again.seed);
    EXPECT_EQ(p.uid, again.uid);
    EXPECT_EQ(p.clock_ppm, again.clock_ppm);
    EXPECT_LE(std::abs(p.clock_ppm), 40.0);
    EXPECT_GE(p.power_on_ns, 0);
    EXPECT_LT(p.power_on_ns, kCycleNs);
    EXPECT_LE(p.rssi_db, 0.0);
    EXPECT_GE(p.rssi_db, -12.0);
    lo = std::min(lo, p.clock_ppm), hi = std::max(hi, p.clock_ppm);
    uids.push_back(p.uid);
  }
  EXPECT_LT(lo, -30.0);  // the draw covers the range, not a corner of it
  EXPECT_GT(hi, 30.0);
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(std::unique(uids.begin(), uids.end()), uids.end());
  FleetConfig other = c;
  other.seed = 10;
  EXPECT_NE(node_params(other, 3).seed, node_params(c, 3).seed);
  c.spread = false;
  EXPECT_EQ(node_params(c, 3).power_on_ns, 0);
}
