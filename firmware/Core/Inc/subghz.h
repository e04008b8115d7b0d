// The radio bus (SUBGHZSPI at 48 MHz / 4 = 12 MHz) and its interrupt.
#pragma once
#include "main.h"

#ifdef __cplusplus
extern "C" {
#endif

extern SUBGHZ_HandleTypeDef hsubghz;

// Called by the start-up sequence and again by the radio driver; the second
// call only re-applies the bus settings.
void MX_SUBGHZ_Init(void);

#ifdef __cplusplus
}
#endif
