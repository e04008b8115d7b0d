// Internal to the simulator library: the peripheral models and the Machine's
// private state. Register addresses are defined here independently of the
// firmware's own map, so a slip in either one shows up as a bus_error or a
// misbehaving model rather than two matching mistakes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "sim/machine.h"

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

class Machine;

// One register block. Accesses arrive word-aligned: 'mask' has ones in the
// byte lanes written; 'size' is the access width (the radio bus data register
// cares). Unknown offsets return false so the bus can report them.
class Model {
 public:
  explicit Model(Machine &m) : m_(m) {}
  virtual ~Model() = default;
  virtual bool read(uint32_t off, unsigned size, uint32_t *value) = 0;
  virtual bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) = 0;
  virtual void reset() = 0;
  virtual const char *name() const = 0;
  // True while the register at 'off' is bound to change at an event this
  // model has scheduled, with no action of the core needed (a transfer in
  // flight, a flag settling): a loop polling it is only waiting.
  virtual bool settling(uint32_t off) const {
    (void)off;
    return false;
  }

 protected:
  static uint32_t merge(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }
  void violation(const std::string &what);
  // Schedule model work; it is dropped if the chip is reset before it runs.
  template <typename F>
  Clock::EventId after(ns_t dt, F f) {
    uint64_t boot = m_.boots();
    Machine *m = &m_;
    return m_.clock().after(dt, [m, boot, f]() mutable {
      if (m->boots() == boot) f();
    });
  }
  Machine &m_;
};

// A plain register: stores what is written under a writable mask.
struct PlainReg {
  uint32_t off;
  uint32_t reset;
  uint32_t writable;
  uint32_t value;
};

class RccModel;
class PwrModel;
class FlashModel;
class ExtiModel;
class GpioModel;
class UsartModel;
class IwdgModel;
class SysTickModel;
class NvicModel;
class SubGhzSpiModel;
class DbgModel;
class LineImpl;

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
  void clocks_changed();
  // Reports each ordering rule once when it becomes broken.
  void check_clock_rules();
  uint32_t broken_rules = 0;

  void radio_irq_changed();
  void reset_models();
};

// ---------------------------------------------------------------------------

class RccModel : public Model {
 public:
  explicit RccModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return "RCC"; }

  uint32_t msi_hz() const;
  uint32_t sysclk_source() const { return (cfgr_ >> 2) & 3u; }  // SWS
  uint32_t cfgr() const { return cfgr_; }
  uint32_t extcfgr() const { return extcfgr_; }
  uint32_t ccipr() const { return ccipr_; }
  bool lsi_ready() const { return csr_ & 2u; }
  bool clock_enabled(uint32_t enr_off, uint32_t bit) const;
  void system_reset(ResetCause cause);  // reset keeping the reset flags of CSR

 private:
  void set_cr(uint32_t v);
  void set_cfgr(uint32_t v);
  void set_csr(uint32_t v);
  uint32_t cr_ = 0, icscr_ = 0, cfgr_ = 0, pllcfgr_ = 0, cier_ = 0, cifr_ = 0, extcfgr_ = 0, ccipr_ = 0,
           bdcr_ = 0, csr_ = 0;
  uint32_t enr_[8] = {};   // AHB1ENR.. APB3ENR by (off - 0x48) / 4
  uint32_t rstr_[8] = {};  // AHB1RSTR..APB3RSTR by (off - 0x28) / 4
  Clock::EventId msi_ev_ = 0, sw_ev_ = 0, pre_ev_ = 0, lsi_ev_ = 0, hsi_ev_ = 0, hse_ev_ = 0, rf_ev_ = 0;
};

class PwrModel : public Model {
 public:
  explicit PwrModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return "PWR"; }
  bool settling(uint32_t off) const override;
  uint32_t vos() const { return (cr1_ >> 9) & 3u; }
  bool nss_asserted() const { return !(spicr_ & 0x8000u); }

 private:
  uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, cr4_ = 0, sr1_ = 0, cr5_ = 0, spicr_ = 0, pucrpd_[8] = {};
  bool vosf_ = false;
  Clock::EventId vos_ev_ = 0;
};

