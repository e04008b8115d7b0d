// vantorel-decode: check and decode report frames given as hex, one per
// argument or per input line, or the runner's JSON event lines.
// Exit status: 0 when every frame was good, 1 when any was bad (or none was
// found), 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "frame_decoder.h"

namespace {

const char kUsage[] =
    "usage: vantorel-decode [--json] [FRAME_HEX ... | -]\n"
    "  FRAME_HEX  one 42-byte frame as hex, spaces optional (quote it if it has spaces)\n"
    "  -          read stdin: one frame per line, or the runner's JSON event lines\n"
    "             (the \"hex\" of every \"radio_tx\" event is decoded, other events are skipped)\n"
    "  --json     one JSON object per frame instead of one line of text\n"
    "With no FRAME_HEX, stdin is read.\n";

struct Run {
    bool json = false;
    unsigned frames = 0;
    unsigned bad = 0;

    void report(const vantorel::DecodeResult &r, const std::string &source, const std::string &hex)
    {
        frames++;
        if (!r.ok()) bad++;
        const std::string line = json ? vantorel::format_json(r, source, hex) : vantorel::format_text(r, source);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    }

    void frame_text(const std::string &hex, const std::string &source) { report(vantorel::decode_hex(hex), source, hex); }

    void read_stream(std::istream &in)
    {
        std::string line;
        unsigned number = 0;
        while (std::getline(in, line)) {
            number++;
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
    }
};

}  // namespace

int main(int argc, char **argv)
{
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
            run.read_stream(std::cin);
        } else {
            run.frame_text(inputs[n], "arg " + std::to_string(n + 1));
        }
    }
    std::fflush(stdout);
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
