// CRC-16 of the Modbus RTU meter line (reflected polynomial 0xA001, start
// 0xFFFF, no final XOR). Pure functions: no state, reentrant.
#pragma once

#include <stdint.h>

// CRC of the first len bytes of buf. Sent on the wire low byte first.
uint16_t CRC_calc(const uint8_t *buf, uint8_t len);

// True when the last two of the len bytes of buf are the CRC of the bytes
// before them, in either byte order (some meters send it high byte first).
// A length below 2 holds no CRC and is rejected without reading buf.
bool CRC_check(const uint8_t *buf, uint8_t len);