class FlashModel : public Model {
 public:
  explicit FlashModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return "FLASH"; }
  uint32_t latency() const { return acr_ & 7u; }

 private:
  uint32_t acr_ = 0, sr_ = 0, cr_ = 0, optr_ = 0;
};

class ExtiModel : public Model {
 public:
  explicit ExtiModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return "EXTI"; }
  bool radio_irq_unmasked() const { return imr2_ & (1u << 12); }

 private:
  uint32_t regs_[64] = {};  // plain storage by word offset
  uint32_t imr2_ = 0;
};

class GpioModel : public Model {
 public:
  GpioModel(Machine &m, char port, uint32_t moder, uint32_t ospeedr, uint32_t pupdr);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return name_; }
  int level(int pin) const { return (odr_ >> pin) & 1; }
  uint32_t moder() const { return moder_; }

 private:
  void set_odr(uint32_t odr);
  void set_moder(uint32_t moder);
  void report(uint32_t old_moder, uint32_t old_odr);
  char port_;
  char name_[8];
  uint32_t moder_r_, ospeedr_r_, pupdr_r_;
  uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0, afr_[2] = {};
  bool unclocked_reported_ = false;
};

class UsartModel : public Model {
 public:
  UsartModel(Machine &m, int which);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return which_ == 1 ? "USART1" : "USART2"; }

  // A byte from the far end whose stop bit ended now, sent at 'baud'.
  void receive(uint8_t byte, uint32_t baud, bool framing_error);
  void set_device(SerialDevice *d) { device_ = d; }
  // The configured rate in bits per second (0 when the divisor is unusable).
  double baud() const;
  bool settling(uint32_t off) const override;
  void set_line(const LineImpl *l) { line_ = l; }

 private:
  bool clocked() const;
  bool dead() const;  // usart1_never_enables: the port never comes up
  bool acks_pending() const;
  uint32_t kernel_hz() const;
  ns_t frame_ns() const;
  void start_next();
  void shift_done();
  void update_irq();
  int which_;
  SerialDevice *device_ = nullptr;
  const LineImpl *line_ = nullptr;
  uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0, isr_ = 0, rdr_ = 0, presc_ = 0;
  bool tdr_full_ = false, shifting_ = false;
  uint8_t tdr_ = 0, shift_ = 0;
  bool stuck_ = false;  // console_tx_never_completes has bitten
  Clock::EventId tx_ev_ = 0, teack_ev_ = 0, reack_ev_ = 0;
};

class IwdgModel : public Model {
 public:
  explicit IwdgModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return "IWDG"; }
  bool running() const { return running_; }
  bool settling(uint32_t off) const override { return off == 0x0C && sr_ && !m_.config().faults.watchdog_never_accepts; }

 private:
  ns_t period_ns() const;
  uint32_t counter() const;
  void reload();
  void schedule();
  void update_done(uint32_t bit);
  bool running_ = false, unlocked_ = false;
  uint32_t pr_ = 0, rlr_ = 0, winr_ = 0;        // as written
  uint32_t pr_eff_ = 0, rlr_eff_ = 0, win_eff_ = 0;  // in force in the counter's domain
  uint32_t sr_ = 0;
  ns_t t_reload_ = 0;
  uint32_t count_at_reload_ = 0;
  Clock::EventId timeout_ev_ = 0, upd_ev_[3] = {};
};

