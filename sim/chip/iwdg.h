// The independent watchdog (IWDG).
#pragma once

#include <cstdint>

#include "model.h"

namespace sim {

class IwdgModel : public Model {
 public:
  // Registers, as offsets in the model's window.
  enum Reg : uint32_t {
    kKr = 0x00,
    kPr = 0x04,
    kRlr = 0x08,
    kSr = 0x0C,
    kWinr = 0x10,
  };

  explicit IwdgModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  bool running() const { return running_; }
  bool settling(uint32_t off) const override { return off == kSr && sr_ && !m_.config().faults.watchdog_never_accepts; }

 private:
  ns_t period_ns() const;
  ns_t update_time() const;
  uint32_t counter() const;
  void reload();
  void schedule();
  void update_done(uint32_t bit);
  bool running_ = false, unlocked_ = false;
  uint32_t pr_ = 0, rlr_ = 0, winr_ = 0;             // as written
  uint32_t pr_eff_ = 0, rlr_eff_ = 0, win_eff_ = 0;  // in force in the counter's domain
  uint32_t sr_ = 0;
  ns_t t_reload_ = 0;
  uint32_t count_at_reload_ = 0;
  Clock::EventId timeout_ev_ = 0, upd_ev_[3] = {};
};

}  // namespace sim
