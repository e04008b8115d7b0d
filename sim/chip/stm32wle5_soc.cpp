// The chip put together: its models on the bus the map describes, their
// clock inputs and interrupt lines connected from the tables below, and the
// reset that puts every model back.
#include "stm32wle5_soc.h"

#include <algorithm>

#include "sim/observer.h"

namespace sim {

using chip::Block;

namespace {

// Which clock feeds each block, and the RCC enable bit that gates it.
enum class Tree : uint8_t { hclk, hclk3, pclk1, pclk2 };
struct ClockWiring {
  Block block;
  Tree source;
  uint32_t enr, bit;  // enr 0: not gated
};
constexpr ClockWiring kClockWiring[] = {
    {Block::usart1, Tree::pclk2, RccModel::kApb2enr, 1u << 14},
    {Block::usart2, Tree::pclk1, RccModel::kApb1enr1, 1u << 17},
    {Block::gpioa, Tree::hclk, RccModel::kAhb2enr, 1u << 0},
    {Block::gpiob, Tree::hclk, RccModel::kAhb2enr, 1u << 1},
    {Block::gpioc, Tree::hclk, RccModel::kAhb2enr, 1u << 2},
    {Block::gpioh, Tree::hclk, RccModel::kAhb2enr, 1u << 7},
    {Block::subghzspi, Tree::hclk3, RccModel::kApb3enr, 1u << 0},
    {Block::systick, Tree::hclk, 0, 0},  // the core's own clock
};

}  // namespace

Machine::Impl::Impl(Machine &mach, const MachineConfig &c, std::unique_ptr<RadioModel> r)
    : m(mach), cfg(c), radio(std::move(r)) {}
Machine::Impl::~Impl() = default;

void Machine::Impl::build_bus() {
  // Every edge of a window that holds registers (or names a bus) cuts the
  // address space; each piece belongs to the innermost window over it.
  std::vector<uint64_t> cuts;
  // A window at 0x1000..0x2000 with another at 0x1400..0x1500 inside it gives four cuts and three
  // spans: outer, inner, outer. Ends are 64-bit because a window may finish at 0x100000000.
  for (const chip::Window &w : chip::kMap) {
    if (w.kind == chip::Kind::memory) continue;
    cuts.push_back(w.base);
    cuts.push_back(uint64_t{w.base} + w.size);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    // No register window's edge lies inside a piece, so the window at its first address answers
    // for all of it.
    const chip::Window *w = chip::register_window_at(static_cast<uint32_t>(cuts[i]));
    if (!w) continue;
    Model *mdl = models[static_cast<size_t>(w->block)];
    if (!spans.empty() && spans.back().window == w && spans.back().end == cuts[i]) spans.back().end = cuts[i + 1];
    else spans.push_back({static_cast<uint32_t>(cuts[i]), cuts[i + 1], w, mdl});
  }
}

// Tries the span of the previous hit, then searches for the last span that starts at or below the
// address. Null means the address lies before the first span or past the end of the one found, and
// the remembered span stays. The list must not be empty, so build_bus has to run first.
const Machine::Impl::Span *Machine::Impl::span_at(uint32_t a) {
  const Span &last = spans[last_span];
  if (a >= last.base && a < last.end) return &last;
  auto it = std::upper_bound(spans.begin(), spans.end(), a, [](uint32_t x, const Span &s) { return x < s.base; });
  if (it == spans.begin()) return nullptr;
  --it;
  if (a >= it->end) return nullptr;
  last_span = static_cast<size_t>(it - spans.begin());
  return &*it;
}

bool Machine::Impl::settling(uint32_t a) {
  uint32_t off = 0;
  Model *mdl = find(a, &off);
  // Models compare whole register offsets, so a byte access at 0x16 has to ask about 0x14.
  return mdl && mdl->settling(off & ~3u);
}

void Machine::Impl::radio_irq_changed() {
  // The interrupt line needs the radio's request and the EXTI mask together, while the observer is
  // told the radio's own level whatever the mask says.
  nvic->set_line(kExcIrq0 + kIrqRadio, radio && radio->irq() && exti->radio_irq_unmasked());
  if (m.observer() && radio) m.observer()->radio_irq(clock.now(), radio->irq());
}

void Machine::Impl::connect() {
  // The inputs get addresses, not values, so Impl's frequencies and scales and RCC's enable words
  // must stay in place as long as the models use them. A null enable word means the clock is not
  // gated.
  for (const ClockWiring &w : kClockWiring) {
    const uint32_t *hz = w.source == Tree::hclk    ? &hclk
                         : w.source == Tree::hclk3 ? &hclk3
                         : w.source == Tree::pclk1 ? &pclk1
                                                   : &pclk2;
    models[static_cast<size_t>(w.block)]->bus_clock.connect(
        {hz, &sysclk_scale, w.enr ? rcc->enable_word(w.enr) : nullptr, w.bit});
  }
  usart1->kernel_clock.connect({&usart_kernel_hz[0], &usart_kernel_scale[0], nullptr, 0});
  usart2->kernel_clock.connect({&usart_kernel_hz[1], &usart_kernel_scale[1], nullptr, 0});

  // IRQ n is exception kExcIrq0 + n; SysTick is a core exception outside that numbering and is
  // wired separately.
  for (const chip::IrqLine &l : chip::kIrqs)
    if (l.source != Block::none) models[static_cast<size_t>(l.source)]->irq.connect(*nvic, kExcIrq0 + l.n);
  systick->irq.connect(*nvic, kExcSysTick);

  rcc->on_clocks_changed = [this] { clocks_changed(); };
  pwr->on_vos_changed = [this] { check_clock_rules(); };
  flash->on_latency_changed = [this] { check_clock_rules(); };
  exti->on_radio_mask_changed = [this] { radio_irq_changed(); };
  rcc->radio.connect(radio);
  pwr->radio.connect(radio);
  spi->radio.connect(radio);
  PwrModel *p = pwr.get();
  spi->nss_asserted = [p] { return p->nss_asserted(); };
}

// RCC's and PWR's resets notify nobody, so the clocks, the radio's control lines and its interrupt
// line are brought into step here, once the models hold their reset values.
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
  // Cleared before the clocks are recomputed, so a rule broken before the reset can be reported
  // again.
  broken_rules = 0;
  clocks_changed();
  if (radio) {
    // Matches CSR's reset value, where RFRST and RFRSTF are set; firmware has to clear RFRST to
    // let the radio go.
    radio->set_reset(true);
    radio->select(pwr->nss_asserted());  // PWR's reset released the chip select
  }
  radio_irq_changed();
}

