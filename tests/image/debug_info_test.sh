#!/usr/bin/env bash
# Debug information costs the chip nothing: the image built without it has
# the same .bin and .hex as the default one, which carries full line and
# type information for our own sources. The debug build has a tree and image
# names of its own. One variant, built twice more in a scratch folder.
#
# usage: debug_info_test.sh <source top> <target dir of the default builds>
set -uo pipefail

top=$1 target=$2
ref=$target/3p-tcxo/firmware
[[ -f $ref/vantorel.elf ]] || { echo "SKIP: no default image in $ref (./vantorel build)"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
jobs=${JOBS:-2}

# The same configuration as the front door's, without debug information.
cmake -S "$top" -B "$scratch/plain" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-none-eabi.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DVANTOREL_PROFILE=three_phase -DVANTOREL_BOARD=tcxo \
  -DVANTOREL_DEBUG_INFO=OFF >/dev/null || exit 1
cmake --build "$scratch/plain" -j "$jobs" >/dev/null || exit 1
plain=$scratch/plain/firmware

lines() { arm-none-eabi-objdump --dwarf=decodedline "$1" 2>/dev/null | grep -c 'main\.cpp'; }
[[ $(lines "$ref/vantorel.elf") -gt 50 ]] || fail "the default image has no line table for main.cpp"
[[ $(lines "$plain/vantorel.elf") -eq 0 ]] || fail "VANTOREL_DEBUG_INFO=OFF still carries our line tables"
for f in vantorel.bin vantorel.hex; do
  cmp -s "$ref/$f" "$plain/$f" || fail "$f differs with and without debug information"
done

# What a debugger user types first.
out=$(gdb-multiarch -nx -batch -ex 'info line main' -ex 'info line HAL_SUBGHZ_Init' "$ref/vantorel.elf" 2>&1)
[[ $out == *'of "'*'/firmware/Core/Src/main.cpp" starts at address'* ]] || fail "gdb: $out"
[[ $out == *'stm32wlxx_hal_subghz.cpp" starts at address'* ]] || fail "gdb: $out"
# A type from our own headers, not only lines.
out=$(gdb-multiarch -nx -batch -ex 'ptype SUBGHZ_HandleTypeDef' "$ref/vantorel.elf" 2>&1)
[[ $out == *DeepSleep* ]] || fail "gdb has no type information: $out"

# The debug build through the front door: its own tree and names, less
# optimised, and still the image its note says. The scratch tree is this
# test's own to build, also when the suite runs on what is built already
# (VANTOREL_NO_BUILD=1).
env -u VANTOREL_NO_BUILD VANTOREL_BUILD_DIR="$scratch/fd" JOBS="$jobs" "$top/vantorel" build --debug >/dev/null 2>"$scratch/err" ||
  { cat "$scratch/err"; fail "./vantorel build --debug failed"; }
dbg=$scratch/fd/target/3p-tcxo-debug/firmware
for f in vantorel-debug.elf vantorel-debug.bin vantorel-debug.hex vantorel-debug.map; do
  [[ -f $dbg/$f ]] || fail "the debug build made no $f"
done
[[ ! -e $scratch/fd/target/3p-tcxo ]] || fail "the debug build wrote into the default image's tree"
[[ ! -e $scratch/fd/host ]] || fail "the debug build built the host tree"
[[ $(lines "$dbg/vantorel-debug.elf") -gt 50 ]] || fail "the debug image has no line table for main.cpp"
cmp -s "$ref/vantorel.bin" "$dbg/vantorel-debug.bin" && fail "the debug image is the size-optimised one"
arm-none-eabi-readelf -p .note.vantorel "$dbg/vantorel-debug.elf" | grep -q 'variant=3p-tcxo profile=three_phase board=tcxo' || fail "the debug image says no variant"

((failures == 0))
