#include "sim/event_schema.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace sim {

namespace {

constexpr FieldType kText = FieldType::text, kInt = FieldType::integer, kCount = FieldType::count,
                    kReal = FieldType::real, kFlag = FieldType::flag, kObject = FieldType::object,
                    kList = FieldType::list;
constexpr bool kOpt = true, kReq = false;

std::vector<KindSpec> make_schema() {
  return {
      {kind::kConsole,
       "a line is complete; `t` is the arrival of its last byte",
       {{"text", kText, kReq,
         "the line's bytes as sent, its `\"\\n\"` included (the identifier line keeps its `\"\\n\\r\"`)"},
        {"partial", kFlag, kOpt,
         "true for text without a line end at the end of the run (or cut at 4096 bytes); absent otherwise"}}},
      {kind::kMeterRequest,
       "once per burst the node sent on the meter line, after 3.5 character times of silence; `t` is the end of its "
       "last byte",
       {{"hex", kText, kReq, "the bytes"}, {"len", kCount, kReq, "how many"}}},
      {kind::kMeterAnswer,
       "once per burst that reached the node; `t` is the arrival of its last byte",
       {{"hex", kText, kReq, "the bytes"},
        {"len", kCount, kReq, "how many"},
        {"framing_errors", kCount, kOpt, "how many of them had no stop bit (only when not 0)"}}},
      {kind::kMeterIgnored,
       "the meter model let a request go unanswered",
       {{"why", kText, kReq,
         "`bad crc`, `other address`, `frame too short`, `frame too long`, `silent`, `flaky`, `garbled` (a byte of it "
         "collided on the line)"}}},
      {kind::kMeterStep,
       "`--meter script:FILE`: the step a request met",
       {{"line", kInt, kReq, "the script's line"}, {"step", kText, kReq, "the step as written, e.g. `\"late:900\"`"}}},
      {kind::kLineCollision,
       "a byte the node sent while the far end was sending; `t` is the end of the node's byte",
       {{"node_start_ns", kCount, kReq, "start of the node's byte"},
        {"node_end_ns", kCount, kReq, "its end"},
        {"meter_start_ns", kCount, kReq, "start of the meter's bytes it overlapped"},
        {"meter_end_ns", kCount, kReq, "their end"}}},
      {kind::kHeapViolation,
       "a write into a heap block after it was freed; reported once per block",
       {{"what", kText, kReq, "`write into a freed block`"},
        {"block", kCount, kOpt,
         "which allocation of its boot made it, from 1 (both runners count the calls of `malloc`); absent when the "
         "emu runner did not see the block allocated"},
        {"addr", kText, kOpt, "emu runner with `--heap-check`: the block's address (hex)"},
        {"size", kCount, kReq, "the block's size"},
        {"offset", kCount, kReq, "first byte changed"},
        {"bytes", kCount, kReq, "how many changed"},
        {"writer", kText, kReq,
         "`USART1_IRQHandler`, ... when caught right after an interrupt handler, else `firmware`; emu runner: the "
         "image's function that wrote"},
        {"found", kText, kReq,
         "`interrupt`, `refresh`, `quarantine_exit`, `end_of_run`, `reset`; emu runner `write`"}}},
      {kind::kRadioTx,
       "end of each transmission",
       {{"hex", kText, kReq, "the payload"},
        {"len", kCount, kReq, "its length"},
        {"freq_hz", kCount, kReq, "carrier frequency"},
        {"airtime_ns", kCount, kReq, "time on air"},
        {"sf", kCount, kReq, "spreading factor"},
        {"bw_hz", kCount, kReq, "bandwidth"},
        {"cr", kText, kReq, "coding rate, `\"4/5\"`"},
        {"sync_word", kText, kReq, "`\"0x1424\"`"},
        {"power_dbm", kInt, kReq, "output power"},
        {"preamble", kCount, kReq, "preamble symbols"},
        {"crc_on", kFlag, kReq, "whether the payload carries a CRC"},
        {"t_start_ns", kCount, kReq, "start of the transmission"},
        {"received", kFlag, kReq, "whether a receiver on the link hears it"},
        {"why", kText, kOpt, "when not received: the reason"},
        {"frame", kObject, kOpt, "when received: the decoded frame (below)"}}},
      {kind::kRadioCmd,
       "every transaction on the radio bus",
       {{"hex", kText, kReq, "the transaction's bytes"},
        {"name", kText, kReq, "the command's name"},
        {"refused", kFlag, kOpt, "true when the radio would not take it; absent otherwise"}}},
      {kind::kRadioError, "the radio refused an operation", {{"what", kText, kReq, "what it refused"}}},
      {kind::kPin,
       "an output pin is set up or changes level",
       {{"pin", kText, kReq, "`\"PB5\"`"}, {"level", kInt, kReq, "0 or 1"}}},
      {kind::kWatchdogRefresh,
       "every refresh by the node; the reload that ends the watchdog's configuration is not one",
       {}},
      {kind::kReset, "the chip resets", {{"cause", kText, kReq, "`watchdog` or `software`"}}},
      {kind::kHalt,
       "the firmware enters an endless loop",
       {{"where", kText, kReq, "`Error_Handler`, `HardFault_Handler`, `Default_Handler`, ..."},
        {"primask", kInt, kReq, "1 when interrupts are masked, else 0"}}},
      {kind::kBusError,
       "an access to an address no peripheral decodes",
       {{"addr", kText, kReq, "the address (hex)"},
        {"size", kCount, kReq, "bytes"},
        {"op", kText, kReq, "`read` or `write`"},
        {"block", kText, kOpt,
         "what the chip's map names there: an unmodelled block (`LPUART1`), a bus (`APB1`), or the modelled block "
         "whose offset it missed (`PWR`); absent outside every window"}}},
      {kind::kHwViolation,
       "the firmware used the hardware in a way the chip does not allow (e.g. a watchdog refresh outside its window, "
       "a free of a block the heap never gave)",
       {{"what", kText, kReq, "the rule broken"}}},
      {kind::kBridgeError,
       "the real meter line (or the console port) failed (hung up, write error); reported when a failure starts, once "
       "for as long as it lasts",
       {{"port", kText, kReq, "the port's path"},
        {"error", kText, kReq, "`port hung up`, `read failed: ...`, `write failed: ...`"}}},
      {kind::kVcdError,
       "writing the `--vcd` file failed during the run (a full disk); what was written before stays valid",
       {{"error", kText, kReq, "why"}}},
      {kind::kEmuError,
       "emu runner: the run cannot go on; it ends with `emulation_error`",
       {{"what", kText, kReq,
         "the access or instruction the emulator does not cover (an address no peripheral answers, an instruction "
         "the chip lacks, an exception it cannot take)"},
        {"pc", kText, kReq,
         "where the core stood (hex), for an access the start of the straight-line block that made it"},
        {"function", kText, kOpt, "the image's function there, when known"}}},
      {kind::kEmuReport,
       "emu runner: at the end of every run, before `run_end`",
       {{"instructions", kCount, kReq, "executed"},
        {"cycles", kCount, kReq, "core cycles spent executing; waiting jumped over is not counted"},
        {"ipc", kReal, kReq, "instructions per cycle outside waiting"},
        {"skipped_ns", kCount, kReq, "simulated time jumped over while waiting"},
        {"exceptions", kCount, kReq, "exception entries"},
        {"stack_bytes", kCount, kReq, "deepest main stack seen, over all boots"},
        {"heap_bytes", kCount, kReq, "largest heap reached from the end of the data"},
        {"answer_to_radio_ns", kInt, kReq,
         "from the node reading the last byte of a meter answer to its first radio bus command after it, the latest; "
         "-1 until seen"},
        {"answer_to_radio_max_ns", kInt, kReq, "the same, the largest"},
        {"boots", kCount, kReq, "boots"},
        {"report_cycles", kCount, kReq, "reporting cycles seen: watchdog refreshes after the first"},
        {"instructions_per_report_cycle", kReal, kReq,
         "instructions executed per reporting cycle between them, waiting skipped"}}},
      {kind::kGdb,
       "emu runner with `--gdb`: the debugger's session",
       {{"state", kText, kReq, "`listening`, `attached`, `detached`, `killed`, `lost` (the connection dropped)"},
        {"port", kInt, kOpt, "with `listening`: the port"}}},
      {kind::kRunEnd,
       "the last event of a run",
       {{"reason", kText, kReq,
         "`time_limit`, `cycles_done`, `terminal_halt`, `load_error`, `emulation_error`, `debugger_killed`, "
         "`debugger_lost`"},
        {"cycles", kInt, kReq, "reporting cycles done"},
        {"resets", kInt, kReq, "resets"},
        {"where", kText, kOpt, "terminal halt, emulation error: where"},
        {"error", kText, kOpt, "when the run failed: why"},
        {"frames_sent", kCount, kReq, "frames transmitted"},
        {"airtime_ns", kCount, kReq, "their time on air added up"},
        {"duty_cycle", kReal, kReq, "time on air over the run's time"}}},
      {kind::kMonitorCycle,
       "`vantorel-monitor`: a reporting cycle it followed (its summary line)",
       {{"cycle", kInt, kReq, "counted from 1"},
        {"values", kList, kReq, "the summary's four values (`null` for one that is not a number)"},
        {"meter", kText, kReq, "`ok`, `no answer` or `bad crc`, as the values say"},
        {"period_ns", kCount, kOpt, "time since the last summary, when the source has times"}}},
      {kind::kMonitorFinding,
       "`vantorel-monitor`: something that looks wrong",
       {{"what", kText, kReq,
         "`unknown_line`, `restart`, `sequence`, `frame_length`, `meter_no_answer`, `meter_bad_crc`, ..."},
        {"message", kText, kReq, "in words"}}},
      {kind::kStationFrame,
       "`vantorel-monitor --station`: a frame a receiver printed",
       {{"hex", kText, kReq, "its bytes"},
        {"text", kText, kReq, "the frame decoded, in words"},
        {"frame", kObject, kReq, "the decoded frame (below)"}}},
  };
}

bool fits(FieldType type, const Event::Json &v) {
  switch (type) {
    case FieldType::text: return v.is_string();
    case FieldType::integer: return v.is_number_integer();
    case FieldType::count: return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case FieldType::real:
      return v.is_number() || (v.is_string() && (v.get_ref<const std::string &>() == "nan" ||
                                                 v.get_ref<const std::string &>() == "inf" ||
                                                 v.get_ref<const std::string &>() == "-inf"));
    case FieldType::flag: return v.is_boolean();
    case FieldType::object: return v.is_object();
    case FieldType::list: return v.is_array();
  }
  return false;
}

}  // namespace

