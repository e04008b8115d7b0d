// Finding frames in what receivers hand over: hex in its many spellings and
// dumps, base64, C arrays, \x escapes, the packet forwarder's rxpk JSON, the
// runner's JSON events, and whole console logs around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vantorel/frames.h"

namespace vantorel {

// What a receiver reported along with a frame; what the input did not carry
// stays unset.
struct RadioInfo {
  bool has_freq = false, has_rssi = false, has_snr = false, has_tmst = false, has_stat = false;
  double freq_mhz = 0;
  double rssi_dbm = 0;
  double snr_db = 0;
  uint32_t tmst = 0;  // the concentrator's microsecond counter at the end of the reception
  int stat = 1;       // CRC status: 1 good, -1 failed, 0 no CRC
  std::string datr;   // "SF7BW125"
  std::string codr;   // "4/5"
  std::string time;   // ISO 8601, as the receiver wrote it
  std::string gateway;

  bool any() const { return has_freq || has_rssi || has_snr || !datr.empty() || !gateway.empty() || !time.empty(); }
};

// One frame's bytes as found in the input, or why the text that looked like
// one could not be read as bytes (error set, saying what was expected).
struct InputFrame {
  std::string source;  // "line 7", "lines 3-5", "arg 2", "line 4 rxpk 2"
  std::string form;    // "hex", "base64", "xxd", "hexdump", "c_array", "escapes", "rxpk", "radio_tx", "bytes"
  std::vector<uint8_t> bytes;
  std::string error;
  RadioInfo radio;
};

struct InputScan {
  std::vector<InputFrame> frames;
  unsigned skipped = 0;       // lines that were none of the forms (a console log's other lines)
  std::string first_skipped;  // where the first of them was: "line 3"
  std::string first_skipped_text;
};

// The forms, as told to a user whose input held none of them.
extern const char kExpectedForms[];

// Every frame of a whole input (a file, stdin, a pasted log). Multi-line dumps
// (xxd, hexdump -C, xxd -p and other wrapped hex, C arrays over several
// lines) are joined back into their bytes and cut into 42-byte frames.
// 'where' names the input in sources: "" gives "line 7", "arg 2" gives
// "arg 2" for a one-line text and "arg 2 line 7" otherwise.
InputScan scan_input(const std::string &text, const std::string &where = "");

// Strict base64 (the standard alphabet, padding optional); false on any other character.
bool base64_decode(const std::string &text, std::vector<uint8_t> &out);
std::string base64_encode(const uint8_t *data, size_t len);

// One rxpk object of a packet forwarder's PUSH_DATA, its payload decoded.
struct Rxpk {
  RadioInfo radio;
  std::vector<uint8_t> payload;
  std::string reason;   // empty, or why it carries no payload: "bad_base64", "no_data"
  std::string message;  // the reason in words
};

// The rxpk objects of a PUSH_DATA JSON body ({"rxpk":[...]} and maybe "stat").
// False with error set when the body is not JSON or not an object; a body
// with only "stat" gives true and no rxpk.
bool read_push_data_json(const std::string &body, std::vector<Rxpk> &out, std::string &error);

// The frame reader's verdict on what was found (an unreadable text is a
// BadInput with the reason), and the decoder's output lines with the radio
// metadata the input carried ("radio" in JSON, a bracket in text).
DecodeResult decode_input(const InputFrame &in);
std::string format_text(const DecodeResult &r, const InputFrame &in);
std::string format_json(const DecodeResult &r, const InputFrame &in);

}  // namespace vantorel
