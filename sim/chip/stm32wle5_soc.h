// The STM32WLE5 as the simulator builds it: the models the map (chip_map.h)
// names, the bus built from that map, the clock tree that feeds the models'
// clock inputs, and the lines between the models.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dbgmcu.h"
#include "exti.h"
#include "flash.h"
#include "gpio.h"
#include "iwdg.h"
#include "model.h"
#include "nvic.h"
#include "pwr.h"
#include "rcc.h"
#include "sim/chip_map.h"
#include "sim/machine.h"
#include "subghzspi.h"
#include "systick.h"
#include "usart.h"

namespace sim {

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
  // The model of each block of the map (null for none).
  Model *models[static_cast<size_t>(chip::Block::count)] = {};

  // The register bus: the map's windows cut into spans that do not overlap,
  // in address order, each answered by the innermost window over it.
  struct Span {
    uint32_t base;
    uint64_t end;
    const chip::Window *window;
    Model *model;  // null: a block or bus nothing is modelled for
  };
  std::vector<Span> spans;
  size_t last_span = 0;  // accesses come in runs to one block
  const Span *span_at(uint32_t a);
  Model *find(uint32_t a, uint32_t *off) {
    const Span *s = span_at(a);
    if (!s || !s->model) return nullptr;
    *off = a - s->window->base;
    return s->model;
  }
  bool settling(uint32_t a);
  void build_bus();
  void connect();

  // Clock tree, recomputed whenever RCC changes.
  uint32_t sysclk = 4000000, hclk = 4000000, hclk3 = 4000000, pclk1 = 4000000, pclk2 = 4000000;
  double sysclk_scale = 1.0;  // the clocks above are nominal; the MSI's error is applied where time is derived
  // Each USART's kernel clock as RCC_CCIPR selects it (PCLK, SYSCLK, HSI16 or
  // LSE), with the error that follows it.
  uint32_t usart_kernel_hz[2] = {4000000, 4000000};
  double usart_kernel_scale[2] = {1.0, 1.0};
  void clocks_changed();
  // Reports each ordering rule once when it becomes broken.
  void check_clock_rules();
  uint32_t broken_rules = 0;

  void radio_irq_changed();
  void reset_models();
};

}  // namespace sim
