// The radio link of the whole node: the real firmware (platform radio bus,
// board modules, radio driver, transmitter) run by the host runner against
// the radio model, judged by what reached the radio bus, the RF switch pins
// and the air.
//
// Which transactions are the driver's: the model reports every select ->
// bytes -> deselect as one "radio_cmd"; a wake-up pulse carries no bytes and
// is not reported. The only other traffic is the platform's radio interrupt
// service, which reads the status (GetIrqStatus, 0x12) and at once clears it
// (ClearIrqStatus, 0x02). The driver of this node never reads or clears the
// status itself, so a 0x12 directly followed by a 0x02 is set apart as an
// interrupt service and everything else is the driver's. A lone 0x12 or 0x02
// would stay in the driver's trace and fail the comparisons below.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulation.h"
#include "sx126x.h"

using sim::kMs;
using sim::kUs;
using sim::ns_t;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr ns_t kAirtime42 = 87296 * kUs;  // 42 bytes, SF7, 125 kHz, CR 4/5, 8 symbols, CRC on
constexpr ns_t kTcxoStart = 64 * 15625;   // 1 ms

std::string field(const sim::Event &e, const char *key) {
  // As the line carries it, a string without its quotes.
  if (!e.has(key)) return "";
  const std::string v = e.field_json(key);
  return v.size() > 1 && v[0] == '"' ? v.substr(1, v.size() - 2) : v;
}

Bytes parse_hex(const std::string &s) {
  Bytes out;
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::strtoul(tok.c_str(), nullptr, 16)));
  return out;
}

std::string hex(const Bytes &b) { return sim::hex_string(b.data(), b.size()); }

struct Transaction {
  ns_t t;
  Bytes bytes;
};

struct Pin {
  ns_t t;
  std::string name;
  int level;
};

struct NodeRun {
  sim::RunResult result;
  std::vector<sim::Event> events;
  std::vector<Transaction> driver;      // the driver's own transactions
  std::vector<ns_t> irq_services;       // time of each GetIrqStatus of an interrupt service
  std::vector<std::string> irq_clears;  // hex of the ClearIrqStatus that followed it
  std::vector<Pin> switch_pins;         // PB8 and PC13
  std::vector<const sim::Event *> tx;   // radio_tx
  std::vector<ns_t> refreshes;
  std::vector<std::string> errors;  // radio_error "what", and refused commands
};

std::unique_ptr<NodeRun> simulate(const std::string &variant, int cycles, double seconds = 0, uint64_t seed = 1) {
  auto run = std::make_unique<NodeRun>();
  sim::SimOptions opts;
  opts.variant = variant;
  opts.cycles = cycles;
  opts.seconds = seconds;
  opts.seed = seed;
  sim::EventRecorder rec;
  run->result = sim::run_simulation(opts, rec);
  run->events = std::move(rec.events);

  std::vector<Transaction> all;
  for (const sim::Event &e : run->events) {
    if (e.kind == "radio_cmd") {
      all.push_back({e.t, parse_hex(field(e, "hex"))});
      if (field(e, "refused") == "true") run->errors.push_back("refused: " + field(e, "hex"));
    } else if (e.kind == "radio_error") {
      run->errors.push_back(field(e, "what"));
    } else if (e.kind == "pin") {
      const std::string name = field(e, "pin");
      if (name == "PB8" || name == "PC13")
        run->switch_pins.push_back({e.t, name, std::atoi(field(e, "level").c_str())});
    } else if (e.kind == "radio_tx") {
      run->tx.push_back(&e);
    } else if (e.kind == "watchdog_refresh") {
      run->refreshes.push_back(e.t);
    }
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].bytes[0] == 0x12 && i + 1 < all.size() && all[i + 1].bytes[0] == 0x02) {
      run->irq_services.push_back(all[i].t);
      run->irq_clears.push_back(hex(all[i + 1].bytes));
      ++i;
      continue;
    }
    run->driver.push_back(all[i]);
  }
  return run;
}

// The registers' power-on values, from the model itself: the values each
// read-modify-write starts from.
uint8_t reset_value(uint16_t addr) {
  sim::Clock clock;
  sim::EventRecorder events;
  sim::Sx126xModel radio(clock, events);
  return radio.reg(addr);
}

