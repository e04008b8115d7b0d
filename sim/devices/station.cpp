#include "sim/station.h"

#include <cstdio>

namespace sim {

uint32_t lora_bw_hz(uint8_t bw_code) {
  switch (bw_code) {
    case 0x00: return 7810;
    case 0x08: return 10420;
    case 0x01: return 15630;
    case 0x09: return 20830;
    case 0x02: return 31250;
    case 0x0A: return 41670;
    case 0x03: return 62500;
    case 0x04: return 125000;
    case 0x05: return 250000;
    case 0x06: return 500000;
    default: return 0;
  }
}

std::string lora_cr_name(uint8_t cr_code) {
  if (cr_code >= 1 && cr_code <= 4) return "4/" + std::to_string(4 + cr_code);
  return "code " + std::to_string(cr_code);
}

namespace {
std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}
}  // namespace

std::string reception_problem(const RadioPacket &p, const LinkSettings &link) {
  std::string why;
  auto add = [&why](const std::string &s) {
    if (!why.empty()) why += "; ";
    why += s;
  };
  const uint64_t df = p.freq_hz > link.freq_hz ? p.freq_hz - link.freq_hz : link.freq_hz - p.freq_hz;
  if (df > link.freq_tolerance_hz)
    add("frequency " + std::to_string(p.freq_hz) + " Hz, receiver on " + std::to_string(link.freq_hz) + " Hz");
  if (p.sf != link.sf) add("SF" + std::to_string(p.sf) + ", receiver on SF" + std::to_string(link.sf));
  if (p.bw_code != link.bw_code)
    add("bandwidth " + std::to_string(lora_bw_hz(p.bw_code)) + " Hz, receiver on " +
        std::to_string(lora_bw_hz(link.bw_code)) + " Hz");
  if (p.cr_code != link.cr_code)
    add("coding rate " + lora_cr_name(p.cr_code) + ", receiver on " + lora_cr_name(link.cr_code));
  if (p.sync_word != link.sync_word) add("sync word " + hex16(p.sync_word) + ", receiver on " + hex16(link.sync_word));
  if (!p.explicit_header) add("implicit header, receiver expects an explicit header");
  if (p.iq_inverted) add("inverted IQ");
  if (p.payload.empty()) add("empty payload");
  return why;
}

Station::Station(Clock &clock, EventSink &events, LinkSettings link) : clock_(clock), events_(events), link_(link) {}

void Station::receive(const RadioPacket &p) {
  ++heard_;
  Event e(clock_.now(), kind::kRadioTx);
  e.str("hex", hex_string(p.payload.data(), p.payload.size()))
      .unum("len", p.payload.size())
      .unum("freq_hz", p.freq_hz)
      .unum("airtime_ns", p.airtime_ns)
      .unum("sf", p.sf)
      .unum("bw_hz", lora_bw_hz(p.bw_code))
      .str("cr", lora_cr_name(p.cr_code))
      .str("sync_word", hex16(p.sync_word))
      .num("power_dbm", p.power_dbm)
      .unum("preamble", p.preamble)
      .boolean("crc_on", p.crc_on)
      .unum("t_start_ns", p.t_start);
  const std::string why = reception_problem(p, link_);
  e.boolean("received", why.empty());
  if (!why.empty()) {
    e.str("why", why);
  } else {
    ++received_;
    if (decoder_) {
      std::string frame = decoder_(p.payload.data(), p.payload.size());
      if (!frame.empty()) e.raw("frame", frame);
    }
  }
  events_.emit(e);
}

}  // namespace sim
