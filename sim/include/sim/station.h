// The receiving station at the far end of the LoRa link. It hears every
// packet the radio sends and reports it as a "radio_tx" event; a packet sent
// with settings a receiver tuned to the link could not demodulate is
// reported with "received": false and the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/events.h"
#include "sim/radio_model.h"

namespace sim {

// The receiver's settings: the link the node is meant to use.
struct LinkSettings {
  uint64_t freq_hz = 920600000;
  uint64_t freq_tolerance_hz = 1000;
  uint8_t sf = 7;
  uint8_t bw_code = 0x04;  // 125 kHz
  uint8_t cr_code = 0x01;  // 4/5
  uint16_t sync_word = 0x1424;
};

// Radio codes as names: bandwidth in Hz (0 when unknown), "4/5" .. "4/8".
uint32_t lora_bw_hz(uint8_t bw_code);
std::string lora_cr_name(uint8_t cr_code);
// Why 'p' would not be received on 'link'; empty when it would.
std::string reception_problem(const RadioPacket &p, const LinkSettings &link);

class Station {
 public:
  // Turns a received payload into a JSON object for the "frame" field, or
  // returns an empty string to leave it out.
  using FrameDecoder = std::function<std::string(const uint8_t *data, size_t len)>;

  Station(Clock &clock, EventSink &events, LinkSettings link = LinkSettings());
  void set_decoder(FrameDecoder d) { decoder_ = std::move(d); }

  // One packet at the end of its transmission (the event is timed at now()).
  void receive(const RadioPacket &p);

  unsigned heard() const { return heard_; }
  unsigned received() const { return received_; }

 private:
  Clock &clock_;
  EventSink &events_;
  LinkSettings link_;
  FrameDecoder decoder_;
  unsigned heard_ = 0, received_ = 0;
};

}  // namespace sim
