// The platform layer of the firmware (the host build's libfw-3p-tcxo) on the
// simulated chip, called directly from the test: each test brings the chip
// up as the start-up does and then exercises one service. ctest runs every
// test in a process of its own, so the firmware's globals start fresh.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_radio.h"
#include "main.h"
#include "sim/machine.h"
#include "sim/seam.h"
#include "stm32wlxx_hal.h"
#include "gpio.h"
#include "subghz.h"
#include "sx126x.h"
#include "usart.h"

using namespace sim;

extern "C" {
extern const sim_hw_handler_t g_pfnVectors[];
extern volatile bool sensor_rx_flag;
}

namespace {

struct Device : SerialDevice {
  void from_node(uint8_t b) override {
    bytes.push_back(b);
    times.push_back(clock ? clock->now() : 0);
  }
  const Clock *clock = nullptr;
  std::vector<uint8_t> bytes;
  std::vector<ns_t> times;
};

struct Hal : ::testing::Test {
  void boot(MachineConfig cfg = {}) {
    m = std::make_unique<Machine>(cfg, events, std::make_unique<FakeRadio>());
    seam_attach(m.get());
    seam().on_stop = nullptr;
    seam().stop_at = Machine::kNever;
    sim_hw_attach_vectors(g_pfnVectors, 78);
    meter.clock = console.clock = &m->clock();
    m->attach_meter(&meter);
    m->attach_console(&console);
    ASSERT_EQ(HAL_Init(), HAL_OK);
    SystemClock_Config();
    MX_GPIO_Init();
  }
  void TearDown() override { seam_attach(nullptr); }
  // Looking at the clock from the firmware's side: any run of credited ticks
  // is brought to account first.
  ns_t now() const {
    seam_sync();
    return m->clock().now();
  }
  // Let simulated time pass as the main loop does: polling the tick.
  void idle(ns_t dt) {
    ns_t end = now() + dt;
    while (now() < end) (void)HAL_GetTick();
  }
  EventRecorder events;
  std::unique_ptr<Machine> m;
  Device meter, console;
};

TEST_F(Hal, ClockConfigurationEndsAtFortyEightMegahertzInTheRightOrder) {
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  m = std::make_unique<Machine>(MachineConfig{}, events, std::make_unique<FakeRadio>());
  m->bus_trace = [&writes](uint32_t a, uint32_t v, unsigned, bool w) {
    if (w) writes.emplace_back(a, v);
  };
  seam_attach(m.get());
  seam().stop_at = Machine::kNever;
  sim_hw_attach_vectors(g_pfnVectors, 78);
  ASSERT_EQ(HAL_Init(), HAL_OK);
  EXPECT_EQ(SystemCoreClock, 4000000u);
  SystemClock_Config();
  EXPECT_EQ(m->sysclk_hz(), 48000000u);
  EXPECT_EQ(m->hclk3_hz(), 48000000u);
  EXPECT_EQ(SystemCoreClock, 48000000u);
  EXPECT_EQ(m->read(0x58004000, 4) & 7u, 2u);  // two wait states
  size_t vos = writes.size(), range = writes.size();
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].first == 0x58000400 && vos == writes.size()) vos = i;
    if (writes[i].first == 0x58000000 && ((writes[i].second >> 4) & 0xF) == 0xB && range == writes.size()) range = i;
  }
  ASSERT_LT(range, writes.size());
  EXPECT_LT(vos, range) << "the regulator field is written before the MSI range changes";
  EXPECT_EQ((m->read(0x58000400, 4) >> 9) & 3u, 1u);
  for (const Event &e : events.events) EXPECT_NE(e.kind, "hw_violation") << e.to_json();
  // The tick now counts milliseconds of the 48 MHz clock.
  uint32_t t0 = HAL_GetTick();
  idle(kS);
  EXPECT_NEAR(static_cast<double>(HAL_GetTick() - t0), 1000.0, 1.0);
}

TEST_F(Hal, DelayLastsNToNPlusOneMilliseconds) {
  boot();
  for (uint32_t n : {0u, 1u, 7u, 100u, 5000u}) {
    for (ns_t phase : {ns_t(0), 300 * kUs, 999 * kUs}) {
      idle(phase);
      ns_t t0 = now();
      HAL_Delay(n);
      ns_t took = now() - t0;
      EXPECT_GE(took, n * kMs) << n;
      EXPECT_LE(took, (n + 1) * kMs + 5 * kUs) << n;
    }
  }
}

TEST_F(Hal, EightByteRequestAtNineThousandSixHundredBaud) {
  boot();
  MX_USART1_UART_Init();
  const uint8_t req[8] = {0x01, 0x04, 0x00, 0x00, 0x00, 0x4A, 0x70, 0x3F};
  ns_t t0 = now();
  ASSERT_EQ(HAL_UART_Transmit(&huart1, req, 8, 100), HAL_OK);
  ns_t took = now() - t0;
  EXPECT_EQ(meter.bytes, std::vector<uint8_t>(req, req + 8));
  EXPECT_NEAR(static_cast<double>(took), 8.333e6, 0.02e6);
  for (const Event &e : events.events) EXPECT_NE(e.kind, "hw_violation") << e.to_json();
}

TEST_F(Hal, ReceptionByInterruptCompletesAfterExactlySizeBytes) {
  boot();
  MX_USART1_UART_Init();
  uint8_t buf[8] = {};
  sensor_rx_flag = false;
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, buf, 5), HAL_OK);
  EXPECT_EQ(HAL_UART_Receive_IT(&huart1, buf, 5), HAL_BUSY);
  const uint8_t data[6] = {10, 20, 30, 40, 50, 60};
  m->meter_line().to_node(data, 4);
  idle(10 * kMs);
  EXPECT_FALSE(sensor_rx_flag);
  m->meter_line().to_node(data + 4, 2);
  idle(10 * kMs);
  EXPECT_TRUE(sensor_rx_flag);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), std::vector<uint8_t>({10, 20, 30, 40, 50, 0}));
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_READY);
}

