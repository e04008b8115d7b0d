// Command-line options as the project's programs take them: "--name value"
// or "--name=value"; an argument that does not start with "-" is taken whole.
//
// How a program declares its options
// ----------------------------------
// Each program writes one CommandLine: its name, the text above the options,
// the options in sections, the text below them. The parser, the --help text
// and the program's section of docs/cli.md (checked against --help by a
// test) all come from it, so an option is added in one place:
//
//   std::string port;
//   bool json = false;
//   sim::CommandLine cl;
//   cl.program = "vantorel-thing";
//   cl.usage = "usage: vantorel-thing --port PATH [options]\n\nWhat it does.\n";
//   cl.sections = {{"", {
//       sim::value_option("--port", "PATH", "the serial device",
//                         [&](const std::string &v, std::string &error) {
//                           if (v.empty()) return sim::refuse(error, "--port needs a path");
//                           port = v;
//                           return true;
//                         }),
//       sim::flag_option("--json", "one JSON object per line", json),
//   }}};
//   cl.epilogue = "Exit status: 0 done, 1 failed, 2 bad arguments.\n";
//   if (int status = sim::read_command_line(cl, argc, argv); status >= 0) return status;
//
// read_command_line() prints the help (--help, -h) or the version
// (--version), which every program has without declaring them (and, for the
// front door, --list-options), or
// "vantorel-thing: <why>" for a bad argument, and returns the exit status
// (0 or 2); -1 means go on. A setter returns false with a one-line reason;
// checks across options go after the parse, in the program.
//
// Help rows: "  NAME VALUE" in a column of 21, the help from column 23; a
// '\n' in the help starts a continuation line in that column. The help is
// shown as written, so wrap it by hand (or with wrap_text for generated
// lists). A program reusing another's options (the meter server takes the
// runner's meter options) copies their Option entries: their setters, their
// checks and their help come along. An entry whose name does not start with
// '-' is a help row for a positional argument; `positional` takes those.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/util/number.h"
#include "sim/util/version.h"

namespace sim {

class ArgReader {
 public:
  ArgReader(int argc, char **argv, int first = 1) : argc_(argc), argv_(argv), i_(first - 1) {}

  // Moves to the next argument; false after the last.
  bool next() {
    if (++i_ >= argc_) return false;
    arg_ = argv_[i_] ? argv_[i_] : "";
    const size_t eq = arg_.rfind("--", 0) == 0 ? arg_.find('=') : std::string::npos;
    inline_ = eq != std::string::npos;
    name_ = inline_ ? arg_.substr(0, eq) : arg_;
    value_ = inline_ ? arg_.substr(eq + 1) : std::string();
    return true;
  }
  const std::string &arg() const { return arg_; }    // as given
  const std::string &name() const { return name_; }  // "--name" of "--name=value"
  bool inline_value() const { return inline_; }
  // The option's value: after '=', or else the next argument, which is then
  // used up. False when there is none.
  bool take_value() {
    if (inline_) return true;
    if (i_ + 1 >= argc_ || !argv_[i_ + 1]) return false;
    value_ = argv_[++i_];
    return true;
  }
  const std::string &value() const { return value_; }

 private:
  int argc_;
  char **argv_;
  int i_;
  std::string arg_, name_, value_;
  bool inline_ = false;
};

// Takes an option's value (empty for a flag); false with the reason in 'error'.
using OptionSetter = std::function<bool(const std::string &value, std::string &error)>;

// What an option's value must be, declared where the setter is made and
// checked by it, so that --list-options can hand the same check to the front
// door, which then refuses a bad value with the program's own words before
// the program is built. Kind None: the setter alone judges the value.
struct ValueRule {
  enum class Kind { None, Whole, WholeOf, Choice };
  Kind kind = Kind::None;
  uint64_t lo = 0, hi = 0;           // Whole: the range
  bool hex = false;                  // Whole: "0x..." taken as well as decimal
  std::vector<uint64_t> numbers;     // WholeOf: the numbers taken, written in decimal
  std::vector<std::string> choices;  // Choice: the values taken, as written
  std::string refusal;               // the reason; "{}" stands for the value given
};

// The refusal of 'v' under 'r'.
inline std::string rule_refusal(const ValueRule &r, const std::string &v) {
  std::string out = r.refusal;
  const size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, v);
  return out;
}

