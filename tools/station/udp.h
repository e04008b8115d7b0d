// The gateway side of the packet forwarder's UDP protocol (version 2): what
// a datagram is, and what the station answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantorel/frame_input.h"
#include "vantorel/frames.h"

namespace station {

constexpr uint8_t kProtocolVersion = 2;
enum Identifier : uint8_t {
  kPushData = 0x00,
  kPushAck = 0x01,
  kPullData = 0x02,
  kPullResp = 0x03,
  kPullAck = 0x04,
  kTxAck = 0x05,
};

// One frame of a PUSH_DATA, decoded; or the reason it is not stored.
struct Uplink {
  vantorel::DecodeResult decoded;
  std::vector<uint8_t> bytes;
  vantorel::RadioInfo radio;
  std::string reason;  // empty: a good frame to store
  std::string detail;
};

struct Datagram {
  std::vector<uint8_t> ack;  // the answer to send (empty: none)
  std::string gateway;       // 16 hex digits, for PUSH_DATA, PULL_DATA and TX_ACK
  uint8_t identifier = 0xFF;
  std::vector<Uplink> uplinks;
  std::string reason;  // the whole datagram refused: unknown_version, truncated, ...
  std::string detail;
};

// Reasons a datagram or one of its frames is turned away, as counted.
// unknown_version, unknown_identifier, truncated, bad_json, bad_base64,
// no_data, not_lora, wrong_size, crc_failed, no_crc, bad_checksum, unknown_kind.
Datagram read_datagram(const uint8_t *data, size_t len);

}  // namespace station
