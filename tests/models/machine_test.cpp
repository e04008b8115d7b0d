// The simulated chip on its own: register behaviour, timing, faults, the
// exception controller and the native seam, driven the way firmware drives
// them. Addresses are written out here a third time, from the reference
// manual, so a slip in the models' map shows up.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_radio.h"
#include "sim/machine.h"
#include "sim/seam.h"

using namespace sim;

namespace {

constexpr uint32_t RCC_CR = 0x58000000, RCC_CFGR = 0x58000008, RCC_CCIPR = 0x58000088, RCC_CSR = 0x58000094;
constexpr uint32_t RCC_APB1ENR1 = 0x58000058, RCC_APB2ENR = 0x58000060, RCC_APB3ENR = 0x58000064;
constexpr uint32_t PWR_CR1 = 0x58000400, PWR_SR2 = 0x58000414, PWR_SUBGHZSPICR = 0x58000490;
constexpr uint32_t FLASH_ACR = 0x58004000, EXTI_IMR2 = 0x58000890;
constexpr uint32_t GPIOA = 0x48000000, GPIOB = 0x48000400;
constexpr uint32_t USART1 = 0x40013800, USART2 = 0x40004400;
constexpr uint32_t U_CR1 = 0x00, U_CR3 = 0x08, U_BRR = 0x0C, U_RQR = 0x18, U_ISR = 0x1C, U_ICR = 0x20, U_RDR = 0x24,
                   U_TDR = 0x28, U_PRESC = 0x2C;
constexpr uint32_t IWDG_KR = 0x40003000, IWDG_PR = 0x40003004, IWDG_RLR = 0x40003008, IWDG_SR = 0x4000300C,
                   IWDG_WINR = 0x40003010;
constexpr uint32_t SPI_CR1 = 0x58010000, SPI_CR2 = 0x58010004, SPI_SR = 0x58010008, SPI_DR = 0x5801000C;
constexpr uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014;
constexpr uint32_t NVIC_ISER1 = 0xE000E104, NVIC_ISPR1 = 0xE000E204, NVIC_IPR = 0xE000E400;
constexpr uint32_t SCB_AIRCR = 0xE000ED0C, SCB_SHPR3 = 0xE000ED20;

struct Recorder : SerialDevice {
  explicit Recorder(Clock &c) : clock(c) {}
  void from_node(uint8_t b) override {
    bytes.push_back(b);
    times.push_back(clock.now());
  }
  Clock &clock;
  std::vector<uint8_t> bytes;
  std::vector<ns_t> times;
};

struct Chip {
  explicit Chip(MachineConfig cfg = {}) {
    auto r = std::make_unique<FakeRadio>();
    radio = r.get();
    m = std::make_unique<Machine>(cfg, events, std::move(r));
  }
  uint32_t rd(uint32_t a) { return m->read(a, 4); }
  void wr(uint32_t a, uint32_t v) { m->write(a, v, 4); }
  void set(uint32_t a, uint32_t bits) { wr(a, rd(a) | bits); }
  void clr(uint32_t a, uint32_t bits) { wr(a, rd(a) & ~bits); }
  void run_for(ns_t dt) { m->advance_to(m->clock().now() + dt); }
  // Let time pass until the bits read as wanted; false after 'limit'.
  bool wait(uint32_t a, uint32_t mask, uint32_t want, ns_t limit = kS) {
    ns_t end = m->clock().now() + limit;
    while ((rd(a) & mask) != want) {
      if (m->clock().now() >= end) return false;
      if (!m->skip_to_next_event(end)) m->advance_to(end);
    }
    return true;
  }
  // The node's clock set-up, in the order the hardware wants it.
  void to_48mhz() {
    wr(FLASH_ACR, (rd(FLASH_ACR) & ~7u) | 2u);
    ASSERT_TRUE(wait(RCC_CR, 2, 2));
    wr(RCC_CR, (rd(RCC_CR) & ~0xF0u) | 0xB0u | 8u);
    ASSERT_TRUE(wait(RCC_CR, 2, 2));
  }
  // The radio bus as the platform sets it up: master, SCK /4, 8-bit frames.
  void radio_bus_config() {
    wr(SPI_CR1, 0x030C);
    wr(SPI_CR2, 0x1700);
    wr(SPI_CR1, 0x034C);
  }
  // Bus clocked, the radio released from reset.
  void radio_out_of_reset() {
    set(RCC_APB3ENR, 1);
    clr(RCC_CSR, 1u << 15);
    ASSERT_TRUE(wait(RCC_CSR, 1u << 14, 0));
  }
  std::vector<const Event *> of(const std::string &kind) const {
    std::vector<const Event *> out;
    for (const Event &e : events.events)
      if (e.kind == kind) out.push_back(&e);
    return out;
  }
  EventRecorder events;
  FakeRadio *radio = nullptr;
  std::unique_ptr<Machine> m;
};

TEST(Bus, ResetValuesAsTheReferenceManualGivesThem) {
  Chip c;
  struct {
    uint32_t addr, value;
  } table[] = {
      {RCC_CR, 0x00000063},      {RCC_CFGR, 0x00070000},   {PWR_CR1, 0x00000200},     {FLASH_ACR, 0x00000600},
      {GPIOA, 0xABFFFFFF},       {GPIOB, 0xFFFFFEBF},      {IWDG_RLR, 0x00000FFF},    {SPI_SR, 0x00000002},
      {PWR_SUBGHZSPICR, 0x8000}, {SYST_CSR, 0},            {RCC_APB2ENR, 0},          {0x58000050, 0x02080000},
  };
  for (auto &t : table) EXPECT_EQ(c.rd(t.addr), t.value) << std::hex << t.addr;
  // Radio held in reset, its flag up.
  EXPECT_EQ(c.rd(RCC_CSR) & 0xC000u, 0xC000u);
  EXPECT_TRUE(c.radio->reset_held);
  EXPECT_TRUE(c.events.events.empty());
}

TEST(Bus, UnmappedAccessReadsZeroAndIsReported) {
  Chip c;
  EXPECT_EQ(c.m->read(0x40020000, 4), 0u);
  c.m->write(0x58000404 + 0x200, 1, 2);
  auto errs = c.of("bus_error");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(*errs[0]->get("addr"), "\"0x40020000\"");
  EXPECT_EQ(*errs[0]->get("size"), "4");
  EXPECT_EQ(*errs[0]->get("op"), "\"read\"");
  EXPECT_EQ(*errs[1]->get("addr"), "\"0x58000604\"");
  EXPECT_EQ(*errs[1]->get("op"), "\"write\"");
}

TEST(Bus, ByteAccessReachesTheRightLane) {
  Chip c;
  c.m->write(NVIC_IPR + 36, 0x50, 1);  // USART1 priority 5
  c.m->write(SCB_SHPR3 + 3, 0xF0, 1);  // SysTick priority 15
  EXPECT_EQ(c.rd(NVIC_IPR + 36) & 0xFF, 0x50u);
  EXPECT_EQ(c.rd(SCB_SHPR3) >> 24, 0xF0u);
  EXPECT_EQ(c.m->read(NVIC_IPR + 36, 1), 0x50u);
  c.m->write(NVIC_IPR + 37, 0x0F, 1);  // low nibble not implemented
  EXPECT_EQ(c.m->read(NVIC_IPR + 37, 1), 0u);
}

// ---------------------------------------------------------------- clocks --

TEST(Clocks, ReachingFortyEightMegahertzInOrderIsClean) {
  Chip c;
  c.to_48mhz();
  EXPECT_EQ(c.m->sysclk_hz(), 48000000u);
  EXPECT_EQ(c.m->hclk_hz(), 48000000u);
  EXPECT_EQ(c.m->pclk1_hz(), 48000000u);
  EXPECT_TRUE(c.of("hw_violation").empty());
}

TEST(Clocks, OrderingBreachesAreReported) {
  struct Case {
    const char *name;
    std::function<void(Chip &)> steps;
    const char *what;  // part of the report
  } cases[] = {
      {"range 2 then 48 MHz",
       [](Chip &c) {
         c.wr(PWR_CR1, (c.rd(PWR_CR1) & ~(3u << 9)) | (2u << 9));
         c.to_48mhz();
       },
       "VOS is range 2"},
      {"48 MHz before the wait states",
       [](Chip &c) { c.wr(RCC_CR, (c.rd(RCC_CR) & ~0xF0u) | 0xB0u | 8u); },
       "flash latency 0"},
      {"range changed while the MSI settles",
       [](Chip &c) {
         c.wr(FLASH_ACR, 0x602);
         c.wr(RCC_CR, (c.rd(RCC_CR) & ~0xF0u) | 0x80u | 8u);
         c.wr(RCC_CR, (c.rd(RCC_CR) & ~0xF0u) | 0xB0u | 8u);
       },
       "MSIRANGE changed while MSION=1 and MSIRDY=0"},
  };
  for (auto &k : cases) {
    Chip c;
    k.steps(c);
    bool found = false;
    for (const Event *e : c.of("hw_violation")) found |= e->get("what")->find(k.what) != std::string::npos;
    EXPECT_TRUE(found) << k.name;
  }
}

TEST(Clocks, PrescalersAndKernelClockSetTheUsartPace) {
  struct Case {
    uint32_t ccipr, presc, cr1_extra, brr, cfgr_ppre2;
    ns_t byte_ns;
  } cases[] = {
      {0, 0, 0, 5000, 0, 1041667},             // PCLK2 48 MHz, 16x
      {0, 0, 1u << 15, 0x2710, 0, 1041667},    // 8x oversampling
      {0, 2, 0, 1250, 0, 1041667},             // kernel clock /4
      {0, 0, 0, 2500, 4u << 11, 1041667},      // PCLK2 = HCLK/2
      {1, 0, 0, 5000, 4u << 11, 1041667},      // SYSCLK selected, APB2 prescaler irrelevant
  };
  for (auto &k : cases) {
    Chip c;
    c.to_48mhz();
    Recorder dev(c.m->clock());
    c.m->attach_meter(&dev);
    c.wr(RCC_CFGR, c.rd(RCC_CFGR) | k.cfgr_ppre2);
    c.run_for(kUs);
    c.wr(RCC_CCIPR, k.ccipr);
    c.set(RCC_APB2ENR, 1u << 14);
    c.wr(USART1 + U_PRESC, k.presc);
    c.wr(USART1 + U_BRR, k.brr);
    c.wr(USART1 + U_CR1, k.cr1_extra | 0xD);
    ns_t t0 = c.m->clock().now();
    c.wr(USART1 + U_TDR, 0x55);
    ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 6, 1u << 6));
    ASSERT_EQ(dev.times.size(), 1u);
    EXPECT_NEAR(static_cast<double>(dev.times[0] - t0), static_cast<double>(k.byte_ns), 2.0) << k.brr;
  }
}