// Whether 'v' passes 'r' (the number in 'n' for Whole); false with the
// refusal in 'error'.
inline bool check_value(const ValueRule &r, const std::string &v, uint64_t &n, std::string &error) {
  bool ok = true;
  if (r.kind == ValueRule::Kind::Whole)
    ok = (r.hex ? parse_decimal_or_hex(v, n) : parse_decimal(v, n)) && n >= r.lo && n <= r.hi;
  else if (r.kind == ValueRule::Kind::WholeOf)
    ok = parse_decimal(v, n) && std::find(r.numbers.begin(), r.numbers.end(), n) != r.numbers.end();
  else if (r.kind == ValueRule::Kind::Choice) ok = std::find(r.choices.begin(), r.choices.end(), v) != r.choices.end();
  if (!ok) error = rule_refusal(r, v);
  return ok;
}

// A whole number from lo to hi, decimal (and hex after 0x when 'hex'),
// refused with "why: 'VALUE'".
inline ValueRule whole_rule(uint64_t lo, uint64_t hi, const std::string &why, bool hex = false) {
  ValueRule r;
  r.kind = ValueRule::Kind::Whole;
  r.lo = lo;
  r.hi = hi;
  r.hex = hex;
  r.refusal = why + ": '{}'";
  return r;
}

// One of 'numbers', in decimal, refused with 'refusal' ("{}": the value given).
inline ValueRule whole_of_rule(std::vector<uint64_t> numbers, std::string refusal) {
  ValueRule r;
  r.kind = ValueRule::Kind::WholeOf;
  r.numbers = std::move(numbers);
  r.refusal = std::move(refusal);
  return r;
}

// One of 'choices', refused with 'refusal' ("{}": the value given).
inline ValueRule choice_rule(std::vector<std::string> choices, std::string refusal) {
  ValueRule r;
  r.kind = ValueRule::Kind::Choice;
  r.choices = std::move(choices);
  r.refusal = std::move(refusal);
  return r;
}

// A setter that checks the rule and then hands the value (and its number,
// for Whole) to 'take'.
inline OptionSetter ruled_setter(ValueRule rule, std::function<void(const std::string &, uint64_t)> take) {
  return [rule = std::move(rule), take = std::move(take)](const std::string &v, std::string &error) {
    uint64_t n = 0;
    if (!check_value(rule, v, n, error)) return false;
    take(v, n);
    return true;
  };
}

struct Option {
  std::string name;   // "--seconds"; or a positional's name ("PORT"), a help row only
  std::string value;  // the value's name in the help ("S"); empty: a flag, which takes none
  std::string help;   // as shown; '\n' starts a continuation line
  OptionSetter set;
  std::string missing;  // the reason when the value is missing; empty: "NAME needs a value"
  bool hidden = false;  // taken but not listed (options another program's help describes)
  std::string alias;    // a second name ("-h")
  ValueRule rule;       // what the setter refuses of a value, for the front door (--list-options)
};

struct OptionSection {
  std::string heading;  // "Firmware:"; empty: none
  std::vector<Option> options;
};

struct CommandLine {
  std::string program;  // "vantorel-sim": the start of each error line
  std::string usage;    // the help above the options: usage line, what the program does
  std::vector<OptionSection> sections;
  std::string epilogue;  // the help below them: exit status
  // Takes each argument that is not an option ("-" included); none: such an
  // argument is refused.
  std::function<bool(const std::string &arg, std::string &error)> positional;

  // The entry of an option by its name, for a program that reuses it; null if none.
  const Option *find(const std::string &name) const {
    for (const OptionSection &s : sections) {
      auto it = std::find_if(s.options.begin(), s.options.end(), [&name](const Option &o) {
        return o.name == name || (!o.alias.empty() && o.alias == name);
      });
      if (it != s.options.end()) return &*it;
    }
    return nullptr;
  }
};

inline bool refuse(std::string &error, std::string why) {
  error = std::move(why);
  return false;
}

inline Option value_option(std::string name, std::string value, std::string help, OptionSetter set,
                           std::string missing = "") {
  Option o;
  o.name = std::move(name);
  o.value = std::move(value);
  o.help = std::move(help);
  o.set = std::move(set);
  o.missing = std::move(missing);
  return o;
}

