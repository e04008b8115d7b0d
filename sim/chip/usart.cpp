// USART1/USART2 without FIFO use: byte timing from the kernel clock and the
// divisor, transmit and receive flags (BUSY while a character arrives),
// overrun, noise and framing errors, and the level interrupt line. A
// character from a far end at another rate is read from the line's levels
// by the receiver's own sampling (sim/line_sampler.h); at the same rate the
// byte goes over whole, which is what the sampling would give.
#include <cmath>

#include "usart.h"

#include "sim/util/serial_timing.h"

namespace sim {

namespace {
constexpr uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3, kRxneIe = 1u << 5, kTcIe = 1u << 6, kTxeIe = 1u << 7,
                   kPeIe = 1u << 8, kIdleIe = 1u << 4, kOver8 = 1u << 15, kM0 = 1u << 12, kM1 = 1u << 28;
constexpr uint32_t kEie = 1u << 0, kOvrDis = 1u << 12;
constexpr uint32_t kPe = 1u << 0, kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4, kRxne = 1u << 5,
                   kTc = 1u << 6, kTxe = 1u << 7, kBusy = 1u << 16, kTeack = 1u << 21, kReack = 1u << 22,
                   kTxfe = 1u << 23;
constexpr ns_t kAckDelay = 2 * kUs;
// Rates this close are one rate (they differ only by the rounding of the divisor's arithmetic).
constexpr double kSameRate = 1e-9;
const uint16_t kPrescDiv[16] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256, 256, 256, 256, 256};
}  // namespace

UsartModel::UsartModel(Machine &m, const UsartConfig &config)
    : Model(m),
      cfg_(config),
      rx_(
          m.clock(), [this](RxTiming &t) { return rx_timing(t); },
          [this](const RxChar &c, ns_t began) { accept(c.byte, c.fe, c.ne, c.ore, began); }) {
  reset();
}

void UsartModel::reset() {
  Clock &c = m_.clock();
  for (Clock::EventId *e : {&tx_ev_, &teack_ev_, &reack_ev_}) {
    c.cancel(*e);
    *e = 0;
  }
  cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = rtor_ = rdr_ = presc_ = 0;
  isr_ = kTxe | kTc | kTxfe;
  tdr_full_ = shifting_ = false;
  tdr_ = shift_ = 0;
  stuck_ = false;
  rx_.stop();
  update_irq();
}

bool UsartModel::settling(uint32_t off) const {
  if (off != kIsr || stuck_ || dead()) return false;
  return shifting_ || tdr_full_ || acks_pending() || receiving() || (receiver_on() && rx_.active());
}

// The line's whole bytes follow each other from the first one queued, which
// has always begun: while any is pending, one is arriving. A character read
// from the levels is arriving from its start edge to its hand-over.
bool UsartModel::receiving() const {
  return ((line_ && line_->fast_pending()) || rx_.busy()) && (cr1_ & kUe) && (cr1_ & kRe) && !dead();
}

bool UsartModel::receiver_on() const { return (cr1_ & kUe) && (cr1_ & kRe) && !dead(); }

bool UsartModel::rx_timing(RxTiming &t) const {
  const double b = baud();
  if (!receiver_on() || b == 0.0) return false;
  t.bit_ns = 1e9 / b;
  t.oversampling = (cr1_ & kOver8) ? 8 : 16;
  t.epoch = rx_epoch_;
  return true;
}

bool UsartModel::samples_line(uint32_t far_baud) const {
  const double mine = baud();
  if (!receiver_on() || mine == 0.0) return false;
  return std::fabs(static_cast<double>(far_baud) - mine) > kSameRate * mine;
}

bool UsartModel::dead() const { return cfg_.never_enables; }

// An enabled transmitter or receiver not yet acknowledged has its
// acknowledge on the way (a port that never enables gets none).
bool UsartModel::acks_pending() const {
  if (!(cr1_ & kUe) || dead()) return false;
  return ((cr1_ & kTe) && !(isr_ & kTeack)) || ((cr1_ & kRe) && !(isr_ & kReack));
}

bool UsartModel::clocked() const { return bus_clock.running(); }

uint32_t UsartModel::kernel_hz() const { return kernel_clock.hz() / kPrescDiv[presc_ & 15u]; }

double UsartModel::kernel_scale() const { return kernel_clock.scale(); }

double UsartModel::baud() const {
  uint32_t f = kernel_hz();
  const double scale = kernel_scale();
  if (cr1_ & kOver8) {
    uint32_t div = (brr_ & 0xFFF0u) | ((brr_ & 7u) << 1);
    return div >= 16 ? 2.0 * f * scale / div : 0.0;
  }
  return brr_ >= 16 ? static_cast<double>(f) * scale / brr_ : 0.0;
}

