// The clock's queue and its timers: one order for both, whatever holds an
// event, so a model's choice between them never changes a run.
#include <gtest/gtest.h>

#include <string>

#include "chip_fixture.h"
#include "sim/clock.h"

namespace {

struct Fired {
  std::string log;
  sim::Clock *clock = nullptr;
  sim::Clock::Timer timer;
  int rearm = 0;  // how many more times the timer arms itself again, 1 ms on
};

void fire(void *ctx) {
  auto *f = static_cast<Fired *>(ctx);
  f->log += 'T';
  if (f->rearm > 0) {
    --f->rearm;
    f->clock->arm(f->timer, f->clock->now() + sim::kMs);
  }
}

struct ClockTimers : ::testing::Test {
  void SetUp() override {
    f.clock = &clock;
    f.timer.fire = fire;
    f.timer.ctx = &f;
    clock.add_timer(f.timer);
  }
  void TearDown() override { clock.remove_timer(f.timer); }
  void queue(sim::ns_t t, char c) {
    clock.at(t, [this, c] { f.log += c; });
  }
  sim::Clock clock;
  Fired f;
};

TEST_F(ClockTimers, SameInstantRunsInTheOrderOfScheduling) {
  queue(5 * sim::kMs, 'a');
  clock.arm(f.timer, 5 * sim::kMs);
  queue(5 * sim::kMs, 'b');
  queue(4 * sim::kMs, 'c');
  clock.advance_to(5 * sim::kMs);
  EXPECT_EQ(f.log, "caTb");
  // Arming again takes a new place: behind what was scheduled meanwhile.
  f.log.clear();
  clock.arm(f.timer, 7 * sim::kMs);
  queue(7 * sim::kMs, 'd');
  clock.arm(f.timer, 7 * sim::kMs);
  clock.advance_to(8 * sim::kMs);
  EXPECT_EQ(f.log, "dT");
}

TEST_F(ClockTimers, DisarmedOrReArmedItNeitherFiresTwiceNorHoldsTheClock) {
  sim::ns_t t = 0;
  EXPECT_TRUE(clock.empty());
  clock.arm(f.timer, 3 * sim::kMs);
  clock.arm(f.timer, 9 * sim::kMs);  // moved, not added
  EXPECT_EQ(clock.pending(), 1u);
  ASSERT_TRUE(clock.next(&t));
  EXPECT_EQ(t, 9 * sim::kMs);
  clock.disarm(f.timer);
  clock.disarm(f.timer);
  EXPECT_TRUE(clock.empty());
  EXPECT_FALSE(clock.run_next());
  // With nothing pending, time still moves to where it is asked.
  clock.advance_to(sim::kS);
  EXPECT_EQ(clock.now(), sim::kS);
  EXPECT_EQ(f.log, "");
  // A timer that arms itself from its own firing keeps ticking, and a queued
  // event past the ticks still comes in its place among them.
  f.rearm = 3;
  clock.arm(f.timer, clock.now() + sim::kMs);
  queue(clock.now() + 2 * sim::kMs + 1, 'q');
  clock.advance_to(clock.now() + 10 * sim::kMs);
  EXPECT_EQ(f.log, "TTqTT");
  EXPECT_TRUE(clock.empty());
}

// The controller remembers its last answer: a change of priority with the
// same exceptions pending must still change the answer.
TEST(Nvic, APriorityChangedWhileBothArePendingChangesWhichGoesFirst) {
  Chip chip;
  Machine &m = *chip.m;
  const int usart1 = kExcIrq0 + kIrqUsart1, usart2 = kExcIrq0 + kIrqUsart2;
  m.write(NVIC_IPR + kIrqUsart1, 0x40, 1);
  m.write(NVIC_IPR + kIrqUsart2, 0x80, 1);
  m.write(NVIC_ISER1, (1u << (kIrqUsart1 - 32)) | (1u << (kIrqUsart2 - 32)), 4);
  m.write(NVIC_ISPR1, (1u << (kIrqUsart1 - 32)) | (1u << (kIrqUsart2 - 32)), 4);
  EXPECT_EQ(m.pending_exception(kThreadPriority), usart1);
  m.write(NVIC_IPR + kIrqUsart2, 0x20, 1);
  EXPECT_EQ(m.pending_exception(kThreadPriority), usart2);
  EXPECT_EQ(m.pending_exception(0x20), kNoException);  // nothing beats 0x20
  EXPECT_EQ(m.pending_exception(0x30), usart2);
  // The grouping decides too: with one group bit left (PRIGROUP 6) both are
  // group 0 and the sub-priority picks, still the lower byte.
  m.write(SCB_AIRCR, 0x05FA0600u, 4);
  EXPECT_EQ(m.group_priority(usart1), m.group_priority(usart2));
  EXPECT_EQ(m.pending_exception(kThreadPriority), usart2);
  // Entered and returned: the execution priority follows.
  m.activate(usart2);
  EXPECT_EQ(m.execution_priority(), m.group_priority(usart2));
  EXPECT_EQ(m.pending_exception(m.execution_priority()), kNoException);
  m.deactivate(usart2);
  EXPECT_EQ(m.execution_priority(), kThreadPriority);
  EXPECT_EQ(m.pending_exception(kThreadPriority), usart1);
}

}  // namespace
