// The Machine: dispatches bus accesses, keeps the clock tree, runs time.
#include "sim/machine.h"

#include <cstdio>

#include "stm32wle5_soc.h"

namespace sim {

const char *reset_cause_name(ResetCause c) {
  switch (c) {
    case ResetCause::watchdog: return "watchdog";
    case ResetCause::software: return "software";
    default: return "none";
  }
}

void Model::violation(const std::string &what) {
  m_.emit(Event(m_.clock().now(), kind::kHwViolation).str("what", what));
}

static uint32_t ahb_div(uint32_t code) {
  static const uint16_t t[16] = {1, 3, 5, 1, 1, 6, 10, 32, 2, 4, 8, 16, 64, 128, 256, 512};
  return t[code & 15u];
}
static uint32_t apb_div(uint32_t code) { return (code & 4u) ? (2u << (code & 3u)) : 1u; }

void Machine::Impl::clocks_changed() {
  uint32_t src = rcc->sysclk_source();
  uint32_t cr = 0;
  rcc->read(RccModel::kCr, 4, &cr);
  switch (src) {
    case 0: sysclk = rcc->msi_hz(); break;
    case 1: sysclk = 16000000; break;
    case 2: sysclk = (cr & (1u << 20)) ? 16000000 : 32000000; break;
    default: sysclk = rcc->msi_hz(); break;  // the PLL is not modelled
  }
  uint32_t cfgr = rcc->cfgr();
  uint32_t old_hclk = hclk;
  hclk = sysclk / ahb_div(cfgr >> 4);
  hclk3 = sysclk / ahb_div(rcc->extcfgr());
  pclk1 = hclk / apb_div(cfgr >> 8);
  pclk2 = hclk / apb_div(cfgr >> 11);
  const double old_scale = sysclk_scale;
  sysclk_scale = (src == 0 || src == 3) && cfg.msi_ppm != 0 ? 1.0 + cfg.msi_ppm * 1e-6 : 1.0;
  // RCC_CCIPR: each USART's kernel clock (PCLK, SYSCLK, HSI16, LSE); PCLK
  // and SYSCLK follow the MSI's error, HSI16 and LSE do not.
  static const uint32_t kSelShift[2] = {0, 2};
  const uint32_t pclk_of[2] = {pclk2, pclk1};
  for (int u = 0; u < 2; ++u) {
    const uint32_t sel = (rcc->ccipr() >> kSelShift[u]) & 3u;
    usart_kernel_hz[u] = sel == 0 ? pclk_of[u] : sel == 1 ? sysclk : sel == 2 ? 16000000u : 32768u;
    usart_kernel_scale[u] = sel <= 1 ? sysclk_scale : 1.0;
  }
  m.set_access_ns(m.cycles_ns(cfg.access_cycles));
  if ((hclk != old_hclk || sysclk_scale != old_scale) && systick) systick->clock_changed();
  check_clock_rules();
}

void Machine::Impl::check_clock_rules() {
  enum : uint32_t { kVos = 1, kLatency = 2, kMax = 4 };
  uint32_t vos = pwr->vos();
  uint32_t broken = 0;
  if (vos == 2 && sysclk > 16000000) broken |= kVos;
  static const uint32_t r1[3] = {18000000, 36000000, 48000000};
  static const uint32_t r2[3] = {6000000, 12000000, 16000000};
  uint32_t lat = flash->latency();
  uint32_t allowed = lat > 2 ? (vos == 2 ? r2[2] : r1[2]) : (vos == 2 ? r2[lat] : r1[lat]);
  if (hclk3 > allowed) broken |= kLatency;
  if (sysclk > 48000000) broken |= kMax;
  uint32_t fresh = broken & ~broken_rules;
  broken_rules = broken;
  char buf[160];
  if (fresh & kVos) {
    std::snprintf(buf, sizeof buf, "SYSCLK %u Hz above 16 MHz while VOS is range 2", sysclk);
    m.emit(Event(clock.now(), kind::kHwViolation).str("what", buf));
  }
  if (fresh & kLatency) {
    std::snprintf(buf, sizeof buf, "HCLK3 %u Hz above what flash latency %u allows in range %u", hclk3, lat,
                  vos == 2 ? 2u : 1u);
    m.emit(Event(clock.now(), kind::kHwViolation).str("what", buf));
  }
  if (fresh & kMax) {
    std::snprintf(buf, sizeof buf, "SYSCLK %u Hz above 48 MHz", sysclk);
    m.emit(Event(clock.now(), kind::kHwViolation).str("what", buf));
  }
}

void Machine::set_radio(std::unique_ptr<RadioModel> radio) {
  Impl &I = *impl_;
  std::function<void(const RadioPacket &)> tx;
  if (I.radio) {
    I.radio->on_irq_change = nullptr;
    tx = std::move(I.radio->on_transmit);
  }
  I.radio = std::move(radio);
  if (I.radio) {
    I.radio->observer = observer_;
    I.radio->on_irq_change = [this] { impl_->radio_irq_changed(); };
    if (tx && !I.radio->on_transmit) I.radio->on_transmit = std::move(tx);
    uint32_t csr = 0;
    I.rcc->read(RccModel::kCsr, 4, &csr);
    I.radio->set_reset((csr >> 14) & 1u);  // as RFRSTF stands now
    I.radio->select(I.pwr->nss_asserted());
  }
  I.radio_irq_changed();
}

void Machine::set_observer(Observer *o) {
  observer_ = o;
  if (impl_->radio) impl_->radio->observer = o;
}

EventSink &Machine::events() { return events_; }
const MachineConfig &Machine::config() const { return impl_->cfg; }
RadioModel &Machine::radio() { return *impl_->radio; }  // only with a radio set
SerialLine &Machine::meter_line() { return *impl_->line1; }
SerialLine &Machine::console_line() { return *impl_->line2; }
void Machine::attach_meter(SerialDevice *d) { impl_->usart1->set_device(d); }
void Machine::attach_console(SerialDevice *d) { impl_->usart2->set_device(d); }
void Machine::set_meter_baud(uint32_t b) { impl_->line1->set_baud(b); }
void Machine::set_console_baud(uint32_t b) { impl_->line2->set_baud(b); }
void Machine::set_on_transmit(std::function<void(const RadioPacket &)> cb) {
  if (impl_->radio) impl_->radio->on_transmit = std::move(cb);
}

uint32_t Machine::sysclk_hz() const { return impl_->sysclk; }
uint32_t Machine::hclk_hz() const { return impl_->hclk; }
uint32_t Machine::hclk3_hz() const { return impl_->hclk3; }
uint32_t Machine::pclk1_hz() const { return impl_->pclk1; }
uint32_t Machine::pclk2_hz() const { return impl_->pclk2; }
ns_t Machine::cycles_ns(uint64_t n) const {
  if (impl_->sysclk_scale == 1.0) return n * 1000000000ull / impl_->hclk;
  return static_cast<ns_t>(static_cast<double>(n) * 1e9 / (impl_->hclk * impl_->sysclk_scale));
}
double Machine::sysclk_scale() const { return impl_->sysclk_scale; }

// 'block': the map's name for what lies there (an unmodelled block, a bus),
// when the address is in a window of it.
static void bus_error(Machine &m, uint32_t a, unsigned size, const char *op) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", a);
  m.note_bus_error();
  Event e(m.clock().now(), kind::kBusError);
  e.str("addr", buf).unum("size", size).str("op", op);
  if (const chip::Window *w = chip::register_window_at(a)) e.str("block", w->name);
  m.emit(e);
}