// The random number a freshly started model with this seed gives to one
// read of its four random registers during continuous reception.
uint32_t model_random(uint64_t seed) {
  sim::Clock clock;
  sim::EventRecorder events;
  sim::Sx126xModel radio(clock, events);
  radio.set_seed(seed);
  auto wait = [&] {
    clock.advance_to(clock.now() + sim::Sx126xModel::kBusyRise);
    ns_t t;
    while (radio.busy() && clock.next(&t)) clock.advance_to(t);
  };
  auto xfer = [&](const Bytes &out) {
    wait();
    Bytes in;
    radio.select(true);
    for (uint8_t b : out) in.push_back(radio.exchange(b));
    radio.select(false);
    return in;
  };
  radio.set_reset(false);
  radio.select(true);
  wait();
  radio.select(false);
  xfer({0x82, 0xFF, 0xFF, 0xFF});
  const Bytes in = xfer({0x1D, 0x08, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00});
  return uint32_t{in[4]} | uint32_t{in[5]} << 8 | uint32_t{in[6]} << 16 | uint32_t{in[7]} << 24;
}

bool has_tcxo(const std::string &variant) {
  return variant.size() > 5 && variant.substr(variant.size() - 5) == "-tcxo";
}

// What RadioInit and then RadioRandom put on the bus, from the first
// transaction after the radio bus initialisation to the start delay.
std::vector<std::string> expected_startup(bool tcxo) {
  auto rmw = [](uint16_t addr, uint8_t value) {
    const uint8_t hi = static_cast<uint8_t>(addr >> 8), lo = static_cast<uint8_t>(addr);
    return std::vector<std::string>{hex({0x1D, hi, lo, 0x00, 0x00}), hex({0x0D, hi, lo, value})};
  };
  std::vector<std::string> t;
  auto add = [&t](const std::vector<std::string> &v) { t.insert(t.end(), v.begin(), v.end()); };
  // RadioInit
  add(rmw(0x0923, static_cast<uint8_t>((reset_value(0x0923) & 0xF9) | 0x02)));  // SMPS drive 40
  add({"80 00"});                                                               // standby RC
  if (tcxo) add({"97 01 00 00 40", "0D 09 11 00", "89 7F"});  // TCXO 1.7 V 1 ms, trim 0, calibrate all
  else add({"0D 09 11 20", "0D 09 12 20"});                   // crystal trims
  add({"0D 09 1F 0E"});
  add(rmw(0x0916, static_cast<uint8_t>(reset_value(0x0916) | 0x40)));  // SMPS clock detection
  add({"96 01", "8F 00 00", "98 E1 E9", "86 39 89 99 99"});
  add(rmw(0x08D8, static_cast<uint8_t>(reset_value(0x08D8) | 0x1E)));  // TX clamp
  add({"95 04 07 00 01", "0D 08 E7 38", "8E 0B 02", "9F 00", "8A 01", "0D 07 40 14", "0D 07 41 24", "8B 07 04 01 00",
       "8C 00 08 00 FF 01 00"});
  add(rmw(0x0736, static_cast<uint8_t>(reset_value(0x0736) | 0x04)));  // IQ polarity
  // RadioRandom
  const uint8_t lna = reset_value(0x08E2), mixer = reset_value(0x08E5);
  add({"08 00 00 00 00 00 00 00 00"});
  add(rmw(0x08E2, static_cast<uint8_t>(lna & ~0x01)));
  add(rmw(0x08E5, static_cast<uint8_t>(mixer & ~0x80)));
  add({"82 FF FF FF", "1D 08 19 00 00 00 00 00", "80 00", hex({0x0D, 0x08, 0xE2, lna}),
       hex({0x0D, 0x08, 0xE5, mixer})});
  return t;
}

// One run per variant, shared by the checks of that variant.
const NodeRun &cycles_of(const std::string &variant) {
  static std::map<std::string, std::unique_ptr<NodeRun>> runs;
  auto &r = runs[variant];
  if (!r) r = simulate(variant, 3);
  return *r;
}

class WholeNodeRadio : public ::testing::TestWithParam<std::string> {};

