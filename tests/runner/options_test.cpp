// The runner's options: what they set, and the clear refusal of bad ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "sim/simulation.h"
#include "sim/util/version.h"

using namespace sim;

namespace {

// Builds the argument vector a program's main would get and hands it to parse_sim_options. The
// list is taken by value because the program name is inserted into it and the parser gets writable
// pointers into its strings.
bool parse(std::vector<std::string> args, SimOptions &o, std::string &err) {
  // The name has to go in before any pointer is taken: inserting moves the strings, and the
  // address of a short string's characters would no longer hold.
  args.insert(args.begin(), "vantorel-sim");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  // As in a real argv, a null pointer follows the last argument. The count comes from args, so it
  // leaves the null out.
  argv.push_back(nullptr);
  return parse_sim_options(static_cast<int>(args.size()), argv.data(), o, err);
}

// What a view prints for one event.
std::string shown(const Event &e, bool json, bool with_report) {
  // open_memstream fills in buf and len when the stream is flushed or closed, and the buffer then
  // belongs to the caller, who frees it.
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  {
    // The inner block ends the view's scope while the stream is still open. The JSON view takes no
    // with_report, so that argument has no effect when json is true.
    auto view = json ? make_json_view(f) : make_human_view(f, false, with_report);
    view->emit(e);
  }
  // Closing the stream completes buf and len, so the text may be copied out only after this line
  // and before the free.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

}  // namespace

// One command line mixes the forms a value can take: "--cycles=2" in one argument, "--meter
// flaky:3" in two. It also gives --fail twice, once with a comma list, so the faults have to add
// up rather than replace each other.
TEST(Options, WhatTheySet) {
  SimOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--variant",     "1p-notcxo",   "--cycles=2",   "--meter", "flaky:3",
                     "--meter-delay", "75",          "--meter-baud", "9408",    "--meter-values",
                     "1,2,3,4,5,6",   "--meter-reg", "72=99.5",      "--uid",   "000102030405060708090a0B",
                     "--tick-start",  "0xFFFFF000",  "--seed",       "42",      "--fail",
                     "msi,heap:2",    "--fail",      "console-hang", "--json"},
                    o, err))
      << err;
  EXPECT_EQ(o.variant, "1p-notcxo");
  EXPECT_EQ(o.cycles, 2);
  EXPECT_EQ(o.meter.mode, "flaky");
  EXPECT_EQ(o.meter.mode_arg, 3u);
  EXPECT_EQ(o.meter.reaction_ms, 75u);
  EXPECT_EQ(o.meter.baud, 9408u);
  // Six values from --meter-values plus the one at register 72 from --meter-reg make seven
  // entries.
  EXPECT_EQ(o.meter.fixed.size(), 7u);
  // The single --seed goes to both the meter model and the run.
  EXPECT_EQ(o.meter.seed, 42u);
  EXPECT_EQ(o.seed, 42u);
  // Two hex digits make one byte, in the order written and in either case: the closing "0a0B"
  // gives 10 and 11.
  const std::array<uint8_t, 12> uid{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(o.machine.uid, uid);
  EXPECT_EQ(o.machine.tick_start, 0xFFFFF000u);
  EXPECT_TRUE(o.machine.faults.msi_never_ready);
  EXPECT_TRUE(o.machine.faults.console_tx_never_completes);
  // A fault that was not named stays off.
  EXPECT_FALSE(o.machine.faults.lsi_never_ready);
  EXPECT_EQ(o.machine.heap_fail_nth, 2u);
  EXPECT_TRUE(o.json);

  // Parsing fills SimOptions; machine_config then makes the configuration for the machine. The
  // checks below show that the settings survive that second step.
  MachineConfig mc = machine_config(o);
  EXPECT_EQ(mc.uid, uid);
  EXPECT_EQ(mc.tick_start, 0xFFFFF000u);
  EXPECT_TRUE(mc.faults.msi_never_ready);
  EXPECT_EQ(mc.heap_fail_nth, 2u);

  // Counts are decimal whatever their leading zeros; hex needs its 0x.
  SimOptions z;
  // Read as octal, 010 would be 8 and 0777 would be 511; the expected values are 10 and 777. With
  // its prefix, 0x10 is 16.
  ASSERT_TRUE(parse({"--cycles", "010", "--seed", "0x10", "--tick-start", "0777"}, z, err)) << err;
  EXPECT_EQ(z.cycles, 10);
  EXPECT_EQ(z.seed, 16u);
  EXPECT_EQ(z.machine.tick_start, 777u);
}

