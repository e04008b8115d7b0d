// Opening a real serial line: a USB-serial adapter or a pseudo-terminal, raw
// 8N1 without flow control, for the programs that put the simulated devices
// on a real wire (the meter line bridge, the console port, the meter server,
// the console monitor).
#pragma once

#include <cstdint>
#include <string>

#include "sim/util/args.h"

namespace sim {

// Open 'path' read-write, non-blocking, raw at 'baud' 8N1, and take it for
// ourselves (an exclusive lock, and no further opens of the tty). Returns the
// descriptor, or -1 with one line in 'error' that starts with "<role> <path>":
// missing, not a character device, not a serial device, busy (another
// program holds it), an unsupported rate.
int open_serial_port(const std::string &path, uint32_t baud, const std::string &role, std::string &error);

// True for the rates a serial port can be set to here (1200 to 115200).
bool serial_baud_supported(uint32_t baud);
// A rate as typed (decimal), and one of those.
bool parse_serial_baud(const std::string &text, uint32_t &baud);
// The rule of an option that takes such a rate, as parse_serial_baud checks
// it, refused with 'refusal' ("{}": the value given).
ValueRule serial_baud_rule(std::string refusal);

}  // namespace sim
