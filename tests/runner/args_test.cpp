// The option table every program declares: how it reads arguments, how it
// refuses them, and the help it makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/util/args.h"
#include "sim/util/number.h"

using namespace sim;

namespace {

// Checks command-line parsing, the generated help, word wrapping and number reading against
// literal expected results. The setters in the table that fixture() builds write into a Got held
// by reference, so that Got has to outlive the table. parse() makes an argv, runs the table over
// it and hands back the Got with the outcome, the error text and the option names seen.
struct Got {
  std::string port, positional;
  uint32_t count = 0;
  bool json = false;
};

// With positionals false, cl.positional stays unset, and a plain word is then refused as an
// "unexpected argument" instead of reaching a handler.
CommandLine fixture(Got &g, bool positionals) {
  CommandLine cl;
  cl.program = "vantorel-test";
  cl.usage = "usage: vantorel-test [options]\n\nDoes a test.\n";
  cl.epilogue = "Exit status: 0 done, 2 bad arguments.\n";
  cl.sections = {
      {"Lines:",
       {value_option(
            "--port", "PATH", "the port\nand a second line",
            [&g](const std::string &v, std::string &why) {
              if (v.empty()) return refuse(why, "--port needs a path");
              g.port = v;
              return true;
            },
            "--port needs a path, as it says"),
        value_option("--count", "N", "how many",
                     [&g](const std::string &v, std::string &why) {
                       // refuse() runs only when the number did not parse, and its false result
                       // becomes the setter's answer.
                       return parse_decimal(v, g.count) || refuse(why, "--count needs a number: '" + v + "'");
                     })}},
      {"",
       {flag_option("--json", "JSON", g.json), hidden(flag_option("--secret", "not listed", g.json)),
        value_option("--a-long-name", "WITH-A-LONG-VALUE", "help below", nullptr)}},
  };
  if (positionals)
    cl.positional = [&g](const std::string &arg, std::string &why) {
      // The stored text doubles as the mark that an argument was already taken: for "a" "b" the
      // first call stores "a" and the second refuses 'b'.
      if (!g.positional.empty()) return refuse(why, "one at a time: '" + arg + "'");
      g.positional = arg;
      return true;
    };
  return cl;
}

struct Outcome {
  ArgsOutcome outcome;
  std::string error;
  Got got;
  std::vector<std::string> given;
};

Outcome parse(std::vector<std::string> args, bool positionals = false) {
  // Has to come before the pointers are taken below, since inserting moves the strings they would
  // point into.
  args.insert(args.begin(), "vantorel-test");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  Outcome o;
  const CommandLine cl = fixture(o.got, positionals);
  o.outcome = parse_command_line(cl, static_cast<int>(args.size()), argv.data(), o.error, &o.given);
  return o;
}

}  // namespace

TEST(Args, ReadsBothFormsInOrder) {
  const Outcome o = parse({"--port", "/dev/a", "--count=7", "--json", "--port=/dev/b"});
  ASSERT_EQ(o.outcome, ArgsOutcome::Run) << o.error;
  EXPECT_EQ(o.got.port, "/dev/b");  // the last one given wins
  EXPECT_EQ(o.got.count, 7u);
  EXPECT_TRUE(o.got.json);
  // Names only: "--count=7" is listed as "--count", and the repeated "--port" appears twice.
  EXPECT_EQ(o.given, (std::vector<std::string>{"--port", "--count", "--json", "--port"}));
  // A value that looks like an option is still the value.
  EXPECT_EQ(parse({"--port", "--json"}).got.port, "--json");
  // '=' inside an inline value belongs to the value.
  EXPECT_EQ(parse({"--port=a=b"}).got.port, "a=b");
}

