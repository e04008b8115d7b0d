// The version of this tree, the one every program's --version prints: the
// repository's description (tag or commit), taken when the program was built.
#pragma once

namespace sim {

// Defined in the one source the build writes (cmake/version.cmake), so that
// a new commit recompiles that object alone.
extern const char version[];

}  // namespace sim