ns_t UsartModel::frame_ns() const {
  // start + data (7/8/9 incl. parity) + stop (1, 0.5, 2, 1.5), in half bits
  uint32_t data = (cr1_ & kM1) ? 7 : (cr1_ & kM0) ? 9 : 8;
  static const uint32_t stop_half[4] = {2, 1, 4, 3};
  uint32_t half_bits = 2 * (1 + data) + stop_half[(cr2_ >> 12) & 3u];
  uint64_t f = kernel_hz();
  uint64_t div = (cr1_ & kOver8) ? ((brr_ & 0xFFF0u) | ((brr_ & 7u) << 1)) : brr_;
  // bit time = div / f (16x) or div / (2 f) (8x)
  uint64_t denom = (cr1_ & kOver8) ? 4 * f : 2 * f;
  const double scale = kernel_scale();
  if (scale != 1.0) return static_cast<ns_t>(std::llround(half_bits * div * 1e9 / (denom * scale)));
  return (half_bits * div * 1000000000ull + denom / 2) / denom;
}

void UsartModel::update_irq() {
  uint32_t isr = isr_;
  bool line = ((cr1_ & kRxneIe) && (isr & (kRxne | kOre))) || ((cr1_ & kTxeIe) && (isr & kTxe)) ||
              ((cr1_ & kTcIe) && (isr & kTc)) || ((cr1_ & kPeIe) && (isr & kPe)) ||
              ((cr1_ & kIdleIe) && (isr & kIdle)) || ((cr3_ & kEie) && (isr & (kFe | kNe | kOre)));
  irq.set(line);
}

bool UsartModel::read(uint32_t off, unsigned, uint32_t *v) {
  switch (off) {
    case kCr1: *v = cr1_; return true;
    case kCr2: *v = cr2_; return true;
    case kCr3: *v = cr3_; return true;
    case kBrr: *v = brr_; return true;
    case kGtpr: *v = gtpr_; return true;
    case kRtor: *v = rtor_; return true;
    case kRqr: *v = 0; return true;
    case kIsr:
      // BUSY: a character is on its way in, from its start bit to its stop bit.
      *v = isr_ | (receiving() ? kBusy : 0u);
      return true;
    case kIcr: *v = 0; return true;
    case kRdr:
      *v = rdr_;
      if (isr_ & kRxne) {
        isr_ &= ~kRxne;
        m_.note_activity();
        update_irq();
      }
      return true;
    case kTdr: *v = tdr_; return true;
    case kPresc: *v = presc_; return true;
    default: return false;
  }
}

bool UsartModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  Clock &c = m_.clock();
  switch (off) {
    case kCr1: {
      uint32_t old = cr1_;
      cr1_ = merge(cr1_, value, mask);
      bool on = cr1_ & kUe;
      if (!on) {
        // Disabling the port stops it and returns its status to idle.
        c.cancel(tx_ev_);
        c.cancel(teack_ev_);
        c.cancel(reack_ev_);
        rx_.stop();
        shifting_ = tdr_full_ = false;
        isr_ = (isr_ & ~(kTeack | kReack | kRxne | kPe | kFe | kNe | kOre | kIdle)) | kTxe | kTc;
        if (stuck_) isr_ &= ~(kTxe | kTc);
      } else {
        bool te = (cr1_ & kTe) != 0, re = (cr1_ & kRe) != 0;
        bool te_was = (old & kUe) && (old & kTe), re_was = (old & kUe) && (old & kRe);
        // A port that never enables: no acknowledge is ever coming.
        if (dead()) te = re = false;
        if (te && !te_was) teack_ev_ = after(kAckDelay, [this] { isr_ |= kTeack; });
        if (!te) {
          c.cancel(teack_ev_);  // an acknowledge on its way no longer applies
          isr_ &= ~kTeack;
        }
        if (re && !re_was) {
          reack_ev_ = after(kAckDelay, [this] { isr_ |= kReack; });
          // The receiver's sample clock starts with it.
          rx_epoch_ = static_cast<double>(c.now());
          rx_.restart();
        }
        if (!re) {
          c.cancel(reack_ev_);
          isr_ &= ~kReack;
          if (re_was) rx_.stop();
        }
        if ((old & kUe) && ((old ^ cr1_) & (kM0 | kM1 | kOver8 | (1u << 10))))
          violation(std::string(name()) + " frame format changed while UE=1");
      }
      update_irq();
      return true;
    }
    case kCr2:
      if (cr1_ & kUe) violation(std::string(name()) + " CR2 written while UE=1");
      cr2_ = merge(cr2_, value, mask);
      return true;
    case kCr3:
      cr3_ = merge(cr3_, value, mask);
      update_irq();
      return true;
    case kBrr:
      if (cr1_ & kUe) violation(std::string(name()) + " BRR written while UE=1");
      brr_ = merge(brr_, value, mask) & 0xFFFFu;
      return true;
    case kGtpr: gtpr_ = merge(gtpr_, value, mask); return true;
    case kRtor: rtor_ = merge(rtor_, value, mask); return true;
    case kRqr:
      if (value & mask & (1u << 3)) isr_ &= ~kRxne;  // RXFRQ
      update_irq();
      return true;
    case kIsr: return true;
    case kIcr: {
      uint32_t v = value & mask;
      isr_ &= ~(v & (kPe | kFe | kNe | kOre | kIdle | kTc | (1u << 11)));  // TXFECF: no FIFO in use
      update_irq();
      return true;
    }
    case kRdr: return true;
    case kTdr:
      if (!clocked()) {
        violation(std::string(name()) + " written with its bus clock off");
        return true;
      }
      if (!(cr1_ & kUe) || !(cr1_ & kTe) || dead()) return true;  // transmitter off: the byte goes nowhere
      tdr_ = static_cast<uint8_t>(value);
      if (cfg_.tx_never_completes) {
        stuck_ = true;
        isr_ &= ~(kTxe | kTc);
        update_irq();
        return true;
      }
      if (tdr_full_) violation(std::string(name()) + " TDR written while TXE=0: byte lost");
      tdr_full_ = true;
      isr_ &= ~(kTxe | kTc);
      if (!shifting_) start_next();
      update_irq();
      return true;
    case kPresc:
      if (cr1_ & kUe) violation(std::string(name()) + " PRESC written while UE=1");
      presc_ = merge(presc_, value, mask) & 15u;
      return true;
    default: return false;
  }
}

