// Command-line options as the project's programs take them: "--name value"
// or "--name=value"; an argument that does not start with "--" is taken whole.
#pragma once

#include <string>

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

}  // namespace sim
