// The radio module, its driver and the board support, run against the radio
// model through a stand-in platform. Built once per board variant.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_board.h"
#include "radio.h"
#include "rbi_bridge.h"
#include "rfswitch_bsp.h"

using std::string;
using std::vector;

namespace {

vector<RadioIrqMasks_t> g_irqs;
vector<sim::ns_t> g_irq_times;
void handler_a(RadioIrqMasks_t irq) {
  g_irqs.push_back(irq);
  g_irq_times.push_back(board().clock.now());
}
int g_b_calls = 0;
void handler_b(RadioIrqMasks_t) { ++g_b_calls; }

class Radio : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_board();
    g_irqs.clear();
    g_irq_times.clear();
    g_b_calls = 0;
    std::memset(&packetParams, 0, sizeof packetParams);
  }
  void TearDown() override { EXPECT_TRUE(board().radio.errors().empty()) << board().radio.errors().front(); }

  static vector<uint8_t> frame(uint8_t size, uint8_t seed) {
    vector<uint8_t> f(size);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + 7 * i);
    return f;
  }
};

// After the radio bus bring-up, in order; the reads show the model's reset
// values, the writes what the node makes of them.
const vector<string> kInitHead = {
    "MX_SUBGHZ_Init", "1D 09 23 00 00", "0D 09 23 02",  // SMPS drive 40 mA
    "80 00",                                            // standby RC
};
const vector<string> kInitTcxo = {
    "97 01 00 00 40",  // TCXO 1.7 V, 1 ms
    "0D 09 11 00",     // crystal trim A
    "89 7F",           // calibrate all blocks
};
const vector<string> kInitCrystal = {
    "0D 09 11 20",
    "0D 09 12 20",
};
const vector<string> kInitTail = {
    "0D 09 1F 0E",  // driver control
    "PB8 config",
    "PC13 config",
    "PC13=0",
    "PB8=0",  // switch off
    "1D 09 16 00 00",
    "0D 09 16 64",     // SMPS clock detection on
    "96 01",           // DC-DC
    "8F 00 00",        // buffer bases
    "98 E1 E9",        // image calibration 902-928 MHz
    "86 39 89 99 99",  // 920.6 MHz
    "1D 08 D8 00 00",
    "0D 08 D8 DE",     // TX clamp
    "95 04 07 00 01",  // PA: high-power, 22 dBm table
    "0D 08 E7 38",     // OCP
    "8E 0B 02",        // +11 dBm, 40 us ramp
    "9F 00",
    "8A 01",  // LoRa
    "0D 07 40 14",
    "0D 07 41 24",           // private sync word
    "8B 07 04 01 00",        // SF7, 125 kHz, 4/5, no LDRO
    "8C 00 08 00 FF 01 00",  // preamble 8, explicit, 255, CRC on, IQ normal
    "1D 07 36 00 00",
    "0D 07 36 0D",  // IQ polarity bit 2
};

vector<string> expected_init() {
  vector<string> v = kInitHead;
  const vector<string> &mid = BSP_RADIO_IsTCXO() ? kInitTcxo : kInitCrystal;
  v.insert(v.end(), mid.begin(), mid.end());
  v.insert(v.end(), kInitTail.begin(), kInitTail.end());
  return v;
}

TEST_F(Radio, InitSendsTheRecordedTraceForThisBoardVariant) {
  EXPECT_EQ(BSP_RADIO_IsTCXO(), VANTOREL_BOARD_TCXO);
  RadioInit(handler_a);
  EXPECT_EQ(board().log, expected_init());
  // The radio ends where the link needs it.
  const auto &r = board().radio;
  EXPECT_EQ(r.mode(), sim::Sx126xModel::Mode::StandbyRc);
  EXPECT_EQ(r.freq_word(), 0x39899999u);
  EXPECT_EQ(sim::sx126x_freq_hz(r.freq_word()), 920599999u);
  EXPECT_EQ(r.regulator_mode(), 1);
  EXPECT_EQ(r.calibrations(), VANTOREL_BOARD_TCXO ? 1u : 0u);
  EXPECT_EQ(r.image_calibrations(), 1u);
  EXPECT_EQ(packetParams.PacketType, PACKET_TYPE_LORA);
  EXPECT_EQ(packetParams.Params.LoRa.PayloadLength, 255);
  EXPECT_EQ(packetParams.Params.Gfsk.PreambleLength, 0) << "the GFSK group stays zero";
  EXPECT_EQ(board().primask, 0u) << "the interrupt mask came back";
}

