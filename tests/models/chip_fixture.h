// What the model tests share: the register addresses (written out here a
// third time, from the reference manual, so a slip in the models' map shows
// up) and a chip driven the way firmware drives it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_radio.h"
#include "sim/machine.h"
#include "sim/seam.h"

using namespace sim;

constexpr uint32_t RCC_CR = 0x58000000, RCC_CFGR = 0x58000008, RCC_CCIPR = 0x58000088, RCC_CSR = 0x58000094;
constexpr uint32_t RCC_EXTCFGR = 0x58000108;
constexpr uint32_t RCC_APB1ENR1 = 0x58000058, RCC_APB2ENR = 0x58000060, RCC_APB3ENR = 0x58000064;
constexpr uint32_t PWR_CR1 = 0x58000400, PWR_SR2 = 0x58000414, PWR_SUBGHZSPICR = 0x58000490;
constexpr uint32_t FLASH_ACR = 0x58004000, EXTI_IMR2 = 0x58000890;
constexpr uint32_t GPIOA = 0x48000000, GPIOB = 0x48000400;
constexpr uint32_t USART1 = 0x40013800, USART2 = 0x40004400;
constexpr uint32_t U_CR1 = 0x00, U_CR3 = 0x08, U_BRR = 0x0C, U_RQR = 0x18, U_ISR = 0x1C, U_ICR = 0x20, U_RDR = 0x24,
                   U_TDR = 0x28, U_PRESC = 0x2C;
constexpr uint32_t IWDG_KR = 0x40003000, IWDG_PR = 0x40003004, IWDG_RLR = 0x40003008, IWDG_SR = 0x4000300C,
                   IWDG_WINR = 0x40003010;
constexpr uint32_t SPI_CR1 = 0x58010000, SPI_CR2 = 0x58010004, SPI_SR = 0x58010008, SPI_DR = 0x5801000C;
constexpr uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014;
constexpr uint32_t NVIC_ISER1 = 0xE000E104, NVIC_ISPR1 = 0xE000E204, NVIC_IPR = 0xE000E400;
constexpr uint32_t SCB_AIRCR = 0xE000ED0C, SCB_SHPR3 = 0xE000ED20;

struct Recorder : SerialDevice {
  explicit Recorder(Clock &c) : clock(c) {}
  void from_node(uint8_t b) override {
    bytes.push_back(b);
    times.push_back(clock.now());
  }
  Clock &clock;
  std::vector<uint8_t> bytes;
  std::vector<ns_t> times;
};

struct Chip {
  explicit Chip(MachineConfig cfg = {}) {
    auto r = std::make_unique<FakeRadio>();
    radio = r.get();
    m = std::make_unique<Machine>(cfg, events, std::move(r));
  }
  uint32_t rd(uint32_t a) { return m->read(a, 4); }
  void wr(uint32_t a, uint32_t v) { m->write(a, v, 4); }
  void set(uint32_t a, uint32_t bits) { wr(a, rd(a) | bits); }
  void clr(uint32_t a, uint32_t bits) { wr(a, rd(a) & ~bits); }
  void run_for(ns_t dt) { m->advance_to(m->clock().now() + dt); }
  // Let time pass until the bits read as wanted; false after 'limit'.
  bool wait(uint32_t a, uint32_t mask, uint32_t want, ns_t limit = kS) {
    ns_t end = m->clock().now() + limit;
    while ((rd(a) & mask) != want) {
      if (m->clock().now() >= end) return false;
      if (!m->skip_to_next_event(end)) m->advance_to(end);
    }
    return true;
  }
  // The node's clock set-up, in the order the hardware wants it.
  void to_48mhz() {
    wr(FLASH_ACR, (rd(FLASH_ACR) & ~7u) | 2u);
    ASSERT_TRUE(wait(RCC_CR, 2, 2));
    wr(RCC_CR, (rd(RCC_CR) & ~0xF0u) | 0xB0u | 8u);
    ASSERT_TRUE(wait(RCC_CR, 2, 2));
  }
  // The radio bus as the platform sets it up: master, SCK /4, 8-bit frames.
  void radio_bus_config() {
    wr(SPI_CR1, 0x030C);
    wr(SPI_CR2, 0x1700);
    wr(SPI_CR1, 0x034C);
  }
  // Bus clocked, the radio released from reset.
  void radio_out_of_reset() {
    set(RCC_APB3ENR, 1);
    clr(RCC_CSR, 1u << 15);
    ASSERT_TRUE(wait(RCC_CSR, 1u << 14, 0));
  }
  std::vector<const Event *> of(const std::string &kind) const {
    std::vector<const Event *> out;
    for (const Event &e : events.events)
      if (e.kind == kind) out.push_back(&e);
    return out;
  }
  EventRecorder events;
  FakeRadio *radio = nullptr;
  std::unique_ptr<Machine> m;
};
