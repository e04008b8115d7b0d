// Device family header: selects the STM32WLE5 register map.
#pragma once
#include "stm32wle5xx.h"
