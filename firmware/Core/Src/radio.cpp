#include "radio.h"

PacketParams_t packetParams;

void RadioInit(void *dioIrq) {
  SUBGRF_Init(reinterpret_cast<DioIrqHandler>(dioIrq));

  SUBGRF_WriteRegister(SUBGHZ_SMPSC0R, static_cast<uint8_t>(SUBGRF_ReadRegister(SUBGHZ_SMPSC0R) | SMPS_CLK_DET_ENABLE));
  SUBGRF_SetRegulatorMode();
  SUBGRF_SetBufferBaseAddress(0x00, 0x00);
  SUBGRF_SetRfFrequency(RF_FREQUENCY);
  (void)SUBGRF_SetRfTxPower(TX_OUTPUT_POWER);
  SUBGRF_SetStopRxTimerOnPreambleDetect(false);
  SUBGRF_SetPacketType(PACKET_TYPE_LORA);

  SUBGRF_WriteRegister(REG_LR_SYNCWORD, (LORA_MAC_PRIVATE_SYNCWORD >> 8) & 0xFF);
  SUBGRF_WriteRegister(REG_LR_SYNCWORD + 1, LORA_MAC_PRIVATE_SYNCWORD & 0xFF);

  ModulationParams_t modulationParams;
  modulationParams.PacketType = PACKET_TYPE_LORA;
  modulationParams.Params.LoRa.SpreadingFactor = LORA_SPREADING_FACTOR;
  modulationParams.Params.LoRa.Bandwidth = LORA_BANDWIDTH;
  modulationParams.Params.LoRa.CodingRate = LORA_CODINGRATE;
  modulationParams.Params.LoRa.LowDatarateOptimize = 0;
  SUBGRF_SetModulationParams(&modulationParams);

  packetParams.PacketType = PACKET_TYPE_LORA;
  packetParams.Params.LoRa.CrcMode = LORA_CRC_ON;
  packetParams.Params.LoRa.HeaderType = LORA_PACKET_EXPLICIT;
  packetParams.Params.LoRa.InvertIQ = LORA_IQ_NORMAL;
  packetParams.Params.LoRa.PayloadLength = 0xFF;
  packetParams.Params.LoRa.PreambleLength = LORA_PREAMBLE_LENGTH;
  SUBGRF_SetPacketParams(&packetParams);

  // IQ polarity setting the command set prescribes for normal IQ.
  SUBGRF_WriteRegister(SUBGHZ_LIQPOLR, static_cast<uint8_t>(SUBGRF_ReadRegister(SUBGHZ_LIQPOLR) | 0x04));
}

uint32_t RadioRandom(void) {
  SUBGRF_SetDioIrqParams(IRQ_RADIO_NONE, IRQ_RADIO_NONE, IRQ_RADIO_NONE, IRQ_RADIO_NONE);
  return SUBGRF_GetRandom();
}

void RadioSend(uint8_t *buffer, uint8_t size) {
  SUBGRF_SetDioIrqParams(IRQ_TX_DONE | IRQ_RX_TX_TIMEOUT, IRQ_TX_DONE | IRQ_RX_TX_TIMEOUT, IRQ_RADIO_NONE,
                         IRQ_RADIO_NONE);
  SUBGRF_SetSwitch(RFO_HP, RFSWITCH_TX);
  // Modulation setting the command set prescribes before every LoRa
  // transmission: bit 2 set below 500 kHz, clear at 500 kHz.
  const uint8_t sdcfg = SUBGRF_ReadRegister(SUBGHZ_SDCFG0R);
  SUBGRF_WriteRegister(SUBGHZ_SDCFG0R,
                       static_cast<uint8_t>(LORA_BANDWIDTH == LORA_BW_500 ? sdcfg & ~0x04 : sdcfg | 0x04));
  packetParams.Params.LoRa.PayloadLength = size;
  SUBGRF_SetPacketParams(&packetParams);
  SUBGRF_SendPayload(buffer, size, 0);
}
