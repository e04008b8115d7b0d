// How long a character takes on an asynchronous serial line: the one figure
// the USART's line, the meter and the console all pace their bytes by.
#pragma once

#include <cstdint>

#include "sim/clock.h"

namespace sim {

// Time one character (start, 8 data, stop) occupies at 'baud', in ns,
// rounded to the nearest; a rate of 0 counts as 9600.
inline ns_t char_time_ns(uint32_t baud) {
  if (baud == 0) baud = 9600;
  return (10 * kS + baud / 2) / baud;
}

}  // namespace sim
