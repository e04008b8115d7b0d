// Radio bus services: commands, registers and data buffer of the integrated
// sub-GHz radio over SUBGHZSPI, and its interrupt.
//
// Every operation first waits (bounded, without the tick: callers may have
// interrupts masked) for the radio's busy line to drop, then runs one
// chip-select window. A radio that stays busy, or a bus that never answers,
// gives HAL_ERROR instead of a hang.
#pragma once
#include "stm32wlxx_hal_def.h"

// SCK = PCLK3 / 2^(n+1), as placed in SUBGHZSPI_CR1.BR.
#define SUBGHZSPI_BAUDRATEPRESCALER_2 (0x0U << SPI_CR1_BR_Pos)
#define SUBGHZSPI_BAUDRATEPRESCALER_4 (0x1U << SPI_CR1_BR_Pos)
#define SUBGHZSPI_BAUDRATEPRESCALER_8 (0x2U << SPI_CR1_BR_Pos)
#define SUBGHZSPI_BAUDRATEPRESCALER_16 (0x3U << SPI_CR1_BR_Pos)
#define SUBGHZSPI_BAUDRATEPRESCALER_32 (0x4U << SPI_CR1_BR_Pos)
#define SUBGHZSPI_BAUDRATEPRESCALER_64 (0x5U << SPI_CR1_BR_Pos)
#define SUBGHZSPI_BAUDRATEPRESCALER_128 (0x6U << SPI_CR1_BR_Pos)
#define SUBGHZSPI_BAUDRATEPRESCALER_256 (0x7U << SPI_CR1_BR_Pos)

// Bounds of the bus waits, in milliseconds of polling at SystemCoreClock.
#define SUBGHZ_BUSY_TIMEOUT_MS 20U
#define SUBGHZ_RFRST_TIMEOUT_MS 10U

#define HAL_SUBGHZ_ERROR_NONE 0x0U
#define HAL_SUBGHZ_ERROR_TIMEOUT 0x1U  // SPI flag never came
#define HAL_SUBGHZ_ERROR_RF_BUSY 0x2U  // radio stayed busy

// Command opcodes of the radio.
typedef enum {
  RADIO_CLR_IRQSTATUS = 0x02,
  RADIO_CLR_ERROR = 0x07,
  RADIO_CFG_DIOIRQ = 0x08,
  RADIO_SET_STANDBY = 0x80,
  RADIO_SET_RX = 0x82,
  RADIO_SET_TX = 0x83,
  RADIO_SET_SLEEP = 0x84,
  RADIO_SET_RFFREQUENCY = 0x86,
  RADIO_SET_CADPARAMS = 0x88,
  RADIO_CALIBRATE = 0x89,
  RADIO_SET_PACKETTYPE = 0x8A,
  RADIO_SET_MODULATIONPARAMS = 0x8B,
  RADIO_SET_PACKETPARAMS = 0x8C,
  RADIO_SET_TXPARAMS = 0x8E,
  RADIO_SET_BUFFERBASEADDRESS = 0x8F,
  RADIO_SET_TXFALLBACKMODE = 0x93,
  RADIO_SET_RXDUTYCYCLE = 0x94,
  RADIO_SET_PACONFIG = 0x95,
  RADIO_SET_REGULATORMODE = 0x96,
  RADIO_SET_TCXOMODE = 0x97,
  RADIO_CALIBRATEIMAGE = 0x98,
  RADIO_SET_RFSWITCHMODE = 0x9D,
  RADIO_SET_STOPRXTIMERONPREAMBLE = 0x9F,
  RADIO_SET_LORASYMBTIMEOUT = 0xA0,
  RADIO_SET_FS = 0xC1,
  RADIO_SET_CAD = 0xC5,
  RADIO_SET_TXCONTINUOUSWAVE = 0xD1,
  RADIO_SET_TXCONTINUOUSPREAMBLE = 0xD2,
} SUBGHZ_RadioSetCmd_t;

typedef enum {
  RADIO_GET_STATUS = 0xC0,
  RADIO_GET_IRQSTATUS = 0x12,
  RADIO_GET_RXBUFFERSTATUS = 0x13,
  RADIO_GET_PACKETSTATUS = 0x14,
  RADIO_GET_RSSIINST = 0x15,
  RADIO_GET_STATS = 0x10,
  RADIO_GET_ERROR = 0x17,
} SUBGHZ_RadioGetCmd_t;

// Bus framing opcodes.
#define SUBGHZ_RADIO_WRITE_REGISTER 0x0DU
#define SUBGHZ_RADIO_READ_REGISTER 0x1DU
#define SUBGHZ_RADIO_WRITE_BUFFER 0x0EU
#define SUBGHZ_RADIO_READ_BUFFER 0x1EU

typedef enum {
  HAL_SUBGHZ_STATE_RESET = 0x00U,  // never initialised: Init resets and wakes the radio
  HAL_SUBGHZ_STATE_READY = 0x01U,
  HAL_SUBGHZ_STATE_BUSY = 0x02U,  // a bus transaction is running
} HAL_SUBGHZ_StateTypeDef;