TEST_F(Radio, CommandsAreMaskedSingleRegisterAccessesAreNot) {
  board().primask = 0;
  RadioInit(handler_a);
  vector<string> bus;
  for (const string &e : board().log)
    if (e != "MX_SUBGHZ_Init" && e.find('P') != 0) bus.push_back(e);
  ASSERT_EQ(bus.size(), board().masked.size());
  for (size_t i = 0; i < bus.size(); ++i) {
    const bool single_register = bus[i].rfind("0D ", 0) == 0 || bus[i].rfind("1D ", 0) == 0;
    EXPECT_EQ(board().masked[i], single_register ? 0u : 1u) << bus[i];
  }
  // A caller that already masked keeps its mask.
  board().primask = 1;
  SUBGRF_SetStandby(STDBY_RC);
  EXPECT_EQ(board().primask, 1u);
}

TEST_F(Radio, ImageCalibrationRunsOncePerDriverStart) {
  RadioInit(handler_a);
  SUBGRF_SetRfFrequency(868100000);
  EXPECT_EQ(board().log.back(), "86 36 41 99 99");
  EXPECT_EQ(board().radio.image_calibrations(), 1u);

  const size_t mark = board().log.size();
  SUBGRF_Init(nullptr);
  SUBGRF_SetRfFrequency(868100000);
  const vector<string> after = board().log_from(mark);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], "98 D7 DB");
  EXPECT_EQ(after.back(), "86 36 41 99 99");
  EXPECT_EQ(board().radio.image_calibrations(), 2u);
  EXPECT_EQ(board().subghz_inits, 2) << "each driver start brings the bus up again";
}

// The word is floor(f * 2^25 / 32 MHz), which the driver computes without a
// 64-bit division. Splitting f = q * 15625 + r, only r enters the rounding,
// so every remainder against quotients from the bottom, the node's band and
// the wrap above 4.096 GHz up to the largest 32-bit frequency covers every
// frequency the driver can be given.
TEST(FrequencyWord, EqualsTheSixtyFourBitQuotientForEveryFrequency) {
  auto exact = [](uint32_t f) { return static_cast<uint32_t>((static_cast<uint64_t>(f) << 25) / XTAL_FREQ); };
  const uint32_t quotients[] = {0,      1,      150000000 / 15625,  920600000 / 15625, 960000000 / 15625,
                                262143, 262144, 0xFFFFFFFFu / 15625};
  for (uint32_t q : quotients) {
    for (uint32_t r = 0; r < 15625; ++r) {
      const uint64_t f64 = static_cast<uint64_t>(q) * 15625 + r;
      if (f64 > 0xFFFFFFFFu) break;
      const uint32_t f = static_cast<uint32_t>(f64);
      ASSERT_EQ(SUBGRF_FrequencyWord(f), exact(f)) << f << " Hz";
    }
  }
  EXPECT_EQ(SUBGRF_FrequencyWord(0xFFFFFFFFu), exact(0xFFFFFFFFu));
}

TEST_F(Radio, NullHandlerKeepsTheOneRegisteredBefore) {
  RadioInit(handler_a);
  RadioInit(static_cast<void *>(nullptr));
  vector<uint8_t> f = frame(42, 1);
  RadioSend(f.data(), 42);
  board().run_until(200 * sim::kMs);
  EXPECT_EQ(g_irqs, vector<RadioIrqMasks_t>{IRQ_TX_DONE});

  SUBGRF_Init(handler_b);  // a real handler does replace it
  RadioSend(f.data(), 42);
  board().run_until(400 * sim::kMs);
  EXPECT_EQ(g_b_calls, 1);
  EXPECT_EQ(g_irqs.size(), 1u);
}