// ---------------------------------------------------------------- faults --

// Each fault: the same steps succeed on a sound chip and fail on the faulty one.
TEST(Faults, EachFaultStopsWhatTheSoundChipCompletes) {
  struct Case {
    const char *name;
    void (*inject)(MachineFaults &);
    std::function<bool(Chip &)> steps;  // true when the hardware did its part
  } cases[] = {
      {"msi", [](MachineFaults &f) { f.msi_never_ready = true; },
       [](Chip &c) {
         c.wr(FLASH_ACR, 0x602);
         c.wr(RCC_CR, (c.rd(RCC_CR) & ~0xF0u) | 0xB0u | 8u);
         return c.wait(RCC_CR, 2, 2);
       }},
      {"lsi", [](MachineFaults &f) { f.lsi_never_ready = true; },
       [](Chip &c) {
         c.set(RCC_CSR, 1);
         return c.wait(RCC_CSR, 2, 2);
       }},
      {"switch", [](MachineFaults &f) { f.clock_switch_never_completes = true; },
       [](Chip &c) {
         c.set(RCC_CR, 1u << 8);  // HSI16 on
         if (!c.wait(RCC_CR, 1u << 10, 1u << 10)) return false;
         c.wr(RCC_CFGR, (c.rd(RCC_CFGR) & ~3u) | 1u);
         return c.wait(RCC_CFGR, 0xC, 0x4);
       }},
      {"prescaler flag", [](MachineFaults &f) { f.clock_switch_never_completes = true; },
       [](Chip &c) {
         c.wr(RCC_CFGR, c.rd(RCC_CFGR) | (8u << 4));  // HCLK = SYSCLK/2
         return c.wait(RCC_CFGR, 1u << 16, 1u << 16);
       }},
      {"watchdog", [](MachineFaults &f) { f.watchdog_never_accepts = true; },
       [](Chip &c) {
         c.wr(IWDG_KR, 0xCCCC);
         c.wr(IWDG_KR, 0x5555);
         c.wr(IWDG_PR, 6);
         c.wr(IWDG_RLR, 4095);
         return c.wait(IWDG_SR, 7, 0, 50 * kMs);
       }},
      {"radio reset", [](MachineFaults &f) { f.radio_stays_in_reset = true; },
       [](Chip &c) {
         c.clr(RCC_CSR, 1u << 15);
         return c.wait(RCC_CSR, 1u << 14, 0) && !c.radio->reset_held;
       }},
      {"console", [](MachineFaults &f) { f.console_tx_never_completes = true; },
       [](Chip &c) {
         c.set(RCC_APB1ENR1, 1u << 17);
         c.wr(USART2 + U_BRR, 35);
         c.wr(USART2 + U_CR1, 0xD);
         c.wr(USART2 + U_TDR, 'x');
         return c.wait(USART2 + U_ISR, 0xC0, 0xC0);
       }},
      {"meter line", [](MachineFaults &f) { f.usart1_never_enables = true; },
       [](Chip &c) {
         c.set(RCC_APB2ENR, 1u << 14);
         c.wr(USART1 + U_BRR, 5000);
         c.wr(USART1 + U_CR1, 0xD);
         return c.wait(USART1 + U_ISR, 3u << 21, 3u << 21, 50 * kMs);  // TEACK, REACK
       }},
      {"radio bus", [](MachineFaults &f) { f.radio_bus_fails_second_init = true; },
       [](Chip &c) {
         c.set(RCC_APB3ENR, 1);
         for (int setup = 0; setup < 2; ++setup) {
           c.wr(SPI_CR1, 0);
           c.radio_bus_config();
           if (c.rd(SPI_CR1) != 0x034Cu) return false;
         }
         return true;
       }},
  };
  for (auto &k : cases) {
    Chip sound;
    EXPECT_TRUE(k.steps(sound)) << k.name << " on a sound chip";
    MachineConfig cfg;
    k.inject(cfg.faults);
    Chip faulty(cfg);
    EXPECT_FALSE(k.steps(faulty)) << k.name << " with the fault";
  }
}

