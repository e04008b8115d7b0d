// Reader of the configuration an image was built with: the note
// ".note.vantorel" (owner "Vantorel") that every build writes into its ELF
// file, the firmware image and the host runner's firmware object alike. Its
// text is the variant line, "variant=V profile=P board=B", then one
// "CONFIG_NAME=value" line per setting (docs/configuration.md).
//
// Host only and needs nothing of the simulator: the runner, the station and
// the fleet follow an image's link settings through it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vantorel {

struct ImageConfig {
  // The variant line. Empty when the file has no note.
  std::string variant, profile, board;
  // Every setting as written, "CONFIG_RF_FREQUENCY" -> "920600000". Empty for
  // an image that carries the variant line only (built before the settings
  // were recorded) or no note at all: the fields below then keep the
  // defaults, the node as it has always shipped.
  std::map<std::string, std::string> settings;

  // The link.
  uint64_t freq_hz = 920600000;
  int tx_power_dbm = 11;
  uint8_t sf = 7;
  uint32_t bw_hz = 125000;
  uint8_t bw_code = 0x04;  // the radio's code for bw_hz
  uint8_t cr_code = 0x01;  // 4/5 .. 4/8 as 1 .. 4
  uint16_t preamble = 8;
  // The cycle and the meter line.
  uint32_t sensor_timeout_ms = 1000, rest_ms = 5000, frame_gap_ms = 1000;
  uint8_t slave_address = 1;
  uint32_t baud = 9600;
  // The board.
  bool tcxo = true, dcdc = true;

  bool three_phase() const { return profile != "single_phase"; }
  // One setting's text, or 'fallback' when the image does not record it.
  std::string setting(const std::string &name, const std::string &fallback = "") const;
};

// Reads the note of the ELF file at 'path' (32- or 64-bit, little-endian).
// False with a message when the file cannot be read or is no ELF file, or
// when the note is there but malformed; a file without the note is not an
// error (the result keeps the defaults and an empty variant).
bool read_image_config(const std::string &path, ImageConfig &out, std::string &error);

// Parses the note's text. False with a message naming the line when a
// setting the fields above stand for has a value they cannot hold.
bool parse_image_note(const std::string &text, ImageConfig &out, std::string &error);

// The radio's bandwidth code for a bandwidth in Hz (as CONFIG_LORA_BANDWIDTH
// holds it), 0xFF for none.
uint8_t lora_bw_code_of(uint32_t hz);

}  // namespace vantorel