TEST_F(Radio, EventsBeforeAnyHandlerAreDropped) {
  HAL_SUBGHZ_TxCpltCallback(&hsubghz);  // must not jump through a null pointer
  SUBGRF_Init(handler_a);
  HAL_SUBGHZ_RxTxTimeoutCallback(&hsubghz);
  HAL_SUBGHZ_CADStatusCallback(&hsubghz, HAL_SUBGHZ_CAD_DETECTED);
  HAL_SUBGHZ_CADStatusCallback(&hsubghz, HAL_SUBGHZ_CAD_CLEAR);
  EXPECT_EQ(g_irqs, (vector<RadioIrqMasks_t>{IRQ_RX_TX_TIMEOUT, IRQ_CAD_DETECTED, IRQ_CAD_CLEAR}));
}

TEST_F(Radio, SendTransmitsTheFrameAndReportsTxDone) {
  RadioInit(handler_a);
  vector<sim::RadioPacket> air;
  board().radio.on_transmit = [&](const sim::RadioPacket &p) { air.push_back(p); };

  vector<uint8_t> f = frame(42, 0x30);
  const size_t mark = board().log.size();
  RadioSend(f.data(), 42);
  const sim::ns_t sent = board().clock.now();
  std::fill(f.begin(), f.end(), 0);  // the caller's buffer is free at once

  string payload = "0E 00";
  for (uint8_t b : frame(42, 0x30)) payload += " " + sim::hex_string(&b, 1);
  const vector<string> expected = {
      "08 02 01 02 01 00 00 00 00",  // TX done and time-out, on DIO1
      "PB8=0",
      "PC13=1",  // high-power transmit position
      "1D 08 89 00 00",
      "0D 08 89 04",           // modulation fix below 500 kHz
      "8C 00 08 00 2A 01 00",  // 42 bytes
      payload,                 // at offset 0
      "83 00 00 00",           // no time-out
  };
  EXPECT_EQ(board().log_from(mark), expected);

  board().run_until(sent + 200 * sim::kMs);
  ASSERT_EQ(air.size(), 1u);
  EXPECT_EQ(air[0].payload, frame(42, 0x30));
  EXPECT_EQ(air[0].freq_hz, 920599999u);
  EXPECT_EQ(air[0].sync_word, 0x1424);
  EXPECT_EQ(air[0].power_dbm, 11);
  EXPECT_EQ(air[0].sf, 7);
  EXPECT_EQ(air[0].airtime_ns, 87296 * sim::kUs);
  ASSERT_EQ(g_irqs, vector<RadioIrqMasks_t>{IRQ_TX_DONE});
  // 87.3 ms on air after the ramp (and the TCXO start on that board).
  const sim::ns_t lag = g_irq_times[0] - sent;
  EXPECT_GE(lag, 87296 * sim::kUs);
  EXPECT_LE(lag, 87296 * sim::kUs + 1300 * sim::kUs);
  EXPECT_EQ(board().radio.mode(), sim::Sx126xModel::Mode::StandbyRc);
  EXPECT_FALSE(board().radio.irq()) << "status cleared by the interrupt";
}

TEST_F(Radio, SecondSendChangesOnlyTheLength) {
  RadioInit(handler_a);
  vector<uint8_t> f = frame(42, 5);
  size_t mark = board().log.size();
  RadioSend(f.data(), 42);
  vector<string> first = board().log_from(mark);
  board().run_until(board().clock.now() + 1000 * sim::kMs);

  mark = board().log.size();
  RadioSend(f.data(), 20);
  vector<string> second = board().log_from(mark);
  board().run_until(board().clock.now() + 1000 * sim::kMs);

  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].rfind("8C ", 0) == 0) {
      EXPECT_EQ(second[i], "8C 00 08 00 14 01 00");
    } else if (first[i].rfind("0E ", 0) == 0) {
      EXPECT_EQ(second[i], first[i].substr(0, 5 + 3 * 20));
    } else {
      EXPECT_EQ(second[i], first[i]);
    }
  }
  EXPECT_EQ(packetParams.Params.LoRa.PreambleLength, 8);
  EXPECT_EQ(packetParams.Params.LoRa.CrcMode, LORA_CRC_ON);
  EXPECT_EQ(g_irqs.size(), 2u) << "the first TX done arrived before the second send";
}