// Everything the driver sends before the first watchdog refresh is RadioInit
// followed by RadioRandom, byte for byte; the switch pins go low inside
// RadioInit, after the driver control register and before the SMPS clock
// detection, and RadioRandom leaves them alone.
TEST_P(WholeNodeRadio, StartUpTraceIsRadioInitThenRadioRandom) {
  const NodeRun &run = cycles_of(GetParam());
  ASSERT_EQ(run.result.reason, sim::StopReason::cycles_done) << run.result.error;
  ASSERT_FALSE(run.refreshes.empty());
  std::vector<std::string> got;
  std::vector<ns_t> when;
  for (const Transaction &tr : run.driver)
    if (tr.t < run.refreshes[0]) {
      got.push_back(hex(tr.bytes));
      when.push_back(tr.t);
    }
  const std::vector<std::string> want = expected_startup(has_tcxo(GetParam()));
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    if (got[i] != want[i]) {
      ADD_FAILURE() << "first difference at transaction " << i << ": got " << got[i] << ", want " << want[i];
      break;
    }
  EXPECT_TRUE(run.irq_services.empty() || run.irq_services[0] > run.refreshes[0])
      << "no radio interrupt may be serviced during start-up";

  ns_t drv_ctrl = 0, clk_det = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == "0D 09 1F 0E") drv_ctrl = when[i];
    if (got[i] == "1D 09 16 00 00") clk_det = when[i];
  }
  std::vector<std::string> start_pins;
  for (const Pin &p : run.switch_pins)
    if (p.t < run.refreshes[0]) {
      start_pins.push_back(p.name + "=" + std::to_string(p.level));
      EXPECT_GT(p.t, drv_ctrl) << p.name;
      EXPECT_LT(p.t, clk_det) << p.name;
    }
  EXPECT_EQ(start_pins, (std::vector<std::string>{"PB8=0", "PC13=0"}));
}

// After start-up the driver's traffic is nothing but transmissions, each
// exactly these six transactions with the frame that reached the station,
// and each ended by one TX-done interrupt after its time on air.
TEST_P(WholeNodeRadio, EverySendIsTheFullSequenceAndEndsInTxDone) {
  const NodeRun &run = cycles_of(GetParam());
  ASSERT_FALSE(run.refreshes.empty());
  std::vector<Transaction> after;
  for (const Transaction &tr : run.driver)
    if (tr.t > run.refreshes[0]) after.push_back(tr);
  ASSERT_EQ(after.size() % 6, 0u) << "driver traffic after start-up is not whole sends";
  const size_t sends = after.size() / 6;
  const size_t frames_per_cycle = GetParam()[0] == '1' ? 1 : 2;
  EXPECT_EQ(sends, 3 * frames_per_cycle);
  ASSERT_EQ(run.tx.size(), sends);
  ASSERT_EQ(run.irq_services.size(), sends);

  const uint8_t sdcfg0 = static_cast<uint8_t>(reset_value(0x0889) | 0x04);
  const ns_t tcxo = has_tcxo(GetParam()) ? kTcxoStart : 0;
  for (size_t k = 0; k < sends; ++k) {
    SCOPED_TRACE("send " + std::to_string(k));
    const Transaction *s = &after[6 * k];
    EXPECT_EQ(hex(s[0].bytes), "08 02 01 02 01 00 00 00 00");
    EXPECT_EQ(hex(s[1].bytes), "1D 08 89 00 00");
    EXPECT_EQ(hex(s[2].bytes), hex({0x0D, 0x08, 0x89, sdcfg0}));
    EXPECT_EQ(hex(s[3].bytes), "8C 00 08 00 2A 01 00");
    ASSERT_EQ(s[4].bytes.size(), 2u + 42u);
    EXPECT_EQ(s[4].bytes[0], 0x0E);
    EXPECT_EQ(s[4].bytes[1], 0x00) << "buffer offset";
    EXPECT_EQ(hex(s[5].bytes), "83 00 00 00");

    const sim::Event &air = *run.tx[k];
    EXPECT_EQ(field(air, "hex"), hex(Bytes(s[4].bytes.begin() + 2, s[4].bytes.end())));
    EXPECT_EQ(field(air, "len"), "42");
    EXPECT_EQ(std::atoll(field(air, "t_start_ns").c_str()), static_cast<long long>(s[5].t));
    EXPECT_LE(std::fabs(std::atof(field(air, "freq_hz").c_str()) - 920599999.4), 1.0) << field(air, "freq_hz");
    EXPECT_EQ(field(air, "sf"), "7");
    EXPECT_EQ(field(air, "bw_hz"), "125000");
    EXPECT_EQ(field(air, "cr"), "4/5");
    EXPECT_EQ(field(air, "sync_word"), "0x1424");
    EXPECT_EQ(field(air, "airtime_ns"), std::to_string(kAirtime42));
    EXPECT_EQ(field(air, "power_dbm"), "11");
    EXPECT_EQ(field(air, "preamble"), "8");
    EXPECT_EQ(field(air, "crc_on"), "true");
    EXPECT_EQ(field(air, "received"), "true");

    // TX done: time on air, the TCXO start-up on that board, and the
    // radio's own ramp of a little over 100 us.
    const ns_t done = run.irq_services[k] - s[5].t;
    EXPECT_GE(done, kAirtime42 + tcxo);
    EXPECT_LE(done, kAirtime42 + tcxo + 300 * kUs);
    EXPECT_GE(run.irq_services[k], air.t) << "the interrupt follows the end of the packet";
    EXPECT_EQ(run.irq_clears[k], "02 00 01") << "exactly TX done is cleared";
    if (k + 1 < sends) {
      EXPECT_LT(run.irq_services[k], after[6 * (k + 1)].t) << "TX done before the next send";
    }
  }

  // The switch: off from RadioInit, then PC13 rises once, inside the first
  // send between its interrupt set-up and its register read; PB8 never rises.
  std::vector<std::string> states;  // (PB8, PC13) after each pin change
  int pb8 = -1, pc13 = -1;
  for (const Pin &p : run.switch_pins) {
    (p.name == "PB8" ? pb8 : pc13) = p.level;
    if (pb8 >= 0 && pc13 >= 0) states.push_back(std::to_string(pb8) + std::to_string(pc13));
    EXPECT_FALSE(p.name == "PB8" && p.level == 1) << "PB8 rose at " << p.t;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"00", "01"})) << "off, then high-power transmit, nothing between";
  const Pin &rise = run.switch_pins.back();
  EXPECT_EQ(rise.name, "PC13");
  EXPECT_GT(rise.t, after[0].t);
  EXPECT_LT(rise.t, after[1].t);
}

