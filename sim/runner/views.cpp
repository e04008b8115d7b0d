// The program's two views of the event stream.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/meter.h"
#include "sim/simulation.h"
#include "sim/util/text.h"

#include "vantorel/frames.h"

namespace sim {

namespace {

// The text of a JSON string field (the events hold JSON text).
std::string unquote(const std::string *json) {
  if (!json) return "";
  const std::string &s = *json;
  if (s.size() < 2 || s.front() != '"') return s;
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 2 >= s.size()) {
      out += c;
      continue;
    }
    char n = s[++i];
    switch (n) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (i + 4 < s.size()) {
          out += static_cast<char>(std::strtol(s.substr(i + 1, 4).c_str(), nullptr, 16));
          i += 4;
        }
        break;
      default: out += n;
    }
  }
  return out;
}

std::string crc_verdict(const std::vector<uint8_t> &b) {
  if (b.size() < 4) return "too short for a CRC";
  uint16_t c = modbus_crc16(b.data(), b.size() - 2);
  uint8_t lo = b[b.size() - 2], hi = b[b.size() - 1];
  if (lo == (c & 0xFF) && hi == (c >> 8)) return "CRC ok";
  if (hi == (c & 0xFF) && lo == (c >> 8)) return "CRC high byte first";
  return "CRC wrong";
}

// Modbus's exception codes, as a master reports them.
const char *exception_name(uint8_t code) {
  switch (code) {
    case 0x01: return "illegal function";
    case 0x02: return "illegal data address";
    case 0x03: return "illegal data value";
    case 0x04: return "server device failure";
    case 0x05: return "acknowledge";
    case 0x06: return "server device busy";
    case 0x08: return "memory parity error";
    case 0x0A: return "gateway path unavailable";
    case 0x0B: return "gateway target device failed to respond";
    default: return "unknown exception";
  }
}

// What an answer says: the exception an exception answer (function code
// with its top bit set, five bytes) carries, and how its CRC stands.
std::string answer_verdict(const std::vector<uint8_t> &b) {
  std::string crc = crc_verdict(b);
  if (b.size() != 5 || !(b[1] & 0x80)) return crc;
  char head[80];
  std::snprintf(head, sizeof head, "exception %02X: %s, ", b[2], exception_name(b[2]));
  return head + crc;
}

std::string other_fields(const Event &e) {
  std::string out;
  for (const auto &f : e.fields) {
    out += out.empty() ? "" : " ";
    out += f.first + "=" + (f.second.size() && f.second[0] == '"' ? printable_line(unquote(&f.second)) : f.second);
  }
  return out;
}

std::string radio_line(const Event &e) {
  std::string out;
  const std::string received = e.get("received") ? *e.get("received") : "true";
  const std::string hex = unquote(e.get("hex"));
  if (received != "true") {
    out = "NOT RECEIVED (" + unquote(e.get("why")) + "): " + hex;
  } else {
    std::vector<uint8_t> bytes = hex_bytes(hex);
    vantorel::DecodeResult r = vantorel::decode_frame(bytes.data(), bytes.size());
    out = vantorel::format_text(r, "frame");
    if (r.ok()) out += ", checksum ok";
  }
  char tail[160];
  const double freq = std::strtod(e.get("freq_hz") ? e.get("freq_hz")->c_str() : "0", nullptr);
  const double air = std::strtod(e.get("airtime_ns") ? e.get("airtime_ns")->c_str() : "0", nullptr);
  std::snprintf(tail, sizeof tail, "  [%.3f MHz SF%s %s kHz CR %s sync %s %s dBm, %.1f ms on air]", freq / 1e6,
                e.get("sf") ? e.get("sf")->c_str() : "?",
                std::to_string(std::strtol(e.get("bw_hz") ? e.get("bw_hz")->c_str() : "0", nullptr, 10) / 1000).c_str(),
                unquote(e.get("cr")).c_str(), unquote(e.get("sync_word")).c_str(),
                e.get("power_dbm") ? e.get("power_dbm")->c_str() : "?", air / 1e6);
  return out + tail;
}