// A meter port that never comes up neither acknowledges its enables nor
// moves a byte either way; the console port beside it is unaffected.
TEST(Faults, MeterLineThatNeverEnablesIsDeadBothWays) {
  MachineConfig cfg;
  cfg.faults.usart1_never_enables = true;
  Chip c(cfg);
  c.to_48mhz();
  Recorder meter(c.m->clock()), console(c.m->clock());
  c.m->attach_meter(&meter);
  c.m->attach_console(&console);
  c.set(RCC_APB2ENR, 1u << 14);
  c.set(RCC_APB1ENR1, 1u << 17);
  c.wr(USART1 + U_BRR, 5000);
  c.wr(USART2 + U_BRR, 417);
  c.wr(USART1 + U_CR1, 0x2D);  // RXNEIE, TE, RE, UE
  c.wr(USART2 + U_CR1, 0xD);
  EXPECT_TRUE(c.wait(USART2 + U_ISR, 3u << 21, 3u << 21, kMs));
  EXPECT_FALSE(c.wait(USART1 + U_ISR, 3u << 21, 3u << 21, 100 * kMs));
  EXPECT_FALSE(c.m->settling(USART1 + U_ISR)) << "no acknowledge is on its way";
  c.wr(USART1 + U_TDR, 0x01);
  c.wr(USART2 + U_TDR, 0x02);
  const uint8_t answer[3] = {1, 4, 0x94};
  c.m->meter_line().to_node(answer, sizeof answer);
  c.run_for(10 * kMs);
  EXPECT_TRUE(meter.bytes.empty());
  EXPECT_EQ(console.bytes, std::vector<uint8_t>{0x02});
  EXPECT_EQ(c.rd(USART1 + U_ISR) & 0x28u, 0u) << "neither RXNE nor ORE";
  EXPECT_FALSE(c.m->is_pending(kExcIrq0 + kIrqUsart1));
  c.m->attach_meter(nullptr);
  c.m->attach_console(nullptr);
}

