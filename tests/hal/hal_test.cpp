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
  ns_t now() const { return m->clock().now(); }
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

}  // namespace