// An option whose value 'rule' checks before 'take' gets it: the setter and
// the rule the front door is given are one declaration.
inline Option ruled_option(std::string name, std::string value, std::string help, ValueRule rule,
                           std::function<void(const std::string &, uint64_t)> take, std::string missing = "") {
  Option o = value_option(std::move(name), std::move(value), std::move(help), ruled_setter(rule, std::move(take)),
                          std::move(missing));
  o.rule = std::move(rule);
  return o;
}

// A flag: 'act' runs when it is given.
inline Option flag_option(std::string name, std::string help, std::function<void()> act) {
  return value_option(std::move(name), "", std::move(help), [act](const std::string &, std::string &) {
    act();
    return true;
  });
}

inline Option flag_option(std::string name, std::string help, bool &target) {
  return flag_option(std::move(name), std::move(help), [&target] { target = true; });
}

// The same entry under other help (a program that describes it its own way).
inline Option with_help(Option o, std::string help) {
  o.help = std::move(help);
  o.hidden = false;
  return o;
}

inline Option hidden(Option o) {
  o.hidden = true;
  return o;
}

// Words joined by single blanks into lines of at most 'width' characters
// (a longer word stands alone), with '\n' between lines, for help that is
// made from a list.
inline std::string wrap_text(const std::string &text, size_t width) {
  std::string out, line, word;
  auto put = [&] {
    if (word.empty()) return;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += (out.empty() ? "" : "\n") + line;
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\n') put();
    else word += c;
  }
  put();
  if (!line.empty()) out += (out.empty() ? "" : "\n") + line;
  return out;
}

namespace args_detail {

inline const Option &help_entry() {
  static const Option o = [] {
    Option h = value_option("--help", "", "this text", nullptr);
    h.alias = "-h";
    return h;
  }();
  return o;
}
inline const Option &version_entry() {
  static const Option o = value_option("--version", "", "the version of this build", nullptr);
  return o;
}

inline void help_row(std::string &out, const Option &o) {
  if (o.hidden) return;
  const std::string left = o.value.empty() ? o.name : o.name + " " + o.value;
  const std::string indent(23, ' ');
  out += "  " + left;
  if (left.size() <= 19) out += std::string(21 - left.size(), ' ');
  else out += "\n" + indent;
  for (char c : o.help) out += c == '\n' ? "\n" + indent : std::string(1, c);
  out += "\n";
}

}  // namespace args_detail

inline std::string help_text(const CommandLine &cl) {
  std::string out = cl.usage;
  for (size_t i = 0; i < cl.sections.size(); ++i) {
    const OptionSection &s = cl.sections[i];
    out += "\n";
    if (!s.heading.empty()) out += s.heading + "\n";
    for (const Option &o : s.options) args_detail::help_row(out, o);
    if (i + 1 == cl.sections.size()) {
      args_detail::help_row(out, args_detail::help_entry());
      args_detail::help_row(out, args_detail::version_entry());
    }
  }
  if (!cl.epilogue.empty()) out += "\n" + cl.epilogue;
  return out;
}

// Unreadable: an option named an input (a file) that could not be read: a
// failed run (status 1) like any other missing input, not bad usage.
enum class ArgsOutcome { Run, Help, Version, Bad, Unreadable };

// Thrown by a setter whose value names an input that cannot be read.
struct UnreadableInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads argv[1..argc-1] in order: each option's setter with its value, each
// other argument to `positional`. Stops at the first bad one (Bad, the
// reason in 'error') or at --help or --version. 'given', if set, receives the
// name of each option met, in order.
inline ArgsOutcome parse_command_line(const CommandLine &cl, int argc, char **argv, std::string &error,
                                      std::vector<std::string> *given = nullptr) {
  for (ArgReader a(argc, argv); a.next();) {
    const std::string &arg = a.arg(), &name = a.name();
    const Option *o = nullptr;
    ArgsOutcome builtin = ArgsOutcome::Run;
    if (name == "--help" || name == "-h") {
      o = &args_detail::help_entry();
      builtin = ArgsOutcome::Help;
    } else if (name == "--version") {
      o = &args_detail::version_entry();
      builtin = ArgsOutcome::Version;
    } else if (name.rfind('-', 0) == 0) {
      o = cl.find(name);
    }
    if (!o || !o->set) {
      if (builtin != ArgsOutcome::Run) {
        if (a.inline_value()) return refuse(error, o->name + " takes no value"), ArgsOutcome::Bad;
        return builtin;
      }
      const bool positional = cl.positional && (arg == "-" || arg.rfind('-', 0) != 0);
      if (positional) {
        if (!cl.positional(arg, error)) return ArgsOutcome::Bad;
        continue;
      }
      if (arg.rfind('-', 0) == 0) return refuse(error, "unknown option '" + arg + "' (see --help)"), ArgsOutcome::Bad;
      return refuse(error, "unexpected argument '" + arg + "' (see --help)"), ArgsOutcome::Bad;
    }
    if (o->value.empty()) {
      if (a.inline_value()) return refuse(error, name + " takes no value"), ArgsOutcome::Bad;
    } else if (!a.take_value()) {
      return refuse(error, o->missing.empty() ? name + " needs a value" : o->missing), ArgsOutcome::Bad;
    }
    try {
      if (!o->set(o->value.empty() ? std::string() : a.value(), error)) return ArgsOutcome::Bad;
    } catch (const UnreadableInput &e) {
      return refuse(error, e.what()), ArgsOutcome::Unreadable;
    }
    if (given) given->push_back(o->name);
  }
  return ArgsOutcome::Run;
}

