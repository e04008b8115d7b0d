#include "radio_driver.h"

#include <stddef.h>

#include "rbi_bridge.h"

// Registered handler of the radio's interrupt events (none at reset).
static DioIrqHandler RadioOnDioIrqCb;
// The image is calibrated for the band of the first frequency set after
// SUBGRF_Init; later frequency settings leave it alone.
static bool ImageCalibrated;
static RadioOperatingModes_t OperatingMode;
static RadioPacketTypes_t PacketType;
static RadioLoRaPacketLengthsMode_t LoRaHeaderType;

// Every command goes out with interrupts masked so a radio interrupt, which
// itself talks to the radio, cannot cut into it. Bus statuses are not acted
// on: a transfer that times out simply ends (radio failures show at the
// receiver).
static void WriteCommand(SUBGHZ_RadioSetCmd_t command, uint8_t *buffer, uint16_t size) {
  CRITICAL_SECTION_BEGIN();
  (void)HAL_SUBGHZ_ExecSetCmd(&hsubghz, command, buffer, size);
  CRITICAL_SECTION_END();
}

static void ReadCommand(SUBGHZ_RadioGetCmd_t command, uint8_t *buffer, uint16_t size) {
  CRITICAL_SECTION_BEGIN();
  (void)HAL_SUBGHZ_ExecGetCmd(&hsubghz, command, buffer, size);
  CRITICAL_SECTION_END();
}

void SUBGRF_Init(DioIrqHandler dioIrq) {
  if (dioIrq != NULL) RadioOnDioIrqCb = dioIrq;

  RADIO_INIT();

  Radio_SMPS_Set(SMPS_DRIVE_SETTING_DEFAULT);
  ImageCalibrated = false;
  SUBGRF_SetStandby(STDBY_RC);

  if (RBI_IsTCXO() == 1) {
    // Start-up delay in 15.625 us steps: 64 per millisecond.
    SUBGRF_SetTcxoMode(TCXO_CTRL_VOLTAGE, RF_WAKEUP_TIME << 6);
    SUBGRF_WriteRegister(REG_XTA_TRIM, 0x00);
    CalibrationParams_t calibration;
    calibration.Value = 0x7F;
    SUBGRF_Calibrate(calibration);
  } else {
    SUBGRF_WriteRegister(REG_XTA_TRIM, XTAL_DEFAULT_CAP_VALUE);
    SUBGRF_WriteRegister(REG_XTB_TRIM, XTAL_DEFAULT_CAP_VALUE);
  }

  SUBGRF_WriteRegister(REG_DRV_CTRL, 0x0E);
  (void)RBI_Init();
  OperatingMode = MODE_STDBY_RC;
}

uint8_t SUBGRF_ReadRegister(uint16_t address) {
  uint8_t value = 0;
  (void)HAL_SUBGHZ_ReadRegister(&hsubghz, address, &value);
  return value;
}

void SUBGRF_WriteRegister(uint16_t address, uint8_t value) { (void)HAL_SUBGHZ_WriteRegister(&hsubghz, address, value); }

void SUBGRF_ReadRegisters(uint16_t address, uint8_t *buffer, uint16_t size) {
  CRITICAL_SECTION_BEGIN();
  (void)HAL_SUBGHZ_ReadRegisters(&hsubghz, address, buffer, size);
  CRITICAL_SECTION_END();
}

void SUBGRF_WriteRegisters(uint16_t address, uint8_t *buffer, uint16_t size) {
  CRITICAL_SECTION_BEGIN();
  (void)HAL_SUBGHZ_WriteRegisters(&hsubghz, address, buffer, size);
  CRITICAL_SECTION_END();
}

void SUBGRF_WriteBuffer(uint8_t offset, uint8_t *buffer, uint8_t size) {
  CRITICAL_SECTION_BEGIN();
  (void)HAL_SUBGHZ_WriteBuffer(&hsubghz, offset, buffer, size);
  CRITICAL_SECTION_END();
}