// clock_ is set in the initialiser list because model constructors such as RccModel's already call
// clock(). After that the order is: create the models, fill the block table, connect, build the
// bus, reset.
Machine::Machine(const MachineConfig &config, EventSink &events, std::unique_ptr<RadioModel> radio)
    : events_(events), impl_(new Impl(*this, config, std::move(radio))), clock_(&impl_->clock) {
  Impl &I = *impl_;
  const MachineFaults &f = config.faults;
  I.nvic.reset(new NvicModel(*this));  // the others drive its lines from their reset
  I.rcc.reset(new RccModel(*this));
  I.pwr.reset(new PwrModel(*this));
  I.flash.reset(new FlashModel(*this));
  I.exti.reset(new ExtiModel(*this));
  I.gpio[0].reset(new GpioModel(*this, 'A', 0xABFFFFFFu, 0x0C000000u, 0x64000000u));
  I.gpio[1].reset(new GpioModel(*this, 'B', 0xFFFFFEBFu, 0x000000C0u, 0x00000100u));
  I.gpio[2].reset(new GpioModel(*this, 'C', 0xFC003FFFu, 0, 0));
  I.gpio[3].reset(new GpioModel(*this, 'H', 0x000000C0u, 0, 0));
  I.usart1.reset(
      new UsartModel(*this, {SerialPin::usart1_tx, SerialPin::usart1_rx, true, f.usart1_never_enables, false}));
  I.usart2.reset(
      new UsartModel(*this, {SerialPin::usart2_tx, SerialPin::usart2_rx, false, false, f.console_tx_never_completes}));
  I.iwdg.reset(new IwdgModel(*this));
  I.systick.reset(new SysTickModel(*this));
  I.spi.reset(new SubGhzSpiModel(*this));
  I.dbg.reset(new DbgModel(*this));
  I.line1.reset(new LineImpl(*this, *I.usart1, 9600));
  I.line2.reset(new LineImpl(*this, *I.usart2, 115200));
  I.usart1->set_line(I.line1.get());
  I.usart2->set_line(I.line2.get());

  Model **at = I.models;
  at[static_cast<size_t>(Block::rcc)] = I.rcc.get();
  at[static_cast<size_t>(Block::pwr)] = I.pwr.get();
  at[static_cast<size_t>(Block::flash_if)] = I.flash.get();
  at[static_cast<size_t>(Block::exti)] = I.exti.get();
  at[static_cast<size_t>(Block::gpioa)] = I.gpio[0].get();
  at[static_cast<size_t>(Block::gpiob)] = I.gpio[1].get();
  at[static_cast<size_t>(Block::gpioc)] = I.gpio[2].get();
  at[static_cast<size_t>(Block::gpioh)] = I.gpio[3].get();
  at[static_cast<size_t>(Block::usart1)] = I.usart1.get();
  at[static_cast<size_t>(Block::usart2)] = I.usart2.get();
  at[static_cast<size_t>(Block::iwdg)] = I.iwdg.get();
  at[static_cast<size_t>(Block::subghzspi)] = I.spi.get();
  at[static_cast<size_t>(Block::scs)] = I.nvic.get();
  at[static_cast<size_t>(Block::systick)] = I.systick.get();
  at[static_cast<size_t>(Block::dbgmcu)] = I.dbg.get();
  static_assert(chip::window_of(Block::dbgmcu).size <= DbgModel::kStoredEnd, "DBGMCU keeps its whole window");
  // Every block from 1 on is dereferenced, so a new one in the map needs a model and an entry in
  // the table above.
  for (size_t b = 1; b < static_cast<size_t>(Block::count); ++b)
    at[b]->set_window(chip::window_of(static_cast<Block>(b)));

  // Both calls read the models table, so it must be full by now; build_bus copies its pointers
  // into the spans.
  I.connect();
  I.build_bus();
  if (I.radio) I.radio->on_irq_change = [this] { impl_->radio_irq_changed(); };
  I.reset_models();
}

Machine::~Machine() {
  // Impl's members are destroyed in reverse order, so the models go before the radio. Without
  // this, an interrupt change during the radio's teardown would reach a deleted NVIC and EXTI.
  if (impl_->radio) impl_->radio->on_irq_change = nullptr;
}

}  // namespace sim
