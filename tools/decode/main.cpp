// vantorel-decode: check and decode report frames in the forms receivers
// hand over (hex and its dumps, base64, rxpk JSON, the runner's events), one
// per argument, or all found in stdin or a file.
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

#include <sys/stat.h>

#include "sim/util/args.h"
#include "vantorel/frame_input.h"

namespace {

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
  unsigned skipped = 0;
  std::string first_skipped;

  void report(const vantorel::InputFrame &in) {
    const vantorel::DecodeResult r = vantorel::decode_input(in);
    frames++;
    if (!r.ok()) bad++;
    const std::string line = json ? vantorel::format_json(r, in) : vantorel::format_text(r, in);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }

  void text(const std::string &all, const std::string &where, bool one_frame) {
    const vantorel::InputScan scan = vantorel::scan_input(all, where);
    for (const vantorel::InputFrame &f : scan.frames) report(f);
    if (one_frame && scan.frames.empty()) {
      // An argument is meant as a frame: say what it was not.
      vantorel::InputFrame f;
      f.source = where;
      f.error = std::string("not a frame: ") + vantorel::kExpectedForms;
      std::vector<uint8_t> ignored;
      std::string hex_error;
      if (!vantorel::parse_hex(all, ignored, hex_error)) f.error += " (as hex: " + hex_error + ")";
      report(f);
      return;
    }
    if (scan.skipped && first_skipped.empty())
      first_skipped = scan.first_skipped + ": '" + scan.first_skipped_text + "'";
    skipped += scan.skipped;
  }

  // False when the input could not be read (a directory, an I/O error).
  static bool slurp(FILE *in, std::string &all) {
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, in)) > 0) all.append(buf, got);
    return !std::ferror(in);
  }
};

}  // namespace

int main(int argc, char **argv) {
  Run run;
  std::vector<std::string> inputs;
  bool stdin_named = false;
  sim::CommandLine cl;
  cl.program = "vantorel-decode";
  cl.usage = "usage: vantorel-decode [--json] [FRAME ... | BYTE BYTE ... | - | FILE]\n";
  cl.sections = {
      {"",
       {
           sim::value_option("FRAME", "",
                             "one 42-byte frame in one argument: hex (bytes may be separated\n"
                             "by spaces, ':' or ',' and carry a 0x prefix), base64, \\x escapes,\n"
                             "a C array, or an rxpk / PUSH_DATA JSON object",
                             nullptr),
           sim::value_option("BYTE", "",
                             "arguments of one byte each (10 11 12 ... or 0x10 0x11 ...) in a\n"
                             "row are one frame: a frame pasted unquoted",
                             nullptr),
           sim::value_option("-, FILE", "",
                             "read stdin, or a file (an argument naming one): frames one per\n"
                             "line in the forms above; xxd, hexdump -C and xxd -p dumps and\n"
                             "C arrays over several lines; the packet forwarder's rxpk JSON\n"
                             "(an object, a PUSH_DATA body, pretty-printed or one per line);\n"
                             "the runner's JSON events (every \"radio_tx\"). Other lines (a\n"
                             "pasted console log) are skipped and counted",
                             nullptr),
           sim::flag_option("--json",
                            "one JSON object per frame instead of one line of text, with\n"
                            "\"radio\" (frequency, data rate, RSSI, SNR, gateway) where the\n"
                            "input had them",
                            run.json),
       }},
  };
  cl.positional = [&](const std::string &arg, std::string &error) {
    if (arg == "-") {
      if (stdin_named) return sim::refuse(error, "'-' given twice");
      stdin_named = true;
    }
    inputs.push_back(arg);
    return true;
  };
  cl.epilogue =
      "With no FRAME, stdin is read.\n"
      "Exit status: 0 every frame good; 1 a frame bad, no frame found, or the input\n"
      "or output failed; 2 bad usage.\n";
  if (int status = sim::read_command_line(cl, argc, argv); status >= 0) return status;
  if (inputs.empty()) inputs.push_back("-");

  for (size_t n = 0; n < inputs.size(); n++) {
    struct stat st;
    const bool is_file = inputs[n] != "-" && !inputs[n].empty() && ::stat(inputs[n].c_str(), &st) == 0;
    if (inputs[n] == "-" || is_file) {
      FILE *in = inputs[n] == "-" ? stdin : std::fopen(inputs[n].c_str(), "rb");
      std::string all;
      if (!in || !Run::slurp(in, all)) {
        std::fprintf(stderr, "vantorel-decode: cannot read %s: %s\n",
                     inputs[n] == "-" ? "the input" : ("'" + inputs[n] + "'").c_str(), std::strerror(errno));
        return 1;
      }
      if (in != stdin) std::fclose(in);
      run.text(all, inputs[n] == "-" ? "" : inputs[n], false);
      continue;
    }
    size_t last = n;
    if (one_byte(inputs[n])) {
      std::string joined = inputs[n];
      while (last + 1 < inputs.size() && one_byte(inputs[last + 1])) joined += " " + inputs[++last];
      if (last > n) {
        run.text(joined, "args " + std::to_string(n + 1) + "-" + std::to_string(last + 1), true);
        n = last;
        continue;
      }
    }
    run.text(inputs[n], "arg " + std::to_string(n + 1), true);
  }
  // A full disk or a closed pipe loses the decoded frames: that is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vantorel-decode: cannot write the output: %s\n", std::strerror(errno));
    return 1;
  }
  if (run.frames == 0) {
    std::fprintf(stderr, "vantorel-decode: no frames found in the input");
    if (run.skipped) std::fprintf(stderr, " (%u lines skipped, the first %s)", run.skipped, run.first_skipped.c_str());
    std::fprintf(stderr, "\n%s\n", vantorel::kExpectedForms);
    return 1;
  }
  if (run.skipped)
    std::fprintf(stderr, "vantorel-decode: %u line%s that were not frames skipped\n", run.skipped,
                 run.skipped == 1 ? "" : "s");
  if (run.bad) {
    std::fprintf(stderr, "vantorel-decode: %u of %u frames bad\n", run.bad, run.frames);
    return 1;
  }
  return 0;
}
