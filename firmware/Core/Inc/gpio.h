// Board pins: LED low, every spare pin analog.
#pragma once
#include "main.h"

#ifdef __cplusplus
extern "C" {
#endif

void MX_GPIO_Init(void);

#ifdef __cplusplus
}
#endif
