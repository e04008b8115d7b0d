# Checked builds of the host tree, each in a build tree of its own
# (./vantorel test --sanitize, ./vantorel fuzz).
option(VANTOREL_SANITIZE "Build the host tree with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VANTOREL_FUZZ "Build the fuzz targets (clang and its libFuzzer runtime)" OFF)

set(VANTOREL_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

if(VANTOREL_SANITIZE OR VANTOREL_FUZZ)
  add_compile_options(${VANTOREL_SANITIZERS})
  add_link_options(-fsanitize=address,undefined)
endif()

if(VANTOREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTOREL_FUZZ needs clang for C and C++ (CC=clang CXX=clang++)")
  endif()
  # Coverage feedback from everything the targets reach, the firmware objects
  # included; only the targets themselves link the fuzzing engine.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A shared object is linked with every symbol resolved, except where clang's
# sanitizer runtime lives only in the executable that loads it.
set(VANTOREL_SHLIB_DEFS -Wl,--no-undefined)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (VANTOREL_SANITIZE OR VANTOREL_FUZZ))
  set(VANTOREL_SHLIB_DEFS "")
endif()

# lld links the host tree's programs and shared objects (most of them the
# tests') in a fraction of the default linker's time; used when installed.
option(VANTOREL_LLD "Link the host tree with lld when it is installed" ON)
if(VANTOREL_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VANTOREL_HAVE_LLD)
  if(VANTOREL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