const std::vector<KindSpec> &event_schema() {
  static const std::vector<KindSpec> schema = make_schema();
  return schema;
}

const KindSpec *find_kind(const std::string &name) {
  for (const KindSpec &k : event_schema())
    if (name == k.name) return &k;
  return nullptr;
}

const char *field_type_name(FieldType type) {
  switch (type) {
    case FieldType::text: return "string";
    case FieldType::integer: return "integer";
    case FieldType::count: return "integer >= 0";
    case FieldType::real: return "number";
    case FieldType::flag: return "boolean";
    case FieldType::object: return "object";
    case FieldType::list: return "array";
  }
  return "?";
}

std::string check_event(const Event &e) {
  const KindSpec *k = find_kind(e.kind);
  if (!k) return "unknown kind \"" + e.kind + "\"";
  const std::string head = e.kind + " event: ";
  size_t next = 0;  // fields come in the schema's order
  for (const auto &f : e.fields().items()) {
    size_t i = 0;
    while (i < k->fields.size() && f.key() != k->fields[i].name) ++i;
    if (i == k->fields.size()) return head + "field \"" + f.key() + "\" is not one of its kind";
    if (i < next) return head + "field \"" + f.key() + "\" out of order";
    if (!fits(k->fields[i].type, f.value()))
      return head + "field \"" + f.key() + "\" is not " + field_type_name(k->fields[i].type);
    next = i + 1;
  }
  for (const FieldSpec &s : k->fields)
    if (!s.optional && !e.has(s.name)) return head + "field \"" + s.name + "\" is missing";
  return "";
}

std::string event_schema_markdown() {
  std::string out = "| Kind | Fields | When |\n|---|---|---|\n";
  for (const KindSpec &k : event_schema()) {
    std::string fields;
    for (const FieldSpec &f : k.fields) {
      if (!fields.empty()) fields += "; ";
      fields += std::string("`") + f.name + "` (" + field_type_name(f.type) + (f.optional ? ", optional" : "") +
                "): " + f.about;
    }
    out += std::string("| `") + k.name + "` | " + (fields.empty() ? "(none)" : fields) + " | " + k.when + " |\n";
  }
  return out;
}

}  // namespace sim
