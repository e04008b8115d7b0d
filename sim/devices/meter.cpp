#include "sim/meter.h"

#include "sim/util/number.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kMaxFrame = 256;  // longest RTU frame; more is line garbage

// Register map served (float index = first register of the pair).
enum : int {
  kRegVolts = 0,   // 0-5: phase voltages
  kRegAmps = 6,    // 6-11: phase currents
  kRegWatts = 12,  // 12-17: phase active power
  kRegVa = 18,     // 18-23: phase apparent power
  kRegVar = 24,    // 24-29: phase reactive power
  kRegPf = 30,     // 30-35: phase power factor
  kRegAngle = 36,  // 36-41: phase angle, degrees
  kRegAvgVolts = 42,
  kRegAvgAmps = 46,
  kRegSumAmps = 48,
  kRegTotalWatts = 52,
  kRegTotalVa = 56,
  kRegTotalVar = 60,
  kRegTotalPf = 62,
  kRegTotalAngle = 66,
  kRegFrequency = 70,
  kRegTotalPower = 72,  // 72-73: total power, read by the single-phase node
};

void put_float(std::array<uint16_t, kMeterRegisters> &regs, int r, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  regs[r] = static_cast<uint16_t>(bits >> 16);
  regs[r + 1] = static_cast<uint16_t>(bits & 0xFFFF);
}

bool parse_float(const std::string &s, float &out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  float v = std::strtof(s.c_str(), &end);
  if (errno == ERANGE && std::isinf(v)) return false;
  if (*end) return false;
  out = v;
  return true;
}

void set_fixed(MeterConfig &cfg, int reg, float v) {
  for (auto &f : cfg.fixed) {
    if (f.first == reg) {
      f.second = v;
      return;
    }
  }
  cfg.fixed.emplace_back(reg, v);
}

}  // namespace

