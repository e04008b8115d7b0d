// The node's LoRa link: a fixed point-to-point configuration of the
// integrated radio, one-frame transmission and the radio's random number.
#pragma once

#include <stdint.h>

#include "node_config.h"
#include "radio_driver.h"

// The link settings come from the build's configuration (CONFIG_ symbols of
// the same names).
#define RF_FREQUENCY CONFIG_RF_FREQUENCY        // Hz
#define TX_OUTPUT_POWER CONFIG_TX_OUTPUT_POWER  // dBm, high-power PA
#define LORA_SPREADING_FACTOR static_cast<RadioLoRaSpreadingFactors_t>(CONFIG_LORA_SPREADING_FACTOR)
#if defined(CONFIG_LORA_BW_500)
#define LORA_BANDWIDTH LORA_BW_500
#elif defined(CONFIG_LORA_BW_250)
#define LORA_BANDWIDTH LORA_BW_250
#elif defined(CONFIG_LORA_BW_125)
#define LORA_BANDWIDTH LORA_BW_125
#elif defined(CONFIG_LORA_BW_062)
#define LORA_BANDWIDTH LORA_BW_062
#elif defined(CONFIG_LORA_BW_041)
#define LORA_BANDWIDTH LORA_BW_041
#elif defined(CONFIG_LORA_BW_031)
#define LORA_BANDWIDTH LORA_BW_031
#elif defined(CONFIG_LORA_BW_020)
#define LORA_BANDWIDTH LORA_BW_020
#elif defined(CONFIG_LORA_BW_015)
#define LORA_BANDWIDTH LORA_BW_015
#elif defined(CONFIG_LORA_BW_010)
#define LORA_BANDWIDTH LORA_BW_010
#elif defined(CONFIG_LORA_BW_007)
#define LORA_BANDWIDTH LORA_BW_007
#else
#error "the configuration names no LoRa bandwidth"
#endif
#if CONFIG_LORA_CODINGRATE == 5
#define LORA_CODINGRATE LORA_CR_4_5
#elif CONFIG_LORA_CODINGRATE == 6
#define LORA_CODINGRATE LORA_CR_4_6
#elif CONFIG_LORA_CODINGRATE == 7
#define LORA_CODINGRATE LORA_CR_4_7
#elif CONFIG_LORA_CODINGRATE == 8
#define LORA_CODINGRATE LORA_CR_4_8
#else
#error "the configuration names no LoRa coding rate"
#endif
#define LORA_PREAMBLE_LENGTH CONFIG_LORA_PREAMBLE_LENGTH  // symbols
#define LORA_SYMBOL_TIMEOUT 5                             // symbols; reception only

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