// The radio bus takes its first configuration of each boot; from the second
// one on it keeps what it had, with SPE cleared, so no byte reaches the
// radio. A reset gives it one good configuration again.
TEST(Faults, RadioBusRefusesEverySecondSetUpOfABoot) {
  MachineConfig cfg;
  cfg.faults.radio_bus_fails_second_init = true;
  Chip c(cfg);
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    c.to_48mhz();
    c.radio_out_of_reset();
    c.wr(SPI_CR1, 0);
    c.radio_bus_config();
    EXPECT_EQ(c.rd(SPI_CR1), 0x034Cu) << "the first set-up holds";
    c.wr(PWR_SUBGHZSPICR, 0);
    c.m->write(SPI_DR, 0x80, 1);
    ASSERT_TRUE(c.wait(SPI_SR, 1, 1));
    EXPECT_EQ(c.m->read(SPI_DR, 1), 0xA0u + c.radio->sent.size());
    const size_t sent = c.radio->sent.size();
    c.wr(PWR_SUBGHZSPICR, 0x8000);

    c.wr(SPI_CR1, 0);
    EXPECT_EQ(c.rd(SPI_CR1), 0x030Cu) << "off, the rest kept";
    c.wr(SPI_CR1, 0x0314);  // another rate
    c.wr(SPI_CR1, 0x0354);
    EXPECT_EQ(c.rd(SPI_CR1), 0x030Cu);
    c.wr(PWR_SUBGHZSPICR, 0);
    c.m->write(SPI_DR, 0x80, 1);
    c.run_for(10 * kUs);
    EXPECT_EQ(c.radio->sent.size(), sent) << "a disabled bus sends nothing";
    EXPECT_EQ(c.rd(SPI_SR) & 1u, 0u);
    c.wr(PWR_SUBGHZSPICR, 0x8000);
    c.m->reset(ResetCause::watchdog);
  }
  EXPECT_TRUE(c.of("hw_violation").empty());
}

// ----------------------------------------------------------------- USART --

struct Uart1 : Chip {
  Uart1() {
    to_48mhz();
    m->attach_meter(&dev);
    set(RCC_APB2ENR, 1u << 14);
    wr(USART1 + U_BRR, 5000);
    wr(USART1 + U_CR1, 0xD);
  }
  Recorder dev{m->clock()};
};

TEST(Usart, EightBytesAtNineThousandSixHundredBaudTakeEightPointThreeMilliseconds) {
  Uart1 c;
  EXPECT_TRUE(c.wait(USART1 + U_ISR, 3u << 21, 3u << 21));  // TEACK, REACK
  ns_t t0 = c.m->clock().now();
  const uint8_t req[8] = {1, 4, 0, 0, 0, 0x4A, 0x70, 0x3F};
  for (uint8_t b : req) {
    ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 7, 1u << 7));
    c.wr(USART1 + U_TDR, b);
  }
  ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 6, 1u << 6));
  ASSERT_EQ(c.dev.bytes, std::vector<uint8_t>(req, req + 8));
  EXPECT_NEAR(static_cast<double>(c.dev.times.back() - t0), 8.3333e6, 1e3);
  // Back to back: every byte one frame after the one before.
  for (size_t i = 1; i < 8; ++i) EXPECT_NEAR(static_cast<double>(c.dev.times[i] - c.dev.times[i - 1]), 1041667, 2);
}

TEST(Usart, ReceptionOverrunAndFlush) {
  Uart1 c;
  c.run_for(10 * kUs);
  const uint8_t data[3] = {0x11, 0x22, 0x33};
  ns_t t0 = c.m->clock().now();
  c.m->meter_line().to_node(data, 3);
  EXPECT_EQ(c.m->meter_line().pending(), 3u);
  ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 5, 1u << 5));
  EXPECT_NEAR(static_cast<double>(c.m->clock().now() - t0), 1041667, 2);
  // Not read: the second byte overruns, the third is not delivered at all.
  c.run_for(3 * kMs);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & 0x28u, 0x28u);  // ORE and RXNE
  EXPECT_EQ(c.rd(USART1 + U_RDR), 0x11u);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & 0x28u, 0x08u);
  c.wr(USART1 + U_ICR, 1u << 3);
  c.m->meter_line().to_node(data + 2, 1);
  c.run_for(2 * kMs);
  EXPECT_EQ(c.rd(USART1 + U_RDR), 0x33u);
  // RXFRQ drops a received byte.
  c.m->meter_line().to_node(data, 1);
  c.run_for(2 * kMs);
  c.wr(USART1 + U_RQR, 1u << 3);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & (1u << 5), 0u);
}

