// Sub-GHz radio driver: each operation becomes commands or register accesses
// of the SX126x command set on the radio bus (hsubghz), and the radio's
// interrupt events are forwarded to one registered handler.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "radio_conf.h"

// ---- codes of the command set ---------------------------------------------

typedef enum : uint8_t {
  PACKET_TYPE_GFSK = 0x00,
  PACKET_TYPE_LORA = 0x01,
  PACKET_TYPE_BPSK = 0x02,
  PACKET_TYPE_GMSK = 0x03,
  PACKET_TYPE_NONE = 0x0F,
} RadioPacketTypes_t;

typedef enum : uint8_t {
  LORA_SF5 = 0x05,
  LORA_SF6 = 0x06,
  LORA_SF7 = 0x07,
  LORA_SF8 = 0x08,
  LORA_SF9 = 0x09,
  LORA_SF10 = 0x0A,
  LORA_SF11 = 0x0B,
  LORA_SF12 = 0x0C,
} RadioLoRaSpreadingFactors_t;

typedef enum : uint8_t {
  LORA_BW_007 = 0x00,
  LORA_BW_015 = 0x01,
  LORA_BW_031 = 0x02,
  LORA_BW_062 = 0x03,
  LORA_BW_125 = 0x04,
  LORA_BW_250 = 0x05,
  LORA_BW_500 = 0x06,
  LORA_BW_010 = 0x08,
  LORA_BW_020 = 0x09,
  LORA_BW_041 = 0x0A,
} RadioLoRaBandwidths_t;

typedef enum : uint8_t {
  LORA_CR_4_5 = 0x01,
  LORA_CR_4_6 = 0x02,
  LORA_CR_4_7 = 0x03,
  LORA_CR_4_8 = 0x04,
} RadioLoRaCodingRates_t;

typedef enum : uint8_t {
  LORA_PACKET_VARIABLE_LENGTH = 0x00,
  LORA_PACKET_FIXED_LENGTH = 0x01,
  LORA_PACKET_EXPLICIT = LORA_PACKET_VARIABLE_LENGTH,
  LORA_PACKET_IMPLICIT = LORA_PACKET_FIXED_LENGTH,
} RadioLoRaPacketLengthsMode_t;

typedef enum : uint8_t {
  LORA_CRC_OFF = 0x00,
  LORA_CRC_ON = 0x01,
} RadioLoRaCrcModes_t;

typedef enum : uint8_t {
  LORA_IQ_NORMAL = 0x00,
  LORA_IQ_INVERTED = 0x01,
} RadioLoRaIQModes_t;

typedef enum : uint8_t {
  RADIO_RAMP_10_US = 0x00,
  RADIO_RAMP_20_US = 0x01,
  RADIO_RAMP_40_US = 0x02,
  RADIO_RAMP_80_US = 0x03,
  RADIO_RAMP_200_US = 0x04,
  RADIO_RAMP_800_US = 0x05,
  RADIO_RAMP_1700_US = 0x06,
  RADIO_RAMP_3400_US = 0x07,
} RadioRampTimes_t;

typedef enum : uint8_t {
  TCXO_CTRL_1_6V = 0x00,
  TCXO_CTRL_1_7V = 0x01,
  TCXO_CTRL_1_8V = 0x02,
  TCXO_CTRL_2_2V = 0x03,
  TCXO_CTRL_2_4V = 0x04,
  TCXO_CTRL_2_7V = 0x05,
  TCXO_CTRL_3_0V = 0x06,
  TCXO_CTRL_3_3V = 0x07,
} RadioTcxoCtrlVoltage_t;

typedef enum : uint8_t {
  STDBY_RC = 0x00,
  STDBY_XOSC = 0x01,
} RadioStandbyModes_t;

typedef enum : uint8_t {
  USE_LDO = 0x00,
  USE_DCDC = 0x01,
} RadioRegulatorMode_t;

// What the driver believes the radio is doing.
typedef enum : uint8_t {
  MODE_SLEEP = 0x00,
  MODE_STDBY_RC,
  MODE_STDBY_XOSC,
  MODE_FS,
  MODE_TX,
  MODE_RX,
  MODE_RX_DC,
  MODE_CAD,
} RadioOperatingModes_t;