uint32_t Machine::read(uint32_t a, unsigned size) {
  uint32_t off = 0;
  Model *mdl = impl_->find(a, &off);
  return read_at(mdl, off, a, size);
}

Machine::Register Machine::find_register(uint32_t a) {
  Register r;
  r.model = impl_->find(a, &r.off);
  // What settling(a & ~3) would ask.
  r.settles = impl_->find(a & ~3u, &r.settle_off);
  return r;
}

uint32_t Machine::read_register(const Register &r, uint32_t a, unsigned size, bool *settling) {
  const uint32_t v = read_at(r.model, r.off, a, size);
  *settling = r.settles && r.settles->settling(r.settle_off & ~3u);
  return v;
}

uint32_t Machine::read_at(Model *mdl, uint32_t off, uint32_t a, unsigned size) {
  uint32_t word = 0;
  unsigned lane = off & 3u;
  if (!mdl || (size != 1 && size != 2 && size != 4) || (lane + size) > 4 || !mdl->read(off - lane, size, &word)) {
    bus_error(*this, a, size, "read");
    return 0;
  }
  word >>= 8 * lane;
  word = size == 4 ? word : word & ((1u << (8 * size)) - 1u);
  if (bus_trace) bus_trace(a, word, size, false);
  return word;
}

void Machine::write(uint32_t a, uint32_t value, unsigned size) {
  ++activity_;
  if (bus_trace) bus_trace(a, value, size, true);
  uint32_t off = 0;
  Model *mdl = impl_->find(a, &off);
  unsigned lane = off & 3u;
  bool ok = mdl && (size == 1 || size == 2 || size == 4) && lane + size <= 4;
  if (ok) {
    uint32_t mask = size == 4 ? 0xFFFFFFFFu : (((1u << (8 * size)) - 1u) << (8 * lane));
    ok = mdl->write(off - lane, value << (8 * lane), mask, size);
  }
  if (!ok) bus_error(*this, a, size, "write");
}

