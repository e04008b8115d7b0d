// Waits through runs of ticks. The seam answers the polls of a wait on the
// tick from its own count while nothing but SysTick's wraps can happen; each
// case here runs twice, so and with every tick run on the clock, and what
// the firmware sees (tick counts, registers, the times of what it does
// next) and what the chip is left with (clock, SysTick, exception state,
// events, the seam's counts) must be the same to the nanosecond.
#include <cstdlib>
#include <sstream>

#include "chip_fixture.h"

extern "C" void *__wrap_malloc(size_t size);
extern "C" void __wrap_free(void *p);

namespace {

constexpr uint32_t SYST_CVR = 0xE000E018;
constexpr uint32_t GPIOB_ODR = GPIOB + 0x14;
constexpr uint32_t PWR_RFBUSYS = 1u << 1;
constexpr ns_t kAccess = 83;                       // 4 cycles at 48 MHz
constexpr ns_t kEntry = 250;                       // 12 cycles
constexpr ns_t kPollsDone = 3 * kAccess + kEntry;  // a tick's three polls and its entry, after the wrap

struct Firmware;
Firmware *g_fw = nullptr;

// What the firmware does on each tick, beyond counting it.
enum class TickHandler {
  counts,
  reads_a_register,
  writes_on_the_7th,
  allocates_on_the_5th,
  polls_on_the_4th,
  replaces_itself_on_the_9th
};

// A node-like program on the seam: a tick counter kept by its SysTick
// handler, and waits written the way the platform writes them.
struct Firmware {
  explicit Firmware(MachineConfig cfg) : chip(cfg) {}
  Chip chip;
  std::vector<sim_hw_handler_t> vectors;
  volatile uint32_t ticks = 0;
  TickHandler on_tick = TickHandler::counts;
  std::function<void()> on_usart1, on_radio;
  sim_hw_handler_t replacement = nullptr;
  std::vector<uint64_t> seen;  // what the firmware saw, in order
  ns_t t0 = 0;                 // SysTick started: its wraps fall a whole number of periods later