class JsonView : public EventSink {
 public:
  explicit JsonView(FILE *out) : out_(out) {}
  void emit(const Event &e) override {
    std::string line = e.to_json();
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  FILE *out_;
};

// A number field of an event; 'dflt' when absent.
double num(const Event &e, const char *key, double dflt = 0) {
  const std::string *v = e.get(key);
  return v ? std::strtod(v->c_str(), nullptr) : dflt;
}

std::string ms_text(double ns) {
  if (ns < 0) return "not seen";
  char b[32];
  std::snprintf(b, sizeof b, "%.3f ms", ns / 1e6);
  return b;
}

// The emulator's figures, on one readable line.
std::string emu_report_line(const Event &e) {
  char b[400];
  std::snprintf(b, sizeof b,
                "emu      %.0f instructions (%.0f per reporting cycle over %.0f), %.3f per core cycle outside waiting, "
                "stack %.0f B, heap %.0f B, "
                "answer to radio %s (max %s), %.3f s skipped waiting, %.0f exceptions, %.0f boot%s",
                num(e, "instructions"), num(e, "instructions_per_report_cycle"), num(e, "report_cycles"), num(e, "ipc"),
                num(e, "stack_bytes"), num(e, "heap_bytes"), ms_text(num(e, "answer_to_radio_ns", -1)).c_str(),
                ms_text(num(e, "answer_to_radio_max_ns", -1)).c_str(), num(e, "skipped_ns") / 1e9, num(e, "exceptions"),
                num(e, "boots"), num(e, "boots") == 1 ? "" : "s");
  return b;
}

class HumanView : public EventSink {
 public:
  HumanView(FILE *out, bool verbose, bool report) : out_(out), verbose_(verbose), report_(report) {}
  void emit(const Event &e) override {
    std::string text;
    const std::string &k = e.kind;
    if (k == kind::kConsole) {
      text = "console  " + printable_line(unquote(e.get("text")));
    } else if (k == kind::kMeterRequest) {
      text = "meter    <- " + unquote(e.get("hex"));
    } else if (k == kind::kMeterAnswer) {
      std::vector<uint8_t> b = hex_bytes(unquote(e.get("hex")));
      std::string head = hex_string(b.data(), b.size() < 7 ? b.size() : 7);
      text = "meter    -> " + std::to_string(b.size()) + " bytes " + head + (b.size() > 7 ? " ..." : "") + " (" +
             answer_verdict(b) + ")";
    } else if (k == kind::kMeterIgnored) {
      text = "meter    ignores the request (" + unquote(e.get("why")) + ")";
    } else if (k == kind::kMeterStep) {
      text = "meter    script line " + *e.get("line") + ": " + unquote(e.get("step"));
    } else if (k == kind::kLineCollision) {
      auto at = [&e](const char *f) {
        char b[32];
        std::snprintf(b, sizeof b, "%.6f", std::stod(*e.get(f)) / kS);
        return std::string(b);
      };
      text = "meter    collision: node byte " + at("node_start_ns") + "-" + at("node_end_ns") + " s over the meter's " +
             at("meter_start_ns") + "-" + at("meter_end_ns") + " s";
    } else if (k == kind::kHeapViolation) {
      const std::string *block = e.get("block");
      text = "heap     write into a freed block (" + (block ? "block " + *block : unquote(e.get("addr"))) + ", " +
             *e.get("size") + " B) at offset " + *e.get("offset") + " by " + unquote(e.get("writer"));
    } else if (k == kind::kRadioTx) {
      text = "radio    " + radio_line(e);
    } else if (k == kind::kReset) {
      text = "reset    (" + unquote(e.get("cause")) + ")";
    } else if (k == kind::kWatchdogRefresh) {
      text = "watchdog refreshed";
    } else if (k == kind::kHalt) {
      const std::string *primask = e.get("primask");
      text = "halt     in " + unquote(e.get("where")) +
             (primask && *primask == "1" ? ", interrupts masked" : ", interrupts enabled");
    } else if (k == kind::kRunEnd) {
      // The program prints its own closing line; this is the radio's share.
      const std::string *air = e.get("airtime_ns"), *duty = e.get("duty_cycle"), *n = e.get("frames_sent");
      if (!air || !duty || !n) return;
      char buf[160];
      std::snprintf(buf, sizeof buf, "radio    %s frames, %.1f ms on air: duty cycle %.3f %%", n->c_str(),
                    std::strtod(air->c_str(), nullptr) / 1e6, 100 * std::strtod(duty->c_str(), nullptr));
      text = buf;
    } else if (k == kind::kEmuReport) {
      if (!report_) return;
      text = emu_report_line(e);
    } else if (k == kind::kEmuError) {
      text = "emu      stopped: " + unquote(e.get("what")) + " (pc " + unquote(e.get("pc")) +
             (e.get("function") ? " in " + unquote(e.get("function")) : std::string()) + ")";
    } else if (k == kind::kRadioCmd || k == kind::kPin) {
      if (!verbose_) return;
      text = k + "  " + other_fields(e);
    } else {
      text = k + "  " + other_fields(e);
    }
    std::fprintf(out_, "%12.6f  %s\n", static_cast<double>(e.t) / kS, text.c_str());
    std::fflush(out_);
  }

 private:
  FILE *out_;
  bool verbose_;
  bool report_;
};

}  // namespace

std::unique_ptr<EventSink> make_json_view(FILE *out) { return std::make_unique<JsonView>(out); }
std::unique_ptr<EventSink> make_human_view(FILE *out, bool verbose, bool report) {
  return std::make_unique<HumanView>(out, verbose, report);
}

std::string describe_result(const RunResult &r) {
  char t[32];
  std::snprintf(t, sizeof t, "%.6f", static_cast<double>(r.t_ns) / kS);
  std::string s;
  switch (r.reason) {
    case StopReason::time_limit: s = "time limit reached"; break;
    case StopReason::cycles_done: s = "cycles done"; break;
    case StopReason::terminal_halt:
      s = "node stopped for good in " + (r.where.empty() ? std::string("a halt") : r.where);
      break;
    case StopReason::load_error: return "could not run: " + r.error;
    case StopReason::emulation_error: return r.error.empty() ? std::string("emulation stopped") : r.error;
    case StopReason::debugger_killed: s = "ended by the debugger"; break;
    case StopReason::debugger_lost: return "the debugger's connection dropped: run ended";
  }
  return s + " at " + t + " s: " + std::to_string(r.cycles) + " cycle" + (r.cycles == 1 ? "" : "s") + ", " +
         std::to_string(r.resets) + " reset" + (r.resets == 1 ? "" : "s");
}

}  // namespace sim
