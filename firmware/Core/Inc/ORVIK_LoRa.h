// The node's measurement record and the 42-byte report frame built from it.
// Every multi-byte field of the frame is little-endian; values travel in the
// compact decimal encoding of float2byte (four bytes standing for m x 10^-e).
#pragma once

#include <stddef.h>
#include <stdint.h>

// The profile (VANTOREL_SINGLE_PHASE) fixes the size of the record.
#include "node_config.h"

#if VANTOREL_SINGLE_PHASE
// Slots: 0 power, 1 voltage, 2 current, 3 power factor.
#define NUM_PARAMETER 4
#else
// Slots: 0-2 voltages of phases 1-3, 3-5 currents of phases 1-3.
#define NUM_PARAMETER 6
#endif

#define SIZE_BUFF_SEND 42
#define LORA_UID_SIZE 12

// Error codes carried in slot 0 in place of a measurement.
#define LORA_ERR_NO_ANSWER 10000.0f
#define LORA_ERR_BAD_CRC 10001.0f

typedef struct {
  uint8_t UID[LORA_UID_SIZE];
  uint16_t sequence;
  float send_val[NUM_PARAMETER];
} LoRa_sensor;

// The host tools and tests lay their expectations over this record.
static_assert(offsetof(LoRa_sensor, UID) == 0, "UID leads the record");
static_assert(offsetof(LoRa_sensor, sequence) == 12, "sequence follows the 12 identifier bytes");
static_assert(offsetof(LoRa_sensor, send_val) == 16, "values start on the next word");
static_assert(sizeof(LoRa_sensor) == 16 + 4 * NUM_PARAMETER, "record has no hidden members");
static_assert(sizeof(float) == 4, "values are IEEE-754 single precision");

// Frame kinds of the three-phase framer.
enum {
  SEND_VOLTAGE_PAYLOAD = 0,
  SEND_CURRENT_PAYLOAD = 1,
};

// Frame layout (see docs/frames.md).
#define LORA_FRAME_HEAD_SIZE 16
#define LORA_FRAME_BLOCK_SIZE 6
#define LORA_FRAME_CRC_OFFSET 40
#define LORA_FORMAT_HI 0x00
#define LORA_FORMAT_3P 0x04
#define LORA_FORMAT_1P 0x05
static_assert(LORA_FRAME_CRC_OFFSET + 2 == SIZE_BUFF_SEND, "checksum closes the frame");
static_assert(LORA_FRAME_HEAD_SIZE + 3 * LORA_FRAME_BLOCK_SIZE <= LORA_FRAME_CRC_OFFSET,
              "three value blocks fit before the checksum");
static_assert(LORA_FRAME_HEAD_SIZE + 4 * LORA_FRAME_BLOCK_SIZE == LORA_FRAME_CRC_OFFSET,
              "four value blocks end exactly at the checksum");

// The record of a node that has not measured yet: identifier from the
// factory bytes at UID64_BASE (12 bytes, ascending), sequence 0, values 0.0.
LoRa_sensor LoRa_sensor_init(void);

#if VANTOREL_SINGLE_PHASE
// One frame carries the whole record: head, four value blocks (slots 0-3),
// checksum over bytes 0-39. framed_data holds at least SIZE_BUFF_SEND bytes.
void LoRa_data_framing(LoRa_sensor sen, uint8_t *framed_data);
#else
// Voltage frame (slots 0-2) or current frame (slots 3-5) into framed_data
// (at least SIZE_BUFF_SEND bytes); the checksum covers bytes 0-37. Bytes
// 34-39 are left as they are. Returns 41, the offset of the last byte.
int LoRa_data_framing(int sendPayloadOption, LoRa_sensor sen, uint8_t *framed_data);
#endif

// XOR of the first offset / 2 little-endian 16-bit words of p; 0 if none.
uint16_t calcCRC(const uint8_t *p, int offset);

// Compact decimal encoding of f_val into b_val[0..3]: exponent e (signed
// byte), then the signed 24-bit mantissa m low byte first; m x 10^-e.
void float2byte(float f_val, uint8_t *b_val);

// Integer part of in (truncated) and the magnitude of its fraction scaled by
// 10^dec_prec (truncated).
void float2int(float in, int32_t *out_int, int32_t *out_dec, int32_t dec_prec);

// Number of decimal digits of num (0 has none).
uint8_t dig(int32_t num);
