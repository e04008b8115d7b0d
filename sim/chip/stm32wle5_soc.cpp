// The chip put together: its models, their address windows and the lines
// between them, and the reset that puts every model back.
#include "stm32wle5_soc.h"

#include "sim/observer.h"

namespace sim {

Machine::Impl::Impl(Machine &mach, const MachineConfig &c, std::unique_ptr<RadioModel> r)
    : m(mach), cfg(c), radio(std::move(r)) {}
Machine::Impl::~Impl() = default;

Model *Machine::Impl::find(uint32_t a, uint32_t *off) {
  for (size_t i = 0; i < nwindows; ++i) {
    const Window &w = windows[i];
    if (a - w.base < w.size) {
      *off = a - w.base;
      return w.model;
    }
  }
  return nullptr;
}

bool Machine::Impl::settling(uint32_t a) {
  uint32_t off = 0;
  Model *mdl = find(a, &off);
  return mdl && mdl->settling(off & ~3u);
}

void Machine::Impl::radio_irq_changed() {
  nvic->set_level(kIrqRadio, radio && radio->irq() && exti->radio_irq_unmasked());
  if (m.observer() && radio) m.observer()->radio_irq(clock.now(), radio->irq());
}

void Machine::Impl::reset_models() {
  rcc->reset();
  pwr->reset();
  flash->reset();
  exti->reset();
  for (auto &g : gpio) g->reset();
  usart1->reset();
  usart2->reset();
  iwdg->reset();
  systick->reset();
  nvic->reset();
  spi->reset();
  dbg->reset();
  broken_rules = 0;
  clocks_changed();
  if (radio) {
    radio->set_reset(true);
    radio->select(pwr->nss_asserted());  // PWR's reset released the chip select
  }
  radio_irq_changed();
}

Machine::Machine(const MachineConfig &config, EventSink &events, std::unique_ptr<RadioModel> radio)
    : events_(events), impl_(new Impl(*this, config, std::move(radio))), clock_(&impl_->clock) {
  Impl &I = *impl_;
  I.nvic.reset(new NvicModel(*this));  // the others drive its lines from their reset
  I.rcc.reset(new RccModel(*this));
  I.pwr.reset(new PwrModel(*this));
  I.flash.reset(new FlashModel(*this));
  I.exti.reset(new ExtiModel(*this));
  I.gpio[0].reset(new GpioModel(*this, 'A', 0xABFFFFFFu, 0x0C000000u, 0x64000000u));
  I.gpio[1].reset(new GpioModel(*this, 'B', 0xFFFFFEBFu, 0x000000C0u, 0x00000100u));
  I.gpio[2].reset(new GpioModel(*this, 'C', 0xFC003FFFu, 0, 0));
  I.gpio[3].reset(new GpioModel(*this, 'H', 0x000000C0u, 0, 0));
  I.usart1.reset(new UsartModel(*this, 1));
  I.usart2.reset(new UsartModel(*this, 2));
  I.iwdg.reset(new IwdgModel(*this));
  I.systick.reset(new SysTickModel(*this));
  I.spi.reset(new SubGhzSpiModel(*this));
  I.dbg.reset(new DbgModel(*this));
  I.line1.reset(new LineImpl(*this, *I.usart1, 9600));
  I.line2.reset(new LineImpl(*this, *I.usart2, 115200));
  I.usart1->set_line(I.line1.get());
  I.usart2->set_line(I.line2.get());
  auto add = [&I](uint32_t base, uint32_t size, Model *mdl) { I.windows[I.nwindows++] = {base, size, mdl}; };
  // Most used first: the scan is linear.
  add(addr::kUsart2, UsartModel::kWindowSize, I.usart2.get());
  add(addr::kUsart1, UsartModel::kWindowSize, I.usart1.get());
  add(addr::kPwr, PwrModel::kWindowSize, I.pwr.get());
  add(addr::kSubGhzSpi, SubGhzSpiModel::kWindowSize, I.spi.get());
  add(addr::kRcc, RccModel::kWindowSize, I.rcc.get());
  add(addr::kSysTick, SysTickModel::kWindowSize, I.systick.get());
  add(addr::kScs, NvicModel::kWindowSize, I.nvic.get());  // the rest of the system control space
  add(addr::kIwdg, IwdgModel::kWindowSize, I.iwdg.get());
  add(addr::kExti, ExtiModel::kWindowSize, I.exti.get());
  add(addr::kFlash, FlashModel::kWindowSize, I.flash.get());
  add(addr::kGpioA, GpioModel::kWindowSize, I.gpio[0].get());
  add(addr::kGpioB, GpioModel::kWindowSize, I.gpio[1].get());
  add(addr::kGpioC, GpioModel::kWindowSize, I.gpio[2].get());
  add(addr::kGpioH, GpioModel::kWindowSize, I.gpio[3].get());
  add(addr::kDbgmcu, DbgModel::kWindowSize, I.dbg.get());
  if (I.radio) I.radio->on_irq_change = [this] { impl_->radio_irq_changed(); };
  I.reset_models();
}

Machine::~Machine() {
  if (impl_->radio) impl_->radio->on_irq_change = nullptr;
}

}  // namespace sim