void SUBGRF_ReadBuffer(uint8_t offset, uint8_t *buffer, uint8_t size) {
  CRITICAL_SECTION_BEGIN();
  (void)HAL_SUBGHZ_ReadBuffer(&hsubghz, offset, buffer, size);
  CRITICAL_SECTION_END();
}

void SUBGRF_SetStandby(RadioStandbyModes_t standbyConfig) {
  uint8_t config = standbyConfig;
  WriteCommand(RADIO_SET_STANDBY, &config, 1);
  OperatingMode = standbyConfig == STDBY_RC ? MODE_STDBY_RC : MODE_STDBY_XOSC;
}

void SUBGRF_SetTcxoMode(RadioTcxoCtrlVoltage_t tcxoVoltage, uint32_t timeout) {
  uint8_t buf[4] = {
      static_cast<uint8_t>(tcxoVoltage & 0x07),
      static_cast<uint8_t>(timeout >> 16),
      static_cast<uint8_t>(timeout >> 8),
      static_cast<uint8_t>(timeout),
  };
  WriteCommand(RADIO_SET_TCXOMODE, buf, sizeof buf);
}

void SUBGRF_Calibrate(CalibrationParams_t calibParam) {
  uint8_t value = calibParam.Value;
  WriteCommand(RADIO_CALIBRATE, &value, 1);
}

void SUBGRF_CalibrateImage(uint32_t freq) {
  // Band edges of the image calibration, as pairs of 4 MHz steps.
  uint8_t band[2];
  if (freq > 900000000UL) {
    band[0] = 0xE1, band[1] = 0xE9;
  } else if (freq > 850000000UL) {
    band[0] = 0xD7, band[1] = 0xDB;
  } else if (freq > 770000000UL) {
    band[0] = 0xC1, band[1] = 0xC5;
  } else if (freq > 460000000UL) {
    band[0] = 0x75, band[1] = 0x81;
  } else {
    band[0] = 0x6B, band[1] = 0x6F;
  }
  WriteCommand(RADIO_CALIBRATEIMAGE, band, sizeof band);
}

void SUBGRF_SetRegulatorMode(void) {
  uint8_t mode = RBI_IsDCDC() == 1 ? USE_DCDC : USE_LDO;
  WriteCommand(RADIO_SET_REGULATORMODE, &mode, 1);
}

void Radio_SMPS_Set(uint8_t level) {
  if (RBI_IsDCDC() != 1) return;
  uint8_t value = SUBGRF_ReadRegister(SUBGHZ_SMPSC2R);
  value = static_cast<uint8_t>((value & ~SMPS_DRV_MASK) | (level & SMPS_DRV_MASK));
  SUBGRF_WriteRegister(SUBGHZ_SMPSC2R, value);
}

void SUBGRF_SetBufferBaseAddress(uint8_t txBaseAddress, uint8_t rxBaseAddress) {
  uint8_t buf[2] = {txBaseAddress, rxBaseAddress};
  WriteCommand(RADIO_SET_BUFFERBASEADDRESS, buf, sizeof buf);
}

// The radio counts its frequency in steps of XTAL_FREQ / 2^25 Hz: the word is
// floor(frequency * 2^25 / XTAL_FREQ). With a 32 MHz crystal that is
// floor(frequency * 2^14 / 15625), and splitting frequency = q * 15625 + r
// gives exactly q * 2^14 + floor(r * 2^14 / 15625), where r * 2^14 < 2^28:
// no 64-bit division, the same word for every 32-bit frequency (both sides
// wrap modulo 2^32 alike above 4.096 GHz).
uint32_t SUBGRF_FrequencyWord(uint32_t frequency) {
  static_assert(XTAL_FREQ == 15625UL << 11, "the exact 32-bit form needs a 32 MHz crystal");
  const uint32_t q = frequency / 15625U;
  const uint32_t r = frequency % 15625U;
  return (q << 14) + (r << 14) / 15625U;
}

