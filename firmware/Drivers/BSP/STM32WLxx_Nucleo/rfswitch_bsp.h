// RF front end of the RAK3172 module: the two RF switch control lines and the
// fixed answers about the radio's surroundings (TCXO, DC-DC, PA paths).
#ifndef RAK3172_RADIO_H
#define RAK3172_RADIO_H

#include <stdint.h>

#include "node_config.h"
#include "stm32wlxx_hal.h"
#include "stm32wlxx_nucleo_errno.h"

// Switch positions. PB8 is written before PC13, so going from off to the
// high-power transmit position never passes through another position.
typedef enum : uint8_t {
  RADIO_SWITCH_OFF = 0,     // PB8 low,  PC13 low
  RADIO_SWITCH_RX = 1,      // PB8 high, PC13 low
  RADIO_SWITCH_RFO_LP = 2,  // PB8 high, PC13 high
  RADIO_SWITCH_RFO_HP = 3,  // PB8 low,  PC13 high
} BSP_RADIO_Switch_TypeDef;

typedef enum : uint8_t {
  RADIO_RFO_LP_MAXPOWER = 0,
  RADIO_RFO_HP_MAXPOWER = 1,
} BSP_RADIO_RFOMaxPowerConfig_TypeDef;

#define RADIO_CONF_RFO_LP_HP 0
#define RADIO_CONF_RFO_LP 1
#define RADIO_CONF_RFO_HP 2

#define RADIO_CONF_TCXO_NOT_SUPPORTED 0
#define RADIO_CONF_TCXO_SUPPORTED 1

#define RADIO_CONF_DCDC_NOT_SUPPORTED 0
#define RADIO_CONF_DCDC_SUPPORTED 1

#define RADIO_CONF_RFO_LP_MAX_15_dBm 15
#define RADIO_CONF_RFO_LP_MAX_14_dBm 14
#define RADIO_CONF_RFO_LP_MAX_10_dBm 10
#define RADIO_CONF_RFO_HP_MAX_22_dBm 22
#define RADIO_CONF_RFO_HP_MAX_20_dBm 20
#define RADIO_CONF_RFO_HP_MAX_17_dBm 17
#define RADIO_CONF_RFO_HP_MAX_14_dBm 14

#define RF_SW_CTRL1_PIN GPIO_PIN_8
#define RF_SW_CTRL1_GPIO_PORT GPIOB
#define RF_SW_CTRL1_GPIO_CLK_ENABLE() __HAL_RCC_GPIOB_CLK_ENABLE()
#define RF_SW_CTRL2_PIN GPIO_PIN_13
#define RF_SW_CTRL2_GPIO_PORT GPIOC
#define RF_SW_CTRL2_GPIO_CLK_ENABLE() __HAL_RCC_GPIOC_CLK_ENABLE()
// The TCXO is powered through the radio's own TCXO control; this line is
// named for the board's schematic only and never driven.
#define RF_TCXO_VCC_PIN GPIO_PIN_0
#define RF_TCXO_VCC_GPIO_PORT GPIOB
#define RF_TCXO_VCC_CLK_ENABLE() __HAL_RCC_GPIOB_CLK_ENABLE()

int32_t BSP_RADIO_Init(void);
int32_t BSP_RADIO_DeInit(void);
int32_t BSP_RADIO_ConfigRFSwitch(BSP_RADIO_Switch_TypeDef Config);
int32_t BSP_RADIO_GetTxConfig(void);
int32_t BSP_RADIO_IsTCXO(void);
int32_t BSP_RADIO_IsDCDC(void);
int32_t BSP_RADIO_GetRFOMaxPowerConfig(BSP_RADIO_RFOMaxPowerConfig_TypeDef Config);

#endif  // RAK3172_RADIO_H
