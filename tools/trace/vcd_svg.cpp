// vantorel-vcd-svg: draws the one-bit signals of a value-change dump over a
// stretch of time as an SVG picture, the way a logic analyser shows a trace
// zoomed out: a level line where the signal is steady, a filled band where
// it changes faster than a pixel can show (a serial line at work).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/util/version.h"

namespace {

// Turns a value-change dump into one SVG picture in a single pass from arguments to output.
// read_vcd fills a list of Signal, each holding its level changes in seconds, and main then walks
// each list once, pixel column by pixel column, with a time axis added last. The drawing relies on
// changes standing in time order, which is the order the dump gave them. The SVG is built up in
// one string and written to stdout only at the end, so a refused argument or unreadable dump
// leaves no partial picture.
const char kUsage[] = R"(usage: vantorel-vcd-svg FILE.vcd [--from S] [--to S] [--width PX] [--title TEXT] > picture.svg

Draws every one-bit signal of the dump between --from and --to seconds
(default: the whole dump) as an SVG picture on stdout.
)";

struct Signal {
  std::string name;
  // Appended as read and never sorted; repeated levels are kept here and discounted when drawing.
  std::vector<std::pair<double, int>> changes;  // seconds, level
};

// Reads the dump word by word, so line breaks carry no meaning. On success end is the largest
// timestamp, which may lie after the last change; on failure error holds the reason.
bool read_vcd(const std::string &path, std::vector<Signal> &signals, double &end, std::string &error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::map<std::string, size_t> by_id;
  // Nanoseconds apply when the dump has no $timescale.
  double scale = 1e-9, now = 0;
  bool defs = true;
  end = 0;
  for (std::string tok; in >> tok;) {
    if (defs && tok == "$timescale") {
      std::string v, unit;
      in >> v;
      // The number and unit may be joined or apart: "10us" splits into 10 and us, "10 us" takes
      // the unit from the next word. Both give a scale of 1e-5, so "#250" becomes 0.0025 s.
      size_t digits = v.find_first_not_of("0123456789");
      if (digits != std::string::npos) {
        unit = v.substr(digits);
        v.resize(digits);
      } else {
        in >> unit;
      }
      const double mult = std::strtod(v.c_str(), nullptr);
      static const std::map<std::string, double> units = {{"s", 1},     {"ms", 1e-3},  {"us", 1e-6},
                                                          {"ns", 1e-9}, {"ps", 1e-12}, {"fs", 1e-15}};
      auto u = units.find(unit);
      // A missing number reads as 0, so the second test refuses it too.
      if (u == units.end() || mult <= 0) {
        error = path;
        error += ": unknown timescale ";
        error += v;
        error += " ";
        error += unit;
        return false;
      }
      scale = mult * u->second;
    } else if (defs && tok == "$var") {
      std::string type, width, id, name;
      in >> type >> width >> id >> name;
      // Wider signals get no entry in by_id, which is what makes their changes drop out further
      // down.
      if (width == "1") {
        by_id[id] = signals.size();
        signals.push_back({name, {}});
      }
    } else if (tok == "$enddefinitions") {
      defs = false;
    } else if (!defs && tok[0] == '#') {
      now = std::strtod(tok.c_str() + 1, nullptr) * scale;
      if (now > end) end = now;
    } else if (!defs && (tok[0] == '0' || tok[0] == '1') && tok.size() > 1) {
      auto it = by_id.find(tok.substr(1));
      if (it != by_id.end()) signals[it->second].changes.push_back({now, tok[0] - '0'});
    }
  }
  if (defs) {
    error = path + ": no $enddefinitions: not a value-change dump";
    return false;
  }
  return true;
}

std::string fmt(const char *f, double a) {
  char b[64];
  std::snprintf(b, sizeof b, f, a);
  return b;
}

