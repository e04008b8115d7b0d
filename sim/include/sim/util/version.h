// The version of this tree, the one every program's --version prints: the
// repository's description (tag or commit), taken when the program was built.
#pragma once

#include "vantorel_version.h"

namespace sim {

inline constexpr const char *version = VANTOREL_VERSION;

}  // namespace sim