typedef enum {
  SUBGHZ_DEEP_SLEEP_DISABLE = 0x00U,
  SUBGHZ_DEEP_SLEEP_ENABLE = 0x01U,  // asleep: the next operation wakes it first
} SUBGHZ_DeepSleepTypeDef;

typedef enum {
  HAL_SUBGHZ_CAD_CLEAR = 0x00U,
  HAL_SUBGHZ_CAD_DETECTED = 0x01U,
} HAL_SUBGHZ_CadStatusTypeDef;

typedef struct {
  uint32_t BaudratePrescaler;  // SUBGHZSPI_BAUDRATEPRESCALER_x
} SUBGHZ_InitTypeDef;

typedef struct {
  SUBGHZ_InitTypeDef Init;
  volatile SUBGHZ_DeepSleepTypeDef DeepSleep;
  volatile HAL_SUBGHZ_StateTypeDef State;
  volatile uint32_t ErrorCode;
} SUBGHZ_HandleTypeDef;

#ifdef __cplusplus
extern "C" {
#endif

// First call (State RESET): HAL_SUBGHZ_MspInit, radio released from reset
// (HAL_ERROR if it stays there), its interrupt line unmasked, the radio woken
// from its post-reset sleep. Every call: the bus with BaudratePrescaler, read
// back: HAL_ERROR if the bus did not keep those settings and its enable.
HAL_StatusTypeDef HAL_SUBGHZ_Init(SUBGHZ_HandleTypeDef *hsubghz);

// Opcode then size parameter bytes.
HAL_StatusTypeDef HAL_SUBGHZ_ExecSetCmd(SUBGHZ_HandleTypeDef *hsubghz, SUBGHZ_RadioSetCmd_t Command, uint8_t *pBuffer,
                                        uint16_t Size);
// Opcode, one byte whose answer is the radio status, then size answer bytes.
HAL_StatusTypeDef HAL_SUBGHZ_ExecGetCmd(SUBGHZ_HandleTypeDef *hsubghz, SUBGHZ_RadioGetCmd_t Command, uint8_t *pBuffer,
                                        uint16_t Size);
HAL_StatusTypeDef HAL_SUBGHZ_WriteRegisters(SUBGHZ_HandleTypeDef *hsubghz, uint16_t Address, uint8_t *pBuffer,
                                            uint16_t Size);
HAL_StatusTypeDef HAL_SUBGHZ_ReadRegisters(SUBGHZ_HandleTypeDef *hsubghz, uint16_t Address, uint8_t *pBuffer,
                                           uint16_t Size);
HAL_StatusTypeDef HAL_SUBGHZ_WriteRegister(SUBGHZ_HandleTypeDef *hsubghz, uint16_t Address, uint8_t Value);
HAL_StatusTypeDef HAL_SUBGHZ_ReadRegister(SUBGHZ_HandleTypeDef *hsubghz, uint16_t Address, uint8_t *pValue);
HAL_StatusTypeDef HAL_SUBGHZ_WriteBuffer(SUBGHZ_HandleTypeDef *hsubghz, uint8_t Offset, uint8_t *pBuffer,
                                         uint16_t Size);
HAL_StatusTypeDef HAL_SUBGHZ_ReadBuffer(SUBGHZ_HandleTypeDef *hsubghz, uint8_t Offset, uint8_t *pBuffer, uint16_t Size);

// Reads and clears the radio's interrupt status, then one callback per set
// bit, in bit order.
void HAL_SUBGHZ_IRQHandler(SUBGHZ_HandleTypeDef *hsubghz);

void HAL_SUBGHZ_MspInit(SUBGHZ_HandleTypeDef *hsubghz);
void HAL_SUBGHZ_TxCpltCallback(SUBGHZ_HandleTypeDef *hsubghz);            // bit 0
void HAL_SUBGHZ_RxCpltCallback(SUBGHZ_HandleTypeDef *hsubghz);            // bit 1
void HAL_SUBGHZ_PreambleDetectedCallback(SUBGHZ_HandleTypeDef *hsubghz);  // bit 2
void HAL_SUBGHZ_SyncWordValidCallback(SUBGHZ_HandleTypeDef *hsubghz);     // bit 3
void HAL_SUBGHZ_HeaderValidCallback(SUBGHZ_HandleTypeDef *hsubghz);       // bit 4
void HAL_SUBGHZ_HeaderErrorCallback(SUBGHZ_HandleTypeDef *hsubghz);       // bit 5
void HAL_SUBGHZ_CRCErrorCallback(SUBGHZ_HandleTypeDef *hsubghz);          // bit 6
// bit 7 (CAD done) and/or bit 8 (CAD detected): one call, DETECTED if bit 8.
void HAL_SUBGHZ_CADStatusCallback(SUBGHZ_HandleTypeDef *hsubghz, HAL_SUBGHZ_CadStatusTypeDef cadstatus);
void HAL_SUBGHZ_RxTxTimeoutCallback(SUBGHZ_HandleTypeDef *hsubghz);  // bit 9
void HAL_SUBGHZ_LrFhssHopCallback(SUBGHZ_HandleTypeDef *hsubghz);    // bit 14

#ifdef __cplusplus
}
#endif