// TEACK and REACK follow the last TE and RE written: each one enabled on its
// own is settling until its own acknowledge, and one disabled before its
// acknowledge never gets it.
TEST(Usart, AcknowledgesFollowTheLatestEnables) {
  Chip c;
  c.to_48mhz();
  c.set(RCC_APB2ENR, 1u << 14);
  c.wr(USART1 + U_BRR, 5000);
  c.wr(USART1 + U_CR1, 0x9);  // TE, UE
  c.run_for(1 * kUs);
  c.wr(USART1 + U_CR1, 0xD);  // and RE
  c.run_for(1500);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & (3u << 21), 1u << 21) << "TEACK only";
  EXPECT_TRUE(c.m->settling(USART1 + U_ISR)) << "REACK is on its way";
  EXPECT_TRUE(c.wait(USART1 + U_ISR, 3u << 21, 3u << 21, 2 * kUs));
  EXPECT_FALSE(c.m->settling(USART1 + U_ISR));

  c.wr(USART1 + U_CR1, 0x5);  // TE off
  c.wr(USART1 + U_CR1, 0xD);  // on again
  c.run_for(1 * kUs);
  c.wr(USART1 + U_CR1, 0x5);  // off before its acknowledge
  c.run_for(10 * kUs);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & (3u << 21), 1u << 22) << "no TEACK with TE off";
}

TEST(Usart, FramingErrorsFromAMissingStopBitOrAWrongRate) {
  struct Case {
    uint32_t far_baud;
    bool bad_stop, fe;
  } cases[] = {{9600, false, false}, {9700, false, false}, {10000, false, true}, {9200, false, true},
               {9600, true, true}};
  for (auto &k : cases) {
    Uart1 c;
    c.run_for(10 * kUs);
    c.m->set_meter_baud(k.far_baud);
    uint8_t b = 0x5A;
    if (k.bad_stop) c.m->meter_line().to_node_framing_error(b);
    else c.m->meter_line().to_node(&b, 1);
    ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 5, 1u << 5));
    EXPECT_EQ((c.rd(USART1 + U_ISR) >> 1) & 1u, k.fe ? 1u : 0u) << k.far_baud;
    EXPECT_EQ(c.rd(USART1 + U_RDR), 0x5Au);  // the byte still arrives
  }
}

// ------------------------------------------------------------- watchdog --

struct Watchdog : Chip {
  // The start-up order the platform uses.
  void start() {
    wr(IWDG_KR, 0xCCCC);
    wr(IWDG_KR, 0x5555);
    wr(IWDG_PR, 6);
    wr(IWDG_RLR, 4095);
    ASSERT_TRUE(wait(IWDG_SR, 7, 0, 50 * kMs));
    wr(IWDG_KR, 0xAAAA);
  }
  ns_t run_to_reset(ns_t limit) {
    ns_t end = m->clock().now() + limit;
    while (m->reset_request() == ResetCause::none && m->clock().now() < end) m->skip_to_next_event(end);
    return m->clock().now();
  }
};

TEST(WatchdogModel, ResetsThirtyTwoPointSevenSixEightSecondsAfterTheLastRefresh) {
  Watchdog c;
  c.start();
  c.run_for(20 * kS);
  ns_t refresh = c.m->clock().now();
  c.wr(IWDG_KR, 0xAAAA);
  EXPECT_EQ(c.run_to_reset(60 * kS) - refresh, 32768 * kMs);
  EXPECT_EQ(c.m->reset_request(), ResetCause::watchdog);
  // The reload that closes the configuration sequence is not reported.
  auto r = c.of("watchdog_refresh");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->t, refresh);
}

TEST(WatchdogModel, UnconfiguredPrescalerAndProtectedRegisters) {
  Watchdog c;
  c.wr(IWDG_KR, 0xCCCC);  // started, never configured: /256, 0xFFF
  c.wr(IWDG_PR, 0);       // locked: ignored
  EXPECT_EQ(c.rd(IWDG_PR), 7u);
  EXPECT_EQ(c.rd(IWDG_SR), 0u);
  EXPECT_EQ(c.run_to_reset(60 * kS), 32768 * kMs);
}

TEST(WatchdogModel, StatusBusyForAFewLsiCyclesAndShorterReload) {
  Watchdog c;
  c.wr(IWDG_KR, 0xCCCC);
  c.wr(IWDG_KR, 0x5555);
  c.wr(IWDG_PR, 0);    // /4: 125 us per count
  c.wr(IWDG_RLR, 99);  // 100 counts
  EXPECT_EQ(c.rd(IWDG_SR), 3u);
  ns_t t0 = c.m->clock().now();
  ASSERT_TRUE(c.wait(IWDG_SR, 3, 0));
  ns_t busy = c.m->clock().now() - t0;
  EXPECT_GT(busy, 60 * kUs);
  EXPECT_LT(busy, 300 * kUs);
  c.wr(IWDG_KR, 0xAAAA);
  ns_t t1 = c.m->clock().now();
  EXPECT_EQ(c.run_to_reset(kS) - t1, 100 * 125 * kUs);
}

