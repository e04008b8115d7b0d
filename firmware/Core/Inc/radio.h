// The node's LoRa link: a fixed point-to-point configuration of the
// integrated radio, one-frame transmission and the radio's random number.
#pragma once

#include <stdint.h>

#include "radio_driver.h"

#define RF_FREQUENCY 920600000UL  // Hz
#define TX_OUTPUT_POWER 11        // dBm, high-power PA
#define LORA_SPREADING_FACTOR LORA_SF7
#define LORA_BANDWIDTH LORA_BW_125
#define LORA_CODINGRATE LORA_CR_4_5
#define LORA_PREAMBLE_LENGTH 8  // symbols
#define LORA_SYMBOL_TIMEOUT 5   // symbols; reception only

// A received packet, for a receive path this node does not use.
typedef struct {
  uint8_t buffer[256];
  uint8_t size;
  int8_t rssi;
  int8_t snr;
} P2P_RX_packet;

// Packet parameters of the link; RadioSend changes only the payload length.
extern PacketParams_t packetParams;

// Configures the radio for the link. dioIrq is the DioIrqHandler called from
// the radio interrupt, once per event; null keeps the handler registered
// before.
void RadioInit(void *dioIrq);
inline void RadioInit(DioIrqHandler dioIrq) { RadioInit(reinterpret_cast<void *>(dioIrq)); }

// A 32-bit value from the radio's noise-based generator. Leaves the radio in
// standby with its interrupt sources disabled.
uint32_t RadioRandom(void);

// Starts sending the first size bytes of buffer as one packet and returns
// without waiting for the end; buffer is free again on return.
void RadioSend(uint8_t *buffer, uint8_t size);
