// Reader of the node's 42-byte report frames (layout: docs/frames.md).
// Host only; independent of the firmware headers so that it reads what was
// on the air, not what the firmware thinks it sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

constexpr size_t kFrameSize = 42;

// The one list of frame kinds: the runner's events, the fleet and the tools
// name them by kind_name().
enum class FrameKind : uint8_t { Voltage, Current, SinglePhase, Unknown };

enum class FrameError {
  None,
  BadHex,       // text is not a whole number of hex bytes
  TooShort,     // fewer than 42 bytes
  TooLong,      // more than 42 bytes
  BadChecksum,  // stored checksum differs from the computed one
  UnknownKind,  // format or tag bytes of no known frame
  BadInput,     // text that could not be read as bytes (bad JSON, base64, a broken dump)
};

// What slot 0 says about the meter.
enum class MeterStatus {
  Ok,
  NoAnswer,   // 10000 in slot 0, every other value 0
  CrcFailed,  // 10001 in slot 0, every other value 0
};

// One value in the compact decimal encoding: mantissa x 10^-exponent.
struct EncodedValue {
  int8_t exponent = 0;
  int32_t mantissa = 0;  // sign-extended from 24 bits

  double value() const;
  // The exact decimal reading, no rounding: "231.6999", "-0.5", "123456700".
  std::string text() const;
};

EncodedValue decode_value(const uint8_t bytes[4]);

// XOR of the first nbytes / 2 little-endian 16-bit words.
uint16_t xor_checksum(const uint8_t *data, size_t nbytes);

struct Frame {
  FrameKind kind = FrameKind::Unknown;
  std::string uid;  // 24 upper-case hex digits, frame byte 0 first
  uint16_t sequence = 0;
  uint16_t checksum = 0;
  std::vector<EncodedValue> values;  // 3 (voltage, current) or 4 (single-phase)
  MeterStatus meter = MeterStatus::Ok;
};

struct DecodeResult {
  FrameError error = FrameError::None;
  std::string message;  // why the frame was refused; empty when accepted
  Frame frame;

  bool ok() const { return error == FrameError::None; }
};

DecodeResult decode_frame(const uint8_t *data, size_t len);

// Hex bytes, whitespace, ':' or ',' between or inside them allowed, each
// byte optionally prefixed 0x ("0A1B", "0a 1b", "0A:1B", "0x0A, 0x1B").
bool parse_hex(const std::string &text, std::vector<uint8_t> &out, std::string &error);

// parse_hex then decode_frame.
DecodeResult decode_hex(const std::string &text);

const char *kind_name(FrameKind kind);              // "voltage", "current", "single_phase", "unknown"
FrameKind kind_from_name(const std::string &name);  // Unknown for any other name
const char *meter_status_text(MeterStatus status);  // "ok", "no answer from meter", ...

// Names of the values of a frame kind, in slot order ("U1".. / "P", "U", "I", "cos_phi").
std::vector<std::string> value_names(FrameKind kind);

// One line of text (no newline) and one JSON object per frame; source says
// where the frame came from ("arg 2", "line 7").
std::string format_text(const DecodeResult &r, const std::string &source);
std::string format_json(const DecodeResult &r, const std::string &source, const std::string &hex);

// The "hex" of a runner event line when its "kind" is "radio_tx". Returns
// false with error empty for any other well-formed event, false with error
// set when the line is not a JSON object of the expected shape.
bool radio_tx_hex(const std::string &json_line, std::string &hex, std::string &error);

}  // namespace vantorel
