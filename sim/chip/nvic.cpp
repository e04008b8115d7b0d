// The NVIC with the core's system control block: enables, pending and active
// state, priorities and grouping.
#include <cstdio>

#include "nvic.h"

namespace sim {

NvicModel::NvicModel(Machine &m) : Model(m) { reset(); }

void NvicModel::reset() {
  pend_ = active_ = level_ = 0;
  ipr_.fill(0);
  iser_[0] = iser_[1] = 0;
  for (auto &b : shpr_) b = 0;
  prigroup_ = 0;
  vtor_ = 0;
  scr_ = 0;
  ccr_ = 0x200;
  shcsr_ = cfsr_ = hfsr_ = actlr_ = 0;
  update_enabled();
  update_priorities();
}

void NvicModel::update_priorities() {
  memo_valid_ = false;
  for (int e = 0; e < kNumExceptions; ++e) {
    group_[e] = static_cast<int16_t>(group_priority_of(e));
    full_[e] = static_cast<int16_t>(e < 4 ? group_[e] : prio_byte(e));
  }
  update_exec();
}

void NvicModel::update_enabled() {
  Mask e = 0;
  for (int x = 1; x < kExcIrq0; ++x) e |= bit(x);  // system exceptions
  if (!(shcsr_ & (1u << 16))) e &= ~bit(4);
  if (!(shcsr_ & (1u << 17))) e &= ~bit(5);
  if (!(shcsr_ & (1u << 18))) e &= ~bit(6);
  e |= static_cast<Mask>(iser_[0]) << kExcIrq0;
  e |= static_cast<Mask>(iser_[1] & ((1u << (kNumIrqs - 32)) - 1u)) << (kExcIrq0 + 32);
  enabled_ = e;
}

void NvicModel::update_exec() {
  int p = kThreadPriority;
  for (Mask a = active_; a; a &= a - 1) {
    int g = group_priority(lowest(a));
    if (g < p) p = g;
  }
  exec_ = p;
}

void NvicModel::set_line(int exc, bool high) {
  Mask b = bit(exc);
  if (static_cast<bool>(level_ & b) == high) return;
  level_ = high ? (level_ | b) : (level_ & ~b);
  m_.note_activity();
}

void NvicModel::pulse_line(int exc) { pend_ |= bit(exc); }

int NvicModel::prio_byte(int exc) const {
  if (exc >= kExcIrq0) return ipr_[exc - kExcIrq0];
  if (exc >= 4) return shpr_[exc - 4];
  return 0;
}

int NvicModel::group_priority_of(int exc) const {
  if (exc == 1) return -3;
  if (exc == kExcNmi) return -2;
  if (exc == kExcHardFault) return -1;
  uint32_t mask = (0xFFu << (prigroup_ + 1)) & 0xF0u;
  return static_cast<int>(prio_byte(exc) & mask);
}

int NvicModel::best_pending(int exec_priority) const {
  Mask c = effective() & enabled_;
  // The answer depends on the candidates, the priority asked about and the
  // priorities: asked again about the same, it is the same.
  if (c == memo_candidates_ && exec_priority == memo_exec_ && memo_valid_) return memo_best_;
  memo_candidates_ = c;
  memo_exec_ = exec_priority;
  memo_valid_ = true;
  // Mostly one candidate (the tick, a byte received): no comparison to make.
  if (!(c & (c - 1))) {
    const int e = c ? lowest(c) : kNoException;
    memo_best_ = e != kNoException && group_[e] < exec_priority ? e : kNoException;
    return memo_best_;
  }
  int best = kNoException, best_g = 0, best_full = 0;
  for (; c; c &= c - 1) {
    int e = lowest(c);
    int g = group_[e];
    if (g >= exec_priority) continue;
    int full = full_[e];
    if (best == kNoException || g < best_g || (g == best_g && full < best_full)) {
      best = e;
      best_g = g;
      best_full = full;
    }
  }
  memo_exec_ = exec_priority;
  memo_best_ = best;
  memo_valid_ = true;
  return best;
}

bool NvicModel::could_preempt(int exec_priority, bool timer_armed) const {
  if (best_pending(exec_priority) != kNoException) return true;
  if (timer_armed && group_priority(kExcSysTick) < exec_priority) return true;
  for (Mask c = enabled_ >> kExcIrq0; c; c &= c - 1)
    if (group_priority(kExcIrq0 + lowest(c)) < exec_priority) return true;
  return false;
}

void NvicModel::activate(int exc) {
  pend_ &= ~bit(exc);
  active_ |= bit(exc);
  int g = group_priority(exc);
  if (g < exec_) exec_ = g;
}

void NvicModel::deactivate(int exc) {
  active_ &= ~bit(exc);
  // Only the exception that sets the execution priority can change it by
  // returning. A level line still high is pending again.
  if (group_priority(exc) <= exec_) update_exec();
}

bool NvicModel::read(uint32_t off, unsigned, uint32_t *v) {
  if (off >= kNvicRegs && off < kNvicEnd) {
    uint32_t o = off - kNvicRegs;
    auto bits = [&](int w, auto pred) {
      uint32_t r = 0;
      for (int b = 0; b < 32; ++b) {
        int irq = w * 32 + b;
        if (irq < kNumIrqs && pred(kExcIrq0 + irq)) r |= 1u << b;
      }
      return r;
    };
    if (o < 0x20) {
      *v = o / 4 < 2 ? iser_[o / 4] : 0;
      return true;
    }
    if (o >= 0x80 && o < 0xA0) {
      *v = (o - 0x80) / 4 < 2 ? iser_[(o - 0x80) / 4] : 0;
      return true;
    }
    if (o >= 0x100 && o < 0x120) {
      int w = (o - 0x100) / 4;
      *v = w < 2 ? bits(w, [&](int e) { return static_cast<bool>(effective() & bit(e)); }) : 0;
      return true;
    }
    if (o >= 0x180 && o < 0x1A0) {
      int w = (o - 0x180) / 4;
      *v = w < 2 ? bits(w, [&](int e) { return static_cast<bool>(effective() & bit(e)); }) : 0;
      return true;
    }
    if (o >= 0x200 && o < 0x220) {
      int w = (o - 0x200) / 4;
      *v = w < 2 ? bits(w, [&](int e) { return static_cast<bool>(active_ & bit(e)); }) : 0;
      return true;
    }
    if (o >= 0x300 && o < 0x300 + 64) {
      uint32_t r = 0;
      for (int i = 0; i < 4; ++i) {
        uint32_t n = o - 0x300 + i;
        if (n < kNumIrqs) r |= static_cast<uint32_t>(ipr_[n]) << (8 * i);
      }
      *v = r;
      return true;
    }
    return false;
  }
  if (off >= kScbRegs && off < kScbEnd) {
    uint32_t o = off - kScbRegs;
    switch (o) {
      case 0x00: *v = 0x410FC241u; return true;
      case 0x04: {
        int act = 0;
        for (Mask a = active_; a; a &= a - 1) act = lowest(a);
        int pend = best_pending(kThreadPriority + 1);
        uint32_t r = static_cast<uint32_t>(act) | (static_cast<uint32_t>(pend) << 12);
        if (effective() >> kExcIrq0) r |= 1u << 22;
        if (pend_ & bit(kExcSysTick)) r |= 1u << 26;
        if (pend_ & bit(kExcPendSv)) r |= 1u << 28;
        *v = r;
        return true;
      }
      case kVtor - kScbRegs: *v = vtor_; return true;
      case 0x0C: *v = 0xFA050000u | (prigroup_ << 8); return true;
      case 0x10: *v = scr_; return true;
      case 0x14: *v = ccr_; return true;
      case 0x18:
      case 0x1C:
      case 0x20: {
        uint32_t base = o - 0x18;
        *v = shpr_[base] | (shpr_[base + 1] << 8) | (shpr_[base + 2] << 16) |
             (static_cast<uint32_t>(shpr_[base + 3]) << 24);
        return true;
      }
      case 0x24: *v = shcsr_; return true;
      case 0x28: *v = cfsr_; return true;
      case 0x2C: *v = hfsr_; return true;
      case 0x30:
      case 0x34:
      case 0x38:
      case 0x3C: *v = 0; return true;
      case 0x88: *v = 0; return true;  // CPACR: no coprocessors
      default: return false;
    }
  }
  if (off == kIctr) {
    *v = 1;
    return true;
  }  // up to 64 lines
  if (off == kActlr) {
    *v = actlr_;
    return true;
  }
  if (off == kStir) {
    *v = 0;
    return true;
  }
  return false;
}

bool NvicModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  uint32_t v = value & mask;
  auto each = [&](int w, auto fn) {
    for (int b = 0; b < 32; ++b) {
      int irq = w * 32 + b;
      if ((v >> b) & 1u && irq < kNumIrqs) fn(kExcIrq0 + irq);
    }
  };
  if (off >= kNvicRegs && off < kNvicEnd) {
    uint32_t o = off - kNvicRegs;
    int w = static_cast<int>((o & 0x7Fu) / 4);
    if (o < 0x20) {
      if (w < 2) iser_[w] |= v;
      update_enabled();
      return true;
    }
    if (o >= 0x80 && o < 0xA0) {
      if (w < 2) iser_[w] &= ~v;
      update_enabled();
      return true;
    }
    if (o >= 0x100 && o < 0x120) {
      each(w, [&](int e) { pend_ |= bit(e); });
      return true;
    }
    if (o >= 0x180 && o < 0x1A0) {
      each(w, [&](int e) { pend_ &= ~bit(e); });
      return true;
    }
    if (o >= 0x200 && o < 0x220) return true;  // IABR is read-only
    if (o >= 0x300 && o < 0x300 + 64) {
      for (int i = 0; i < 4; ++i) {
        uint32_t n = o - 0x300 + i;
        if (((mask >> (8 * i)) & 0xFFu) && n < kNumIrqs) ipr_[n] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0u);
      }
      update_priorities();
      return true;
    }
    return false;
  }
  if (off >= kScbRegs && off < kScbEnd) {
    uint32_t o = off - kScbRegs;
    switch (o) {
      case 0x00: return true;
      case 0x04:
        if (v & (1u << 26)) pend_ |= bit(kExcSysTick);
        if (v & (1u << 25)) pend_ &= ~bit(kExcSysTick);
        if (v & (1u << 28)) pend_ |= bit(kExcPendSv);
        if (v & (1u << 27)) pend_ &= ~bit(kExcPendSv);
        if (v & (1u << 31)) pend_ |= bit(kExcNmi);
        return true;
      case kVtor - kScbRegs: vtor_ = v & 0xFFFFFF80u; return true;
      case 0x0C:
        if (mask != 0xFFFFFFFFu || (value >> 16) != 0x05FAu) {
          violation("SCB_AIRCR written without VECTKEY 0x05FA: ignored");
          return true;
        }
        prigroup_ = (value >> 8) & 7u;
        update_priorities();
        if (value & 4u) m_.request_reset(ResetCause::software);
        return true;
      case 0x10: scr_ = v & 0x16u; return true;
      case 0x14: ccr_ = merge(ccr_, value, mask) & 0x31Bu; return true;
      case 0x18:
      case 0x1C:
      case 0x20: {
        uint32_t base = o - 0x18;
        for (int i = 0; i < 4; ++i)
          if ((mask >> (8 * i)) & 0xFFu) shpr_[base + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0u);
        update_priorities();
        return true;
      }
      case 0x24:
        shcsr_ = merge(shcsr_, value, mask) & 0x70000u;
        update_enabled();
        return true;
      case 0x28: cfsr_ &= ~v; return true;
      case 0x2C: hfsr_ &= ~v; return true;
      case 0x30:
      case 0x34:
      case 0x38:
      case 0x3C:
      case 0x88: return true;
      default: return false;
    }
  }
  if (off == kIctr) return true;
  if (off == kActlr) {
    actlr_ = merge(actlr_, value, mask);
    return true;
  }
  if (off == kStir) {
    uint32_t irq = v & 0x1FFu;
    if (irq < kNumIrqs) pulse_line(kExcIrq0 + static_cast<int>(irq));
    return true;
  }
  return false;
}

}  // namespace sim