void UsartModel::start_next() {
  shift_ = tdr_;
  tdr_full_ = false;
  shifting_ = true;
  tx_start_ = m_.clock().now();
  isr_ |= kTxe;
  if (baud() == 0.0) violation(std::string(name()) + " transmitting with an unusable baud divisor");
  ns_t t = baud() == 0.0 ? kMs : frame_ns();
  tx_ev_ = after(t, [this] { shift_done(); });
  if (m_.observer()) m_.observer()->serial_char(cfg_.tx_pin, m_.clock().now(), t, shift_, false);
}

void UsartModel::shift_done() {
  uint8_t b = shift_;
  shifting_ = false;
  tx_end_ = m_.clock().now();
  if (tdr_full_) start_next();
  else isr_ |= kTc;
  update_irq();
  if (device_) device_->from_node(b);
}

void UsartModel::receive(uint8_t byte, uint32_t baud_far, LineFlaw flaw) {
  if (!receiver_on()) return;  // receiver off: the byte is lost
  // Queued while the receiver was off and arriving once it runs at another
  // rate: it had begun before the receiver could see its start bit.
  if (samples_line(baud_far)) return;
  const ns_t now = m_.clock().now(), began = now - char_time_ns(baud_far);
  accept(byte, flaw == LineFlaw::framing, flaw == LineFlaw::noise, flaw == LineFlaw::overrun, began);
}

void UsartModel::accept(uint8_t byte, bool framing_error, bool noise, bool overrun, ns_t began) {
  if (!receiver_on()) return;
  if (isr_ & kOre) return;  // an overrun stops reception until ORECF
  // On the meter's pair a byte that arrives while this port was sending is
  // destroyed (the far end is told by the line monitor).
  const ns_t now = m_.clock().now();
  if (cfg_.half_duplex && ((shifting_ && tx_start_ < now) || tx_end_ > began)) {
    byte = collided_byte(byte, shift_);
    framing_error = true;
  }
  if (isr_ & kRxne) {
    if (cr3_ & kOvrDis) {
      rdr_ = byte;
    } else {
      isr_ |= kOre;
    }
  } else {
    rdr_ = byte;
    isr_ |= kRxne;
    if (framing_error) isr_ |= kFe;
    if (noise) isr_ |= kNe;
    if (overrun) isr_ |= kOre;
  }
  m_.note_activity();
  update_irq();
}

// --------------------------------------------------------------- line -----

void LineImpl::queue(uint8_t byte, LineFlaw flaw) {
  Clock &c = m_.clock();
  ns_t frame = char_time_ns(baud_);
  ns_t start = free_at_ > c.now() ? free_at_ : c.now();
  free_at_ = start + frame;
  if (m_.observer()) m_.observer()->serial_char(u_.rx_pin(), start, frame, byte, flaw == LineFlaw::framing);
  if (u_.samples_line(baud_)) {
    u_.put_on_line(line_char(byte, start, baud_, flaw));
    return;
  }
  ++pending_;
  uint32_t baud = baud_;
  // The line carries on across a reset of the chip: no boot check here.
  c.at(free_at_, [this, byte, flaw, baud] {
    --pending_;
    u_.receive(byte, baud, flaw);
  });
}

void LineImpl::to_node(const uint8_t *data, size_t len) {
  for (size_t i = 0; i < len; ++i) queue(data[i], LineFlaw::none);
}

void LineImpl::to_node_framing_error(uint8_t byte) { queue(byte, LineFlaw::framing); }

void LineImpl::to_node_flawed(uint8_t byte, LineFlaw flaw) { queue(byte, flaw); }

}  // namespace sim
