// The station's channel and the merge, on hand-built transmissions.
#include <gtest/gtest.h>

#include <algorithm>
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

std::vector<Verdict> resolve(std::vector<Tx> txs, double capture_db = 0, std::map<uint32_t, double> power = {}) {
  std::sort(txs.begin(), txs.end(), tx_before);
  std::vector<Verdict> out;
  Channel ch(
      capture_db, [&power](uint32_t n) { return power.count(n) ? power[n] : 0.0; },
      [&out](const Verdict &v) { out.push_back(v); });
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

  Channel ch(0, nullptr, [](const Verdict &) {});
  ch.push(frame(0, 500, 600));
  EXPECT_THROW(ch.push(frame(1, 499, 600)), std::logic_error);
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
