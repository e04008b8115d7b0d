// Settings of the radio driver that depend on the board around the radio.
#pragma once

#include <stdint.h>

#include "stm32wlxx_hal.h"
#include "subghz.h"
#include "util_mem.h"

#define XTAL_FREQ 32000000UL
// Crystal trim loaded into both trim registers when the board has no TCXO.
#define XTAL_DEFAULT_CAP_VALUE 0x20
#define TCXO_CTRL_VOLTAGE TCXO_CTRL_1_7V
// TCXO start-up time in ms (the radio counts it in 15.625 us steps).
#define RF_WAKEUP_TIME 1U
#define DCDC_ENABLE 1U
#define SMPS_DRIVE_SETTING_DEFAULT SMPS_DRV_40
#define SMPS_DRIVE_SETTING_MAX SMPS_DRV_60

// Bringing up the radio bus is the board's job.
#define RADIO_INIT MX_SUBGHZ_Init

// A radio interrupt must not split a bus transfer; whatever mask the caller
// had is put back, so these nest inside code that already masked.
#define CRITICAL_SECTION_BEGIN() UTILS_ENTER_CRITICAL_SECTION()
#define CRITICAL_SECTION_END() UTILS_EXIT_CRITICAL_SECTION()

#define RADIO_DELAY_MS HAL_Delay
#define RADIO_MEMSET8 UTIL_MEM_set_8
#define RADIO_MEMCPY8 UTIL_MEM_cpy_8