TEST(WatchdogModel, RefreshAboveTheWindowResets) {
  Watchdog c;
  c.start();
  c.wr(IWDG_KR, 0x5555);
  c.wr(IWDG_WINR, 100);
  ASSERT_TRUE(c.wait(IWDG_SR, 7, 0));
  c.wr(IWDG_KR, 0xAAAA);  // counter near 4095: too early
  EXPECT_EQ(c.m->reset_request(), ResetCause::watchdog);
}

// ------------------------------------------------------------ GPIO, bus --

TEST(Gpio, AtomicSetResetAndPinEventsOnOutputChanges) {
  Chip c;
  c.wr(GPIOB, 0);  // port clock still off: ignored
  EXPECT_EQ(c.rd(GPIOB), 0xFFFFFEBFu);
  ASSERT_EQ(c.of("hw_violation").size(), 1u);
  c.set(0x5800004C, 1u << 1);  // AHB2ENR.GPIOBEN
  c.wr(GPIOB + 0x28, 1u << 5);                              // BRR: low, still analog
  c.wr(GPIOB, (c.rd(GPIOB) & ~(3u << 10)) | (1u << 10));    // PB5 output
  c.wr(GPIOB + 0x18, (1u << 8) | (1u << 21) | (1u << 5));   // PB8 set (analog: no event), PB5 both: set wins
  c.wr(GPIOB + 0x18, 1u << 21);                             // PB5 reset
  c.wr(GPIOB + 0x18, 1u << 21);                             // no change, no event
  EXPECT_EQ(c.rd(GPIOB + 0x14), 1u << 8);
  auto p = c.of("pin");
  ASSERT_EQ(p.size(), 3u);
  const char *want[3] = {"0", "1", "0"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*p[i]->get("pin"), "\"PB5\"");
    EXPECT_EQ(*p[i]->get("level"), want[i]);
  }
  EXPECT_EQ(c.m->pin_level('B', 8), 1);
}

TEST(RadioBus, ByteExchangeWhileSelectedTakesEightBitTimes) {
  Chip c;
  c.to_48mhz();
  c.radio_out_of_reset();
  EXPECT_FALSE(c.radio->reset_held);
  c.radio_bus_config();
  c.wr(PWR_SUBGHZSPICR, 0);
  EXPECT_TRUE(c.radio->selected);
  ns_t t0 = c.m->clock().now();
  c.m->write(SPI_DR, 0xC0, 1);
  EXPECT_EQ(c.rd(SPI_SR) & 1u, 0u);
  ASSERT_TRUE(c.wait(SPI_SR, 1, 1));
  EXPECT_NEAR(static_cast<double>(c.m->clock().now() - t0), 667, 1);  // 8 bits at 12 MHz
  EXPECT_EQ(c.m->read(SPI_DR, 1), 0xA1u);
  c.wr(PWR_SUBGHZSPICR, 0x8000);
  EXPECT_FALSE(c.radio->selected);
  c.m->write(SPI_DR, 0x00, 1);  // nobody selected
  EXPECT_EQ(c.radio->sent.size(), 1u);
  ASSERT_EQ(c.of("hw_violation").size(), 1u);
  c.radio->busy_line = true;
  EXPECT_EQ(c.rd(PWR_SR2) & 2u, 2u);
}

// Settings the radio bus needs on the chip: a set-up that a lenient model
// would let through is reported, and behaves as the chip would.
TEST(RadioBus, FramingTheRadioCannotUseIsReported) {
  struct Case {
    const char *name;
    uint32_t cr1, cr2;
    const char *what;  // part of the report; nullptr: clean
    bool rxne;         // one byte raises RXNE
  } cases[] = {
      {"as the radio needs it", 0x034C, 0x1700, nullptr, true},
      {"16-bit receive threshold", 0x034C, 0x0700, "FRXTH", false},
      {"16-bit frames", 0x034C, 0x1F00, "8-bit frames", true},
      {"clock phase 1", 0x034D, 0x1700, "mode 0", true},
      {"LSB first", 0x03CC, 0x1700, "MSB first", true},
      {"SSI low", 0x024C, 0x1700, "mode fault", false},
      {"hardware NSS", 0x014C, 0x1700, "mode fault", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Chip c;
    c.to_48mhz();
    c.set(RCC_APB3ENR, 1);
    c.wr(SPI_CR1, k.cr1 & ~0x40u);
    c.wr(SPI_CR2, k.cr2);
    c.wr(SPI_CR1, k.cr1);
    c.wr(PWR_SUBGHZSPICR, 0);
    c.m->write(SPI_DR, 0x80, 1);
    c.run_for(10 * kUs);
    EXPECT_EQ((c.rd(SPI_SR) & 1u) != 0, k.rxne);
    const auto v = c.of("hw_violation");
    if (k.what == nullptr) {
      EXPECT_TRUE(v.empty());
      continue;
    }
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0]->get("what")->find(k.what), std::string::npos) << *v[0]->get("what");
  }
  // A mode fault leaves the bus off and out of master mode, as read back.
  Chip c;
  c.wr(SPI_CR1, 0x024C);
  EXPECT_EQ(c.rd(SPI_CR1), 0x0208u);
}