TEST_F(Radio, RandomComesFromTheGeneratorRegistersInOrder) {
  RadioInit(handler_a);
  board().radio.set_seed(42);
  const size_t mark = board().log.size();
  const uint32_t value = RadioRandom();
  const vector<string> log = board().log_from(mark);

  const vector<string> head = {
      "08 00 00 00 00 00 00 00 00",
      "1D 08 E2 00 00",
      "0D 08 E2 0A",  // LNA bit 0 off
      "1D 08 E5 00 00",
      "0D 08 E5 0A",              // mixer bit 7 off
      "82 FF FF FF",              // continuous reception
      "1D 08 19 00 00 00 00 00",  // four generator registers
      "80 00",
      "0D 08 E2 0B",
      "0D 08 E5 8A",  // both put back
  };
  EXPECT_EQ(log, head);
  const auto &r = board().radio;
  const uint32_t regs =
      r.reg(0x0819) | (r.reg(0x081A) << 8) | (r.reg(0x081B) << 16) | (static_cast<uint32_t>(r.reg(0x081C)) << 24);
  EXPECT_EQ(value, regs) << "0x0819 is the least significant byte";
  EXPECT_NE(value, 0u);
  EXPECT_EQ(r.reg(0x08E2), 0x0B);
  EXPECT_EQ(r.reg(0x08E5), 0x8A);
  EXPECT_EQ(r.mode(), sim::Sx126xModel::Mode::StandbyRc);
  EXPECT_EQ(r.irq_mask(), 0);
  // The multi-byte read ran masked, and the switch was never touched.
  EXPECT_EQ(board().masked[board().masked.size() - 4], 1u);
  EXPECT_EQ(board().level["PB8"], 0);
  EXPECT_EQ(board().level["PC13"], 0);
  EXPECT_EQ(SUBGRF_GetOperatingMode(), MODE_STDBY_RC);

  // Same seed, same value: the start delay of a run is reproducible.
  fresh_board();
  RadioInit(handler_a);
  board().radio.set_seed(42);
  EXPECT_EQ(RadioRandom(), value);
}

TEST_F(Radio, HighPowerPathHonoursTheBoardMaximum) {
  RadioInit(handler_a);
  struct Case {
    int8_t power;
    string tx_params;
  } cases[] = {{22, "8E 16 02"}, {30, "8E 16 02"}, {-9, "8E F7 02"}, {-20, "8E F7 02"}};
  for (const Case &c : cases) {
    EXPECT_EQ(SUBGRF_SetRfTxPower(c.power), RFO_HP);
    EXPECT_EQ(board().log.back(), c.tx_params) << int(c.power);
    EXPECT_EQ(board().log[board().log.size() - 3], "95 04 07 00 01");
  }
}

// ---- board support ---------------------------------------------------------

class Board : public Radio {};

TEST_F(Board, InitMakesBothLinesLowPushPullOutputs) {
  for (int round = 0; round < 2; ++round) {  // a second init changes nothing
    board().level["PB8"] = board().level["PC13"] = 1;
    EXPECT_EQ(BSP_RADIO_Init(), BSP_ERROR_NONE);
    PinConfig out;
    out.mode = GPIO_MODE_OUTPUT_PP, out.pull = GPIO_NOPULL, out.speed = GPIO_SPEED_FREQ_VERY_HIGH;
    EXPECT_EQ(board().config["PB8"], out);
    EXPECT_EQ(board().config["PC13"], out);
    EXPECT_EQ(board().level["PB8"], 0);
    EXPECT_EQ(board().level["PC13"], 0);
  }
  EXPECT_EQ(board().config.count("PB0"), 0u) << "the TCXO supply line is never configured";
  EXPECT_EQ(board().level.count("PB0"), 0u);
}