// Interrupt sources, one bit each in the radio's 16-bit status.
typedef enum : uint16_t {
  IRQ_RADIO_NONE = 0x0000,
  IRQ_TX_DONE = 0x0001,
  IRQ_RX_DONE = 0x0002,
  IRQ_PREAMBLE_DETECTED = 0x0004,
  IRQ_SYNCWORD_VALID = 0x0008,
  IRQ_HEADER_VALID = 0x0010,
  IRQ_HEADER_ERROR = 0x0020,
  IRQ_CRC_ERROR = 0x0040,
  IRQ_CAD_CLEAR = 0x0080,
  IRQ_CAD_DETECTED = 0x0100,
  IRQ_RX_TX_TIMEOUT = 0x0200,
  IRQ_LR_FHSS_HOP = 0x4000,
  IRQ_RADIO_ALL = 0xFFFF,
} RadioIrqMasks_t;

typedef void (*DioIrqHandler)(RadioIrqMasks_t radioIrq);

// The blocks a Calibrate command runs (0x7F: all seven).
typedef union {
  struct {
    uint8_t RC64KEnable : 1;
    uint8_t RC13MEnable : 1;
    uint8_t PLLEnable : 1;
    uint8_t ADCPulseEnable : 1;
    uint8_t ADCBulkNEnable : 1;
    uint8_t ADCBulkPEnable : 1;
    uint8_t ImgEnable : 1;
    uint8_t : 1;
  } Fields;
  uint8_t Value;
} CalibrationParams_t;

typedef struct {
  RadioPacketTypes_t PacketType;
  struct {
    struct {
      uint32_t BitRate;
      uint32_t Fdev;
      uint8_t ModulationShaping;
      uint8_t Bandwidth;
    } Gfsk;
    struct {
      RadioLoRaSpreadingFactors_t SpreadingFactor;
      RadioLoRaBandwidths_t Bandwidth;
      RadioLoRaCodingRates_t CodingRate;
      uint8_t LowDatarateOptimize;
    } LoRa;
    struct {
      uint32_t BitRate;
      uint8_t ModulationShaping;
    } Bpsk;
  } Params;
} ModulationParams_t;

typedef struct {
  RadioPacketTypes_t PacketType;
  struct {
    struct {
      uint16_t PreambleLength;
      uint8_t PreambleMinDetect;
      uint8_t SyncWordLength;
      uint8_t AddrComp;
      uint8_t HeaderType;
      uint8_t PayloadLength;
      uint8_t CrcLength;
      uint8_t DcFree;
    } Gfsk;
    struct {
      uint8_t PayloadLength;
    } Bpsk;
    struct {
      uint16_t PreambleLength;
      RadioLoRaPacketLengthsMode_t HeaderType;
      uint8_t PayloadLength;
      RadioLoRaCrcModes_t CrcMode;
      RadioLoRaIQModes_t InvertIQ;
    } LoRa;
  } Params;
} PacketParams_t;

// PA of a transmission, as SUBGRF_SetRfTxPower chooses it.
#define RFO_LP 1U
#define RFO_HP 2U

typedef enum : uint8_t {
  RFSWITCH_RX = 0,
  RFSWITCH_TX = 1,
} RFSwitch_TypeDef;

// DC-DC drive strength, bits 2:1 of SUBGHZ_SMPSC2R.
#define SMPS_DRV_20 0x00U
#define SMPS_DRV_40 0x02U
#define SMPS_DRV_60 0x04U
#define SMPS_DRV_100 0x06U
#define SMPS_DRV_MASK 0x06U

#define SMPS_CLK_DET_ENABLE 0x40U

#define LORA_MAC_PRIVATE_SYNCWORD 0x1424U
#define LORA_MAC_PUBLIC_SYNCWORD 0x3444U

// ---- radio registers ---------------------------------------------------------

