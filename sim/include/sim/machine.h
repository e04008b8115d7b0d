// The simulated STM32WLE5 as a whole: the clock, every peripheral model, the
// bus that dispatches register accesses to them, the exception controller
// (NVIC and the core's system exceptions) and the serial lines and radio
// attached to the chip.
//
// A CPU front end drives it: the native seam (sim_hw.h, used by HostNode)
// where the firmware runs as host code, or an instruction-set emulator. Both
// use the same entry points: bus read/write, time advance, the best pending
// exception for a given execution priority, activate/deactivate, and the
// reset request. The Machine itself never calls into firmware code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/chip_map.h"
#include "sim/clock.h"
#include "sim/events.h"
#include "sim/radio_model.h"
#include "sim/serial.h"

namespace sim {

class Observer;
class Model;

// One SysTick period after another on an off-nominal clock: the period is no
// whole number of nanoseconds, so each is rounded down and the fraction
// carried into the next, and rounding never adds up to a clock error of its
// own. 'exact' is the period in ns unrounded.
inline ns_t systick_step(double exact, double &carry) {
  const double want = exact + carry;
  ns_t dt = static_cast<ns_t>(want);
  if (dt == 0) dt = 1;
  carry = want - static_cast<double>(dt);
  return dt;
}

// A SysTick that wraps period after period while the core does nothing but
// wait for it: where its next wrap is armed, how far apart the wraps fall
// and when the first other event is due. A front end that waits through a
// run of ticks without the clock keeps its own count and hands it back
// (Machine::tick_run_end), which leaves the chip as if each wrap had run.
struct TickRun {
  ns_t wrap = 0;     // the armed wrap
  ns_t other = 0;    // the earliest other event (Machine::kNever if none)
  ns_t period = 0;   // ns between wraps on a nominal clock...
  double exact = 0;  // ...or, when off-nominal (scaled), the unrounded period
  double carry = 0;  // and the fraction carried
  bool scaled = false;
  ns_t next(ns_t from) { return from + (scaled ? systick_step(exact, carry) : period); }
};

// Places where the hardware can fail, so the firmware's error paths can be
// driven. Each one is permanent for the whole run (every boot).
struct MachineFaults {
  bool msi_never_ready = false;  // RCC_CR.MSIRDY stays 0 after a range change or MSION
  bool lsi_never_ready = false;  // RCC_CSR.LSIRDY stays 0
  // RCC_CFGR.SWS never follows SW, and no divider write is ever reported
  // applied (HPREF, PPRE1F, PPRE2F, SHDHPREF stay 0 once written).
  bool clock_switch_never_completes = false;
  bool watchdog_never_accepts = false;      // IWDG_SR PVU/RVU/WVU stay 1 after a write
  bool radio_stays_in_reset = false;        // RCC_CSR.RFRSTF stays 1 after RFRST is cleared
  bool console_tx_never_completes = false;  // USART2 ISR.TXE/TC stay 0 once a byte is written
  bool usart1_never_enables = false;        // USART1 ISR.TEACK/REACK never follow TE/RE with UE set
  // From the second configuration of each boot on (the first write to CR1
  // once SPE has been set), SUBGHZSPI_CR1 takes no more writes: it keeps its
  // value with SPE cleared, as a bus that has stopped responding.
  bool radio_bus_fails_second_init = false;
};

struct MachineConfig {
  // The 12 identifier bytes at chip::kUidAddr (64-bit unique id and the word after it).
  std::array<uint8_t, 12> uid{{0x2B, 0x3C, 0x4D, 0x5E, 0x15, 0xE1, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44}};
  uint32_t tick_start = 0;  // uwTick at power-on (lets a run start just before the wrap)
  MachineFaults faults;
  // Heap faults, counted per boot: the Nth allocation (1-based) fails; 0 = none.
  uint64_t heap_fail_nth = 0;
  bool heap_fail_all = false;  // every allocation fails
  // Core cycles charged for one bus access by the native seam.
  unsigned access_cycles = 4;
  // How far the MSI runs off its nominal frequency, in parts per million
  // (positive: fast). Everything the MSI clocks (core, SysTick, bus and
  // serial bit times) follows it; the LSI, HSI and the radio's crystal do not.
  double msi_ppm = 0;
};

enum class ResetCause { none, watchdog, software };
const char *reset_cause_name(ResetCause c);  // "watchdog", "software"

// Heap traffic of the firmware (through __wrap_malloc/__wrap_free), per boot
// except the *_total figures.
struct HeapStats {
  uint64_t allocations = 0;  // successful
  uint64_t frees = 0;        // of blocks we handed out
  uint64_t failed = 0;       // allocations refused (fault injection)
  uint64_t outstanding = 0;  // blocks not yet freed
  uint64_t bytes_outstanding = 0;
  uint64_t peak_outstanding = 0;
  uint64_t peak_bytes = 0;
  uint64_t allocations_total = 0;  // over every boot
  uint64_t reclaimed_total = 0;    // blocks freed by resets
};

// Exception numbers as the core numbers them.
constexpr int kNoException = 0;
constexpr int kExcNmi = 2;
constexpr int kExcHardFault = 3;
constexpr int kExcSvc = 11;
constexpr int kExcPendSv = 14;
constexpr int kExcSysTick = 15;
constexpr int kExcIrq0 = 16;  // IRQ n is exception 16 + n (the lines: chip_map.h)
constexpr int kNumExceptions = kExcIrq0 + kNumIrqs;
// Execution priority of thread mode with nothing active (beats nothing).
constexpr int kThreadPriority = 256;

class Machine {
 public:
  Machine(const MachineConfig &config, EventSink &events, std::unique_ptr<RadioModel> radio);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  Clock &clock() { return *clock_; }
  EventSink &events();
  const MachineConfig &config() const;
  RadioModel &radio();
  // Put a radio behind the radio bus after construction (a radio model needs
  // this Machine's clock to be built). The machine may run without one.
  void set_radio(std::unique_ptr<RadioModel> radio);