// The order matters: USART counts anywhere in the name and is tested first, while the other two
// must start it.
const char *colour_of(const std::string &name) {
  if (name.find("USART") != std::string::npos) return "#1f5fbf";
  if (name.rfind("RADIO", 0) == 0) return "#c25e00";
  if (name.rfind("IWDG", 0) == 0) return "#b0202a";
  return "#2a7f3a";
}

}  // namespace

// Exits with 2 for unusable arguments or an empty stretch, and with 1 when the dump can't be read.
int main(int argc, char **argv) {
  // --version: the tree this program was built from.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s %s\n", "vantorel-vcd-svg", sim::version);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::string path, title;
  // A negative to means not given. value() refuses negative numbers, so no argument can be
  // mistaken for it.
  double from = 0, to = -1;
  int width = 960;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](double &out) {
      char *e = nullptr;
      // The comma stores the number first, then tests *e, which is non-zero if text such as the
      // "s" in "5s" is left over.
      if (i + 1 >= argc || (out = std::strtod(argv[i + 1], &e), *e) || !std::isfinite(out) || out < 0) {
        std::fprintf(stderr, "vantorel-vcd-svg: %s needs a number of seconds\n", a.c_str());
        return false;
      }
      ++i;
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--from") {
      if (!value(from)) return 2;
    } else if (a == "--to") {
      if (!value(to)) return 2;
    } else if (a == "--width") {
      double w;
      if (!value(w) || w < 100 || w > 10000) {
        std::fprintf(stderr, "vantorel-vcd-svg: --width needs 100 to 10000 pixels\n");
        return 2;
      }
      width = static_cast<int>(w);
    } else if (a == "--title") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vantorel-vcd-svg: --title needs a text\n");
        return 2;
      }
      title = argv[++i];
    } else if (a[0] == '-' || !path.empty()) {
      std::fprintf(stderr, "vantorel-vcd-svg: unexpected argument '%s' (see --help)\n", a.c_str());
      return 2;
    } else {
      path = a;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "vantorel-vcd-svg: which dump? (see --help)\n");
    return 2;
  }
  std::vector<Signal> signals;
  double end = 0;
  std::string error;
  if (!read_vcd(path, signals, end, error)) {
    std::fprintf(stderr, "vantorel-vcd-svg: %s\n", error.c_str());
    return 1;
  }
  if (to < 0) to = end;
  // Also stops a dump without any time in it, where end is 0, before span is used as a divisor.
  if (to <= from) {
    std::fprintf(stderr, "vantorel-vcd-svg: the stretch %.6f s to %.6f s is empty\n", from, to);
    return 2;
  }

  const int label_w = 150, row_h = 30, wave_h = 16, top = title.empty() ? 10 : 34, axis_h = 30;
  const int height = top + row_h * static_cast<int>(signals.size()) + axis_h;
  // px is seconds per pixel: 9.6 s over 960 pixels gives 0.01.
  const double span = to - from, px = span / width;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(label_w + width + 20) +
                    "\" height=\"" + std::to_string(height) + "\" font-family=\"monospace\" font-size=\"12\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  if (!title.empty()) svg += "<text x=\"8\" y=\"20\" font-size=\"13\">" + title + "</text>\n";

  for (size_t s = 0; s < signals.size(); ++s) {
    const Signal &sig = signals[s];
    const int y0 = top + static_cast<int>(s) * row_h;
    // SVG's y grows downwards, so the high level has the smaller number.
    const double hi = y0 + 6, lo = y0 + 6 + wave_h;
    svg += "<text x=\"8\" y=\"" + std::to_string(y0 + 19) + "\">" + sig.name + "</text>\n";
    // Level at the start of the stretch, then column by column.
    int level = sig.changes.empty() ? 0 : sig.changes.front().second;
    // k only moves forward and is shared with the column loop, so each change is used once. If the
    // stretch begins before the first change, that change's level is drawn back to the start.
    size_t k = 0;
    while (k < sig.changes.size() && sig.changes[k].first <= from) level = sig.changes[k++].second;
    std::string path_d = "M" + std::to_string(label_w) + " " + fmt("%.0f", level ? hi : lo);
    std::string bands;
    int band_start = -1;
    // Runs one column past the last so that a band reaching the right edge is still closed; no
    // band may open there.
    for (int c = 0; c <= width; ++c) {
      const double t1 = from + (c + 1) * px;
      int flips = 0, last = level;
      while (k < sig.changes.size() && sig.changes[k].first < t1 && sig.changes[k].first <= to) {
        // A change that repeats the current level is no flip.
        if (sig.changes[k].second != last) ++flips, last = sig.changes[k].second;
        ++k;
      }
      const int x = label_w + c;
      // Low to high to low within one column is two flips and starts or extends a band; a single
      // flip is drawn as a vertical edge.
      if (flips >= 2 && c < width) {
        if (band_start < 0) {
          band_start = x;
          path_d += " H" + std::to_string(x);
        }
      } else {
        if (band_start >= 0) {
          bands += "<rect x=\"" + std::to_string(band_start) + "\" y=\"" + fmt("%.0f", hi) + "\" width=\"" +
                   std::to_string(std::max(1, x - band_start)) + "\" height=\"" + std::to_string(wave_h) +
                   "\" fill=\"" + colour_of(sig.name) + "\"/>\n";
          // M lifts the pen, so no line runs through the band. It resumes at the level after this
          // column's changes, which already covers a single flip in the closing column.
          path_d += " M" + std::to_string(x) + " " + fmt("%.0f", last ? hi : lo);
          band_start = -1;
        } else if (flips == 1) {
          path_d += " H" + std::to_string(x) + " V" + fmt("%.0f", last ? hi : lo);
        }
      }
      level = last;
      if (c == width) path_d += " H" + std::to_string(label_w + width);
    }
    svg += bands;
    svg += "<path d=\"" + path_d + "\" fill=\"none\" stroke=\"" + colour_of(sig.name) + "\" stroke-width=\"1.5\"/>\n";
  }

  // A time axis with round steps: 1, 2 or 5 times a power of ten.
  const int axis_y = top + row_h * static_cast<int>(signals.size()) + 4;
  // The power of ten leaves 8 to 80 steps in the stretch, and the factors bring that down to
  // between 8 and 20. For 60 s the step is first 1, and 60 is over 40, so it becomes 5 with 12
  // steps.
  double step = std::pow(10, std::floor(std::log10(span / 8)));
  if (span / step > 40) step *= 5;
  else if (span / step > 16) step *= 2;
  svg += "<line x1=\"" + std::to_string(label_w) + "\" y1=\"" + std::to_string(axis_y) + "\" x2=\"" +
         std::to_string(label_w + width) + "\" y2=\"" + std::to_string(axis_y) + "\" stroke=\"black\"/>\n";
  // Ticks are multiples of step, not a running sum, so rounding doesn't build up. The small
  // margins keep a tick that falls exactly on either end.
  for (long long i = std::llround(std::ceil(from / step - 1e-9)); static_cast<double>(i) * step <= to + 1e-12; ++i) {
    const double t = static_cast<double>(i) * step;
    const double x = label_w + (t - from) / px;
    svg += "<line x1=\"" + fmt("%.1f", x) + "\" y1=\"" + std::to_string(axis_y) + "\" x2=\"" + fmt("%.1f", x) +
           "\" y2=\"" + std::to_string(axis_y + 5) + "\" stroke=\"black\"/>\n";
    svg += "<text x=\"" + fmt("%.1f", x) + "\" y=\"" + std::to_string(axis_y + 18) + "\" text-anchor=\"middle\">" +
           (step >= 1      ? fmt("%.0f s", t)
            : step >= 0.1  ? fmt("%.1f s", t)
            : step >= 0.01 ? fmt("%.2f s", t)
                           : fmt("%.3f s", t)) +
           "</text>\n";
  }
  svg += "</svg>\n";
  std::fputs(svg.c_str(), stdout);
  return 0;
}