// Each fault name sets its own fault and no other, and reaches the machine.
TEST(Options, FaultNamesSetTheirOwnFault) {
  struct Case {
    const char *name;
    // A pointer to member lets one loop read whichever flag a row names. A new fault needs a row
    // here to be covered.
    bool MachineFaults::*flag;
  } cases[] = {
      {"msi", &MachineFaults::msi_never_ready},
      {"lsi", &MachineFaults::lsi_never_ready},
      {"clock-switch", &MachineFaults::clock_switch_never_completes},
      {"iwdg", &MachineFaults::watchdog_never_accepts},
      {"radio-reset", &MachineFaults::radio_stays_in_reset},
      {"console-hang", &MachineFaults::console_tx_never_completes},
      {"meter-line", &MachineFaults::usart1_never_enables},
      {"radio-bus", &MachineFaults::radio_bus_fails_second_init},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    std::string err;
    ASSERT_TRUE(parse({"--fail", c.name}, o, err)) << err;
    const MachineFaults got = machine_config(o).faults;
    // Every flag in the table is compared for every name, 8 by 8, so a name wired to a neighbour's
    // flag fails twice: its own flag is off and the other is on.
    for (const Case &other : cases) EXPECT_EQ(got.*other.flag, other.flag == c.flag) << other.name;
    EXPECT_EQ(o.machine.heap_fail_nth, 0u);
    EXPECT_FALSE(o.machine.heap_fail_all);
  }
}

// The emulator's own options: accepted with the emu runner, reaching it.
TEST(Options, EmulatorOptions) {
  SimOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--runner", "emu", "--image", "x.elf"}, o, err)) << err;
  // These are the defaults: idle skipping is on, the extras are off, and -1 stands for no debugger
  // port, since 0 is a port that --gdb accepts.
  EXPECT_TRUE(o.idle_skip);
  EXPECT_FALSE(o.report);
  EXPECT_FALSE(o.heap_check);
  EXPECT_EQ(o.gdb_port, -1);
  // The same SimOptions is parsed into again, so this call has to change each of the four values
  // checked above.
  ASSERT_TRUE(parse(
      {"--runner", "emu", "--image", "x.elf", "--report", "--no-idle-skip", "--heap-check", "--gdb", "3333"}, o, err))
      << err;
  EXPECT_FALSE(o.idle_skip);
  EXPECT_TRUE(o.report);
  EXPECT_TRUE(o.heap_check);
  EXPECT_EQ(o.gdb_port, 3333);
}

// The emulator's figures: on one readable line only when asked for; the
// JSON view always carries them.
TEST(Views, EmuReportShownOnlyWithReport) {
  // The raw figures are chosen so that their printed form shows the unit conversion: 17250000 ns
  // must read as 17.250 ms, 4500000000 ns as 4.500 s, and a single boot without a plural s.
  Event report(2 * kS, "emu_report");
  report.unum("instructions", 123456789)
      .unum("cycles", 150000000)
      .real("ipc", 0.823)
      .unum("skipped_ns", 4500000000ull)
      .unum("exceptions", 6543)
      .unum("stack_bytes", 1184)
      .unum("heap_bytes", 1636)
      .num("answer_to_radio_ns", 17250000)
      .num("answer_to_radio_max_ns", 17500000)
      .unum("boots", 1)
      .unum("report_cycles", 4)
      .real("instructions_per_report_cycle", 309300);
  // A time of -1 means no answer was followed to the radio; the view must say so in words instead
  // of printing a negative time.
  Event no_answer(2 * kS, "emu_report");
  no_answer.num("answer_to_radio_ns", -1).num("answer_to_radio_max_ns", -1).unum("boots", 2);
  EXPECT_EQ(shown(report, false, false), "");
  const std::string line = shown(report, false, true);
  // The parts are searched for one by one, so their order and the text between them may change
  // without breaking the test.
  for (const char *part :
       {"123456789 instructions", "309300 per reporting cycle over 4", "0.823 per core cycle outside waiting",
        "stack 1184 B", "heap 1636 B", "answer to radio 17.250 ms (max 17.500 ms)", "4.500 s skipped", "1 boot"})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  EXPECT_NE(shown(no_answer, false, true).find("answer to radio not seen"), std::string::npos);
  // with_report is false here, yet the JSON line still has the figures.
  EXPECT_NE(shown(report, true, false).find("\"stack_bytes\":1184"), std::string::npos);
}