uint16_t modbus_crc16(const uint8_t *data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

bool parse_meter_mode(const std::string &text, MeterConfig &cfg, std::string &error) {
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const bool has_arg = colon != std::string::npos;
  const std::string arg = has_arg ? text.substr(colon + 1) : "";
  const MeterBehaviour *b = find_meter_behaviour(name, MeterPlace::Mode);
  if (!b) {
    error = "unknown meter mode '" + text + "' (" + meter_behaviour_list(MeterPlace::Mode) + ")";
    return false;
  }
  if (!b->act) {  // its steps come from a file
    if (arg.empty()) {
      error = "meter mode '" + name + "' needs a file: " + name + ":" + b->value;
      return false;
    }
    std::vector<MeterStep> steps;
    if (!parse_meter_script(arg, steps, error)) return false;
    cfg.mode = name;
    cfg.mode_arg = 0;
    cfg.script = std::move(steps);
    return true;
  }
  uint32_t v = 0;
  std::string why;
  if (!read_meter_value(*b, MeterPlace::Mode, has_arg, arg, v, why)) {
    error =
        "meter mode '" + name + "' " + (has_arg && b->mode.use == MeterValue::None ? why : "needs a number: " + why);
    return false;
  }
  cfg.mode = name;
  cfg.mode_arg = v;
  return true;
}

bool parse_meter_values(const std::string &text, MeterConfig &cfg, std::string &error) {
  std::vector<float> vals;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    float v;
    if (!parse_float(item, v)) {
      error = "--meter-values: '" + item + "' is not a number";
      return false;
    }
    vals.push_back(v);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (vals.size() != 6) {
    error = "--meter-values needs six numbers V1,V2,V3,I1,I2,I3, not " + std::to_string(vals.size());
    return false;
  }
  for (int i = 0; i < 6; ++i) set_fixed(cfg, 2 * i, vals[i]);
  return true;
}

bool parse_meter_reg(const std::string &text, MeterConfig &cfg, std::string &error) {
  size_t eq = text.find('=');
  uint32_t reg = 0;
  float v;
  if (eq == std::string::npos || !parse_decimal(text.substr(0, eq), reg) || reg > kMeterRegisters - 2) {
    error = "--meter-reg needs R=V with R from 0 to " + std::to_string(kMeterRegisters - 2) + ": '" + text + "'";
    return false;
  }
  if (!parse_float(text.substr(eq + 1), v)) {
    error = "--meter-reg: '" + text.substr(eq + 1) + "' is not a number";
    return false;
  }
  set_fixed(cfg, static_cast<int>(reg), v);
  return true;
}

Meter::Meter(Clock &clock, SerialLine &line, const MeterConfig &cfg, EventSink *events)
    : clock_(clock),
      line_(line),
      cfg_(cfg),
      events_(events),
      rng_(cfg.seed),
      mode_(find_meter_behaviour(cfg.mode, MeterPlace::Mode)) {
  if (!mode_ || (!mode_->act && cfg_.script.empty())) mode_ = &meter_behaviours().front();
  for (double &p : phase_) p = rng_.uniform() * 2 * kPi;
}

Meter::~Meter() {
  clock_.cancel(eof_timer_);
  for (Clock::EventId id : pending_) clock_.cancel(id);
}

std::array<uint16_t, kMeterRegisters> Meter::registers_at(ns_t t) const {
  std::array<uint16_t, kMeterRegisters> regs{};
  // Slow swings (minutes) around a plausible operating point; phases differ.
  const double s = static_cast<double>(t) / kS;
  double v[3], a[3], pf[3], w[3], va[3], var[3];
  double sum_w = 0, sum_va = 0, sum_var = 0, sum_a = 0, sum_v = 0;
  for (int k = 0; k < 3; ++k) {
    v[k] = 230.0 + 3.0 * std::sin(2 * kPi * s / 900.0 + phase_[k]);
    a[k] = (5.0 - k) + 1.5 * std::sin(2 * kPi * s / 1200.0 + 2 * phase_[k]);
    pf[k] = 0.93 + 0.04 * std::sin(2 * kPi * s / 1500.0 + 3 * phase_[k]);
    va[k] = v[k] * a[k];
    w[k] = va[k] * pf[k];
    var[k] = std::sqrt(va[k] * va[k] - w[k] * w[k]);
    sum_w += w[k];
    sum_va += va[k];
    sum_var += var[k];
    sum_a += a[k];
    sum_v += v[k];
  }
  for (int k = 0; k < 3; ++k) {
    put_float(regs, kRegVolts + 2 * k, static_cast<float>(v[k]));
    put_float(regs, kRegAmps + 2 * k, static_cast<float>(a[k]));
    put_float(regs, kRegWatts + 2 * k, static_cast<float>(w[k]));
    put_float(regs, kRegVa + 2 * k, static_cast<float>(va[k]));
    put_float(regs, kRegVar + 2 * k, static_cast<float>(var[k]));
    put_float(regs, kRegPf + 2 * k, static_cast<float>(pf[k]));
    put_float(regs, kRegAngle + 2 * k, static_cast<float>(std::acos(pf[k]) * 180.0 / kPi));
  }
  put_float(regs, kRegAvgVolts, static_cast<float>(sum_v / 3));
  put_float(regs, kRegAvgAmps, static_cast<float>(sum_a / 3));
  put_float(regs, kRegSumAmps, static_cast<float>(sum_a));
  put_float(regs, kRegTotalWatts, static_cast<float>(sum_w));
  put_float(regs, kRegTotalVa, static_cast<float>(sum_va));
  put_float(regs, kRegTotalVar, static_cast<float>(sum_var));
  put_float(regs, kRegTotalPf, static_cast<float>(sum_w / sum_va));
  put_float(regs, kRegTotalAngle, static_cast<float>(std::acos(sum_w / sum_va) * 180.0 / kPi));
  put_float(regs, kRegFrequency, static_cast<float>(50.0 + 0.05 * std::sin(2 * kPi * s / 300.0 + phase_[0])));
  put_float(regs, kRegTotalPower, static_cast<float>(sum_w));
  for (const auto &f : cfg_.fixed) put_float(regs, f.first, f.second);
  return regs;
}

std::vector<uint8_t> Meter::answer_to(const uint8_t *req, size_t len, ns_t t) const {
  std::vector<uint8_t> out;
  if (len < 4) return out;
  uint16_t crc = modbus_crc16(req, len - 2);
  if (req[len - 2] != (crc & 0xFF) || req[len - 1] != (crc >> 8)) return out;
  if (req[0] != cfg_.address) return out;  // another slave's, or a broadcast

  const uint8_t fn = req[1];
  uint8_t exception = 0;
  uint16_t start = 0, count = 0;
  if (fn != 0x04) {
    exception = 0x01;
  } else if (len != 8) {
    exception = 0x03;
  } else {
    start = static_cast<uint16_t>(req[2] << 8 | req[3]);
    count = static_cast<uint16_t>(req[4] << 8 | req[5]);
    if (count < 1 || count > 125) exception = 0x03;
    else if (start + count > kMeterRegisters) exception = 0x02;
  }
  out.push_back(cfg_.address);
  if (exception) {
    out.push_back(static_cast<uint8_t>(fn | 0x80));
    out.push_back(exception);
  } else {
    auto regs = registers_at(t);
    out.push_back(fn);
    out.push_back(static_cast<uint8_t>(2 * count));
    for (uint16_t r = start; r < start + count; ++r) {
      out.push_back(static_cast<uint8_t>(regs[r] >> 8));
      out.push_back(static_cast<uint8_t>(regs[r] & 0xFF));
    }
  }
  uint16_t c = modbus_crc16(out.data(), out.size());
  out.push_back(static_cast<uint8_t>(c & 0xFF));
  out.push_back(static_cast<uint8_t>(c >> 8));
  return out;
}

void Meter::from_node(uint8_t byte) {
  const ns_t now = clock_.now();
  if (rx_.size() < kMaxFrame) rx_.push_back(byte);
  else rx_overflow_ = true;
  last_rx_ = now;
  clock_.cancel(eof_timer_);
  // An RTU frame ends after 3.5 character times of silence.
  eof_timer_ = clock_.at(now + char_time_ns(line_.baud()) * 7 / 2, [this] { end_of_frame(); });
}

void Meter::ignore(const char *why) {
  if (events_) events_->emit(Event(clock_.now(), kind::kMeterIgnored).str("why", why));
}

void Meter::end_of_frame() {
  eof_timer_ = 0;
  std::vector<uint8_t> frame;
  frame.swap(rx_);
  const bool overflow = rx_overflow_, garbled = rx_garbled_;
  rx_overflow_ = rx_garbled_ = false;
  const ns_t t_end = last_rx_;

  // A real slave drops a frame with framing errors before looking at it.
  if (garbled) return ignore("garbled");
  if (overflow) return ignore("frame too long");
  if (frame.size() < 4) return ignore("frame too short");
  std::vector<uint8_t> answer = answer_to(frame.data(), frame.size(), t_end);
  if (answer.empty()) {
    if (frame[0] != cfg_.address) {
      uint16_t crc = modbus_crc16(frame.data(), frame.size() - 2);
      if (frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8))
        return ignore("other address");
    }
    return ignore("bad crc");
  }
  ++requests_;
  MeterStep step{mode_, cfg_.mode_arg ? cfg_.mode_arg : mode_->mode.def, "", 0};
  const bool scripted = !mode_->act;
  if (scripted) {
    step = cfg_.script[(requests_ - 1) % cfg_.script.size()];
    if (events_) events_->emit(Event(clock_.now(), kind::kMeterStep).num("line", step.line).str("step", step.text));
  } else if (mode_->mode.use == MeterValue::Every && (step.arg == 0 || requests_ % step.arg != 0)) {
    step.behaviour = &meter_behaviours().front();
  }
  std::vector<MeterBurst> bursts =
      meter_step_bursts(step, std::move(answer), cfg_.reaction_ms, char_time_ns(line_.baud()), rng_);
  // A mode that leaves a request unanswered says so; a script's step has said it.
  if (bursts.empty() && !scripted) return ignore(step.behaviour->name);
  for (MeterBurst &b : bursts) send_at(t_end + b.delay, std::move(b.bytes), b.flaw);
}