// A reset that comes while the node holds the radio selected (a watchdog
// reset in the middle of a command) releases the chip select with the rest of
// PWR: the first command of the next boot reaches the radio whole, not glued
// to the remains of the last one.
TEST(RadioBus, AResetInTheMiddleOfACommandEndsIt) {
  Chip c;
  c.m->set_radio(make_sx126x_model(c.m->clock(), c.events));
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    c.to_48mhz();
    c.radio_out_of_reset();
    c.radio_bus_config();
    c.wr(PWR_SUBGHZSPICR, 0);  // held low: wakes the radio
    c.run_for(30 * kUs);
    c.wr(PWR_SUBGHZSPICR, 0x8000);
    ASSERT_TRUE(c.wait(PWR_SR2, 2, 0, 10 * kMs));
    c.wr(PWR_SUBGHZSPICR, 0);
    c.m->write(SPI_DR, 0x80, 1);  // SetStandby
    ASSERT_TRUE(c.wait(SPI_SR, 1, 1));
    c.m->read(SPI_DR, 1);
    if (boot == 0) c.m->reset(ResetCause::watchdog);  // before its parameter
  }
  c.m->write(SPI_DR, 0x00, 1);
  ASSERT_TRUE(c.wait(SPI_SR, 1, 1));
  c.wr(PWR_SUBGHZSPICR, 0x8000);
  const auto cmds = c.of("radio_cmd");
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(*cmds.back()->get("hex"), "\"80 00\"");
  for (const Event *e : c.of("radio_error")) ADD_FAILURE() << e->to_json();
}

// ----------------------------------------------- exceptions and the seam --

struct SeamFixture : ::testing::Test {
  static SeamFixture *self;
  void SetUp() override {
    self = this;
    seam_attach(chip.m.get());
    seam().on_stop = nullptr;
    seam().stop_at = Machine::kNever;
    vectors.assign(kNumExceptions, nullptr);
    vectors[kExcSysTick] = [] { self->on(kExcSysTick); };
    vectors[kExcIrq0 + kIrqUsart1] = [] { self->on(kExcIrq0 + kIrqUsart1); };
    vectors[kExcIrq0 + kIrqRadio] = [] { self->on(kExcIrq0 + kIrqRadio); };
    sim_hw_attach_vectors(vectors.data(), static_cast<unsigned>(vectors.size()));
  }
  void TearDown() override {
    seam_attach(nullptr);
    self = nullptr;
  }
  void on(int exc) {
    log.push_back(exc);
    times.push_back(chip.m->clock().now());
    depth.push_back(nest++);
    if (handler) handler(exc);
    --nest;
  }
  void poll_until(ns_t t) {
    while (chip.m->clock().now() < t) sim_hw_poll();
  }
  void systick_1ms(int prio) {
    chip.to_48mhz();
    sim_hw_write(SCB_SHPR3 + 3, static_cast<uint32_t>(prio << 4), 1);
    sim_hw_write(SYST_RVR, 47999, 4);
    sim_hw_write(SYST_CSR, 7, 4);
  }
  Chip chip;
  std::vector<sim_hw_handler_t> vectors;
  std::vector<int> log, depth;
  std::vector<ns_t> times;
  int nest = 0;
  std::function<void(int)> handler;
};
SeamFixture *SeamFixture::self = nullptr;

TEST_F(SeamFixture, SysTickPeriodFollowsLoadAndClockSource) {
  systick_1ms(15);
  ns_t t0 = chip.m->clock().now();
  poll_until(t0 + 10 * kMs + 10 * kUs);
  ASSERT_EQ(log.size(), 10u);
  EXPECT_NEAR(static_cast<double>(times[9] - times[8]), 1e6, 300);
  log.clear();
  times.clear();
  sim_hw_write(SYST_CSR, 3, 4);  // HCLK/8: 8 ms
  poll_until(chip.m->clock().now() + 80 * kMs);
  ASSERT_GE(log.size(), 3u);
  EXPECT_NEAR(static_cast<double>(times[2] - times[1]), 8e6, 300);
}

TEST_F(SeamFixture, WaitingIsSkippedNotSpun) {
  systick_1ms(15);
  uint64_t a0 = seam().accesses;
  poll_until(chip.m->clock().now() + kS + 10 * kUs);
  // Two or three polls per tick, not a poll per access cost (~12 million).
  EXPECT_LT(seam().accesses - a0, 5000u);
  EXPECT_EQ(log.size(), 1000u);
}

// A loop that polls a register the hardware is not about to change may be a
// delay counted in polls: it keeps its length. One waiting on a transfer in
// flight is skipped to the transfer's end.
TEST_F(SeamFixture, RegisterLoopsAreSkippedOnlyWhileThePeripheralSettles) {
  systick_1ms(15);
  ns_t t0 = chip.m->clock().now();
  for (int i = 0; i < 1000; ++i) (void)sim_hw_read(PWR_SR2, 4);
  EXPECT_EQ(chip.m->clock().now() - t0, 1000 * chip.m->access_ns());

  chip.set(RCC_APB1ENR1, 1u << 17);
  sim_hw_write(USART2 + U_BRR, 417, 4);
  sim_hw_write(USART2 + U_CR1, 0xD, 4);
  uint64_t a0 = seam().accesses;
  for (int i = 0; i < 20; ++i) {
    while (!(sim_hw_read(USART2 + U_ISR, 4) & (1u << 7))) {
    }
    sim_hw_write(USART2 + U_TDR, 'a' + i, 4);
  }
  while (!(sim_hw_read(USART2 + U_ISR, 4) & (1u << 6))) {
  }
  EXPECT_LT(seam().accesses - a0, 400u);  // not ~1000 polls per byte
}