TEST_F(Board, SwitchTruthTable) {
  BSP_RADIO_Init();
  struct Case {
    int config, pb8, pc13;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 0, 1}, {0, 0, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(BSP_RADIO_ConfigRFSwitch(static_cast<BSP_RADIO_Switch_TypeDef>(c.config)), BSP_ERROR_NONE);
    EXPECT_EQ(board().level["PB8"], c.pb8) << c.config;
    EXPECT_EQ(board().level["PC13"], c.pc13) << c.config;
    // Through the board interface as well.
    EXPECT_EQ(RBI_ConfigRFSwitch(static_cast<RBI_Switch_TypeDef>(c.config)), BSP_ERROR_NONE);
    EXPECT_EQ(board().level["PB8"], c.pb8) << c.config;
  }
  // PB8 goes first, so off -> high power only ever raises PC13.
  BSP_RADIO_ConfigRFSwitch(RADIO_SWITCH_OFF);
  const size_t mark = board().log.size();
  BSP_RADIO_ConfigRFSwitch(RADIO_SWITCH_RFO_HP);
  EXPECT_EQ(board().log_from(mark), (vector<string>{"PB8=0", "PC13=1"}));

  for (int bad : {4, 255}) {
    const size_t before = board().log.size();
    EXPECT_EQ(BSP_RADIO_ConfigRFSwitch(static_cast<BSP_RADIO_Switch_TypeDef>(bad)), BSP_ERROR_NONE);
    EXPECT_EQ(board().log.size(), before) << bad << " must leave both lines alone";
  }
}

TEST_F(Board, DeInitDrivesLowThenReleasesThePins) {
  BSP_RADIO_Init();
  BSP_RADIO_ConfigRFSwitch(RADIO_SWITCH_RFO_LP);
  const size_t mark = board().log.size();
  EXPECT_EQ(RBI_DeInit(), BSP_ERROR_NONE);
  EXPECT_EQ(board().log_from(mark), (vector<string>{"PB8=0", "PC13=0", "PB8 reset", "PC13 reset"}));
  EXPECT_EQ(board().config["PB8"], PinConfig{});
  EXPECT_EQ(board().config["PC13"], PinConfig{});
}

TEST_F(Board, Answers) {
  EXPECT_EQ(BSP_RADIO_GetTxConfig(), RADIO_CONF_RFO_HP);
  EXPECT_EQ(BSP_RADIO_IsDCDC(), RADIO_CONF_DCDC_SUPPORTED);
  EXPECT_EQ(BSP_RADIO_IsTCXO(), VANTOREL_BOARD_TCXO ? RADIO_CONF_TCXO_SUPPORTED : RADIO_CONF_TCXO_NOT_SUPPORTED);
  struct Case {
    int config, dbm;
  } cases[] = {{0, 15}, {1, 22}, {2, 22}, {255, 22}};
  for (const Case &c : cases) {
    EXPECT_EQ(BSP_RADIO_GetRFOMaxPowerConfig(static_cast<BSP_RADIO_RFOMaxPowerConfig_TypeDef>(c.config)), c.dbm);
    EXPECT_EQ(RBI_GetRFOMaxPowerConfig(static_cast<RBI_RFOMaxPowerConfig_TypeDef>(c.config)), c.dbm);
  }
  EXPECT_EQ(RBI_GetTxConfig(), BSP_RADIO_GetTxConfig());
  EXPECT_EQ(RBI_IsTCXO(), BSP_RADIO_IsTCXO());
  EXPECT_EQ(RBI_IsDCDC(), BSP_RADIO_IsDCDC());
}

}  // namespace
