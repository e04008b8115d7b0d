// The program's two views of the event stream.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/meter.h"
#include "sim/simulation.h"
#include "sim/util/text.h"

#include "vantorel/frames.h"

namespace sim {

namespace {

// Compares the last two bytes with the CRC of all the bytes before them. Modbus sends the low byte
// first, so for a CRC of 0x1234 the ending 34 12 is "CRC ok" and 12 34 is "CRC high byte first".
std::string crc_verdict(const std::vector<uint8_t> &b) {
  // An address, a function code and two CRC bytes are the least a frame can have. The test also
  // keeps size() - 2 below from wrapping round on an empty or one-byte answer.
  if (b.size() < 4) return "too short for a CRC";
  uint16_t c = modbus_crc16(b.data(), b.size() - 2);
  uint8_t lo = b[b.size() - 2], hi = b[b.size() - 1];
  if (lo == (c & 0xFF) && hi == (c >> 8)) return "CRC ok";
  // Tried after the right order, so a CRC whose two bytes are equal counts as correct and not as
  // swapped.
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
    // Codes without a case, such as 07, end here; answer_verdict prints the number in front of
    // this text, so it is not lost.
    default: return "unknown exception";
  }
}

// What an answer says: the exception an exception answer (function code
// with its top bit set, five bytes) carries, and how its CRC stands.
std::string answer_verdict(const std::vector<uint8_t> &b) {
  std::string crc = crc_verdict(b);
  // The length is tested first, which keeps b[1] here and b[2] below within the answer. A normal
  // answer of five bytes has the top bit clear and gets the CRC verdict alone.
  if (b.size() != 5 || !(b[1] & 0x80)) return crc;
  char head[80];
  // 01 83 02 with a good CRC reads "exception 02: illegal data address, CRC ok". The longest name
  // above makes 55 characters, so the buffer has room; snprintf would cut a longer one.
  std::snprintf(head, sizeof head, "exception %02X: %s, ", b[2], exception_name(b[2]));
  return head + crc;
}

// Writes the fields as key=value with a space between them, for example "a=1 b=text". Strings go
// through printable_line and appear without quotes; other values keep their JSON form.
std::string other_fields(const Event &e) {
  std::string out;
  for (const auto &f : e.fields().items()) {
    out += out.empty() ? "" : " ";
    out += f.key() + "=" +
           (f.value().is_string() ? printable_line(f.value().get_ref<const std::string &>()) : e.field_json(f.key()));
  }
  return out;
}

std::string radio_line(const Event &e) {
  std::string out;
  const std::string &hex = e.get_str("hex");
  // An event without the field counts as received. A lost packet is shown as raw hex with the
  // reason and is not decoded, since the station did not get it.
  if (!e.get_bool("received", true)) {
    out = "NOT RECEIVED (" + e.get_str("why", "") + "): " + hex;
  } else {
    std::vector<uint8_t> bytes = hex_bytes(hex);
    vantorel::DecodeResult r = vantorel::decode_frame(bytes.data(), bytes.size());
    out = vantorel::format_text(r, "frame");
    if (r.ok()) out += ", checksum ok";
  }
  char tail[160];
  // Hz become MHz and kHz, nanoseconds become milliseconds: 868100000 prints as 868.100 and a
  // bandwidth of 125000 as 125. The casts make the arguments match %llu and %lld whatever type the
  // getters return.
  std::snprintf(tail, sizeof tail, "  [%.3f MHz SF%llu %llu kHz CR %s sync %s %lld dBm, %.1f ms on air]",
                static_cast<double>(e.get_uint("freq_hz")) / 1e6, static_cast<unsigned long long>(e.get_uint("sf")),
                static_cast<unsigned long long>(e.get_uint("bw_hz") / 1000), e.get_str("cr").c_str(),
                e.get_str("sync_word").c_str(), static_cast<long long>(e.get_int("power_dbm")),
                static_cast<double>(e.get_uint("airtime_ns")) / 1e6);
  return out + tail;
}

// Writes one JSON object per line and flushes after each, so a program reading from a pipe sees an
// event when it happens and not when a buffer fills. The stream stays the caller's: the view does
// not close it.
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

// A number field of an event; 'dflt' when absent, 0 for one not a number.
double num(const Event &e, const char *key, double dflt = 0) {
  const Event::Json *v = e.find(key);
  // A missing key and a value of the wrong type end differently. With a default of -1, a missing
  // time becomes "not seen" in ms_text, while a string there would print as 0.000 ms.
  return !v ? dflt : v->is_number() ? v->get<double>() : 0;
}

// A negative time stands for one that was not measured, which is why emu_report_line passes -1 as
// the default. 1500000 gives "1.500 ms".
std::string ms_text(double ns) {
  if (ns < 0) return "not seen";
  char b[32];
  std::snprintf(b, sizeof b, "%.3f ms", ns / 1e6);
  return b;
}

// The emulator's figures, on one readable line.
std::string emu_report_line(const Event &e) {
  char b[400];
  // num returns double, so whole counts are printed with %.0f; an integer format would not match
  // the argument. The strings from ms_text are temporaries that last until snprintf has returned,
  // so their c_str() may be passed directly.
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

// emit asks line_of for the text and adds the time in front. Events that line_of has no wording
// for are still shown, as their kind and fields, so a new kind appears without a change here. Left
// out are run ends without radio figures, the emulator's report unless asked for, and radio
// commands and pins unless verbose.
class HumanView : public EventSink {
 public:
  HumanView(FILE *out, bool verbose, bool report) : out_(out), verbose_(verbose), report_(report) {}
  void emit(const Event &e) override {
    std::string text;
    try {
      if (!line_of(e, &text)) return;
    } catch (const EventError &err) {
      // An event of another make (a log, a newer program): shown as it is,
      // with what this view could not read in it.
      text = e.kind + "  " + other_fields(e) + "  (" + err.what() + ")";
    }
    // Nanoseconds are printed as seconds with six decimals in a column twelve wide: 1500000000
    // becomes "    1.500000".
    std::fprintf(out_, "%12.6f  %s\n", static_cast<double>(e.t) / kS, text.c_str());
    std::fflush(out_);
  }

 private:
  // False for an event this view leaves out.
  bool line_of(const Event &e, std::string *out) const {
    std::string &text = *out;
    const std::string &k = e.kind;
    if (k == kind::kConsole) {
      text = "console  " + printable_line(e.get_str("text"));
    } else if (k == kind::kMeterRequest) {
      text = "meter    <- " + e.get_str("hex");
    } else if (k == kind::kMeterAnswer) {
      std::vector<uint8_t> b = hex_bytes(e.get_str("hex"));
      // At most the first seven bytes are shown, with " ..." when there are more. The length and
      // the verdict still cover the whole answer.
      std::string head = hex_string(b.data(), b.size() < 7 ? b.size() : 7);
      text = "meter    -> " + std::to_string(b.size()) + " bytes " + head + (b.size() > 7 ? " ..." : "") + " (" +
             answer_verdict(b) + ")";
    } else if (k == kind::kMeterIgnored) {
      text = "meter    ignores the request (" + e.get_str("why") + ")";
    } else if (k == kind::kMeterStep) {
      text = "meter    script line " + std::to_string(e.get_int("line")) + ": " + e.get_str("step");
    } else if (k == kind::kLineCollision) {
      // Formats a nanosecond field as seconds. It returns a std::string because the buffer is gone
      // once the lambda ends.
      auto at = [&e](const char *f) {
        char b[32];
        std::snprintf(b, sizeof b, "%.6f", static_cast<double>(e.get_uint(f)) / kS);
        return std::string(b);
      };
      text = "meter    collision: node byte " + at("node_start_ns") + "-" + at("node_end_ns") + " s over the meter's " +
             at("meter_start_ns") + "-" + at("meter_end_ns") + " s";
    } else if (k == kind::kHeapViolation) {
      // The block number is used when the event has one; otherwise the address tells which block
      // was hit.
      const std::string where = e.has("block") ? "block " + std::to_string(e.get_uint("block")) : e.get_str("addr");
      text = "heap     write into a freed block (" + where + ", " + std::to_string(e.get_uint("size")) +
             " B) at offset " + std::to_string(e.get_uint("offset")) + " by " + e.get_str("writer");
    } else if (k == kind::kRadioTx) {
      text = "radio    " + radio_line(e);
    } else if (k == kind::kReset) {
      text = "reset    (" + e.get_str("cause") + ")";
    } else if (k == kind::kWatchdogRefresh) {
      text = "watchdog refreshed";
    } else if (k == kind::kHalt) {
      text = "halt     in " + e.get_str("where") +
             (e.get_int("primask", 0) == 1 ? ", interrupts masked" : ", interrupts enabled");
    } else if (k == kind::kRunEnd) {
      // The program prints its own closing line; this is the radio's share.
      if (!e.has("airtime_ns") || !e.has("duty_cycle") || !e.has("frames_sent")) return false;
      char buf[160];
      // duty_cycle is a fraction of the powered time, so it is multiplied by 100 here: 0.01 prints
      // as 1.000 %.
      std::snprintf(buf, sizeof buf, "radio    %llu frames, %.1f ms on air: duty cycle %.3f %%",
                    static_cast<unsigned long long>(e.get_uint("frames_sent")),
                    static_cast<double>(e.get_uint("airtime_ns")) / 1e6, 100 * e.get_real("duty_cycle"));
      text = buf;
    } else if (k == kind::kEmuReport) {
      if (!report_) return false;
      text = emu_report_line(e);
    } else if (k == kind::kEmuError) {
      text = "emu      stopped: " + e.get_str("what") + " (pc " + e.get_str("pc") +
             (e.has("function") ? " in " + e.get_str("function") : std::string()) + ")";
    } else if (k == kind::kRadioCmd || k == kind::kPin) {
      if (!verbose_) return false;
      text = k + "  " + other_fields(e);
    } else {
      text = k + "  " + other_fields(e);
    }
    return true;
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

// Reasons that break out of the switch get the time and the counts added, as in "cycles done at
// 12.500000 s: 3 cycles, 1 reset". A load error, an emulation error and a lost debugger return at
// once with their message alone.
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
    case StopReason::requested:
    case StopReason::returned: s = stop_reason_name(r.reason); break;  // never how a run ends
  }
  return s + " at " + t + " s: " + std::to_string(r.cycles) + " cycle" + (r.cycles == 1 ? "" : "s") + ", " +
         std::to_string(r.resets) + " reset" + (r.resets == 1 ? "" : "s");
}

}  // namespace sim