TEST_F(SeamFixture, ASkippedWaitEndsRightAfterTheEvent) {
  chip.to_48mhz();
  chip.set(RCC_APB2ENR, 1u << 14);
  Recorder dev(chip.m->clock());
  chip.m->attach_meter(&dev);
  sim_hw_write(USART1 + U_BRR, 5000, 4);
  sim_hw_write(USART1 + U_CR1, 0xD, 4);
  sim_hw_write(USART1 + U_TDR, 0x42, 4);
  while (!(sim_hw_read(USART1 + U_ISR, 4) & (1u << 6))) {
  }
  ASSERT_EQ(dev.times.size(), 1u);
  ns_t late = chip.m->clock().now() - dev.times[0];
  EXPECT_LT(late, 500u);  // a few accesses, not a tick
}

TEST_F(SeamFixture, PreemptionByPriorityAndPrimask) {
  systick_1ms(15);
  sim_hw_write(NVIC_IPR + kIrqUsart1, 0x00, 1);
  sim_hw_write(NVIC_ISER1, 1u << (kIrqUsart1 - 32), 4);
  // Inside SysTick (15), USART1 (0) pre-empts at once.
  handler = [](int exc) {
    if (exc == kExcSysTick && self->log.size() == 1) sim_hw_write(NVIC_ISPR1, 1u << (kIrqUsart1 - 32), 4);
  };
  poll_until(chip.m->clock().now() + kMs + 10 * kUs);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], kExcIrq0 + kIrqUsart1);
  EXPECT_EQ(depth[1], 1);  // nested
  // Inside USART1 (0), SysTick (15) waits for the return.
  log.clear();
  depth.clear();
  handler = [](int exc) {
    if (exc == kExcIrq0 + kIrqUsart1) self->poll_until(self->chip.m->clock().now() + 3 * kMs);
  };
  // Both pending when PRIMASK opens: the higher priority goes first.
  sim_hw_set_primask(1);
  poll_until(chip.m->clock().now() + 2 * kMs);
  sim_hw_write(NVIC_ISPR1, 1u << (kIrqUsart1 - 32), 4);
  ASSERT_TRUE(log.empty());
  sim_hw_set_primask(0);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], kExcIrq0 + kIrqUsart1);
  EXPECT_EQ(log[1], kExcSysTick);
  EXPECT_EQ(depth[1], 0);
  // PRIMASK holds everything back; clearing it delivers at once.
  handler = nullptr;
  log.clear();
  sim_hw_set_primask(1);
  sim_hw_write(NVIC_ISPR1, 1u << (kIrqUsart1 - 32), 4);
  EXPECT_TRUE(log.empty());
  sim_hw_set_primask(0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], kExcIrq0 + kIrqUsart1);
}

TEST_F(SeamFixture, UsartLineIsLevelSensitive) {
  chip.to_48mhz();
  chip.set(RCC_APB2ENR, 1u << 14);
  sim_hw_write(USART1 + U_BRR, 5000, 4);
  sim_hw_write(USART1 + U_CR1, 0xD | (1u << 5), 4);  // RXNEIE
  sim_hw_write(NVIC_ISER1, 1u << (kIrqUsart1 - 32), 4);
  int calls = 0;
  handler = [&calls](int) {
    if (++calls == 3) sim_hw_read(USART1 + U_RDR, 4);  // only the third call clears the cause
  };
  uint8_t b = 7;
  chip.m->meter_line().to_node(&b, 1);
  poll_until(chip.m->clock().now() + 2 * kMs);
  EXPECT_EQ(calls, 3);
}

TEST_F(SeamFixture, RadioInterruptReachesTheCoreOnlyThroughTheExtiMask) {
  sim_hw_write(NVIC_ISER1, 1u << (kIrqRadio - 32), 4);
  chip.radio->raise_irq(true);
  sim_hw_poll();
  EXPECT_TRUE(log.empty());
  handler = [](int) { self->chip.radio->raise_irq(false); };
  sim_hw_write(EXTI_IMR2, 1u << 12, 4);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], kExcIrq0 + kIrqRadio);
}

TEST_F(SeamFixture, SystemResetRequestNeedsTheKey) {
  sim_hw_write(SCB_AIRCR, 0x00000004, 4);
  EXPECT_EQ(chip.m->reset_request(), ResetCause::none);
  EXPECT_EQ(chip.of("hw_violation").size(), 1u);
  chip.m->write(SCB_AIRCR, 0x05FA0304, 4);
  EXPECT_EQ(chip.m->reset_request(), ResetCause::software);
  EXPECT_EQ(chip.rd(SCB_AIRCR), 0xFA050300u);
  chip.m->reset(ResetCause::software);
  EXPECT_EQ(chip.rd(RCC_CSR) >> 28 & 1u, 1u);  // SFTRSTF
  EXPECT_EQ(chip.rd(SCB_AIRCR), 0xFA050000u);
  ASSERT_EQ(chip.of("reset").size(), 1u);
  EXPECT_EQ(*chip.of("reset")[0]->get("cause"), "\"software\"");
}

}  // namespace