// For main(): parses; prints the help or the version on stdout, or the
// reason for a bad argument on stderr. The exit status to end with (0 after
// the help or the version, 1 when they cannot be written, 2 after a bad
// argument), or -1 to go on.
inline int read_command_line(const CommandLine &cl, int argc, char **argv, std::vector<std::string> *given = nullptr) {
  std::string error;
  std::string text;
  // Alone, --list-options prints every option the program takes, hidden ones
  // too, one a line ("--name VALUE", "--name" for a flag; "ARGUMENTS" when
  // it takes arguments that are no options): the front door checks the names
  // against that list before the program is built (tools/program-options.txt).
  // A value's rule follows its name, tab-separated:
  //   "--name VALUE\twhole\tLO\tHI\tREFUSAL" (decimal), "whole-hex" (0x... too),
  //   "--name VALUE\twhole-of\t1200 2400\tREFUSAL" (decimal, one of those),
  //   "--name VALUE\tchoice\tA B C\tREFUSAL"; "{}" in REFUSAL is the value.
  if (argc == 2 && argv[1] && std::strcmp(argv[1], "--list-options") == 0) {
    auto rule = [](const ValueRule &r) -> std::string {
      switch (r.kind) {
        case ValueRule::Kind::None: break;
        case ValueRule::Kind::Whole:
          return std::string(r.hex ? "\twhole-hex\t" : "\twhole\t") + std::to_string(r.lo) + "\t" +
                 std::to_string(r.hi) + "\t" + r.refusal;
        case ValueRule::Kind::WholeOf: {
          std::string list;
          for (uint64_t n : r.numbers) list += (list.empty() ? "" : " ") + std::to_string(n);
          return "\twhole-of\t" + list + "\t" + r.refusal;
        }
        case ValueRule::Kind::Choice: {
          std::string list;
          for (const std::string &c : r.choices) list += (list.empty() ? "" : " ") + c;
          return "\tchoice\t" + list + "\t" + r.refusal;
        }
      }
      return "";
    };
    auto row = [&text, &rule](const Option &o) {
      if (o.name.rfind('-', 0) != 0) return;
      text += o.value.empty() ? o.name + "\n" : o.name + " " + o.value + rule(o.rule) + "\n";
      if (!o.alias.empty()) text += o.alias + (o.value.empty() ? "\n" : " " + o.value + rule(o.rule) + "\n");
    };
    for (const OptionSection &s : cl.sections)
      for (const Option &o : s.options)
        if (o.set) row(o);
    row(args_detail::help_entry());
    row(args_detail::version_entry());
    if (cl.positional) text += "ARGUMENTS\n";
    return std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
  }
  switch (parse_command_line(cl, argc, argv, error, given)) {
    case ArgsOutcome::Run: return -1;
    case ArgsOutcome::Help: text = help_text(cl); break;
    case ArgsOutcome::Version: text = cl.program + " " + version + "\n"; break;
    case ArgsOutcome::Bad: std::fprintf(stderr, "%s: %s\n", cl.program.c_str(), error.c_str()); return 2;
    case ArgsOutcome::Unreadable: std::fprintf(stderr, "%s: %s\n", cl.program.c_str(), error.c_str()); return 1;
  }
  // A full disk or a closed file is a failure, not a help shown.
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", cl.program.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace sim