void Meter::send_at(ns_t when, std::vector<uint8_t> answer, LineFlaw flaw) {
  // The id is only known after scheduling; the callback finds itself by value.
  auto shared = std::make_shared<Clock::EventId>(0);
  Clock::EventId id = clock_.at(when, [this, answer, flaw, shared] {
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i] == *shared) {
        pending_.erase(pending_.begin() + static_cast<long>(i));
        break;
      }
    }
    if (answer.empty()) return;
    size_t first = 0;
    if (flaw != LineFlaw::none) line_.to_node_flawed(answer[first++], flaw);
    line_.to_node(answer.data() + first, answer.size() - first);
  });
  *shared = id;
  pending_.push_back(id);
}

// ---------------------------------------------------------------------------

LineMonitor::LineMonitor(Clock &clock, EventSink &events, SerialLine &node_line)
    : clock_(clock), events_(events), node_line_(node_line) {}

LineMonitor::~LineMonitor() {
  clock_.cancel(req_timer_);
  clock_.cancel(ans_timer_);
}

void LineMonitor::from_node(uint8_t byte) {
  const ns_t now = clock_.now();
  req_.push_back(byte);
  req_last_ = now;
  // The node's byte took the node's character time, the device's bytes
  // take the device's.
  const ns_t ct = char_time_ns(baud()), node_ct = char_time_ns(node_baud_ ? node_baud_ : baud());
  clock_.cancel(req_timer_);
  req_timer_ = clock_.at(now + node_ct * 7 / 2, [this] {
    req_timer_ = 0;
    flush_request();
  });
  // Did the device drive the pair during this byte?
  const ns_t began = now > node_ct ? now - node_ct : 0;
  while (!driving_.empty() && driving_.front().second + std::max(ct, node_ct) < now) driving_.erase(driving_.begin());
  for (const auto &d : driving_) {
    if (d.first >= now || d.second <= began) continue;
    // The device's bytes that overlap this one, back to back from its burst start.
    const ns_t first = d.first + (began > d.first ? (began - d.first) / ct * ct : 0);
    const ns_t last = std::min(d.second, d.first + ((now - d.first + ct - 1) / ct) * ct);
    events_.emit(Event(now, kind::kLineCollision)
                     .unum("node_start_ns", began)
                     .unum("node_end_ns", now)
                     .unum("meter_start_ns", first)
                     .unum("meter_end_ns", last));
    if (device_) device_->from_node_collided(collided_byte(byte, 0));
    return;
  }
  if (device_) device_->from_node(byte);
}

