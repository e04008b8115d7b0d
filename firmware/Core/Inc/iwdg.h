// Independent watchdog: 32.768 s from the 32 kHz LSI, any refresh accepted.
#pragma once
#include "main.h"

#ifdef __cplusplus
extern "C" {
#endif

extern IWDG_HandleTypeDef hiwdg;

void MX_IWDG_Init(void);

#ifdef __cplusplus
}
#endif