TEST(Args, RefusesWithOneReason) {
  struct Case {
    std::vector<std::string> args;
    bool positionals;
    const char *error;
  } cases[] = {
      {{"--port"}, false, "--port needs a path, as it says"},  // the option's own word for a missing value
      {{"--count"}, false, "--count needs a value"},
      {{"--port="}, false, "--port needs a path"},  // an empty value reaches the setter
      {{"--count", "x7"}, false, "--count needs a number: 'x7'"},
      {{"--json=yes"}, false, "--json takes no value"},
      {{"--help=1"}, false, "--help takes no value"},
      {{"--version=1"}, false, "--version takes no value"},
      {{"--frob"}, false, "unknown option '--frob' (see --help)"},
      {{"--frob=1"}, false, "unknown option '--frob=1' (see --help)"},
      {{"-x"}, true, "unknown option '-x' (see --help)"},
      {{"stray"}, false, "unexpected argument 'stray' (see --help)"},
      {{"-"}, false, "unknown option '-' (see --help)"},
      {{"a", "b"}, true, "one at a time: 'b'"},
      // A row with no setter only describes (a positional, say): it is no option.
      {{"--a-long-name", "v"}, false, "unknown option '--a-long-name' (see --help)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome o = parse(c.args, c.positionals);
    EXPECT_EQ(o.outcome, ArgsOutcome::Bad);
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(Args, HelpStopsTheParseAndPositionalsTakeDash) {
  // The unknown "--frob" behind the flag would make this Bad if parsing went on.
  EXPECT_EQ(parse({"--count", "1", "-h", "--frob"}).outcome, ArgsOutcome::Help);
  EXPECT_EQ(parse({"--version", "--frob"}).outcome, ArgsOutcome::Version);
  EXPECT_EQ(parse({"--frob", "--help"}).outcome, ArgsOutcome::Bad);  // what comes first counts
  const Outcome o = parse({"-", "--json"}, true);
  ASSERT_EQ(o.outcome, ArgsOutcome::Run) << o.error;
  EXPECT_EQ(o.got.positional, "-");
}

TEST(Args, HelpLayout) {
  Got g;
  // Help text starts after 23 characters: "  --port PATH" takes 13 and gets 10 spaces, while the
  // long option reaches 33, so its help moves to the next line. The untitled section gets a blank
  // line but no heading, and "--secret" is left out.
  EXPECT_EQ(help_text(fixture(g, false)),
            "usage: vantorel-test [options]\n"
            "\n"
            "Does a test.\n"
            "\n"
            "Lines:\n"
            "  --port PATH          the port\n"
            "                       and a second line\n"
            "  --count N            how many\n"
            "\n"
            "  --json               JSON\n"
            "  --a-long-name WITH-A-LONG-VALUE\n"
            "                       help below\n"
            "  --help               this text\n"
            "  --version            the version of this build\n"
            "\n"
            "Exit status: 0 done, 2 bad arguments.\n");
}

// The joining space counts: "aa bb" is 5 wide, which just fits in 5 but not in 4. A word longer
// than the width is kept whole.
TEST(Args, WrapText) {
  EXPECT_EQ(wrap_text("aa bb cc dd", 5), "aa bb\ncc dd");
  EXPECT_EQ(wrap_text("aa bb cc", 4), "aa\nbb\ncc");
  EXPECT_EQ(wrap_text("a-very-long-word b", 4), "a-very-long-word\nb");
  EXPECT_EQ(wrap_text("", 4), "");
}

// 2^64 - 1 is the largest value taken; the next one is refused, not wrapped. Signs, leading blanks
// and a doubled prefix are forms strtoull would accept, so the parser has to refuse them itself.
TEST(Numbers, DecimalOrHex) {
  struct Case {
    const char *text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"010", true, 10},  // not octal
      {"0x10", true, 16},
      {"0XfF", true, 255},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"0x", false, 0},
      {"0x-5", false, 0},
      {"0x0x10", false, 0},
      {"0x1g", false, 0},
      {"", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"\t5", false, 0},
      {"5 ", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A value that no row expects, so the last check can tell that a refused text leaves the
    // output alone.
    uint64_t v = 12345;
    EXPECT_EQ(parse_decimal_or_hex(c.text, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 12345u);
  }
}
