#include "rbi_bridge.h"

#include "rfswitch_bsp.h"

static_assert(RBI_CONF_RFO_LP_HP == RADIO_CONF_RFO_LP_HP && RBI_CONF_RFO_LP == RADIO_CONF_RFO_LP &&
                  RBI_CONF_RFO_HP == RADIO_CONF_RFO_HP,
              "transmit configuration codes pass through unchanged");
static_assert(RBI_SWITCH_RFO_HP == static_cast<int>(RADIO_SWITCH_RFO_HP) &&
                  RBI_SWITCH_RFO_LP == static_cast<int>(RADIO_SWITCH_RFO_LP) &&
                  RBI_SWITCH_RX == static_cast<int>(RADIO_SWITCH_RX) &&
                  RBI_SWITCH_OFF == static_cast<int>(RADIO_SWITCH_OFF),
              "switch positions pass through unchanged");

int32_t RBI_Init(void) { return BSP_RADIO_Init(); }

int32_t RBI_DeInit(void) { return BSP_RADIO_DeInit(); }

int32_t RBI_ConfigRFSwitch(RBI_Switch_TypeDef Config) {
  return BSP_RADIO_ConfigRFSwitch(static_cast<BSP_RADIO_Switch_TypeDef>(Config));
}

int32_t RBI_GetTxConfig(void) { return BSP_RADIO_GetTxConfig(); }

int32_t RBI_IsTCXO(void) { return BSP_RADIO_IsTCXO(); }

int32_t RBI_IsDCDC(void) { return BSP_RADIO_IsDCDC(); }

int32_t RBI_GetRFOMaxPowerConfig(RBI_RFOMaxPowerConfig_TypeDef Config) {
  return BSP_RADIO_GetRFOMaxPowerConfig(static_cast<BSP_RADIO_RFOMaxPowerConfig_TypeDef>(Config));
}