class SysTickModel : public Model {
 public:
  explicit SysTickModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return "SysTick"; }
  void clock_changed();  // HCLK changed: keep the count, change the pace
  bool interrupt_enabled() const { return (ctrl_ & 3u) == 3u; }

 private:
  uint32_t freq() const;
  uint32_t current() const;
  void restart(uint32_t val_now);
  void wrap();
  uint32_t ctrl_ = 0, load_ = 0;
  bool countflag_ = false;
  // The counter held 'anchor_val' at 'anchor_t' and counts at freq().
  ns_t anchor_t_ = 0;
  uint32_t anchor_val_ = 0;
  uint32_t stopped_val_ = 0;
  Clock::EventId ev_ = 0;
  uint64_t period_ticks_ = 0;  // the last delay computed, kept: it is the same every period
  uint32_t period_freq_ = 0;
  ns_t period_ns_ = 0;
};

class NvicModel : public Model {
 public:
  explicit NvicModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return "NVIC/SCB"; }

  void set_level(int irq, bool high);
  void pend_irq(int irq);
  void pend_systick();
  int best_pending(int exec_priority) const;
  int group_priority(int exc) const;
  int execution_priority() const { return exec_; }
  void activate(int exc);
  void deactivate(int exc);
  bool active(int exc) const { return exc > 0 && exc < kNumExceptions && (active_ & bit(exc)); }
  bool pending(int exc) const { return exc > 0 && exc < kNumExceptions && (effective() & bit(exc)); }
  bool could_preempt(int exec_priority) const;

 private:
  // One bit per exception number (0..77).
  using Mask = unsigned __int128;
  static Mask bit(int e) { return static_cast<Mask>(1) << e; }
  static int lowest(Mask m) {
    uint64_t lo = static_cast<uint64_t>(m);
    return lo ? __builtin_ctzll(lo) : 64 + __builtin_ctzll(static_cast<uint64_t>(m >> 64));
  }
  // Level lines pend while high, except while their handler runs.
  Mask effective() const { return pend_ | (level_ & ~active_); }
  void update_enabled();
  void update_exec();
  int prio_byte(int exc) const;
  Mask pend_ = 0, active_ = 0, level_ = 0, enabled_ = 0;
  int exec_ = kThreadPriority;
  std::array<uint8_t, kNumIrqs> ipr_{};
  uint32_t iser_[2] = {};
  uint8_t shpr_[12] = {};  // exceptions 4..15
  uint32_t prigroup_ = 0, vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0, cfsr_ = 0, hfsr_ = 0, actlr_ = 0;
};

class SubGhzSpiModel : public Model {
 public:
  explicit SubGhzSpiModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return "SUBGHZSPI"; }
  bool settling(uint32_t off) const override { return off == 0x08 && in_flight_ > 0; }

 private:
  ns_t byte_ns() const;
  void done();
  uint32_t cr1_ = 0, cr2_ = 0, crcpr_ = 0;
  std::deque<uint8_t> rx_;
  int in_flight_ = 0;
  bool ovr_ = false;
  ns_t busy_until_ = 0;
  bool enabled_once_ = false;  // SPE has been set since the reset
  bool format_reported_ = false;
};

class DbgModel : public Model {
 public:
  explicit DbgModel(Machine &m) : Model(m) {}
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override { std::fill(std::begin(regs_), std::end(regs_), 0u); }
  const char *name() const override { return "DBGMCU"; }

 private:
  uint32_t regs_[32] = {};
};

// A serial line between a USART and the device at its far end.
class LineImpl : public SerialLine {
 public:
  LineImpl(Machine &m, UsartModel &u, uint32_t baud) : m_(m), u_(u), baud_(baud) {}
  void to_node(const uint8_t *data, size_t len) override;
  void to_node_framing_error(uint8_t byte) override;
  uint32_t baud() const override { return baud_; }
  size_t pending() const override { return pending_; }
  void set_baud(uint32_t b) { baud_ = b ? b : 1; }

 private:
  void queue(uint8_t byte, bool fe);
  Machine &m_;
  UsartModel &u_;
  uint32_t baud_;
  size_t pending_ = 0;
  ns_t free_at_ = 0;
};

}  // namespace sim