TEST_F(Hal, OverrunEndsTheReceptionWithoutTheCallback) {
  boot();
  MX_USART1_UART_Init();
  uint8_t buf[8] = {};
  sensor_rx_flag = false;
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, buf, 5), HAL_OK);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  __disable_irq();  // the interrupt cannot keep up
  m->meter_line().to_node(data, 3);
  idle(5 * kMs);
  __enable_irq();
  idle(kMs);
  EXPECT_FALSE(sensor_rx_flag);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_READY);
  EXPECT_NE(huart1.ErrorCode, 0u);
  // The port receives again once re-armed.
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, buf, 2), HAL_OK);
  m->meter_line().to_node(data, 2);
  idle(5 * kMs);
  EXPECT_TRUE(sensor_rx_flag);
}

TEST_F(Hal, TransmitTimeOutCancelsAnArmedReception) {
  MachineConfig cfg;
  cfg.faults.console_tx_never_completes = true;
  boot(cfg);
  MX_USART2_UART_Init();
  uint8_t buf[4];
  ASSERT_EQ(HAL_UART_Receive_IT(&huart2, buf, 4), HAL_OK);
  ns_t t0 = now();
  const uint8_t msg[3] = {'a', 'b', 'c'};
  EXPECT_EQ(HAL_UART_Transmit(&huart2, msg, 3, 20), HAL_TIMEOUT);
  ns_t took = now() - t0;
  EXPECT_GE(took, 20 * kMs);
  EXPECT_LE(took, 22 * kMs);
  EXPECT_EQ(huart2.RxState, HAL_UART_STATE_READY);
  EXPECT_EQ(HAL_UART_Receive_IT(&huart2, buf, 4), HAL_OK);  // free to arm again
}

// Out of reset the radio sleeps; the bring-up wakes it by holding the chip
// select until the radio drops BUSY, far past the 20 us minimum, and the
// radio takes commands right after. A radio that never drops BUSY is let go
// after the bounded wait, with the busy-line error and the select released.
TEST_F(Hal, RadioWakeHoldsTheChipSelectUntilBusyFalls) {
  boot();
  m->set_radio(std::make_unique<Sx126xModel>(m->clock(), events));
  auto &radio = static_cast<Sx126xModel &>(m->radio());
  SUBGHZ_HandleTypeDef h = {};
  h.Init.BaudratePrescaler = SUBGHZSPI_BAUDRATEPRESCALER_4;
  const ns_t t0 = now();
  ASSERT_EQ(HAL_SUBGHZ_Init(&h), HAL_OK);
  EXPECT_FALSE(radio.asleep());
  EXPECT_GE(radio.last_select_low(), Sx126xModel::kWakeCold);
  EXPECT_LE(radio.last_select_low(), Sx126xModel::kWakeCold + 5 * kUs) << "released soon after BUSY fell";
  EXPECT_LE(now() - t0, Sx126xModel::kWakeCold + 20 * kUs);
  uint8_t mode = RADIO_SET_STANDBY;
  EXPECT_EQ(HAL_SUBGHZ_ExecSetCmd(&h, RADIO_SET_STANDBY, &mode, 1), HAL_OK);
  EXPECT_TRUE(radio.errors().empty()) << radio.errors().front();
}

TEST_F(Hal, RadioThatNeverWakesIsLetGoWithTheBusyError) {
  boot();
  auto &radio = static_cast<FakeRadio &>(m->radio());
  radio.busy_line = true;
  SUBGHZ_HandleTypeDef h = {};
  h.Init.BaudratePrescaler = SUBGHZSPI_BAUDRATEPRESCALER_4;
  const ns_t t0 = now();
  EXPECT_EQ(HAL_SUBGHZ_Init(&h), HAL_ERROR);
  EXPECT_EQ(h.ErrorCode & HAL_SUBGHZ_ERROR_RF_BUSY, HAL_SUBGHZ_ERROR_RF_BUSY);
  EXPECT_FALSE(radio.selected) << "the select is released";
  // Bounded by a count of polls, not by the tick (the radio driver calls in
  // with interrupts masked): at least the time-out on any core clock.
  EXPECT_GE(now() - t0, SUBGHZ_BUSY_TIMEOUT_MS * kMs);
  EXPECT_TRUE(radio.sent.empty()) << "no command to a radio that is not awake";
}

// The watchdog's set-up waits until the new prescaler and reload are taken,
// which the model makes as slow as a part can be (LSI at 29.5 kHz, /256):
// the wait still covers it, and the counter runs at the new settings after.
TEST_F(Hal, WatchdogSetUpOutwaitsTheSlowestUpdate) {
  boot();
  IWDG_HandleTypeDef h = {};
  h.Instance = IWDG;
  h.Init.Prescaler = IWDG_PRESCALER_256;
  h.Init.Window = IWDG_WINDOW_DISABLE;
  h.Init.Reload = 4095U;
  const ns_t t0 = now();
  ASSERT_EQ(HAL_IWDG_Init(&h), HAL_OK);
  const ns_t took = now() - t0;
  EXPECT_GE(took, 5 * 256 * 33899);
  EXPECT_LT(took, HAL_IWDG_DEFAULT_TIMEOUT * kMs) << "inside the set-up's own time-out";
  EXPECT_EQ(IWDG->SR, 0u);
  EXPECT_EQ(m->reset_request(), ResetCause::none);
}

}  // namespace