void Machine::advance_with_events(ns_t t) {
  Clock &c = impl_->clock;
  ns_t next;
  while (reset_request_ == ResetCause::none && c.next(&next) && next <= t) {
    ++activity_;
    c.run_next();
  }
  if (reset_request_ == ResetCause::none) c.advance_to(t);
}

bool Machine::skip_to_next_event(ns_t limit) {
  Clock &c = impl_->clock;
  ns_t next;
  bool have = c.next(&next) && next <= limit;
  ns_t target = have ? next : limit;
  if (target == kNever || target <= c.now()) {
    if (have) advance_to(target);
    return have;
  }
  if (pacing) pacing(c.now(), target);
  advance_to(target);
  return have;
}

bool Machine::settling(uint32_t addr) { return impl_->settling(addr); }

bool Machine::tick_run_begin(TickRun *run) {
  Impl &I = *impl_;
  if (pacing || reset_request_ != ResetCause::none || !I.systick->tick_run(run)) return false;
  const NvicModel &n = *I.nvic;
  const int exec = n.execution_priority();
  if (n.pending(kExcSysTick) || n.active(kExcSysTick) || n.group_priority(kExcSysTick) >= exec) return false;
  if (n.best_pending(exec) != kNoException) return false;
  run->other = I.clock.next_except(I.systick->wrap_timer());
  return run->wrap < run->other;
}

void Machine::tick_run_end(const TickRun &run, uint64_t wraps, ns_t last, ns_t next, uint64_t handled, ns_t now) {
  Impl &I = *impl_;
  // Each wrap was an event run; each exception taken, an entry and a return.
  activity_ += wraps + 2 * handled;
  I.systick->tick_run_end(run, wraps, last, next, handled < wraps);
  I.clock.advance_to(now);
}

int Machine::pending_exception(int p) const { return impl_->nvic->best_pending(p); }
int Machine::group_priority(int exc) const { return impl_->nvic->group_priority(exc); }
int Machine::execution_priority() const { return impl_->nvic->execution_priority(); }
void Machine::activate(int exc) {
  ++activity_;
  impl_->nvic->activate(exc);
}
void Machine::deactivate(int exc) {
  ++activity_;
  impl_->nvic->deactivate(exc);
}
bool Machine::is_active(int exc) const { return impl_->nvic->active(exc); }
bool Machine::is_pending(int exc) const { return impl_->nvic->pending(exc); }
bool Machine::could_preempt(int p) const { return impl_->nvic->could_preempt(p, impl_->systick->interrupt_enabled()); }

void Machine::request_reset(ResetCause cause) {
  if (reset_request_ == ResetCause::none) reset_request_ = cause;
}

void Machine::reset(ResetCause cause) {
  emit(Event(impl_->clock.now(), kind::kReset).str("cause", reset_cause_name(cause)));
  reset_request_ = ResetCause::none;
  primask_ = 0;
  ++boots_;
  ++activity_;
  impl_->rcc->system_reset(cause);
  impl_->reset_models();
}

bool Machine::watchdog_running() const { return impl_->iwdg->running(); }

int Machine::pin_level(char port, int pin) const {
  int i = port == 'A' ? 0 : port == 'B' ? 1 : port == 'C' ? 2 : port == 'H' ? 3 : -1;
  if (i < 0 || pin < 0 || pin > 15) return -1;
  return impl_->gpio[i]->level(pin);
}

}  // namespace sim