#define REG_LR_SYNCWORD 0x0740U
#define SUBGHZ_LSYNCRH 0x0740U
#define SUBGHZ_LSYNCRL 0x0741U
#define SUBGHZ_LIQPOLR 0x0736U
#define SUBGHZ_SDCFG0R 0x0889U
#define REG_TX_CLAMP 0x08D8U
#define REG_ANA_LNA 0x08E2U
#define REG_ANA_MIXER 0x08E5U
#define REG_OCP 0x08E7U
#define REG_XTA_TRIM 0x0911U
#define REG_XTB_TRIM 0x0912U
#define SUBGHZ_SMPSC0R 0x0916U
#define REG_DRV_CTRL 0x091FU
#define SUBGHZ_SMPSC2R 0x0923U
#define RANDOM_NUMBER_GENERATORBASEADDR 0x0819U

// ---- operations ----------------------------------------------------------------

// Registers dioIrq (a null pointer keeps the one registered before), brings
// the radio bus up and the radio to a calibrated standby.
void SUBGRF_Init(DioIrqHandler dioIrq);

uint8_t SUBGRF_ReadRegister(uint16_t address);
void SUBGRF_WriteRegister(uint16_t address, uint8_t value);
void SUBGRF_ReadRegisters(uint16_t address, uint8_t *buffer, uint16_t size);
void SUBGRF_WriteRegisters(uint16_t address, uint8_t *buffer, uint16_t size);
void SUBGRF_WriteBuffer(uint8_t offset, uint8_t *buffer, uint8_t size);
void SUBGRF_ReadBuffer(uint8_t offset, uint8_t *buffer, uint8_t size);

void SUBGRF_SetStandby(RadioStandbyModes_t standbyConfig);
void SUBGRF_SetTcxoMode(RadioTcxoCtrlVoltage_t tcxoVoltage, uint32_t timeout);
void SUBGRF_Calibrate(CalibrationParams_t calibParam);
void SUBGRF_CalibrateImage(uint32_t freq);
void SUBGRF_SetRegulatorMode(void);
void Radio_SMPS_Set(uint8_t level);
void SUBGRF_SetBufferBaseAddress(uint8_t txBaseAddress, uint8_t rxBaseAddress);
// The radio's frequency word (steps of XTAL_FREQ / 2^25 Hz) for a frequency in Hz.
uint32_t SUBGRF_FrequencyWord(uint32_t frequency);
void SUBGRF_SetRfFrequency(uint32_t frequency);
// Chooses the PA from the board's answers; returns RFO_LP or RFO_HP.
uint8_t SUBGRF_SetRfTxPower(int8_t power);
void SUBGRF_SetTxParams(uint8_t paSelect, int8_t power, RadioRampTimes_t rampTime);
void SUBGRF_SetStopRxTimerOnPreambleDetect(bool enable);
void SUBGRF_SetPacketType(RadioPacketTypes_t packetType);
RadioPacketTypes_t SUBGRF_GetPacketType(void);
void SUBGRF_SetModulationParams(ModulationParams_t *modulationParams);
void SUBGRF_SetPacketParams(PacketParams_t *packetParams);
void SUBGRF_SetDioIrqParams(uint16_t irqMask, uint16_t dio1Mask, uint16_t dio2Mask, uint16_t dio3Mask);
uint16_t SUBGRF_GetIrqStatus(void);
void SUBGRF_ClearIrqStatus(uint16_t irq);
void SUBGRF_SetSwitch(uint8_t paSelect, RFSwitch_TypeDef rxtx);
void SUBGRF_SetPayload(uint8_t *payload, uint8_t size);
// Copies the payload into the radio's buffer at offset 0 and starts the
// transmission; returns once the radio has taken the command.
void SUBGRF_SendPayload(uint8_t *payload, uint8_t size, uint32_t timeout);
void SUBGRF_SetTx(uint32_t timeout);
// timeout in 15.625 us steps; 0xFFFFFF: continuous reception.
void SUBGRF_SetRx(uint32_t timeout);
uint32_t SUBGRF_GetRandom(void);
RadioOperatingModes_t SUBGRF_GetOperatingMode(void);
