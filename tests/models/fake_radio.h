// A stand-in for the radio behind the radio bus: records what it is sent,
// answers with a counter, and lets a test drive its busy and interrupt lines.
#pragma once

#include <vector>

#include "sim/clock.h"
#include "sim/radio_model.h"

struct FakeRadio : sim::RadioModel {
  void set_reset(bool held) override { reset_held = held; }
  bool in_reset() const override { return reset_held; }
  void select(bool asserted) override { selected = asserted; }
  uint8_t exchange(uint8_t mosi) override {
    sent.push_back(mosi);
    return static_cast<uint8_t>(0xA0 + sent.size());
  }
  // Busy while the line is held, or until 'busy_until' on 'clock' (a busy
  // period that ends with no event of its own, as the radio's does).
  bool busy() const override { return busy_line || (clock && clock->now() < busy_until); }
  bool irq() const override { return irq_line; }
  void raise_irq(bool high) {
    irq_line = high;
    if (on_irq_change) on_irq_change();
  }

  bool reset_held = true, selected = false, busy_line = false, irq_line = false;
  const sim::Clock *clock = nullptr;
  sim::ns_t busy_until = 0;
  std::vector<uint8_t> sent;
};
