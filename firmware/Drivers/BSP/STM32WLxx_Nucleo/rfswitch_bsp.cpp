#include "rfswitch_bsp.h"

#include <string.h>

// The board's answers are chosen at build time (CONFIG_BOARD_*); the two
// boards shipped differ only in the radio's reference clock.
#if VANTOREL_BOARD_TCXO
#define BOARD_TCXO RADIO_CONF_TCXO_SUPPORTED
#else
#define BOARD_TCXO RADIO_CONF_TCXO_NOT_SUPPORTED
#endif
#if VANTOREL_BOARD_DCDC
#define BOARD_DCDC RADIO_CONF_DCDC_SUPPORTED
#else
#define BOARD_DCDC RADIO_CONF_DCDC_NOT_SUPPORTED
#endif

int32_t BSP_RADIO_Init(void) {
  GPIO_InitTypeDef gpio;
  memset(&gpio, 0, sizeof gpio);

  RF_SW_CTRL1_GPIO_CLK_ENABLE();
  RF_SW_CTRL2_GPIO_CLK_ENABLE();

  gpio.Pin = RF_SW_CTRL1_PIN;
  gpio.Mode = GPIO_MODE_OUTPUT_PP;
  gpio.Pull = GPIO_NOPULL;
  gpio.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  gpio.Alternate = 0;
  HAL_GPIO_Init(RF_SW_CTRL1_GPIO_PORT, &gpio);
  gpio.Pin = RF_SW_CTRL2_PIN;
  HAL_GPIO_Init(RF_SW_CTRL2_GPIO_PORT, &gpio);

  HAL_GPIO_WritePin(RF_SW_CTRL2_GPIO_PORT, RF_SW_CTRL2_PIN, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(RF_SW_CTRL1_GPIO_PORT, RF_SW_CTRL1_PIN, GPIO_PIN_RESET);
  return BSP_ERROR_NONE;
}

int32_t BSP_RADIO_DeInit(void) {
  HAL_GPIO_WritePin(RF_SW_CTRL1_GPIO_PORT, RF_SW_CTRL1_PIN, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(RF_SW_CTRL2_GPIO_PORT, RF_SW_CTRL2_PIN, GPIO_PIN_RESET);
  HAL_GPIO_DeInit(RF_SW_CTRL1_GPIO_PORT, RF_SW_CTRL1_PIN);
  HAL_GPIO_DeInit(RF_SW_CTRL2_GPIO_PORT, RF_SW_CTRL2_PIN);
  return BSP_ERROR_NONE;
}

int32_t BSP_RADIO_ConfigRFSwitch(BSP_RADIO_Switch_TypeDef Config) {
  GPIO_PinState ctrl1, ctrl2;
  switch (Config) {
    case RADIO_SWITCH_OFF: ctrl1 = GPIO_PIN_RESET, ctrl2 = GPIO_PIN_RESET; break;
    case RADIO_SWITCH_RX: ctrl1 = GPIO_PIN_SET, ctrl2 = GPIO_PIN_RESET; break;
    case RADIO_SWITCH_RFO_LP: ctrl1 = GPIO_PIN_SET, ctrl2 = GPIO_PIN_SET; break;
    case RADIO_SWITCH_RFO_HP: ctrl1 = GPIO_PIN_RESET, ctrl2 = GPIO_PIN_SET; break;
    default: return BSP_ERROR_NONE;  // not a position of this switch: lines untouched
  }
  HAL_GPIO_WritePin(RF_SW_CTRL1_GPIO_PORT, RF_SW_CTRL1_PIN, ctrl1);
  HAL_GPIO_WritePin(RF_SW_CTRL2_GPIO_PORT, RF_SW_CTRL2_PIN, ctrl2);
  return BSP_ERROR_NONE;
}

int32_t BSP_RADIO_GetTxConfig(void) { return RADIO_CONF_RFO_HP; }

int32_t BSP_RADIO_IsTCXO(void) { return BOARD_TCXO; }

int32_t BSP_RADIO_IsDCDC(void) { return BOARD_DCDC; }

int32_t BSP_RADIO_GetRFOMaxPowerConfig(BSP_RADIO_RFOMaxPowerConfig_TypeDef Config) {
  return Config == RADIO_RFO_LP_MAXPOWER ? RADIO_CONF_RFO_LP_MAX_15_dBm : CONFIG_BOARD_RFO_HP_MAX_POWER;
}
