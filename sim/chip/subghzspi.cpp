// The radio bus (SUBGHZSPI): bytes to and from the radio model at the bus
// clock's pace.
#include <cmath>
#include <cstdio>

#include "subghzspi.h"

namespace sim {

namespace {
// CR1, CR2 and SR fields.
constexpr uint32_t kMstr = 1u << 2, kSpe = 1u << 6, kSsi = 1u << 8, kSsm = 1u << 9;
constexpr uint32_t kFrxth = 1u << 12;
constexpr uint32_t kRxne = 1u << 0, kTxe = 1u << 1, kOvr = 1u << 6, kBsy = 1u << 7;
}  // namespace

SubGhzSpiModel::SubGhzSpiModel(Machine &m) : Model(m) { reset(); }

void SubGhzSpiModel::reset() {
  cr1_ = 0;
  cr2_ = 0x0700u;
  crcpr_ = 7;
  rx_.clear();
  in_flight_ = 0;
  ovr_ = false;
  busy_until_ = 0;
  enabled_once_ = false;
  format_reported_ = false;
}

ns_t SubGhzSpiModel::byte_ns() const {
  uint64_t div = 2ull << ((cr1_ >> 3) & 7u);
  const double scale = bus_clock.scale();
  const uint32_t hz = bus_clock.hz();
  if (scale != 1.0) return static_cast<ns_t>(std::ceil(8.0 * div * 1e9 / (hz * scale)));
  return (8 * div * 1000000000ull + hz - 1) / hz;
}

void SubGhzSpiModel::done() {
  --in_flight_;
  m_.note_activity();
}

bool SubGhzSpiModel::read(uint32_t off, unsigned size, uint32_t *v) {
  switch (off) {
    case kCr1: *v = cr1_; return true;
    case kCr2: *v = cr2_; return true;
    case kSr: {
      // Bytes are readable once their transfer has ended.
      size_t ready = rx_.size() - static_cast<size_t>(in_flight_);
      uint32_t sr = 0;
      // Without FRXTH the receive threshold is 16 bits: one byte alone
      // never raises RXNE.
      if (ready >= ((cr2_ & kFrxth) ? 1u : 2u)) sr |= kRxne;
      if (in_flight_ < 4) sr |= kTxe;
      if (ovr_) sr |= kOvr;
      if (in_flight_) sr |= kBsy;
      uint32_t lvl = ready > 3 ? 3 : static_cast<uint32_t>(ready);
      sr |= lvl << 9;
      *v = sr;
      return true;
    }
    case kDr: {
      if (size != 1) violation("radio bus data register read wider than 8 bits");
      size_t ready = rx_.size() - static_cast<size_t>(in_flight_);
      if (!ready) {
        *v = 0;
        return true;
      }
      *v = rx_.front();
      rx_.pop_front();
      m_.note_activity();
      return true;
    }
    case kCrcpr: *v = crcpr_; return true;
    case kRxcrcr:
    case kTxcrcr: *v = 0; return true;
    default: return false;
  }
}

bool SubGhzSpiModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) {
  switch (off) {
    case kCr1: {
      if (m_.config().faults.radio_bus_fails_second_init && enabled_once_) {
        // The bus has stopped answering its configuration: it stays as it
        // was, but off.
        cr1_ &= ~kSpe;
        return true;
      }
      cr1_ = merge(cr1_, value, mask) & 0xFFFFu;
      // Software NSS with SSI low in master mode is a mode fault: the bus
      // drops out of master mode and switches itself off.
      if ((cr1_ & kSpe) && (cr1_ & kMstr) && (cr1_ & (kSsm | kSsi)) != (kSsm | kSsi)) {
        violation("radio bus mode fault: master enabled without SSM=1 and SSI=1");
        cr1_ &= ~(kSpe | kMstr);
        return true;
      }
      if (cr1_ & kSpe) enabled_once_ = true;
      if ((cr1_ & kSpe) && bus_clock.hz() / (2u << ((cr1_ >> 3) & 7u)) > 16000000u)
        violation("radio bus clock above 16 MHz");
      return true;
    }
    case kCr2: cr2_ = merge(cr2_, value, mask) & 0x7FFFu; return true;
    case kSr:
      if (!(value & mask & kOvr)) ovr_ = false;
      return true;
    case kDr: {
      if (!bus_clock.running()) {
        violation("radio bus used with its clock off");
        return true;
      }
      if (!(cr1_ & kSpe) || !(cr1_ & kMstr)) return true;
      if (size != 1) violation("radio bus data register written wider than 8 bits");
      // The radio answers in SPI mode 0, most significant bit first, in
      // bytes; any other framing garbles every exchange on the chip.
      if (!format_reported_ && ((cr1_ & 0x83u) != 0 || (cr2_ & 0x0F00u) != 0x0700u || !(cr2_ & kFrxth))) {
        format_reported_ = true;
        violation("radio bus not set to mode 0, MSB first, 8-bit frames with FRXTH");
      }
      uint8_t mosi = static_cast<uint8_t>(value >> ((__builtin_ctz(mask) / 8) * 8));
      RadioModel *rf = radio.get();
      uint8_t miso = 0xFF;
      if (!nss_asserted || !nss_asserted()) violation("radio bus byte sent with NSS not asserted");
      else if (rf) miso = rf->exchange(mosi);
      if (rx_.size() >= 4) {
        ovr_ = true;
      } else {
        rx_.push_back(miso);
        ++in_flight_;
        Clock &c = m_.clock();
        ns_t start = busy_until_ > c.now() ? busy_until_ : c.now();
        busy_until_ = start + byte_ns();
        after(busy_until_ - c.now(), [this] { done(); });
      }
      return true;
    }
    case kCrcpr: crcpr_ = merge(crcpr_, value, mask) & 0xFFFFu; return true;
    case kRxcrcr:
    case kTxcrcr: return true;
    default: return false;
  }
}

}  // namespace sim