void SUBGRF_SetRfFrequency(uint32_t frequency) {
  if (!ImageCalibrated) {
    SUBGRF_CalibrateImage(frequency);
    ImageCalibrated = true;
  }
  const uint32_t word = SUBGRF_FrequencyWord(frequency);
  uint8_t buf[4] = {
      static_cast<uint8_t>(word >> 24),
      static_cast<uint8_t>(word >> 16),
      static_cast<uint8_t>(word >> 8),
      static_cast<uint8_t>(word),
  };
  WriteCommand(RADIO_SET_RFFREQUENCY, buf, sizeof buf);
}

uint8_t SUBGRF_SetRfTxPower(int8_t power) {
  uint8_t paSelect = RFO_LP;
  switch (RBI_GetTxConfig()) {
    case RBI_CONF_RFO_LP_HP: paSelect = power > 15 ? RFO_HP : RFO_LP; break;
    case RBI_CONF_RFO_LP: paSelect = RFO_LP; break;
    case RBI_CONF_RFO_HP:
    default: paSelect = RFO_HP; break;
  }
  SUBGRF_SetTxParams(paSelect, power, RADIO_RAMP_40_US);
  return paSelect;
}

void SUBGRF_SetTxParams(uint8_t paSelect, int8_t power, RadioRampTimes_t rampTime) {
  // PA configuration for the board's maximum of the chosen path; below that
  // maximum the power byte is shifted so the same dBm value comes out.
  uint8_t pa[4] = {0, 0, 0, 0x01};
  int32_t level = power;
  if (paSelect == RFO_LP) {
    int32_t max = RBI_GetRFOMaxPowerConfig(RBI_RFO_LP_MAXPOWER);
    Radio_SMPS_Set(SMPS_DRIVE_SETTING_MAX);
    int32_t shift;
    if (max >= 15) {
      max = 15, shift = -1, pa[0] = 0x06;
    } else if (max >= 14) {
      max = 14, shift = 0, pa[0] = 0x04;
    } else {
      max = 10, shift = 3, pa[0] = 0x01;
    }
    pa[1] = 0x00;
    pa[2] = 0x01;  // low-power PA
    if (level > max) level = max;
    level += shift;
    if (level < -17) level = -17;
    WriteCommand(RADIO_SET_PACONFIG, pa, sizeof pa);
    SUBGRF_WriteRegister(REG_OCP, 0x18);  // 60 mA
  } else {
    SUBGRF_WriteRegister(REG_TX_CLAMP, static_cast<uint8_t>(SUBGRF_ReadRegister(REG_TX_CLAMP) | 0x1E));
    int32_t max = RBI_GetRFOMaxPowerConfig(RBI_RFO_HP_MAXPOWER);
    if (max >= 22) {
      max = 22, pa[0] = 0x04, pa[1] = 0x07;
    } else if (max >= 20) {
      max = 20, pa[0] = 0x03, pa[1] = 0x05;
    } else if (max >= 17) {
      max = 17, pa[0] = 0x02, pa[1] = 0x03;
    } else {
      max = 14, pa[0] = 0x02, pa[1] = 0x02;
    }
    pa[2] = 0x00;  // high-power PA
    if (level > max) level = max;
    level += 22 - max;
    if (level < -9) level = -9;
    WriteCommand(RADIO_SET_PACONFIG, pa, sizeof pa);
    SUBGRF_WriteRegister(REG_OCP, 0x38);  // 140 mA
  }
  uint8_t buf[2] = {static_cast<uint8_t>(static_cast<int8_t>(level)), rampTime};
  WriteCommand(RADIO_SET_TXPARAMS, buf, sizeof buf);
}

void SUBGRF_SetStopRxTimerOnPreambleDetect(bool enable) {
  uint8_t value = enable ? 1 : 0;
  WriteCommand(RADIO_SET_STOPRXTIMERONPREAMBLE, &value, 1);
}

void SUBGRF_SetPacketType(RadioPacketTypes_t packetType) {
  PacketType = packetType;
  uint8_t value = packetType;
  WriteCommand(RADIO_SET_PACKETTYPE, &value, 1);
}

RadioPacketTypes_t SUBGRF_GetPacketType(void) { return PacketType; }