  // --- attached devices -------------------------------------------------
  SerialLine &meter_line();    // USART1 (PB6/PB7)
  SerialLine &console_line();  // USART2 (PA2/PA3)
  void attach_meter(SerialDevice *device);
  void attach_console(SerialDevice *device);
  // The rate each device talks at (default 9600 for the meter, 115200 for the
  // console); a receiver set to another rate by more than a few percent sees
  // framing errors.
  void set_meter_baud(uint32_t baud);
  void set_console_baud(uint32_t baud);
  // The receiving station: called with every packet when its transmission ends.
  void set_on_transmit(std::function<void(const RadioPacket &)> cb);

  // Called right before the clock jumps over idle time (from, to); a runner
  // attached to a real serial line sleeps here to keep pace with the wall clock.
  std::function<void(ns_t from, ns_t to)> pacing;

  // --- bus ---------------------------------------------------------------
  // One access by the core. size 1, 2 or 4. Unmapped addresses read 0 and
  // emit "bus_error". Neither call advances time.
  uint32_t read(uint32_t addr, unsigned size);
  void write(uint32_t addr, uint32_t value, unsigned size);
  // A register looked up once for a loop that reads it over and over:
  // read_register(r, addr, size) is read(addr, size) for the addr it was
  // found at, and says as well whether the register is settling (see
  // settling()) as the read leaves it.
  struct Register {
    Model *model = nullptr, *settles = nullptr;
    uint32_t off = 0, settle_off = 0;
  };
  Register find_register(uint32_t addr);
  uint32_t read_register(const Register &r, uint32_t addr, unsigned size, bool *settling);
  // How many "bus_error" events there have been (all boots): a front end that
  // compares it around an access learns that nothing answered it.
  uint64_t bus_errors() const { return bus_errors_; }

  // Clock tree as configured right now.
  uint32_t sysclk_hz() const;
  uint32_t hclk_hz() const;   // core, SysTick
  uint32_t hclk3_hz() const;  // AHB3/APB3 (radio bus)
  uint32_t pclk1_hz() const;
  uint32_t pclk2_hz() const;
  // Duration of n core cycles at the current HCLK.
  ns_t cycles_ns(uint64_t n) const;
  // How much faster than its nominal frequency SYSCLK (and all it feeds)
  // runs: 1 + msi_ppm / 1e6 while the MSI drives it, else exactly 1.
  double sysclk_scale() const;
  // What one bus access by the native seam costs at the current HCLK.
  ns_t access_ns() const { return access_ns_; }