// The last two bytes of an answer are its CRC, low byte first. For 01 84 02 that is C2 C1; the
// same bytes as C1 C2 are reported as swapped, not just wrong. In 84, the top bit marks function
// 04 as refused, and the next byte is the exception code.
TEST(Views, MeterAnswersSayWhatTheyAre) {
  const struct {
    const char *hex;
    const char *says;
  } cases[] = {
      {"01 84 02 C2 C1", "(exception 02: illegal data address, CRC ok)"},
      {"01 84 01 82 C0", "(exception 01: illegal function, CRC ok)"},
      {"01 84 04 42 C3", "(exception 04: server device failure, CRC ok)"},
      {"01 84 02 C1 C2", "(exception 02: illegal data address, CRC high byte first)"},
      {"01 84 02 00 00", "exception 02"},
      {"01 84 33 00 00", "(exception 33: unknown exception, CRC wrong)"},
      {"01 04 02 12 34 B4 47", "(CRC ok)"},
      {"01 04 02", "(too short for a CRC)"},
  };
  for (const auto &c : cases) {
    // The event carries nothing but the hex text, so the view has to work out the wording from
    // those bytes.
    Event e(kMs, "meter_answer");
    e.str("hex", c.hex);
    const std::string line = shown(e, false, false);
    EXPECT_NE(line.find(c.says), std::string::npos) << c.hex << ": " << line;
  }
}

TEST(Options, DurationLimits) {
  struct Case {
    std::vector<std::string> args;
    // Zero here means no time limit, which is why 6e-10 s, or 0.6 ns, must round up to 1 and not
    // down to 0.
    ns_t max_time;
    // Zero means no cycle limit. Giving --seconds alone drops the default of 3 cycles, and giving
    // both options keeps both limits.
    int cycles;
  } cases[] = {
      {{}, 3 * kSafetyPerCycle, 3},
      {{"--cycles", "5"}, 5 * kSafetyPerCycle, 5},
      {{"--seconds", "12.5"}, 12500 * kMs, 0},
      {{"--seconds", "60", "--cycles", "2"}, 60 * kS, 2},
      // Under a debugger: no limit but the ones asked for.
      {{"--runner", "emu", "--image", "x.elf", "--gdb", "0"}, 0, 0},
      {{"--runner", "emu", "--image", "x.elf", "--gdb", "0", "--cycles", "2"}, 2 * kSafetyPerCycle, 2},
      {{"--seconds", "6e-10"}, 1, 0},  // rounds to the clock's step, never to "no limit"
  };
  for (const Case &c : cases) {
    SimOptions o;
    std::string err;
    ASSERT_TRUE(parse(c.args, o, err)) << err;
    // When no time is asked for, the limit grows with the cycles: 5 cycles allow 5 *
    // kSafetyPerCycle. With --gdb that safety limit comes back once --cycles is given.
    RunLimits l = run_limits(o);
    EXPECT_EQ(l.max_time, c.max_time);
    EXPECT_EQ(l.cycles, c.cycles);
  }
}