void SUBGRF_SetModulationParams(ModulationParams_t *modulationParams) {
  if (modulationParams->PacketType != PacketType) SUBGRF_SetPacketType(modulationParams->PacketType);
  if (modulationParams->PacketType != PACKET_TYPE_LORA) return;  // only LoRa is used on this node
  uint8_t buf[4] = {
      modulationParams->Params.LoRa.SpreadingFactor,
      modulationParams->Params.LoRa.Bandwidth,
      modulationParams->Params.LoRa.CodingRate,
      modulationParams->Params.LoRa.LowDatarateOptimize,
  };
  WriteCommand(RADIO_SET_MODULATIONPARAMS, buf, sizeof buf);
}

void SUBGRF_SetPacketParams(PacketParams_t *packetParams) {
  if (packetParams->PacketType != PacketType) SUBGRF_SetPacketType(packetParams->PacketType);
  if (packetParams->PacketType != PACKET_TYPE_LORA) return;
  LoRaHeaderType = packetParams->Params.LoRa.HeaderType;
  uint8_t buf[6] = {
      static_cast<uint8_t>(packetParams->Params.LoRa.PreambleLength >> 8),
      static_cast<uint8_t>(packetParams->Params.LoRa.PreambleLength),
      LoRaHeaderType,
      packetParams->Params.LoRa.PayloadLength,
      packetParams->Params.LoRa.CrcMode,
      packetParams->Params.LoRa.InvertIQ,
  };
  WriteCommand(RADIO_SET_PACKETPARAMS, buf, sizeof buf);
}

void SUBGRF_SetDioIrqParams(uint16_t irqMask, uint16_t dio1Mask, uint16_t dio2Mask, uint16_t dio3Mask) {
  uint8_t buf[8] = {
      static_cast<uint8_t>(irqMask >> 8),  static_cast<uint8_t>(irqMask),       static_cast<uint8_t>(dio1Mask >> 8),
      static_cast<uint8_t>(dio1Mask),      static_cast<uint8_t>(dio2Mask >> 8), static_cast<uint8_t>(dio2Mask),
      static_cast<uint8_t>(dio3Mask >> 8), static_cast<uint8_t>(dio3Mask),
  };
  WriteCommand(RADIO_CFG_DIOIRQ, buf, sizeof buf);
}

uint16_t SUBGRF_GetIrqStatus(void) {
  uint8_t buf[2] = {0, 0};
  ReadCommand(RADIO_GET_IRQSTATUS, buf, sizeof buf);
  return static_cast<uint16_t>((buf[0] << 8) | buf[1]);
}

void SUBGRF_ClearIrqStatus(uint16_t irq) {
  uint8_t buf[2] = {static_cast<uint8_t>(irq >> 8), static_cast<uint8_t>(irq)};
  WriteCommand(RADIO_CLR_IRQSTATUS, buf, sizeof buf);
}

void SUBGRF_SetSwitch(uint8_t paSelect, RFSwitch_TypeDef rxtx) {
  RBI_Switch_TypeDef state = RBI_SWITCH_RX;
  if (rxtx == RFSWITCH_TX) state = paSelect == RFO_LP ? RBI_SWITCH_RFO_LP : RBI_SWITCH_RFO_HP;
  (void)RBI_ConfigRFSwitch(state);
}

void SUBGRF_SetPayload(uint8_t *payload, uint8_t size) { SUBGRF_WriteBuffer(0x00, payload, size); }

void SUBGRF_SendPayload(uint8_t *payload, uint8_t size, uint32_t timeout) {
  SUBGRF_SetPayload(payload, size);
  SUBGRF_SetTx(timeout);
}

void SUBGRF_SetTx(uint32_t timeout) {
  OperatingMode = MODE_TX;
  uint8_t buf[3] = {static_cast<uint8_t>(timeout >> 16), static_cast<uint8_t>(timeout >> 8),
                    static_cast<uint8_t>(timeout)};
  WriteCommand(RADIO_SET_TX, buf, sizeof buf);
}

void SUBGRF_SetRx(uint32_t timeout) {
  OperatingMode = MODE_RX;
  uint8_t buf[3] = {static_cast<uint8_t>(timeout >> 16), static_cast<uint8_t>(timeout >> 8),
                    static_cast<uint8_t>(timeout)};
  WriteCommand(RADIO_SET_RX, buf, sizeof buf);
}