  // --- time --------------------------------------------------------------
  // Run every event due up to t (inclusive) and stand at t, but stop at once
  // (the clock standing at that event) when a reset is requested.
  // True when advance_to(t) would only move the clock.
  bool quiet_until(ns_t t) const { return reset_request_ == ResetCause::none && clock_->quiet_until(t); }
  void advance_to(ns_t t) {
    // Most calls pass no event: only the clock moves.
    if (reset_request_ == ResetCause::none && clock_->quiet_until(t)) clock_->advance_to(t);
    else advance_with_events(t);
  }
  // Jump over idle time to the next pending event, not beyond 'limit'; calls
  // 'pacing' first. False when nothing is pending before the limit (the clock
  // then stands at 'limit' if limit is not kNever).
  static constexpr ns_t kNever = ~static_cast<ns_t>(0);
  bool skip_to_next_event(ns_t limit);
  // Count of state changes (bus writes, events run, exception entries): equal
  // readings around a stretch of code mean nothing changed but time.
  uint64_t activity() const { return activity_; }
  // True while the register at addr is bound to change at an event already
  // scheduled (a transfer in flight, a flag settling), so that a loop polling
  // only it is waiting for time, not counting polls.
  bool settling(uint32_t addr);
  void note_activity() { ++activity_; }
  // A run of ticks: true when the next event is SysTick's wrap, strictly
  // before any other, with its interrupt enabled, the exception neither
  // pending nor active, and, once it pends, the only one the core would take
  // at the execution priority of now (PRIMASK is the caller's). Not while a
  // runner paces the clock or a reset is requested.
  bool tick_run_begin(TickRun *run);
  // Ends a run begun with tick_run_begin: 'wraps' of them ran, the last at
  // 'last' (the next armed at 'next', r.carry as it stands after computing
  // it), 'handled' of them were taken and returned from (two state changes
  // each, as activate and deactivate count them), and the clock stands at
  // 'now'. The last wrap's exception pends again unless it was taken.
  void tick_run_end(const TickRun &run, uint64_t wraps, ns_t last, ns_t next, uint64_t handled, ns_t now);

  // --- exceptions --------------------------------------------------------
  // The best exception that is pending, enabled and whose group priority
  // beats exec_priority; kNoException if none. PRIMASK is the caller's.
  int pending_exception(int exec_priority) const;
  // Same test, cheap: true when pending_exception() would not be kNoException.
  bool has_pending(int exec_priority) const { return pending_exception(exec_priority) != kNoException; }
  // Group (pre-emption) priority of an exception: negative for the fixed ones,
  // else the priority byte with the sub-priority bits cleared.
  int group_priority(int exc) const;
  // Execution priority given by the active exceptions (kThreadPriority if none).
  int execution_priority() const;
  void activate(int exc);    // pending -> active (exception entry)
  void deactivate(int exc);  // exception return; a level line still high pends again
  bool is_active(int exc) const;
  bool is_pending(int exc) const;
  // True when some enabled exception source could ever pre-empt exec_priority
  // (used to decide that a halted core can never run again).
  bool could_preempt(int exec_priority) const;

  // PRIMASK of the core (the native seam's core keeps it here).
  uint32_t primask() const { return primask_; }
  void set_primask(uint32_t v) { primask_ = v & 1u; }

  // --- reset -------------------------------------------------------------
  // Set by the watchdog or SYSRESETREQ; the front end sees it after an access
  // or an advance and calls reset().
  ResetCause reset_request() const { return reset_request_; }
  // Emit "reset" (cause), return every model to its reset state and clear
  // the request. The clock, attached devices and the radio's air log go on.
  void reset(ResetCause cause);
  uint64_t boots() const { return boots_; }  // 1 after construction

  // --- watchdog ----------------------------------------------------------
  bool watchdog_running() const;
  // Called on every refresh that ends a stretch of the firmware's work (the
  // reload done while the watchdog is being configured does not count).
  std::function<void()> on_watchdog_refresh;

  // --- observation for tests and tools -------------------------------------
  // Sees every bus access (after a read, with the value read). Empty by default.
  std::function<void(uint32_t addr, uint32_t value, unsigned size, bool is_write)> bus_trace;
  int pin_level(char port, int pin) const;  // output latch level, port 'A','B','C','H'
  HeapStats &heap() { return heap_; }
  // The logic analyser's view (sim/observer.h), given to the radio as well;
  // null (the default) for none.
  void set_observer(Observer *o);
  Observer *observer() const { return observer_; }

  // The chip's inside (stm32wle5_soc.h).
  struct Impl;

  // Internal, used by the models.
  void request_reset(ResetCause cause);
  void set_access_ns(ns_t t) { access_ns_ = t; }
  void emit(const Event &e) { events_.emit(e); }
  void note_bus_error() { ++bus_errors_; }

 private:
  void advance_with_events(ns_t t);
  uint32_t read_at(Model *mdl, uint32_t off, uint32_t addr, unsigned size);

  EventSink &events_;
  std::unique_ptr<Impl> impl_;
  Clock *clock_;
  uint64_t activity_ = 0;
  uint64_t bus_errors_ = 0;
  ns_t access_ns_ = 0;
  uint32_t primask_ = 0;
  ResetCause reset_request_ = ResetCause::none;
  uint64_t boots_ = 1;
  HeapStats heap_;
  Observer *observer_ = nullptr;
};

}  // namespace sim