void LineMonitor::flush_request() {
  if (req_.empty()) return;
  Event e(req_last_, kind::kMeterRequest);
  e.str("hex", hex_string(req_.data(), req_.size())).unum("len", req_.size());
  req_.clear();
  events_.emit(e);
}

void LineMonitor::queue_towards_node(const uint8_t *data, size_t len, bool framing_error) {
  const ns_t now = clock_.now();
  const ns_t ct = char_time_ns(baud());
  // The line sends back to back after what is already queued.
  ns_t start = line_free_ > now ? line_free_ : now;
  if (start == line_free_ && !driving_.empty()) driving_.back().second = start + ct * len;
  else driving_.emplace_back(start, start + ct * len);
  line_free_ = start + ct * len;
  ans_.insert(ans_.end(), data, data + len);
  if (framing_error) ++ans_framing_errors_;
  ans_last_ = line_free_;
  // Bytes that follow a burst still on its way belong to it: report once,
  // when the last byte has arrived.
  clock_.cancel(ans_timer_);
  ans_timer_ = clock_.at(ans_last_, [this] {
    ans_timer_ = 0;
    flush_answer();
  });
}

void LineMonitor::to_node(const uint8_t *data, size_t len) {
  if (!len) return;
  queue_towards_node(data, len, false);
  node_line_.to_node(data, len);
}

void LineMonitor::to_node_flawed(uint8_t byte, LineFlaw flaw) {
  queue_towards_node(&byte, 1, flaw == LineFlaw::framing);
  node_line_.to_node_flawed(byte, flaw);
}

void LineMonitor::to_node_framing_error(uint8_t byte) {
  queue_towards_node(&byte, 1, true);
  node_line_.to_node_framing_error(byte);
}

void LineMonitor::flush_answer() {
  if (ans_.empty()) return;
  Event e(ans_last_, kind::kMeterAnswer);
  e.str("hex", hex_string(ans_.data(), ans_.size())).unum("len", ans_.size());
  if (ans_framing_errors_) e.unum("framing_errors", ans_framing_errors_);
  ans_.clear();
  ans_framing_errors_ = 0;
  events_.emit(e);
}

void LineMonitor::flush() {
  clock_.cancel(req_timer_);
  req_timer_ = 0;
  flush_request();
  clock_.cancel(ans_timer_);
  ans_timer_ = 0;
  flush_answer();
}

}  // namespace sim
