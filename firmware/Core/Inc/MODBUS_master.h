// Modbus RTU master side of the meter line: function codes, the request
// builder and the placement of register bytes into 16- and 32-bit values.
#pragma once

#include <stdint.h>

// Function codes.
enum {
  HOLDING_REG = 0x03,  // read holding registers
  INPUT_REG = 0x04,    // read input registers
};

// One register value seen as bytes (memory order, least significant first
// on this little-endian core) or as a number.
typedef union {
  uint8_t reg[4];
  int32_t signed_val;
  uint32_t unsigned_val;
  float float_val;
} data_4B;

typedef union {
  uint8_t reg[2];
  int16_t signed_val;
  uint16_t unsigned_val;
} data_2B;

static_assert(sizeof(data_4B) == 4, "data_4B must be exactly four bytes");
static_assert(sizeof(data_2B) == 2, "data_2B must be exactly two bytes");

// How a multi-register value arrives. The underlying type is fixed so that
// any integer a caller passes is a valid value and can be refused.
enum data_sort : int {
  BE = 0,    // first register high, each register high byte first (Modbus)
  LE = 1,    // all four bytes in reverse
  BEBS = 2,  // first register high, bytes swapped inside each register
  LEBS = 3,  // registers swapped, each register high byte first
};

// A, B, C, D are the bytes in the order received. An unknown sort gives an
// all-zero value.
data_4B MODBUS_4B_DataParse(uint8_t A, uint8_t B, uint8_t C, uint8_t D, data_sort sort);

// A single register: BE and LEBS read it high byte first, LE and BEBS low
// byte first. An unknown sort gives zero.
data_2B MODBUS_2B_DataParse(uint8_t A, uint8_t B, data_sort sort);

// A complete request frame. Returned by value, so the caller owns it and no
// call can disturb another's request.
#define MODBUS_CMD_SIZE 8
typedef struct {
  uint8_t byte[MODBUS_CMD_SIZE];
} MODBUS_cmd;

// Address, function code, first register and register count (each 16-bit
// field high byte first), then the CRC-16 of those six bytes, low byte first.
MODBUS_cmd MODBUS_GenCMD(uint8_t dev_add, uint8_t cmd_code, uint16_t reg_add, uint16_t data_len);
