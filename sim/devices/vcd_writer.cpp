#include "sim/vcd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Pin and function, as on the board's schematic; the radio and the watchdog
// are inside the chip and have no pin.
enum Signal {
  kUsart1Tx,
  kUsart1Rx,
  kUsart2Tx,
  kUsart2Rx,
  kLed,
  kRfSw1,
  kRfSw2,
  kRadioBusy,
  kRadioIrq,
  kRadioOnAir,
  kIwdgRefresh,
  kSignals
};

const int kInitial[kSignals] = {1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0};

// A refresh is an instant; drawn as a pulse wide enough to see.
constexpr ns_t kRefreshPulse = 10 * kUs;

int pin_signal(char port, int pin) {
  if (port == 'B' && pin == 5) return kLed;
  if (port == 'B' && pin == 8) return kRfSw1;
  if (port == 'C' && pin == 13) return kRfSw2;
  return -1;
}

}  // namespace

const std::vector<std::string> &VcdWriter::signal_names() {
  static const std::vector<std::string> names = {
      "PB6_USART1_TX",    "PB7_USART1_RX", "PA2_USART2_TX", "PA3_USART2_RX", "PB5_LED",     "PB8_RF_SW_CTRL1",
      "PC13_RF_SW_CTRL2", "RADIO_BUSY",    "RADIO_IRQ",     "RADIO_ON_AIR",  "IWDG_REFRESH"};
  return names;
}

VcdWriter::~VcdWriter() {
  if (f_) std::fclose(f_);
}

// Letters only: some readers take a code starting with '$' or '#' for a keyword or a time.
static std::string ident(int i) { return std::string(1, static_cast<char>('a' + i)); }

bool VcdWriter::open(const std::string &path, std::string &error) {
  path_ = path;
  f_ = std::fopen(path.c_str(), "w");
  if (!f_) {
    error = "vcd file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string h =
      "$version vantorel-sim $end\n"
      "$comment the node's pins, serial lines at bit level (8N1, LSB first), radio lines and watchdog "
      "refreshes $end\n"
      "$timescale " +
      (unit_ >= 1000 ? std::to_string(unit_ / 1000) + " us" : std::to_string(unit_) + " ns") +
      " $end\n"
      "$scope module node $end\n";
  const auto &names = signal_names();
  for (int i = 0; i < kSignals; ++i) h += "$var wire 1 " + ident(i) + " " + names[i] + " $end\n";
  h += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  level_.assign(kInitial, kInitial + kSignals);
  for (int i = 0; i < kSignals; ++i) h += std::to_string(kInitial[i]) + ident(i) + "\n";
  h += "$end\n";
  // The header goes out at once: a run that stops early still leaves a file
  // the viewers open.
  if (std::fputs(h.c_str(), f_) < 0 || std::fflush(f_) != 0) {
    error = "vcd file " + path + ": " + std::strerror(errno);
    std::fclose(f_);
    f_ = nullptr;
    return false;
  }
  return true;
}

void VcdWriter::at(ns_t t, int signal, bool level) {
  if (!f_ || signal < 0) return;
  ahead_.emplace(t, Change{signal, level});
  // Everything before now is settled: no model reports a change in the past.
  write_until(clock_.now(), false);
}

void VcdWriter::retract(int signal, ns_t from) {
  for (auto it = ahead_.lower_bound(from); it != ahead_.end();) {
    if (it->second.signal == signal) it = ahead_.erase(it);
    else ++it;
  }
}

void VcdWriter::write_until(ns_t t, bool inclusive) {
  while (!ahead_.empty()) {
    const ns_t when = ahead_.begin()->first;
    if (inclusive ? when > t : when >= t) break;
    // All changes of one instant together; the last word on a signal wins.
    int final_level[kSignals];
    std::fill(std::begin(final_level), std::end(final_level), -1);
    while (!ahead_.empty() && ahead_.begin()->first == when) {
      final_level[ahead_.begin()->second.signal] = ahead_.begin()->second.level;
      ahead_.erase(ahead_.begin());
    }
    std::string block;
    for (int i = 0; i < kSignals; ++i) {
      if (final_level[i] < 0 || final_level[i] == level_[i]) continue;
      level_[i] = final_level[i];
      block += std::to_string(final_level[i]) + ident(i) + "\n";
    }
    if (block.empty()) continue;
    // Changes within one unit share its instant; the last one there wins.
    const ns_t stamp = in_units(when);
    if (stamp > written_to_) std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(stamp));
    written_to_ = std::max(written_to_, stamp);
    std::fputs(block.c_str(), f_);
  }
}

void VcdWriter::pin(ns_t t, char port, int pin, int level) { at(t, pin_signal(port, pin), level != 0); }

void VcdWriter::serial_char(SerialPin line, ns_t start, ns_t frame_ns, uint8_t byte, bool framing_error) {
  const int sig = line == SerialPin::usart1_tx   ? kUsart1Tx
                  : line == SerialPin::usart1_rx ? kUsart1Rx
                  : line == SerialPin::usart2_tx ? kUsart2Tx
                                                 : kUsart2Rx;
  // Start bit, 8 data bits LSB first, stop bit; the line idles high.
  bool prev = true;
  for (int k = 0; k < 10; ++k) {
    bool bit = k == 0 ? false : k == 9 ? !framing_error : ((byte >> (k - 1)) & 1) != 0;
    if (bit != prev) at(start + (static_cast<ns_t>(k) * frame_ns + 5) / 10, sig, bit);
    prev = bit;
  }
  if (!prev) at(start + frame_ns, sig, true);
}

void VcdWriter::radio_busy(ns_t now, bool level, ns_t from, ns_t until) {
  retract(kRadioBusy, now);
  at(now, kRadioBusy, level);
  if (until > now) {
    if (from > now) at(from, kRadioBusy, true);
    at(until, kRadioBusy, false);
  }
}

void VcdWriter::radio_irq(ns_t t, bool level) { at(t, kRadioIrq, level); }

void VcdWriter::radio_on_air(ns_t from, ns_t until) {
  retract(kRadioOnAir, from);
  at(from, kRadioOnAir, until > from);
  if (until > from) at(until, kRadioOnAir, false);
}

void VcdWriter::watchdog_refresh(ns_t t) {
  at(t, kIwdgRefresh, true);
  at(t + kRefreshPulse, kIwdgRefresh, false);
}

bool VcdWriter::close(ns_t t_end, std::string &error) {
  if (!f_) return true;
  write_until(~static_cast<ns_t>(0), true);
  if (in_units(t_end) > written_to_) std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(in_units(t_end)));
  bool ok = !std::ferror(f_);
  const int saved = errno;
  if (std::fclose(f_) != 0) ok = false;
  f_ = nullptr;
  if (!ok) error = "vcd file " + path_ + ": " + std::strerror(saved ? saved : EIO);
  return ok;
}

}  // namespace sim
