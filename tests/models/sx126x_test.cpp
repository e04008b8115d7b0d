// The radio model on its own: bytes in, bytes out, BUSY, the interrupt line,
// the air.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sx126x.h"

using sim::kMs;
using sim::kUs;
using sim::ns_t;
using Mode = sim::Sx126xModel::Mode;
using Bytes = std::vector<uint8_t>;

namespace {

// Ties one radio model to its own clock and event recorder. Members initialise in declaration
// order, so clock and events must stay above radio, which is built from them.
struct Bus {
  sim::Clock clock;
  sim::EventRecorder events;
  sim::Sx126xModel radio{clock, events};
  int irq_changes = 0;
  std::vector<sim::RadioPacket> air;

  Bus() {
    // Both callbacks capture this, so a Bus has to stay where it was constructed; a copied or
    // moved one would still report into the old object.
    radio.on_irq_change = [this] { ++irq_changes; };
    radio.on_transmit = [this](const sim::RadioPacket &p) { air.push_back(p); };
  }
  // As a driver must: BUSY is trusted only once it has had time to rise.
  void wait_ready() {
    // Skipping the rise time first matters: busy() still reads false right after a command, and
    // the loop below would end at once. The loop then jumps from event to event and also ends when
    // the clock has none left, so a radio held in reset cannot hang it.
    clock.advance_to(clock.now() + sim::Sx126xModel::kBusyRise);
    ns_t t;
    while (radio.busy() && clock.next(&t)) clock.advance_to(t);
  }
  // Out of reset and woken by a long chip select, as the platform does it.
  void power_up() {
    radio.set_reset(false);
    radio.select(true);
    wait_ready();
    radio.select(false);
  }
  // One transaction, without waiting for BUSY first.
  Bytes raw(const Bytes &out) {
    // One byte comes back for each byte sent, so the reply has the length of the command and its
    // first bytes line up with opcode and address.
    Bytes in;
    radio.select(true);
    for (uint8_t b : out) in.push_back(radio.exchange(b));
    radio.select(false);
    return in;
  }
  // Waits before the transaction, not after it. On return the clock still stands at the release of
  // chip select, which the timing tests take as their zero point.
  Bytes cmd(const Bytes &out) {
    wait_ready();
    return raw(out);
  }
  // LoRa packet type, frequency, SF7 at 125 kHz with coding rate 4/5, 8 preamble symbols, explicit
  // header, 42 byte payload (0x2A) with CRC, and 11 dBm (0x0B). This is the {7, 4, 1, 42} row of
  // the airtime table, so a packet lasts 87296 us.
  void lora_link() {
    cmd({0x8A, 0x01});
    cmd({0x86, 0x39, 0x89, 0x99, 0x99});
    cmd({0x8B, 0x07, 0x04, 0x01, 0x00});
    cmd({0x8C, 0x00, 0x08, 0x00, 0x2A, 0x01, 0x00});
    cmd({0x8E, 0x0B, 0x02});
  }
  std::string last_error() const { return radio.errors().empty() ? "" : radio.errors().back(); }
};

TEST(RadioModelAirtime, MatchesTheReferenceVectors) {
  struct Case {
    uint8_t sf, bw, cr;
    uint8_t len;
    bool crc, ldro;
    ns_t expected_us;
  } cases[] = {
      {9, 4, 1, 13, true, false, 164864},  {7, 4, 1, 20, true, false, 56576},
      {10, 4, 1, 51, true, false, 616448}, {12, 4, 1, 20, true, true, 1318912},
      {7, 4, 1, 0, false, false, 20736},   {5, 4, 1, 10, true, false, 12096},
      {7, 4, 1, 42, true, false, 87296},   {7, 4, 1, 255, true, false, 399616},
      {12, 4, 1, 51, true, true, 2465792},  // low data-rate optimisation changes the block count
  };
  for (const Case &c : cases)
    EXPECT_EQ(sim::lora_time_on_air_ns(c.sf, c.bw, c.cr, 8, true, c.crc, c.ldro, c.len), c.expected_us * kUs)
        << "SF" << int(c.sf) << " PL " << int(c.len);
  // Codes the radio does not have give no airtime rather than garbage.
  EXPECT_EQ(sim::lora_time_on_air_ns(13, 4, 1, 8, true, true, false, 10), 0u);
  // Code 7 is a hole in the bandwidth list, between 6 and 8, so a plain upper limit check would
  // not catch it.
  EXPECT_EQ(sim::lora_time_on_air_ns(7, 7, 1, 8, true, true, false, 10), 0u);
  EXPECT_EQ(sim::lora_time_on_air_ns(7, 4, 0, 8, true, true, false, 10), 0u);
}

TEST(RadioModel, WakesOnlyFromALongChipSelect) {
  Bus bus;
  EXPECT_TRUE(bus.radio.in_reset());
  EXPECT_TRUE(bus.radio.busy());
  bus.radio.set_reset(false);
  EXPECT_TRUE(bus.radio.busy()) << "asleep after reset";
  // A pulse below the minimum leaves it asleep, and says so; the minimum
  // itself wakes it (a cold start, counted from the falling edge).
  const ns_t min = sim::Sx126xModel::kWakeMinSelect;
  // The second pulse is a single nanosecond short, which pins the limit exactly. The 10 ms wait
  // after release leaves time for a wrongly started wake-up to show.
  for (ns_t pulse : {10 * kUs, min - 1}) {
    SCOPED_TRACE(pulse);
    bus.radio.clear_errors();
    bus.radio.select(true);
    bus.clock.advance_to(bus.clock.now() + pulse);
    bus.radio.select(false);
    bus.clock.advance_to(bus.clock.now() + 10 * kMs);
    EXPECT_TRUE(bus.radio.asleep());
    ASSERT_EQ(bus.radio.errors().size(), 1u);
    EXPECT_EQ(bus.radio.errors()[0], "wake-up pulse of " + std::to_string(pulse) +
                                         " ns, shorter than the 20 us the radio needs: it stays asleep");
  }
  bus.radio.clear_errors();
  // The refused pulses may have left events behind; clearing them lets the final count of zero
  // speak for the good pulse alone.
  bus.events.events.clear();
  bus.radio.select(true);
  // Taken at the falling edge, before the pulse, because kWakeCold includes the time chip select
  // is held low.
  const ns_t t0 = bus.clock.now();
  bus.clock.advance_to(t0 + min);
  bus.radio.select(false);
  bus.wait_ready();
  EXPECT_EQ(bus.clock.now() - t0, sim::Sx126xModel::kWakeCold);
  EXPECT_EQ(bus.radio.mode(), Mode::StandbyRc);
  EXPECT_TRUE(bus.radio.errors().empty());
  // A short select to a radio that is awake is no wake-up attempt.
  bus.radio.select(true);
  bus.radio.select(false);
  EXPECT_TRUE(bus.radio.errors().empty());
  EXPECT_EQ(bus.events.events.size(), 0u) << "a wake-up pulse is not a command";
}

// A register read echoes opcode and two address bytes before the status, so status is in[3] and
// data starts at in[4]. A buffer read has only one offset byte, which moves its data to index 3.
TEST(RadioModel, RegistersAnswerWithStatusThenDataAndAutoIncrement) {
  Bus bus;
  bus.power_up();
  bus.cmd({0x0D, 0x07, 0x40, 0x12, 0x34});
  const Bytes in = bus.cmd({0x1D, 0x07, 0x40, 0x00, 0x00, 0x00});
  EXPECT_EQ(in[3] >> 4, 2) << "status byte shows standby RC";
  EXPECT_EQ(in[4], 0x12);
  EXPECT_EQ(in[5], 0x34);
  EXPECT_EQ(bus.cmd({0x1D, 0x09, 0x16, 0x00, 0x00})[4], 0x24) << "reset value the node reads";

  // The first event is the write itself, since power_up() sends no command.
  const sim::Event &e = bus.events.events[0];
  EXPECT_EQ(e.kind, "radio_cmd");
  EXPECT_EQ(e.get_str("hex"), "0D 07 40 12 34");
  EXPECT_EQ(e.get_str("name"), "WriteRegister");

  // Offsets 0xFE and 0xFF are the last two bytes of the buffer, so this write fills it to the end
  // without passing it.
  bus.cmd({0x0E, 0xFE, 0xAA, 0xBB});
  const Bytes b = bus.cmd({0x1E, 0xFE, 0x00, 0x00, 0x00});
  EXPECT_EQ(b[3], 0xAA);
  EXPECT_EQ(b[4], 0xBB);
  EXPECT_TRUE(bus.radio.errors().empty());
}

// The cases share one radio and their order counts: 0x97 sets a TCXO delay of 0x40 = 64 steps of
// 15.625 us, which is the extra 1 ms of the second calibration.
TEST(RadioModel, BusyAfterEveryCommandLongerForCalibration) {
  Bus bus;
  bus.power_up();
  struct Case {
    Bytes cmd;
    ns_t busy;
  } cases[] = {
      {{0x80, 0x00}, sim::Sx126xModel::kBusyConfig},
      {{0x0D, 0x09, 0x11, 0x00}, sim::Sx126xModel::kBusyAccess},
      {{0x89, 0x7F}, sim::Sx126xModel::kBusyCalibrateAll},
      {{0x97, 0x01, 0x00, 0x00, 0x40}, sim::Sx126xModel::kBusyConfig},
      {{0x89, 0x7F}, sim::Sx126xModel::kBusyCalibrateAll + 1 * kMs},  // the TCXO starts first
  };
  for (const Case &c : cases) {
    bus.cmd(c.cmd);
    const ns_t t0 = bus.clock.now();
    EXPECT_FALSE(bus.radio.busy()) << "BUSY lags the chip select";
    bus.clock.advance_to(t0 + sim::Sx126xModel::kBusyRise);
    EXPECT_TRUE(bus.radio.busy());
    bus.wait_ready();
    EXPECT_EQ(bus.clock.now() - t0, c.busy) << sim::hex_string(c.cmd.data(), c.cmd.size());
  }
}

// Each case gets a fresh radio, brings it to the state under test with the before list, and
// expects exactly one error from the final command.
TEST(RadioModel, RefusesWhatARealRadioWouldNot) {
  struct Case {
    const char *name;
    std::vector<Bytes> before;
    Bytes cmd;
    bool wait;
    const char *what;
  } cases[] = {
      {"busy", {{0x89, 0x7F}}, {0x80, 0x00}, false, "busy"},
      // BUSY still low, the radio already at work: a driver that does not
      // let BUSY rise before it looks is refused.
      {"before BUSY rises", {{0x80, 0x00}}, {0x80, 0x00}, false, "busy"},
      {"tx without packet type", {{0x86, 0x39, 0x89, 0x99, 0x99}}, {0x83, 0, 0, 0}, true, "packet type"},
      {"tx without frequency", {{0x8A, 0x01}}, {0x83, 0, 0, 0}, true, "frequency"},
      {"short parameters", {}, {0x8F, 0x00}, true, "takes 2"},
      {"long parameters", {}, {0x80, 0x00, 0x00}, true, "takes 1"},
      {"unknown opcode", {}, {0x55, 0x00}, true, "not known"},
  };
  for (const Case &c : cases) {
    Bus bus;
    bus.power_up();
    for (const Bytes &b : c.before) bus.cmd(b);
    // Without this wait the command goes out at the very instant the previous one ended, which is
    // what the two busy cases need.
    if (c.wait) bus.wait_ready();
    bus.raw(c.cmd);
    ASSERT_EQ(bus.radio.errors().size(), 1u) << c.name;
    EXPECT_NE(bus.last_error().find(c.what), std::string::npos) << c.name << ": " << bus.last_error();
    const sim::Event *err = nullptr;
    for (const auto &e : bus.events.events)
      if (e.kind == "radio_error") err = &e;
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_TRUE(err->has("what"));
    EXPECT_EQ(bus.radio.mode(), Mode::StandbyRc) << c.name << ": a refused command has no effect";
  }
}

TEST(RadioModel, RefusesCommandsAsleepOrInResetAndOversizedPayloads) {
  Bus bus;
  bus.raw({0x80, 0x00});
  EXPECT_NE(bus.last_error().find("reset"), std::string::npos);
  bus.radio.set_reset(false);
  bus.raw({0x80, 0x00});
  EXPECT_NE(bus.last_error().find("asleep"), std::string::npos);
  // Clocks a byte with chip select high, bypassing raw(), which would select the radio.
  bus.radio.exchange(0x80);
  EXPECT_NE(bus.last_error().find("without chip select"), std::string::npos);

  bus.radio.clear_errors();
  bus.power_up();
  // Opcode and offset plus 257 data bytes, one more than the 256 byte buffer holds.
  Bytes big(2 + 257, 0x11);
  big[0] = 0x0E, big[1] = 0x00;
  bus.cmd(big);
  EXPECT_NE(bus.last_error().find("longer than"), std::string::npos);
  // 0xF0 + 16 = 0x100, so the last byte lands at 0xFF. The seventeenth byte added below would wrap
  // to offset 0, where the final check still finds zero.
  Bytes edge(2 + 16, 0x22);
  edge[0] = 0x0E, edge[1] = 0xF0;  // exactly to the end: fine
  bus.radio.clear_errors();
  bus.cmd(edge);
  EXPECT_TRUE(bus.radio.errors().empty());
  edge.push_back(0x22);
  bus.cmd(edge);
  EXPECT_EQ(bus.radio.errors().size(), 1u);
  EXPECT_EQ(bus.radio.buffer()[0x00], 0x00) << "nothing wrapped round";
}

TEST(RadioModel, TransmitsForItsTimeOnAirThenFallsBackAndRaisesTxDone) {
  Bus bus;
  bus.power_up();
  bus.lora_link();
  // Mask and DIO1 map are both 0x0201: TxDone (bit 0) and timeout (bit 9).
  bus.cmd({0x08, 0x02, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00});
  Bytes payload = {0x0E, 0x00};
  for (int i = 0; i < 42; ++i) payload.push_back(static_cast<uint8_t>(i));
  bus.cmd(payload);
  bus.cmd({0x83, 0x00, 0x00, 0x00});
  // No wait between the command and this reading, so the expected end is the switch-over time plus
  // the time on air.
  const ns_t start = bus.clock.now();
  EXPECT_EQ(bus.radio.mode(), Mode::Tx);

  // Stepping event by event stops the clock at the instant the packet is delivered; one large jump
  // would lose the exact end time.
  ns_t t;
  while (bus.air.empty() && bus.clock.next(&t)) bus.clock.advance_to(t);
  ASSERT_EQ(bus.air.size(), 1u);
  EXPECT_EQ(bus.clock.now() - start, sim::Sx126xModel::kBusyStandbyToTx + 87296 * kUs);
  const sim::RadioPacket &p = bus.air[0];
  EXPECT_EQ(p.t_start, start);
  // 0x39899999 = 965319065 steps of 32 MHz / 2^25 give 920599999.4 Hz, with the fraction dropped.
  EXPECT_EQ(p.freq_hz, 920599999u);
  EXPECT_EQ(p.sync_word, 0x1424);
  EXPECT_EQ(p.power_dbm, 11);
  EXPECT_EQ(p.payload, Bytes(payload.begin() + 2, payload.end()));
  EXPECT_EQ(bus.radio.mode(), Mode::StandbyRc);
  EXPECT_TRUE(bus.radio.irq());
  EXPECT_EQ(bus.irq_changes, 1);

  const Bytes st = bus.cmd({0x12, 0x00, 0x00, 0x00});
  EXPECT_EQ(st[2], 0x00);
  EXPECT_EQ(st[3], 0x01);
  // Clearing TxDone drops the line, and that falling edge is the second change counted.
  bus.cmd({0x02, 0x00, 0x01});
  EXPECT_FALSE(bus.radio.irq());
  EXPECT_EQ(bus.irq_changes, 2);
  EXPECT_TRUE(bus.radio.errors().empty());
}

// The mask decides what is recorded in the status, the DIO maps decide what reaches the line. The
// last case maps TxDone to DIO3 alone and still raises it.
TEST(RadioModel, InterruptLineNeedsTheSourceEnabledAndMapped) {
  struct Case {
    uint16_t mask, dio1, dio3;
    bool line, status;
  } cases[] = {
      {0x0001, 0x0001, 0, true, true},
      {0x0001, 0x0000, 0, false, true},   // enabled, not mapped
      {0x0000, 0x0001, 0, false, false},  // mapped, not enabled: never recorded
      {0x0201, 0x0000, 0x0001, true, true},
  };
  for (const Case &c : cases) {
    Bus bus;
    bus.power_up();
    bus.lora_link();
    bus.cmd({0x08, uint8_t(c.mask >> 8), uint8_t(c.mask), uint8_t(c.dio1 >> 8), uint8_t(c.dio1), 0, 0,
             uint8_t(c.dio3 >> 8), uint8_t(c.dio3)});
    bus.cmd({0x83, 0x00, 0x00, 0x00});
    // 200 ms is well past the 87.3 ms packet, so TxDone has had its chance in every case.
    bus.clock.advance_to(bus.clock.now() + 200 * kMs);
    EXPECT_EQ(bus.radio.irq(), c.line) << c.mask << "/" << c.dio1;
    EXPECT_EQ(bus.radio.irq_status() & 1, c.status ? 1 : 0);
  }
}

TEST(RadioModel, TransmitTimeoutEndsWithoutAPacket) {
  Bus bus;
  bus.power_up();
  bus.lora_link();
  bus.cmd({0x08, 0x02, 0x01, 0x02, 0x01, 0, 0, 0, 0});
  bus.cmd({0x83, 0x00, 0x00, 0x40});  // 1 ms, far shorter than the packet
  bus.clock.advance_to(bus.clock.now() + 200 * kMs);
  EXPECT_TRUE(bus.air.empty());
  // Only the timeout bit is set; TxDone would make it 0x0201.
  EXPECT_EQ(bus.radio.irq_status(), 0x0200);
  EXPECT_EQ(bus.radio.mode(), Mode::StandbyRc);
}

TEST(RadioModel, RandomRegistersMoveOnlyWhileReceivingAndFollowTheSeed) {
  // Builds a new radio for each draw, so equal seeds meet identical timing. The four values start
  // after opcode, address and status, hence begin() + 4.
  auto draw = [](uint64_t seed, bool receive) {
    Bus bus;
    bus.radio.set_seed(seed);
    bus.power_up();
    // 0xFFFFFF asks for continuous reception, so no timeout ends it before the registers are read.
    if (receive) bus.cmd({0x82, 0xFF, 0xFF, 0xFF});
    Bytes in = bus.cmd({0x1D, 0x08, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00});
    return Bytes(in.begin() + 4, in.end());
  };
  EXPECT_EQ(draw(1, false), Bytes(4, 0x00));
  EXPECT_EQ(draw(1, true), draw(1, true));
  EXPECT_NE(draw(1, true), draw(2, true));
  EXPECT_NE(draw(1, true), Bytes(4, 0x00));
}

TEST(RadioModel, ResetReturnsToThePowerOnState) {
  Bus bus;
  bus.power_up();
  bus.lora_link();
  // Moves the register away from its reset value 0x24, so that the later check proves it was
  // restored.
  bus.cmd({0x0D, 0x09, 0x16, 0x64});
  bus.cmd({0x08, 0x02, 0x01, 0x02, 0x01, 0, 0, 0, 0});
  bus.cmd({0x83, 0x00, 0x00, 0x00});
  // Comes while the packet is still on its way; the 500 ms advance below would let a surviving
  // transmission finish.
  bus.radio.set_reset(true);
  bus.radio.set_reset(false);
  EXPECT_TRUE(bus.radio.busy());
  EXPECT_TRUE(bus.radio.asleep());
  EXPECT_EQ(bus.radio.reg(0x0916), 0x24);
  EXPECT_EQ(bus.radio.irq_mask(), 0);
  bus.clock.advance_to(bus.clock.now() + 500 * kMs);
  EXPECT_TRUE(bus.air.empty()) << "the transmission died with the reset";
  bus.power_up();
  bus.wait_ready();
  bus.raw({0x83, 0x00, 0x00, 0x00});
  EXPECT_NE(bus.last_error().find("packet type"), std::string::npos) << "configuration is gone";
}

}  // namespace
