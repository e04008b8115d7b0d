// The NVIC with the core's system control block.
#pragma once

#include <array>
#include <cstdint>

#include "model.h"

namespace sim {

// Its window is the whole system control space; the SysTick block inside it
// is a window of its own, and the innermost window answers.
class NvicModel : public Model, public IrqSink {
 public:
  // Register groups, as offsets in the system control space.
  enum Reg : uint32_t {
    kIctr = 0x004,
    kActlr = 0x008,
    kNvicRegs = 0x100,  // ISER, ICER, ISPR, ICPR, IABR, IPR, up to kNvicEnd
    kNvicEnd = 0x500,
    kScbRegs = 0xD00,  // CPUID ... CPACR, up to kScbEnd
    kVtor = 0xD08,
    kScbEnd = 0xD90,
    kStir = 0xF00,
  };

  explicit NvicModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;

  // Interrupt inputs, by exception number: a level line pends while high
  // (except while its handler runs), a pulse pends once.
  void set_line(int exc, bool high) override;
  void pulse_line(int exc) override;
  int best_pending(int exec_priority) const;
  int group_priority(int exc) const { return exc >= 0 && exc < kNumExceptions ? group_[exc] : group_priority_of(exc); }
  int execution_priority() const { return exec_; }
  void activate(int exc);
  void deactivate(int exc);
  bool active(int exc) const { return exc > 0 && exc < kNumExceptions && (active_ & bit(exc)); }
  bool pending(int exc) const { return exc > 0 && exc < kNumExceptions && (effective() & bit(exc)); }
  // 'timer_armed': SysTick counts with its interrupt enabled.
  bool could_preempt(int exec_priority, bool timer_armed) const;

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
  void update_priorities();  // after a priority or the grouping changed
  int prio_byte(int exc) const;
  int group_priority_of(int exc) const;
  // Per exception: the group priority and the full priority byte (the
  // tie-break), kept from the registers.
  std::array<int16_t, kNumExceptions> group_{};
  std::array<int16_t, kNumExceptions> full_{};
  // The last answer of best_pending and what it was asked.
  mutable Mask memo_candidates_ = 0;
  mutable int memo_exec_ = 0;
  mutable int memo_best_ = kNoException;
  mutable bool memo_valid_ = false;
  Mask pend_ = 0, active_ = 0, level_ = 0, enabled_ = 0;
  int exec_ = kThreadPriority;
  std::array<uint8_t, kNumIrqs> ipr_{};
  uint32_t iser_[2] = {};
  uint8_t shpr_[12] = {};  // exceptions 4..15
  uint32_t prigroup_ = 0, vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0, cfsr_ = 0, hfsr_ = 0, actlr_ = 0;
};

}  // namespace sim