uint32_t SUBGRF_GetRandom(void) {
  // The generator samples the receiver's noise; the LNA and mixer bits are
  // dropped meanwhile so no real signal biases it, and put back after.
  const uint8_t lna = SUBGRF_ReadRegister(REG_ANA_LNA);
  SUBGRF_WriteRegister(REG_ANA_LNA, static_cast<uint8_t>(lna & ~0x01));
  const uint8_t mixer = SUBGRF_ReadRegister(REG_ANA_MIXER);
  SUBGRF_WriteRegister(REG_ANA_MIXER, static_cast<uint8_t>(mixer & ~0x80));

  SUBGRF_SetRx(0xFFFFFF);
  uint8_t bytes[4] = {0, 0, 0, 0};
  SUBGRF_ReadRegisters(RANDOM_NUMBER_GENERATORBASEADDR, bytes, sizeof bytes);
  SUBGRF_SetStandby(STDBY_RC);

  SUBGRF_WriteRegister(REG_ANA_LNA, lna);
  SUBGRF_WriteRegister(REG_ANA_MIXER, mixer);
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

RadioOperatingModes_t SUBGRF_GetOperatingMode(void) { return OperatingMode; }

// ---- interrupt events ------------------------------------------------------
// The platform's radio interrupt has read and cleared the status; each set
// bit arrives here once, in bit order. Before a handler is registered the
// event is dropped rather than jumping through a null pointer.

static void Forward(RadioIrqMasks_t irq) {
  if (RadioOnDioIrqCb != NULL) RadioOnDioIrqCb(irq);
}

extern "C" {

void HAL_SUBGHZ_TxCpltCallback(SUBGHZ_HandleTypeDef *hsubghz_) {
  (void)hsubghz_;
  Forward(IRQ_TX_DONE);
}

void HAL_SUBGHZ_RxCpltCallback(SUBGHZ_HandleTypeDef *hsubghz_) {
  (void)hsubghz_;
  Forward(IRQ_RX_DONE);
}

void HAL_SUBGHZ_PreambleDetectedCallback(SUBGHZ_HandleTypeDef *hsubghz_) {
  (void)hsubghz_;
  Forward(IRQ_PREAMBLE_DETECTED);
}

void HAL_SUBGHZ_SyncWordValidCallback(SUBGHZ_HandleTypeDef *hsubghz_) {
  (void)hsubghz_;
  Forward(IRQ_SYNCWORD_VALID);
}

void HAL_SUBGHZ_HeaderValidCallback(SUBGHZ_HandleTypeDef *hsubghz_) {
  (void)hsubghz_;
  Forward(IRQ_HEADER_VALID);
}

void HAL_SUBGHZ_HeaderErrorCallback(SUBGHZ_HandleTypeDef *hsubghz_) {
  (void)hsubghz_;
  Forward(IRQ_HEADER_ERROR);
}

void HAL_SUBGHZ_CRCErrorCallback(SUBGHZ_HandleTypeDef *hsubghz_) {
  (void)hsubghz_;
  Forward(IRQ_CRC_ERROR);
}

void HAL_SUBGHZ_CADStatusCallback(SUBGHZ_HandleTypeDef *hsubghz_, HAL_SUBGHZ_CadStatusTypeDef cadstatus) {
  (void)hsubghz_;
  Forward(cadstatus == HAL_SUBGHZ_CAD_DETECTED ? IRQ_CAD_DETECTED : IRQ_CAD_CLEAR);
}

void HAL_SUBGHZ_RxTxTimeoutCallback(SUBGHZ_HandleTypeDef *hsubghz_) {
  (void)hsubghz_;
  Forward(IRQ_RX_TX_TIMEOUT);
}

void HAL_SUBGHZ_LrFhssHopCallback(SUBGHZ_HandleTypeDef *hsubghz_) {
  (void)hsubghz_;
  Forward(IRQ_LR_FHSS_HOP);
}

}  // extern "C"
