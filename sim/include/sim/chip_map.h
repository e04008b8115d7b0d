// The STM32WLE5's map, written once: every address window the simulator
// knows (memories, buses, register blocks, modelled or not) and every
// interrupt line the firmware uses. The SoC builds its bus from it, the host
// reserves its address ranges from it, the emulator maps its memories from
// it, and a front end that loads the factory identity or watches a register
// takes the address from here. Addresses are set down independently of the
// firmware's own register map, so a slip in either one shows up as a
// bus_error or a misbehaving model rather than two matching mistakes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {
namespace chip {

// What answers in a register window: one of the models, or none (the block
// exists on the chip but is not modelled: an access to it is a bus_error that
// names it).
enum class Block : uint8_t {
  none,
  rcc,
  pwr,
  flash_if,
  exti,
  gpioa,
  gpiob,
  gpioc,
  gpioh,
  usart1,
  usart2,
  iwdg,
  subghzspi,
  scs,  // the system control space: NVIC, SCB and the core's own words
  systick,
  dbgmcu,
  count,
};

enum class Kind : uint8_t {
  memory,    // real memory: flash, RAM, system memory and what lies in it
  io_space,  // an address space whose accesses all go to the register bus
  bus,       // a peripheral bus: its unassigned addresses answer nothing
  regs,      // one register block
};

struct Window {
  uint32_t base, size;
  const char *name;
  Kind kind;
  Block block;
  bool contains(uint32_t a) const { return a - base < size; }
};

// Windows either lie apart or one inside the other; the innermost one that
// holds an address is what answers it (SysTick inside the system control
// space, a register block inside its bus).
inline constexpr Window kMap[] = {
    // Memories.
    {0x00000000u, 0x40000u, "boot alias of the flash", Kind::memory, Block::none},
    {0x08000000u, 0x40000u, "flash", Kind::memory, Block::none},
    {0x1FFF0000u, 0x10000u, "system memory", Kind::memory, Block::none},
    {0x1FFF7000u, 0x400u, "OTP", Kind::memory, Block::none},
    {0x1FFF7400u, 0x400u, "factory information", Kind::memory, Block::none},
    {0x1FFF7800u, 0x800u, "option bytes", Kind::memory, Block::none},
    {0x20000000u, 0x10000u, "SRAM", Kind::memory, Block::none},
    // Peripherals.
    {0x40000000u, 0x20000000u, "peripheral space", Kind::io_space, Block::none},
    {0x40000000u, 0x10000u, "APB1", Kind::bus, Block::none},
    {0x40003000u, 0x400u, "IWDG", Kind::regs, Block::iwdg},
    {0x40004400u, 0x400u, "USART2", Kind::regs, Block::usart2},
    {0x40008000u, 0x400u, "LPUART1", Kind::regs, Block::none},
    {0x40010000u, 0x10000u, "APB2", Kind::bus, Block::none},
    {0x40013800u, 0x400u, "USART1", Kind::regs, Block::usart1},
    {0x40020000u, 0x10000u, "AHB1", Kind::bus, Block::none},
    {0x48000000u, 0x2000u, "AHB2", Kind::bus, Block::none},
    {0x48000000u, 0x400u, "GPIOA", Kind::regs, Block::gpioa},
    {0x48000400u, 0x400u, "GPIOB", Kind::regs, Block::gpiob},
    {0x48000800u, 0x400u, "GPIOC", Kind::regs, Block::gpioc},
    {0x48001C00u, 0x400u, "GPIOH", Kind::regs, Block::gpioh},
    {0x58000000u, 0x10000u, "AHB3", Kind::bus, Block::none},
    {0x58000000u, 0x400u, "RCC", Kind::regs, Block::rcc},
    {0x58000400u, 0x400u, "PWR", Kind::regs, Block::pwr},
    {0x58000800u, 0x400u, "EXTI", Kind::regs, Block::exti},
    {0x58004000u, 0x400u, "FLASH", Kind::regs, Block::flash_if},
    {0x58010000u, 0x10000u, "APB3", Kind::bus, Block::none},
    {0x58010000u, 0x400u, "SUBGHZSPI", Kind::regs, Block::subghzspi},
    // The core's private peripheral bus.
    {0xE0000000u, 0x100000u, "private peripheral bus", Kind::io_space, Block::none},
    {0xE000E000u, 0x1000u, "system control space", Kind::regs, Block::scs},
    {0xE000E010u, 0x10u, "SysTick", Kind::regs, Block::systick},
    {0xE0042000u, 0x80u, "DBGMCU", Kind::regs, Block::dbgmcu},
};

// The innermost window that holds 'a' and is not plain memory, or null.
inline const Window *register_window_at(uint32_t a) {
  const Window *best = nullptr;
  for (const Window &w : kMap)
    if (w.kind != Kind::memory && w.contains(a) && (!best || w.size < best->size)) best = &w;
  return best;
}

namespace detail {
// Reached only for a block or name the map lacks: not constexpr, so such a
// look-up fails to compile wherever it is a constant.
inline const Window &not_in_map() { return kMap[0]; }
}  // namespace detail

constexpr size_t kMapSize = sizeof kMap / sizeof kMap[0];

// The window of a block (each modelled block has exactly one).
constexpr const Window &window_of(Block b) {
  for (size_t i = 0; i < kMapSize; ++i)
    if (kMap[i].block == b) return kMap[i];
  return detail::not_in_map();
}
constexpr const Window &window_named(const char *name) {
  for (size_t i = 0; i < kMapSize; ++i) {
    const char *a = kMap[i].name, *b = name;
    while (*a && *a == *b) ++a, ++b;
    if (*a == *b) return kMap[i];
  }
  return detail::not_in_map();
}
constexpr uint32_t base_of(Block b) { return window_of(b).base; }

namespace detail {
constexpr bool apart_or_nested(const Window &a, const Window &b) {
  const uint64_t ae = uint64_t{a.base} + a.size, be = uint64_t{b.base} + b.size;
  const bool apart = ae <= b.base || be <= a.base;
  const bool a_in_b = b.base <= a.base && ae <= be;
  const bool b_in_a = a.base <= b.base && be <= ae;
  return apart || ((a_in_b || b_in_a) && a.size != b.size);
}
constexpr bool map_is_sound() {
  for (size_t i = 0; i < kMapSize; ++i)
    for (size_t j = i + 1; j < kMapSize; ++j)
      if (!apart_or_nested(kMap[i], kMap[j])) return false;
  for (int b = 1; b < static_cast<int>(Block::count); ++b) {
    int found = 0;
    for (size_t i = 0; i < kMapSize; ++i)
      if (kMap[i].block == static_cast<Block>(b)) ++found;
    if (found != 1) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::map_is_sound(),
              "chip windows must lie apart or nest (never the same size twice), and each modelled block needs "
              "exactly one window");

// Memories the front ends provide (RAM, flash and system memory are theirs,
// not the register bus's).
inline constexpr const Window &kFlash = window_named("flash");
inline constexpr const Window &kFlashAlias = window_named("boot alias of the flash");
inline constexpr const Window &kSram = window_named("SRAM");
inline constexpr const Window &kSystemMemory = window_named("system memory");
// The spaces whose every access goes to the register bus.
inline constexpr const Window &kPeripheralSpace = window_named("peripheral space");
inline constexpr const Window &kPrivatePeripheralBus = window_named("private peripheral bus");

// In system memory: the factory identity a front end loads at each boot.
constexpr uint32_t kUidAddr = 0x1FFF7580u;        // 64-bit unique id and the word after it
constexpr uint32_t kFlashSizeAddr = 0x1FFF75E0u;  // flash size in KB, 16 bits
constexpr uint16_t kFlashSizeKb = kFlash.size / 1024;
static_assert(kUidAddr - window_named("factory information").base < window_named("factory information").size &&
                  kFlashSizeAddr - window_named("factory information").base < window_named("factory information").size,
              "the identity words lie in the factory information block");

// Interrupt lines (IRQ n is exception 16 + n).
constexpr int kNumIrqs = 62;
constexpr int kIrqUsart1 = 36;
constexpr int kIrqUsart2 = 37;
constexpr int kIrqSubGhzSpi = 44;
constexpr int kIrqRadio = 50;  // the radio's IRQ lines and BUSY, through EXTI lines 44/45

struct IrqLine {
  int n;
  const char *name;
  const char *handler;  // the vector's name in the firmware
  Block source;         // the block that drives it; none: routed by the SoC itself
};
inline constexpr IrqLine kIrqs[] = {
    {kIrqUsart1, "USART1", "USART1_IRQHandler", Block::usart1},
    {kIrqUsart2, "USART2", "USART2_IRQHandler", Block::usart2},
    {kIrqSubGhzSpi, "SUBGHZSPI", "SUBGHZSPI_IRQHandler", Block::subghzspi},
    {kIrqRadio, "RADIO", "SUBGHZ_Radio_IRQHandler", Block::none},
};
constexpr const IrqLine *irq_line(int n) {
  for (size_t i = 0; i < sizeof kIrqs / sizeof kIrqs[0]; ++i)
    if (kIrqs[i].n == n) return &kIrqs[i];
  return nullptr;
}

}  // namespace chip

// The interrupt numbers as the rest of the simulator names them.
using chip::kIrqRadio;
using chip::kIrqSubGhzSpi;
using chip::kIrqUsart1;
using chip::kIrqUsart2;
using chip::kNumIrqs;

}  // namespace sim