// Several rows sit just outside a limit: 60001 for the delay, 299 and 1000001 for the baud rate,
// 65536 for the port. 4e-10 s is refused because it would round to 0 ns, while DurationLimits
// accepts 6e-10. Other rows hold options that are fine alone but not together, such as a real
// meter port with settings of the meter model.
TEST(Options, BadArgumentsAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    // A piece of the reason that must appear. Where a row holds several options, it shows which
    // one was blamed.
    const char *says;
  } cases[] = {
      {{"--variant", "2p-tcxo"}, "unknown variant"},
      {{"--variant"}, "needs a value"},
      {{"--runner", "qemu"}, "host or emu"},
      {{"--runner", "emu"}, "--image"},
      {{"--seconds", "0"}, "--seconds"},
      {{"--seconds", "-1"}, "--seconds"},
      {{"--seconds", "nan"}, "--seconds"},
      {{"--seconds", "5s"}, "--seconds"},
      {{"--seconds", "1e-10"}, "below 1 ns"},
      {{"--seconds", "4e-10"}, "below 1 ns"},
      {{"--cycles", "0"}, "--cycles"},
      {{"--cycles", "1.5"}, "--cycles"},
      {{"--cycles", "-3"}, "--cycles"},
      {{"--meter", "loud"}, "unknown meter mode"},
      {{"--meter", "late"}, "late:MS"},
      {{"--meter-values", "1,2,3"}, "six numbers"},
      {{"--meter-reg", "80=1"}, "R from 0 to 72"},
      {{"--meter-delay", "-5"}, "--meter-delay"},
      {{"--meter-delay", "60001"}, "--meter-delay"},
      {{"--meter-baud", "299"}, "--meter-baud needs bits per second from 300"},
      {{"--meter-baud", "1000001"}, "--meter-baud"},
      {{"--meter-baud", "9600.5"}, "--meter-baud"},
      {{"--meter-port", "/dev/ttyUSB0", "--meter-baud", "4800"}, "--meter-baud sets up the meter model"},
      {{"--meter-port", "/dev/ttyUSB0", "--meter", "silent"}, "--meter-port"},
      {{"--meter-port", "/dev/ttyUSB0", "--meter-values", "1,2,3,4,5,6"}, "--meter-port"},
      {{"--uid", "0011"}, "24 hex digits"},
      {{"--uid", "zz0102030405060708090A0B"}, "24 hex digits"},
      {{"--tick-start", "4294967296"}, "--tick-start"},
      {{"--seed", "x"}, "--seed"},
      {{"--seed", "0x"}, "--seed"},
      {{"--seed", "0x-5"}, "--seed"},
      {{"--fail", "flash"}, "unknown fault"},
      {{"--fail", "msi,"}, "unknown fault"},
      {{"--fail", "meter"}, "meter-line"},
      {{"--report"}, "--runner emu"},
      {{"--no-idle-skip"}, "--runner emu"},
      {{"--heap-check"}, "--runner emu"},
      {{"--gdb", "3333"}, "--runner emu"},
      {{"--runner", "emu", "--image", "x.elf", "--gdb", "65536"}, "--gdb"},
      {{"--runner", "emu", "--image", "x.elf", "--gdb", "-1"}, "--gdb"},
      {{"--runner", "emu", "--image", "x.elf", "--gdb"}, "needs a value"},
      {{"--runner", "emu", "--image", "x.elf", "--gdb", "0", "--meter-port", "/dev/ttyUSB0"}, "--meter-port"},
      {{"--runner", "host", "--report"}, "--runner emu"},
      {{"--runner", "emu", "--image", "x.elf", "--report=1"}, "takes no value"},
      {{"--fail", "heap:0"}, "heap:N"},
      {{"--clock-ppm", "-100001"}, "--clock-ppm"},
      {{"--clock-ppm", "1e6"}, "--clock-ppm"},
      {{"--clock-ppm", "inf"}, "--clock-ppm"},
      {{"--clock-ppm", "12ppm"}, "--clock-ppm"},
      {{"--runner", "emu", "--image", "x.elf", "--fail", "heap"}, "host runner only"},
      {{"--runner", "emu", "--image", "x.elf", "--fail", "msi,heap:3"}, "host runner only"},
      {{"--json=yes"}, "takes no value"},
      {{"--frobnicate"}, "unknown option"},
      {{"stray"}, "unexpected argument"},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (const auto &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    SimOptions o;
    std::string err;
    EXPECT_FALSE(parse(c.args, o, err));
    // A refusal alone is not enough: a row refused for some other reason fails here.
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

TEST(Options, HelpListsEveryOption) {
  SimOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--help"}, o, err));
  EXPECT_TRUE(o.help);
  const std::string usage = sim_usage();
  // "--meter " keeps its trailing space because a plain "--meter" would also be found inside
  // "--meter-values" and the test would pass without it.
  for (const char *opt :
       {"--seconds",    "--cycles",       "--meter ",     "--meter-values", "--meter-reg", "--meter-delay",
        "--meter-baud", "--meter-port",   "--tick-start", "--uid",          "--seed",      "--fail",
        "--variant",    "--firmware",     "--runner",     "--image",        "--json",      "--help",
        "--report",     "--no-idle-skip", "--heap-check", "--clock-ppm",    "--gdb"})
    EXPECT_NE(usage.find(opt), std::string::npos) << opt;
}

// The program: exit 2 and the reason on stderr for a bad argument; exit 1
// for an input that cannot be used (a meter port, a meter script); 0 and
// the text for --help.
TEST(Program, ExitCodes) {
  struct Case {
    std::string args;
    // Code 2 is for a command line that does not parse, 1 for one that parses but names something
    // unusable: "script" without a file gives 2, "script:" with a file that cannot be read gives
    // 1.
    int code;
    std::string says;
  } cases[] = {
      {"--cycles nope", 2, "--cycles"},
      {"--meter-port /nonexistent/tty --firmware /nonexistent/fw.so", 1, "/nonexistent"},
      {"--meter script:/nonexistent/steps.txt", 1, "meter script /nonexistent/steps.txt: cannot be read"},
      {"--meter script", 2, "script:FILE"},
      {"--help", 0, "usage: vantorel-sim"},
      {"--version", 0, std::string("vantorel-sim ") + sim::version + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    // Standard error is joined to the pipe, so one search covers both streams; it does not tell
    // which of them carried the text.
    std::string cmd = std::string(VANTOREL_SIM_PROGRAM) + " " + c.args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The output is read to its end before this call, so the program can't block on a full pipe or
    // lose its reader. pclose returns a wait status, not the exit code, hence the WIFEXITED check
    // before WEXITSTATUS.
    int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // Help or a version that cannot be written (a full disk) is a failure.
  for (const char *what : {"--help", "--version"}) {
    // Writes to /dev/full fail with "no space left". Output is usually buffered, so such an error
    // may not show until the flush, and the program has to check for it before it picks its exit
    // code.
    const int status =
        std::system((std::string(VANTOREL_SIM_PROGRAM) + " " + what + " >/dev/full 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << what;
    EXPECT_EQ(WEXITSTATUS(status), 1) << what;
  }
}
