// The build's configuration (firmware/Kconfig, a defconfig of configs/ and
// any fragments), as the generated autoconf.h gives it, under the names the
// firmware's modules test. Every setting has a CONFIG_ symbol there; the
// modules take the ones they use into their own constants.
#pragma once

#include "autoconf.h"

#if defined(CONFIG_PROFILE_SINGLE_PHASE)
#define VANTOREL_SINGLE_PHASE 1
#else
#define VANTOREL_SINGLE_PHASE 0
#endif

#if defined(CONFIG_BOARD_TCXO)
#define VANTOREL_BOARD_TCXO 1
#else
#define VANTOREL_BOARD_TCXO 0
#endif

#if defined(CONFIG_BOARD_DCDC)
#define VANTOREL_BOARD_DCDC 1
#else
#define VANTOREL_BOARD_DCDC 0
#endif
