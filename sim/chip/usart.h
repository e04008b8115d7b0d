// USART1/USART2 and the serial line at each one's far end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model.h"
#include "sim/line_sampler.h"
#include "sim/observer.h"
#include "sim/serial.h"

namespace sim {

class LineImpl;

// What makes one port differ from the other, as the SoC sets it.
struct UsartConfig {
  SerialPin tx_pin, rx_pin;  // as the logic analyser names them
  bool half_duplex;          // a byte arriving while this port sends is destroyed (the meter's pair)
  bool never_enables;        // fault: TEACK/REACK never follow TE/RE
  bool tx_never_completes;   // fault: TXE/TC stay 0 once a byte is written
};

class UsartModel : public Model {
 public:
  // Registers, as offsets in the model's window.
  enum Reg : uint32_t {
    kCr1 = 0x00,
    kCr2 = 0x04,
    kCr3 = 0x08,
    kBrr = 0x0C,
    kGtpr = 0x10,
    kRtor = 0x14,
    kRqr = 0x18,
    kIsr = 0x1C,
    kIcr = 0x20,
    kRdr = 0x24,
    kTdr = 0x28,
    kPresc = 0x2C,
  };
  UsartModel(Machine &m, const UsartConfig &config);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  SerialPin rx_pin() const { return cfg_.rx_pin; }

  // A byte from the far end whose stop bit ended now, sent at 'baud' (the
  // byte-level path, taken when both ends run at one rate).
  void receive(uint8_t byte, uint32_t baud, LineFlaw flaw);
  // Whether a character sent at 'far_baud' now has to be read from the
  // line's levels: the receiver is on at another rate. At the same rate the
  // samples always land inside their bits and the byte-level path is exact.
  bool samples_line(uint32_t far_baud) const;
  // A character on the line, to be read by the receiver's sampling.
  void put_on_line(const LineChar &c) { rx_.put(c); }
  size_t line_pending() const { return rx_.pending(); }
  void set_device(SerialDevice *d) { device_ = d; }
  // The configured rate in bits per second (0 when the divisor is unusable).
  double baud() const;
  double kernel_scale() const;
  bool settling(uint32_t off) const override;
  void set_line(const LineImpl *l) { line_ = l; }

  ClockIn kernel_clock;  // what the baud rate divides, as RCC_CCIPR selects it

 private:
  bool clocked() const;
  bool dead() const;  // usart1_never_enables: the port never comes up
  bool acks_pending() const;
  bool receiving() const;
  bool receiver_on() const;
  bool rx_timing(RxTiming &t) const;
  void accept(uint8_t byte, bool fe, bool ne, bool ore, ns_t began);
  uint32_t kernel_hz() const;
  ns_t frame_ns() const;
  void start_next();
  void shift_done();
  void update_irq();
  UsartConfig cfg_;
  SerialDevice *device_ = nullptr;
  const LineImpl *line_ = nullptr;
  uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0, isr_ = 0, rdr_ = 0, presc_ = 0;
  bool tdr_full_ = false, shifting_ = false;
  uint8_t tdr_ = 0, shift_ = 0;
  bool stuck_ = false;  // console_tx_never_completes has bitten
  // The meter line is a half-duplex pair: when the last byte sent started and ended.
  ns_t tx_start_ = 0, tx_end_ = 0;
  Clock::EventId tx_ev_ = 0, teack_ev_ = 0, reack_ev_ = 0;
  double rx_epoch_ = 0;  // when the receiver came on: its sample clock runs from there
  LineReceiver rx_;
};

// A serial line between a USART and the device at its far end.
class LineImpl : public SerialLine {
 public:
  LineImpl(Machine &m, UsartModel &u, uint32_t baud) : m_(m), u_(u), baud_(baud) {}
  void to_node(const uint8_t *data, size_t len) override;
  void to_node_framing_error(uint8_t byte) override;
  void to_node_flawed(uint8_t byte, LineFlaw flaw) override;
  uint32_t baud() const override { return baud_; }
  size_t pending() const override { return pending_ + u_.line_pending(); }
  // Bytes on their way by the byte-level path.
  size_t fast_pending() const { return pending_; }
  void set_baud(uint32_t b) { baud_ = b ? b : 1; }

 private:
  void queue(uint8_t byte, LineFlaw flaw);
  Machine &m_;
  UsartModel &u_;
  uint32_t baud_;
  size_t pending_ = 0;
  ns_t free_at_ = 0;
};

}  // namespace sim
