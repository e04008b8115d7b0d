/*
 * Turns one received UDP datagram into a Datagram value: the sender, the acknowledgement bytes to
 * return and, for a PUSH_DATA, an Uplink per packet in its JSON. Checks run from the outside in:
 * header length and version, identifier, JSON, then the packets one by one. A fault in the header
 * goes through refuse, which drops the acknowledgement, while a fault in the JSON or in a packet
 * leaves it in place. Nothing is sent here.
 */
#include "udp.h"

#include <cstdio>

namespace station {

namespace {

// Needs eight readable bytes at p, so callers check for 12 bytes before passing data + 4. The last
// terminator lands in buf[16], hence the size of 17.
std::string eui_of(const uint8_t *p) {
  char buf[17];
  for (int n = 0; n < 8; n++) std::snprintf(buf + 2 * n, 3, "%02X", p[n]);
  return std::string(buf, 16);
}

Datagram refuse(Datagram d, const char *reason, std::string detail) {
  d.reason = reason;
  d.detail = std::move(detail);
  d.ack.clear();
  return d;
}

}  // namespace

Datagram read_datagram(const uint8_t *data, size_t len) {
  Datagram d;
  if (len < 4) return refuse(d, "truncated", std::to_string(len) + " bytes, a datagram has at least 4");
  if (data[0] != kProtocolVersion)
    return refuse(d, "unknown_version", "protocol version " + std::to_string(data[0]) + ", this station speaks 2");
  d.identifier = data[3];
  const uint8_t ack_id = d.identifier == kPushData ? kPushAck : kPullAck;
  switch (d.identifier) {
    case kPushData:
    case kPullData:
      if (len < 12)
        return refuse(d, "truncated", std::to_string(len) + " bytes, a PUSH_DATA or PULL_DATA has at least 12");
      d.gateway = eui_of(data + 4);
      // Bytes 1 and 2 are the sender's token, echoed so that it can match the answer to its
      // datagram.
      d.ack = {kProtocolVersion, data[1], data[2], ack_id};
      break;
    case kTxAck:
      // The answer to a downlink this station never sends; tolerated.
      if (len >= 12) d.gateway = eui_of(data + 4);
      return d;
    default: {
      char id[8];
      std::snprintf(id, sizeof id, "0x%02X", d.identifier);
      return refuse(d, "unknown_identifier", std::string("identifier ") + id + " from a gateway");
    }
  }
  if (d.identifier == kPullData) return d;

  // A PUSH_DATA's JSON follows its header. The acknowledgement is due for
  // any PUSH_DATA the station read, whatever its JSON holds: sending it
  // again would not make it better.
  const std::string body(reinterpret_cast<const char *>(data + 12), len - 12);
  std::vector<vantorel::Rxpk> rxpk;
  std::string error;
  if (!vantorel::read_push_data_json(body, rxpk, error)) {
    // Not through refuse, which would clear the acknowledgement.
    d.reason = "bad_json";
    d.detail = error;
    return d;
  }
  for (vantorel::Rxpk &p : rxpk) {
    Uplink u;
    u.radio = p.radio;
    u.radio.gateway = d.gateway;
    u.bytes = std::move(p.payload);
    // The first matching test gives the reason, so a packet with a failed CRC counts as crc_failed
    // even if its size is wrong too.
    if (!p.reason.empty()) {
      u.reason = p.reason;
      u.detail = p.message;
    } else if (u.radio.has_stat && u.radio.stat == -1) {
      u.reason = "crc_failed";
      u.detail = "the gateway's CRC check failed (stat -1)";
    } else if (u.radio.has_stat && u.radio.stat == 0) {
      // The node always sends a CRC: a packet without one is not its frame.
      u.reason = "no_crc";
      u.detail = "a packet without CRC (stat 0)";
    } else if (!u.radio.datr.empty() && u.radio.datr.rfind("SF", 0) != 0) {
      u.reason = "not_lora";
      u.detail = "an FSK packet (datr " + u.radio.datr + ")";
    } else if (u.bytes.size() != vantorel::kFrameSize) {
      u.reason = "wrong_size";
      u.detail = std::to_string(u.bytes.size()) + " bytes, a frame has 42";
    } else {
      u.decoded = vantorel::decode_frame(u.bytes.data(), u.bytes.size());
      if (!u.decoded.ok()) {
        u.reason = u.decoded.error == vantorel::FrameError::BadChecksum ? "bad_checksum" : "unknown_kind";
        u.detail = u.decoded.message;
      }
    }
    d.uplinks.push_back(std::move(u));
  }
  return d;
}

}  // namespace station
