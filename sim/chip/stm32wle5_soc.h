// The STM32WLE5 as the simulator builds it: the address map, the models it
// holds and the state the Machine keeps beside them (the clock tree, the
// address windows). Register addresses are defined here independently of the
// firmware's own map, so a slip in either one shows up as a bus_error or a
// misbehaving model rather than two matching mistakes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "dbgmcu.h"
#include "exti.h"
#include "flash.h"
#include "gpio.h"
#include "iwdg.h"
#include "model.h"
#include "nvic.h"
#include "pwr.h"
#include "rcc.h"
#include "sim/machine.h"
#include "subghzspi.h"
#include "systick.h"
#include "usart.h"

namespace sim {

// Base addresses (reference manual memory map).
namespace addr {
constexpr uint32_t kIwdg = 0x40003000u;
constexpr uint32_t kUsart2 = 0x40004400u;
constexpr uint32_t kUsart1 = 0x40013800u;
constexpr uint32_t kGpioA = 0x48000000u;
constexpr uint32_t kGpioB = 0x48000400u;
constexpr uint32_t kGpioC = 0x48000800u;
constexpr uint32_t kGpioH = 0x48001C00u;
constexpr uint32_t kRcc = 0x58000000u;
constexpr uint32_t kPwr = 0x58000400u;
constexpr uint32_t kExti = 0x58000800u;
constexpr uint32_t kFlash = 0x58004000u;
constexpr uint32_t kSubGhzSpi = 0x58010000u;
constexpr uint32_t kScs = 0xE000E000u;
constexpr uint32_t kSysTick = 0xE000E010u;
constexpr uint32_t kNvic = 0xE000E100u;
constexpr uint32_t kScb = 0xE000ED00u;
constexpr uint32_t kDbgmcu = 0xE0042000u;
}  // namespace addr

struct Machine::Impl {
  explicit Impl(Machine &m, const MachineConfig &cfg, std::unique_ptr<RadioModel> radio);
  ~Impl();

  Machine &m;
  MachineConfig cfg;
  Clock clock;
  std::unique_ptr<RadioModel> radio;

  std::unique_ptr<RccModel> rcc;
  std::unique_ptr<PwrModel> pwr;
  std::unique_ptr<FlashModel> flash;
  std::unique_ptr<ExtiModel> exti;
  std::unique_ptr<GpioModel> gpio[4];  // A, B, C, H
  std::unique_ptr<UsartModel> usart1, usart2;
  std::unique_ptr<IwdgModel> iwdg;
  std::unique_ptr<SysTickModel> systick;
  std::unique_ptr<NvicModel> nvic;
  std::unique_ptr<SubGhzSpiModel> spi;
  std::unique_ptr<DbgModel> dbg;
  std::unique_ptr<LineImpl> line1, line2;

  struct Window {
    uint32_t base, size;
    Model *model;
  };
  std::array<Window, 18> windows{};
  size_t nwindows = 0;
  Model *find(uint32_t a, uint32_t *off);
  bool settling(uint32_t a);

  // Clock tree, recomputed whenever RCC changes.
  uint32_t sysclk = 4000000, hclk = 4000000, hclk3 = 4000000, pclk1 = 4000000, pclk2 = 4000000;
  double sysclk_scale = 1.0;  // the clocks above are nominal; the MSI's error is applied where time is derived
  void clocks_changed();
  // Reports each ordering rule once when it becomes broken.
  void check_clock_rules();
  uint32_t broken_rules = 0;

  void radio_irq_changed();
  void reset_models();
};

}  // namespace sim