TEST_P(WholeNodeRadio, NormalRunHasNoRadioErrors) {
  const NodeRun &run = cycles_of(GetParam());
  EXPECT_EQ(run.result.reason, sim::StopReason::cycles_done) << run.result.error;
  EXPECT_EQ(run.result.resets, 0);
  EXPECT_TRUE(run.errors.empty()) << run.errors.front();
}

INSTANTIATE_TEST_SUITE_P(Variants, WholeNodeRadio, ::testing::Values("3p-tcxo", "1p-tcxo", "3p-notcxo", "1p-notcxo"),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                           std::string n = i.param;
                           for (char &c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The start delay is the low byte of the number the radio gave: from the
// last RadioRandom transaction to the first watchdog refresh lie that many
// milliseconds plus at most the delay's own tick.
TEST(WholeNodeRadioStartDelay, FollowsTheRadiosRandomNumber) {
  struct Case {
    const char *variant;
    uint64_t seed;
  } cases[] = {{"3p-tcxo", 1}, {"3p-tcxo", 2}, {"3p-tcxo", 99}, {"1p-notcxo", 3}, {"1p-notcxo", 12345}};
  std::set<unsigned> delays;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " seed " + std::to_string(c.seed));
    auto run = simulate(c.variant, 0, 0.5, c.seed);
    ASSERT_FALSE(run->refreshes.empty()) << run->result.error;
    const Transaction *last = nullptr;
    for (const Transaction &tr : run->driver)
      if (tr.t < run->refreshes[0]) last = &tr;
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(last->bytes[0], 0x0D) << "start-up does not end with RadioRandom's restore";
    const unsigned d = model_random(c.seed) & 0xFF;
    delays.insert(d);
    const ns_t gap = run->refreshes[0] - last->t;
    EXPECT_GE(gap, ns_t{d} * kMs) << "delay " << d;
    EXPECT_LE(gap, ns_t{d + 1} * kMs + 50 * kUs) << "delay " << d;
  }
  EXPECT_GT(delays.size(), 1u) << "the seeds chosen must give different delays";
}

}  // namespace