  // The platform's delay: one tick more than asked.
  void delay(uint32_t n) {
    sim_hw_poll();
    const uint32_t start = ticks;
    while (ticks - start < n + 1) sim_hw_poll();
  }
  // The firmware's own view after a wait: the tick count and two registers
  // (the read of SYST_CSR clears COUNTFLAG), and, for the test, the time.
  void look() {
    seen.push_back(ticks);
    seen.push_back(sim_hw_read(SYST_CSR, 4));
    seen.push_back(sim_hw_read(SYST_CVR, 4));
    seen.push_back(chip.m->clock().now());  // after an access: nothing left to account
  }
  void systick_handler() {
    ticks = ticks + 1;
    switch (on_tick) {
      case TickHandler::counts: break;
      case TickHandler::reads_a_register: (void)sim_hw_read(SYST_CVR, 4); break;
      case TickHandler::writes_on_the_7th:
        if (ticks % 7 == 0) sim_hw_write(GPIOB_ODR, ticks & 1u, 4);
        break;
      case TickHandler::allocates_on_the_5th:
        if (ticks % 5 == 0) __wrap_free(__wrap_malloc(16));
        break;
      case TickHandler::polls_on_the_4th:
        if (ticks % 4 == 0) sim_hw_poll();
        break;
      case TickHandler::replaces_itself_on_the_9th:
        if (ticks % 9 == 0) vectors[kExcSysTick] = replacement;  // the table is the firmware's memory
        break;
    }
  }
};

using Body = std::function<void(Firmware &)>;

// Everything the run left, as text, so a difference shows where it is.
std::string run(const Body &body, bool credit, MachineConfig cfg = {}, uint64_t *credited = nullptr) {
  Firmware fw(cfg);
  g_fw = &fw;
  Machine &m = *fw.chip.m;
  seam_attach(&m);
  seam().on_stop = nullptr;
  seam().stop_at = Machine::kNever;
  seam().credit_ticks = credit;
  const uint64_t accesses0 = seam().accesses, skips0 = seam().skips;
  fw.vectors.assign(kNumExceptions, nullptr);
  fw.vectors[kExcSysTick] = [] { g_fw->systick_handler(); };
  fw.vectors[kExcIrq0 + kIrqUsart1] = [] {
    if (g_fw->on_usart1) g_fw->on_usart1();
  };
  fw.vectors[kExcIrq0 + kIrqRadio] = [] {
    if (g_fw->on_radio) g_fw->on_radio();
  };
  sim_hw_attach_vectors(fw.vectors.data(), static_cast<unsigned>(fw.vectors.size()));
  fw.chip.to_48mhz();
  sim_hw_write(SCB_SHPR3 + 3, 0x00, 1);  // SysTick beats everything else
  sim_hw_write(NVIC_IPR + kIrqUsart1, 0x10, 1);
  sim_hw_write(NVIC_IPR + kIrqRadio, 0x20, 1);
  sim_hw_write(NVIC_ISER1, (1u << (kIrqUsart1 - 32)) | (1u << (kIrqRadio - 32)), 4);
  sim_hw_write(SYST_RVR, 47999, 4);
  sim_hw_write(SYST_CVR, 0, 4);
  const uint64_t credited0 = seam().credited;
  sim_hw_write(SYST_CSR, 7, 4);
  fw.t0 = m.clock().now();
  body(fw);
  seam_sync();
  if (credited) *credited = seam().credited - credited0;
  std::ostringstream out;
  for (uint64_t v : fw.seen) out << v << ' ';
  out << "\nnow " << m.clock().now() << " ticks " << fw.ticks << " accesses " << seam().accesses - accesses0
      << " skips " << seam().skips - skips0 << " activity " << m.activity() << " systick pending "
      << m.is_pending(kExcSysTick) << " active " << m.is_active(kExcSysTick) << " csr " << m.read(SYST_CSR, 4)
      << " cvr " << m.read(SYST_CVR, 4) << '\n';
  for (const Event &e : fw.chip.events.events) out << e.to_json() << '\n';
  seam_attach(nullptr);
  seam().credit_ticks = true;
  g_fw = nullptr;
  heap_reset(m.heap());
  return out.str();
}

struct Case {
  const char *name;
  Body body;
  bool must_credit;  // the run of ticks is expected to be taken
  MachineConfig cfg = {};
};

// Another event at 'offset' from a wrap: an interrupt the firmware sees.
Body event_at_wrap(int64_t offset) {
  return [offset](Firmware &fw) {
    fw.delay(3);
    fw.look();
    const ns_t period = 1000000;
    const ns_t now = fw.chip.m->clock().now();
    const ns_t wrap = now - (now - fw.t0) % period;
    Machine *m = fw.chip.m.get();
    fw.on_usart1 = [&fw] { fw.seen.push_back(1000 + fw.ticks); };
    m->clock().at(wrap + 20 * period + static_cast<ns_t>(static_cast<int64_t>(kPollsDone) + offset),
                  [m] { m->write(NVIC_ISPR1, 1u << (kIrqUsart1 - 32), 4); });
    fw.delay(40);
    fw.look();
  };
}

// The time limit at 'offset' from a wrap: the run stops there and goes on.
Body limit_at_wrap(int64_t offset) {
  return [offset](Firmware &fw) {
    fw.delay(2);
    fw.look();
    const ns_t now = fw.chip.m->clock().now();
    const ns_t wrap = now - (now - fw.t0) % 1000000;
    seam().stop_at = wrap + 10 * 1000000 + static_cast<ns_t>(static_cast<int64_t>(kPollsDone) + offset);
    seam().on_stop = [&fw](StopReason why) {
      fw.seen.push_back(static_cast<uint64_t>(why));
      fw.seen.push_back(fw.chip.m->clock().now());
      fw.seen.push_back(fw.ticks);
      seam().stop_at = Machine::kNever;
    };
    fw.delay(30);
    fw.look();
    seam().on_stop = nullptr;
  };
}

TEST(TickRuns, AreExactlyTheTicksTheyStandFor) {
  MachineConfig fast;
  fast.msi_ppm = 3000;
  MachineConfig slow;
  slow.msi_ppm = -2500;
  std::vector<Case> cases = {
      {"a plain wait", [](Firmware &fw) { fw.delay(50), fw.look(), fw.delay(1), fw.look(); }, true},
      {"waits back to back, nothing between", [](Firmware &fw) { fw.delay(9), fw.delay(0), fw.delay(12), fw.look(); },
       true},
      {"a wait that counts its polls and gives up mid-tick",
       [](Firmware &fw) {
         fw.delay(1);
         const uint32_t start = fw.ticks;
         unsigned n = 0;
         for (; fw.ticks - start < 100 && n < 131; ++n) sim_hw_poll();
         fw.seen.push_back(n);
         fw.look();
       },
       true},
      {"the MSI 3000 ppm fast",
       [](Firmware &fw) {
         for (uint32_t n = 5; n < 300; n += 37) fw.delay(n), fw.look();
       },
       true, fast},
      {"the MSI 2500 ppm slow",
       [](Firmware &fw) {
         for (uint32_t n = 5; n < 300; n += 37) fw.delay(n), fw.look();
       },
       true, slow},
      {"a handler that reads a register every tick",
       [](Firmware &fw) {
         fw.on_tick = TickHandler::reads_a_register;
         fw.delay(30);
         fw.look();
       },
       false},
      {"a handler that writes a register every 7th tick",
       [](Firmware &fw) {
         fw.delay(1);
         fw.on_tick = TickHandler::writes_on_the_7th;
         fw.delay(40);
         fw.look();
       },
       true},
      {"a handler that allocates every 5th tick",
       [](Firmware &fw) {
         fw.delay(1);
         fw.on_tick = TickHandler::allocates_on_the_5th;
         fw.delay(40);
         fw.look();
       },
       true},
      {"a handler that polls every 4th tick",
       [](Firmware &fw) {
         fw.delay(1);
         fw.on_tick = TickHandler::polls_on_the_4th;
         fw.delay(40);
         fw.look();
       },
       true},
      {"a handler that puts another in its place on the 9th tick",
       [](Firmware &fw) {
         fw.delay(1);
         static const sim_hw_handler_t counts_twice = [] { g_fw->ticks = g_fw->ticks + 2; };
         fw.on_tick = TickHandler::replaces_itself_on_the_9th;
         fw.replacement = counts_twice;
         fw.delay(40);
         fw.look();
       },
       true},
      {"a wait inside a handler, a lower interrupt pending",
       [](Firmware &fw) {
         fw.on_usart1 = [&fw] {
           sim_hw_write(NVIC_ISPR1, 1u << (kIrqRadio - 32), 4);  // pends, cannot pre-empt
           fw.delay(25);
           fw.look();
         };
         fw.on_radio = [&fw] { fw.look(); };
         fw.delay(2);
         sim_hw_write(NVIC_ISPR1, 1u << (kIrqUsart1 - 32), 4);
         fw.delay(3);
         fw.look();
       },
       true},
      {"a wait with PRIMASK set",
       [](Firmware &fw) {
         fw.delay(1);
         sim_hw_set_primask(1);
         for (int i = 0; i < 200; ++i) sim_hw_poll();
         fw.look();
         sim_hw_set_primask(0);
         fw.delay(5);
         fw.look();
       },
       true},
      {"an interrupt from a meter byte mid-wait",
       [](Firmware &fw) {
         fw.chip.set(RCC_APB2ENR, 1u << 14);
         sim_hw_write(USART1 + U_BRR, 5000, 4);
         sim_hw_write(USART1 + U_CR1, 0xD | (1u << 5), 4);  // RXNEIE
         fw.on_usart1 = [&fw] { fw.seen.push_back(sim_hw_read(USART1 + U_RDR, 4) + 100 * fw.ticks); };
         fw.chip.m->clock().at(fw.chip.m->clock().now() + 17 * kMs + 4321, [&fw] {
           const uint8_t b = 0x5A;
           fw.chip.m->meter_line().to_node(&b, 1);
         });
         fw.delay(40);
         fw.look();
       },
       true},
  };
  // Another event, and the time limit, just before, at and just after each
  // moment of a tick: its wrap, its entry, its polls.
  const int64_t offsets[] = {-static_cast<int64_t>(kPollsDone) - 1,
                             -static_cast<int64_t>(kPollsDone),
                             -static_cast<int64_t>(kPollsDone) + 1,
                             -static_cast<int64_t>(2 * kAccess),
                             -static_cast<int64_t>(kAccess) - 1,
                             -static_cast<int64_t>(kAccess),
                             -1,
                             0,
                             1};
  std::vector<std::string> names;
  for (int64_t o : offsets) names.push_back(std::to_string(o));
  for (size_t i = 0; i < std::size(offsets); ++i) {
    cases.push_back({nullptr, event_at_wrap(offsets[i]), true});
    cases.push_back({nullptr, limit_at_wrap(offsets[i]), true});
  }
  size_t extra = 0;
  for (const Case &c : cases) {
    std::string name =
        c.name ? c.name
               : (extra % 2 ? "the time limit " : "another event ") + names[extra / 2] + " ns from a tick's last poll";
    if (!c.name) ++extra;
    uint64_t credited = 0;
    const std::string with = run(c.body, true, c.cfg, &credited);
    const std::string without = run(c.body, false, c.cfg);
    EXPECT_EQ(with, without) << name;
    if (c.must_credit) EXPECT_GT(credited, 0u) << name << ": no run of ticks was taken";
    else EXPECT_EQ(credited, 0u) << name << ": a handler that enters the seam every tick was credited";
  }
}

// Loops of one read of one register, answered without the look-ups while
// they go on the same: the same values at the same times, the same skips.
TEST(ReadLoops, AreExactlyTheReadsTheyStandFor) {
  // The platform's bounded poll: until BUSY drops, at most 'limit' reads.
  auto busy_poll = [](Firmware &fw, unsigned limit) {
    unsigned n = 0;
    while (n < limit && (sim_hw_read(PWR_SR2, 4) & PWR_RFBUSYS)) ++n;
    fw.seen.push_back(n);
    fw.look();
  };
  auto busy_for = [](Firmware &fw, ns_t dt) {
    seam_sync();  // the test looks at the clock, which no firmware can
    fw.chip.radio->clock = &fw.chip.m->clock();
    fw.chip.radio->busy_until = fw.chip.m->clock().now() + dt;
  };
  struct ReadCase {
    const char *name;
    Body body;
  };
  const std::vector<ReadCase> cases = {
      {"BUSY that drops with no event of its own, over many history rounds",
       [&](Firmware &fw) {
         fw.delay(1);
         busy_for(fw, 37 * kUs + 11);
         busy_poll(fw, 100000);
       }},
      {"BUSY that outlasts the bound",
       [&](Firmware &fw) {
         busy_for(fw, 10 * kMs);
         busy_poll(fw, 1000);
       }},
      {"a tick and a meter byte during the loop",
       [&](Firmware &fw) {
         fw.chip.set(RCC_APB2ENR, 1u << 14);
         sim_hw_write(USART1 + U_BRR, 5000, 4);
         sim_hw_write(USART1 + U_CR1, 0xD | (1u << 5), 4);  // RXNEIE
         fw.on_usart1 = [&fw] { fw.seen.push_back(sim_hw_read(USART1 + U_RDR, 4)); };
         fw.chip.m->clock().at(fw.chip.m->clock().now() + 150 * kUs, [&fw] {
           const uint8_t b = 0x33;
           fw.chip.m->meter_line().to_node(&b, 1);
         });
         busy_for(fw, 3 * kMs + 5);
         busy_poll(fw, 100000);
       }},
      {"the time limit inside the loop",
       [&](Firmware &fw) {
         busy_for(fw, 2 * kMs);
         seam().stop_at = fw.chip.m->clock().now() + 700 * kUs + 41;
         seam().on_stop = [&fw](StopReason why) {
           fw.seen.push_back(static_cast<uint64_t>(why));
           fw.seen.push_back(fw.chip.m->clock().now());
           seam().stop_at = Machine::kNever;
         };
         busy_poll(fw, 100000);
         seam().on_stop = nullptr;
       }},
      {"a register that changes at every read",
       [&](Firmware &fw) {
         uint32_t last = 0;
         for (int i = 0; i < 200; ++i) last = sim_hw_read(SYST_CVR, 4);
         fw.seen.push_back(last);
         fw.look();
       }},
      {"every read watched",
       [&](Firmware &fw) {
         fw.chip.m->bus_trace = [&fw](uint32_t a, uint32_t v, unsigned, bool w) {
           if (!w) fw.seen.push_back(a ^ v ^ fw.chip.m->clock().now());
         };
         busy_for(fw, 20 * kUs);
         busy_poll(fw, 100000);
         fw.chip.m->bus_trace = nullptr;
       }},
  };
  for (const ReadCase &c : cases) EXPECT_EQ(run(c.body, true), run(c.body, false)) << c.name;
  // The time limit just before, at and just after the 50th read.
  for (int64_t off : {-1, 0, 1}) {
    const Body at_a_read = [&, off](Firmware &fw) {
      busy_for(fw, 2 * kMs);
      const ns_t t = fw.chip.m->clock().now() + 50 * kAccess;
      seam().stop_at = static_cast<ns_t>(static_cast<int64_t>(t) + off);
      seam().on_stop = [&fw](StopReason why) {
        fw.seen.push_back(static_cast<uint64_t>(why));
        fw.seen.push_back(fw.chip.m->clock().now());
        seam().stop_at = Machine::kNever;
      };
      busy_poll(fw, 300);
      seam().on_stop = nullptr;
    };
    EXPECT_EQ(run(at_a_read, true), run(at_a_read, false)) << "the time limit " << off << " ns from a read";
  }
}

}  // namespace
