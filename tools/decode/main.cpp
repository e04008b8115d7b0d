// vantorel-decode: check and decode report frames given as hex, one per
// argument or per input line, or the runner's JSON event lines.
// Exit status: 0 when every frame was good, 1 when any was bad, none was
// found, or the input could not be read or the output written; 2 on a usage
// error.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vantorel/frames.h"

namespace {

const char kUsage[] =
    "usage: vantorel-decode [--json] [FRAME_HEX ... | BYTE BYTE ... | -]\n"
    "  FRAME_HEX  one 42-byte frame as hex in one argument; bytes may be separated by\n"
    "             spaces, ':' or ',' and carry a 0x prefix (\"10 11 ..\", 10:11:.., 0x10,0x11,..)\n"
    "  BYTE       arguments of one byte each (10 11 12 ... or 0x10 0x11 ...) in a row\n"
    "             are one frame: a frame pasted unquoted\n"
    "  -          read stdin: one frame per line, or the runner's JSON event lines\n"
    "             (the \"hex\" of every \"radio_tx\" event is decoded, other events are skipped)\n"
    "  --json     one JSON object per frame instead of one line of text\n"
    "With no FRAME_HEX, stdin is read.\n"
    "Exit status: 0 every frame good; 1 a frame bad, no frame found, or the input\n"
    "or output failed; 2 bad usage.\n";

// One argument that holds exactly one byte: "0A", "0x0a", "0A," or "0A:".
bool one_byte(const std::string &a) {
  size_t from = a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X') ? 2 : 0;
  size_t to = a.size();
  if (to > from && (a[to - 1] == ',' || a[to - 1] == ':')) to--;
  if (to - from != 2) return false;
  for (size_t i = from; i < to; i++)
    if (!std::isxdigit(static_cast<unsigned char>(a[i]))) return false;
  return true;
}

struct Run {
  bool json = false;
  unsigned frames = 0;
  unsigned bad = 0;

  void report(const vantorel::DecodeResult &r, const std::string &source, const std::string &hex) {
    frames++;
    if (!r.ok()) bad++;
    const std::string line = json ? vantorel::format_json(r, source, hex) : vantorel::format_text(r, source);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }

  void frame_text(const std::string &hex, const std::string &source) { report(vantorel::decode_hex(hex), source, hex); }

  // False when the input could not be read (a directory, an I/O error).
  bool read_stream(FILE *in) {
    char *buf = nullptr;
    size_t cap = 0;
    unsigned number = 0;
    ssize_t got;
    while ((got = ::getline(&buf, &cap, in)) >= 0) {
      number++;
      std::string line(buf, static_cast<size_t>(got));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#') continue;
      const std::string source = "line " + std::to_string(number);
      if (line[first] != '{') {
        frame_text(line, source);
        continue;
      }
      std::string hex;
      std::string error;
      if (vantorel::radio_tx_hex(line, hex, error)) {
        frame_text(hex, source);
      } else if (!error.empty()) {
        vantorel::DecodeResult r;
        r.error = vantorel::FrameError::BadHex;
        r.message = error;
        report(r, source, "");
      }
    }
    std::free(buf);
    return !std::ferror(in);
  }
};

}  // namespace

int main(int argc, char **argv) {
  Run run;
  std::vector<std::string> inputs;
  bool stdin_named = false;
  for (int n = 1; n < argc; n++) {
    const char *a = argv[n];
    if (std::strcmp(a, "--json") == 0) {
      run.json = true;
    } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(a, "-") == 0) {
      if (stdin_named) {
        std::fputs("vantorel-decode: '-' given twice\n", stderr);
        return 2;
      }
      stdin_named = true;
      inputs.push_back(a);
    } else if (a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "vantorel-decode: unknown option '%s'\n%s", a, kUsage);
      return 2;
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty()) inputs.push_back("-");

  for (size_t n = 0; n < inputs.size(); n++) {
    if (inputs[n] == "-") {
      if (!run.read_stream(stdin)) {
        std::fprintf(stderr, "vantorel-decode: cannot read the input: %s\n", std::strerror(errno));
        return 1;
      }
      continue;
    }
    size_t last = n;
    if (one_byte(inputs[n])) {
      std::string joined = inputs[n];
      while (last + 1 < inputs.size() && one_byte(inputs[last + 1])) joined += " " + inputs[++last];
      if (last > n) {
        run.frame_text(joined, "args " + std::to_string(n + 1) + "-" + std::to_string(last + 1));
        n = last;
        continue;
      }
    }
    run.frame_text(inputs[n], "arg " + std::to_string(n + 1));
  }
  // A full disk or a closed pipe loses the decoded frames: that is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vantorel-decode: cannot write the output: %s\n", std::strerror(errno));
    return 1;
  }
  if (run.frames == 0) {
    std::fputs("vantorel-decode: no frames in the input\n", stderr);
    return 1;
  }
  if (run.bad) {
    std::fprintf(stderr, "vantorel-decode: %u of %u frames bad\n", run.bad, run.frames);
    return 1;
  }
  return 0;
}
