// The station's decoder on anything: frame bytes, hex text, runner JSON
// event lines and whole inputs in the receivers' forms, chosen by the first
// byte of the input. The same frame read
// as bytes and as its hex text must give the same verdict.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vantorel/frame_input.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz decode: %s\n", what);
  std::abort();
}

std::string to_hex(const uint8_t *data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t n = 0; n < len; n++) {
    if (n % 7 == 3) s += ' ';  // whitespace inside the text is allowed
    s += digits[data[n] >> 4];
    s += digits[data[n] & 15];
  }
  return s;
}

bool same(const vantorel::DecodeResult &a, const vantorel::DecodeResult &b) {
  if (a.error != b.error) return false;
  if (!a.ok()) return true;
  return a.frame.kind == b.frame.kind && a.frame.sequence == b.frame.sequence && a.frame.checksum == b.frame.checksum &&
         a.frame.uid == b.frame.uid && a.frame.values.size() == b.frame.values.size() && a.frame.meter == b.frame.meter;
}

void check_result(const vantorel::DecodeResult &r, const uint8_t *bytes, size_t len) {
  // Both views of every verdict are printable.
  (void)vantorel::format_text(r, "fuzz");
  (void)vantorel::format_json(r, "fuzz", to_hex(bytes, len));
  if (r.ok() != r.message.empty()) fail("a verdict and its message disagree");
  if (!r.ok()) return;
  if (len != vantorel::kFrameSize) fail("a frame of the wrong size was accepted");
  if (r.frame.uid.size() != 24) fail("identifier is not 24 hex digits");
  const size_t covered = r.frame.kind == vantorel::FrameKind::SinglePhase ? 40 : 38;
  if (vantorel::xor_checksum(bytes, covered) != static_cast<uint16_t>(bytes[40] | bytes[41] << 8))
    fail("a frame with a wrong checksum was accepted");
}

void frame_bytes(const uint8_t *data, size_t size) {
  std::vector<uint8_t> frame(data, data + size);  // exactly its size
  const vantorel::DecodeResult r = vantorel::decode_frame(frame.data(), frame.size());
  check_result(r, frame.data(), frame.size());
  // (No bytes at all have no hex text: that is refused as bad hex.)
  if (!frame.empty() && !same(r, vantorel::decode_hex(to_hex(frame.data(), frame.size()))))
    fail("bytes and their hex disagree");
}

void hex_text(const std::string &text) {
  const vantorel::DecodeResult r = vantorel::decode_hex(text);
  std::vector<uint8_t> bytes;
  std::string error;
  const bool parsed = vantorel::parse_hex(text, bytes, error);
  if (parsed != error.empty()) fail("parse_hex verdict and message disagree");
  if (!parsed) {
    if (r.error != vantorel::FrameError::BadHex) fail("unparsable text not refused as bad hex");
    return;
  }
  check_result(r, bytes.data(), bytes.size());
  if (!same(r, vantorel::decode_frame(bytes.data(), bytes.size()))) fail("hex and its bytes disagree");
}

void json_line(const std::string &line) {
  std::string hex, error;
  if (vantorel::radio_tx_hex(line, hex, error)) {
    if (!error.empty()) fail("an event was both read and refused");
    hex_text(hex);
  }
}

// A whole input in any of the forms receivers hand over (dumps, base64,
// rxpk JSON, a log): whatever is found is either a reason or bytes the
// frame reader judges, and every line of output can be written.
void scanned(const std::string &text) {
  const vantorel::InputScan scan = vantorel::scan_input(text);
  for (const vantorel::InputFrame &f : scan.frames) {
    const vantorel::DecodeResult r = vantorel::decode_input(f);
    (void)vantorel::format_text(r, f);
    (void)vantorel::format_json(r, f);
    if (!f.error.empty() && r.ok()) fail("a text refused as input decoded as a frame");
    if (r.ok()) check_result(r, f.bytes.data(), f.bytes.size());
  }
  if (scan.skipped && scan.first_skipped.empty()) fail("skipped lines without the first of them named");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (data[0] >= 0xF0) {
    scanned(text);
    return 0;
  }
  switch (data[0] % 3) {
    case 0: frame_bytes(data + 1, size - 1); break;
    case 1: hex_text(text); break;
    default: json_line(text); break;
  }
  return 0;
}
