// The simulated chip as a whole: reset values, the bus, the clock tree and its
// ordering rules, and the faults the machine can be told to have.
#include "chip_fixture.h"

namespace {

TEST(Bus, ResetValuesAsTheReferenceManualGivesThem) {
  Chip c;
  struct {
    uint32_t addr, value;
  } table[] = {
      {RCC_CR, 0x00000063},      {RCC_CFGR, 0x00070000}, {PWR_CR1, 0x00000200},  {FLASH_ACR, 0x00000600},
      {GPIOA, 0xABFFFFFF},       {GPIOB, 0xFFFFFEBF},    {IWDG_RLR, 0x00000FFF}, {SPI_SR, 0x00000002},
      {PWR_SUBGHZSPICR, 0x8000}, {SYST_CSR, 0},          {RCC_APB2ENR, 0},       {0x58000050, 0x02080000},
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
  EXPECT_EQ(errs[0]->get_str("addr"), "0x40020000");
  EXPECT_EQ(errs[0]->get_int("size"), 4);
  EXPECT_EQ(errs[0]->get_str("op"), "read");
  EXPECT_EQ(errs[1]->get_str("addr"), "0x58000604");
  EXPECT_EQ(errs[1]->get_str("op"), "write");
}

// An access nothing answers names what the chip has there: an unmodelled
// block, the bus it would sit on, or the modelled block whose offset it missed.
TEST(Bus, AnUnansweredAccessNamesTheBlockThere) {
  struct {
    uint32_t addr;
    const char *block;
  } table[] = {
      {0x40008000, "LPUART1"},
      {0x40005000, "APB1"},
      {0x40020000, "AHB1"},
      {0x58000604, "PWR"},
      {0x5801F000, "APB3"},
      {0x50000000, "peripheral space"},
      {0xE000E020, "system control space"},
      {0xE0001000, "private peripheral bus"},
  };
  for (auto &t : table) {
    Chip c;
    EXPECT_EQ(c.m->read(t.addr, 4), 0u);
    auto errs = c.of("bus_error");
    ASSERT_EQ(errs.size(), 1u) << std::hex << t.addr;
    EXPECT_EQ(errs[0]->get_str("block", "(none)"), t.block) << std::hex << t.addr;
  }
  // Outside every window there is no name to give.
  Chip c;
  c.m->read(0x30000000, 4);
  ASSERT_EQ(c.of("bus_error").size(), 1u);
  EXPECT_FALSE(c.of("bus_error")[0]->has("block"));
}

// SysTick's block lies inside the system control space: its four words go
// to the timer, the words around them to the NVIC/SCB model.
TEST(Bus, SysTickAnswersInsideTheSystemControlSpace) {
  Chip c;
  c.wr(SYST_RVR, 0x123456);
  EXPECT_EQ(c.rd(SYST_RVR), 0x123456u);
  EXPECT_EQ(c.rd(0xE000E01C), 0x80000000u);  // CALIB: no reference clock
  EXPECT_EQ(c.rd(0xE000E004), 1u);           // ICTR, the NVIC's
  c.wr(0xE000E008, 0x5);                     // ACTLR
  EXPECT_EQ(c.rd(0xE000E008), 0x5u);
  EXPECT_EQ(c.rd(0xE000ED00), 0x410FC241u);  // CPUID
  c.wr(NVIC_ISER1, 1u << (kIrqUsart1 - 32));
  EXPECT_EQ(c.rd(0xE000E184), 1u << (kIrqUsart1 - 32));  // ICER1 reads the enables
  EXPECT_TRUE(c.of("bus_error").empty());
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
      {"48 MHz before the wait states", [](Chip &c) { c.wr(RCC_CR, (c.rd(RCC_CR) & ~0xF0u) | 0xB0u | 8u); },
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
    for (const Event *e : c.of("hw_violation")) found |= e->get_str("what").find(k.what) != std::string::npos;
    EXPECT_TRUE(found) << k.name;
  }
}

TEST(Clocks, PrescalersAndKernelClockSetTheUsartPace) {
  struct Case {
    uint32_t ccipr, presc, cr1_extra, brr, cfgr_ppre2;
    ns_t byte_ns;
  } cases[] = {
      {0, 0, 0, 5000, 0, 1041667},           // PCLK2 48 MHz, 16x
      {0, 0, 1u << 15, 0x2710, 0, 1041667},  // 8x oversampling
      {0, 2, 0, 1250, 0, 1041667},           // kernel clock /4
      {0, 0, 0, 2500, 4u << 11, 1041667},    // PCLK2 = HCLK/2
      {1, 0, 0, 5000, 4u << 11, 1041667},    // SYSCLK selected, APB2 prescaler irrelevant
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

// An MSI running 1% fast speeds up a port clocked from PCLK or SYSCLK (which
// it drives) and leaves one on HSI16 at its nominal pace.
TEST(Clocks, AnOffNominalMsiMovesOnlyThePortsItClocks) {
  struct Case {
    uint32_t ccipr, brr;
    double kernel_hz, scale;
  } cases[] = {
      {0, 417, 4e6, 1.01},   // PCLK2 (from the MSI at 4 MHz)
      {1, 417, 4e6, 1.01},   // SYSCLK
      {2, 1667, 16e6, 1.0},  // HSI16
  };
  for (auto &k : cases) {
    MachineConfig cfg;
    cfg.msi_ppm = 10000;
    Chip c(cfg);
    Recorder dev(c.m->clock());
    c.m->attach_meter(&dev);
    c.wr(RCC_CCIPR, k.ccipr);
    c.set(RCC_APB2ENR, 1u << 14);
    c.wr(USART1 + U_BRR, k.brr);
    c.wr(USART1 + U_CR1, 0xD);
    ns_t t0 = c.m->clock().now();
    c.wr(USART1 + U_TDR, 0x55);
    ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 6, 1u << 6));
    ASSERT_EQ(dev.times.size(), 1u);
    const double want = 10.0 * k.brr / k.kernel_hz * 1e9 / k.scale;
    EXPECT_NEAR(static_cast<double>(dev.times[0] - t0), want, 2.0) << "CCIPR " << k.ccipr;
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

}  // namespace
