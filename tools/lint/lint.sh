#!/usr/bin/env bash
# The lint gate: cppcheck and clang-tidy over the firmware and the tools,
# with the checks chosen in this folder (cppcheck-suppressions.txt,
# clang-tidy.yaml). The firmware is checked as it is built for the chip
# (arm-none-eabi, newlib's headers), once per profile and board; the tools
# as host C++. Prints every finding and a summary; exit status 0 with no
# findings, 1 with any or when a checker is missing or cannot run (a gate
# that could not look has failed), 2 for bad usage.
#
# usage: tools/lint/lint.sh [-j N]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
case ${1:-} in
  -j) jobs=${2:?-j needs a number}; shift 2 ;;
  -j*) jobs=${1#-j}; shift ;;
esac
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "lint: -j needs a positive number, not '$jobs'" >&2; exit 2; }
[[ $# -eq 0 ]] || { echo "usage: $0 [-j N]" >&2; exit 2; }
for tool in cppcheck clang-tidy; do
  command -v $tool >/dev/null 2>&1 || { echo "lint: $tool not found (./vantorel lint installs it)" >&2; exit 1; }
done
newlib=/usr/lib/arm-none-eabi/include
[[ -d $newlib ]] || { echo "lint: newlib's headers not found in $newlib (libnewlib-arm-none-eabi)" >&2; exit 1; }

fw=$top/firmware
fw_inc=(-I"$fw/Core/Inc" -I"$fw/Drivers/CMSIS/Include" -I"$fw/Drivers/STM32WLxx_HAL_Driver/Inc"
  -I"$fw/Drivers/STM32WLxx_HAL_Driver/Src" -I"$fw/Drivers/Radio" -I"$fw/Drivers/BSP/STM32WLxx_Nucleo" -I"$fw/UTIL")
mapfile -t fw_src < <(find "$fw" -name '*.cpp' | sort)
mapfile -t tools_src < <(find "$top/tools" "$top/lib" -name '*.cpp' | sort)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The two ends of the variant space, each with its generated configuration
# header: every #if on profile or board is seen both ways.
configs=()
for v in 3p-tcxo 1p-notcxo; do
  /usr/bin/python3 "$top/cmake/kconfig.py" configure --defconfig "$top/configs/${v}_defconfig" --out "$out/kconfig-$v" ||
    { echo "lint: cannot generate the $v configuration" >&2; exit 1; }
  configs+=("-I$out/kconfig-$v")
done

# cppcheck: its warning, style, performance and portability checks (errors
# are always on). A checker that cannot run is a failure, never a pass.
broken=0
grep -vE '^[[:space:]]*(#|$)' "$here/cppcheck-suppressions.txt" >"$out/suppressions"
for i in "${!configs[@]}"; do
  # shellcheck disable=SC2086
  if ! cppcheck --enable=warning,style,performance,portability --std=c++17 --language=c++ --inline-suppr --quiet \
    -j "$jobs" --suppressions-list="$out/suppressions" "${fw_inc[@]}" -I"$top/lib/frames/include" -I"$top/lib/imageconfig/include" -I"$top/sim/include" \
    ${configs[$i]} --template='{file}:{line}:{column}: {severity}: {message} [cppcheck-{id}]' \
    "$fw" "$top/tools" "$top/lib" 2>"$out/cppcheck.$i" >"$out/cppcheck.out.$i"; then
    echo "lint: cppcheck failed:" >&2
    cat "$out/cppcheck.out.$i" "$out/cppcheck.$i" >&2
    broken=1
  fi
done

# clang-tidy, one process per file and configuration.
tidy_chip=(--target=arm-none-eabi -mcpu=cortex-m4 -mthumb -mfloat-abi=soft -std=c++17 -fno-exceptions -fno-rtti
  -isystem "$newlib" "${fw_inc[@]}")
{
  for i in "${!configs[@]}"; do
    for f in "${fw_src[@]}"; do printf 'chip %s %s\n' "$i" "$f"; done
  done
  for f in "${tools_src[@]}"; do printf 'host 0 %s\n' "$f"; done
} >"$out/jobs"
run_tidy() {  # kind config file
  if [[ $1 == chip ]]; then
    # shellcheck disable=SC2086
    clang-tidy --quiet --config-file="$here/clang-tidy.yaml" "$3" -- "${tidy_chip[@]}" ${configs[$2]}
  else
    clang-tidy --quiet --config-file="$here/clang-tidy.yaml" "$3" -- -std=c++17 -I"$top/lib/frames/include" -I"$top/lib/imageconfig/include" -I"$top/sim/include"
  fi
}
export -f run_tidy
export here top out
tidy_chip_s=$(printf '%q ' "${tidy_chip[@]}")
configs_s=$(printf '%q ' "${configs[@]}")
# clang-tidy exits non-zero on a source it cannot parse, which also prints
# an error: line; findings alone leave it at 0 (WarningsAsErrors is empty).
if ! xargs -P "$jobs" -L 1 bash -c 'eval "tidy_chip=($1)"; eval "configs=($2)"; shift 2; run_tidy "$@"' _ \
  "$tidy_chip_s" "$configs_s" <"$out/jobs" >"$out/tidy" 2>"$out/tidy.err"; then
  grep -q ': error:' "$out/tidy" "$out/tidy.err" || { echo "lint: clang-tidy failed:" >&2; cat "$out/tidy.err" >&2; broken=1; }
fi

# A finding is one "file:line:col: severity: text [check]" line; the same
# finding seen in several configurations or through several includes counts once.
grep -hE '^[^ ]+:[0-9]+:[0-9]+: (warning|error|style|performance|portability|information):' \
  "$out"/cppcheck.* "$out/tidy" "$out/tidy.err" | sed "s|^$top/||" | sort -u >"$out/findings"
n_cpp=$(grep -c '\[cppcheck-' "$out/findings")
n_tidy=$(($(wc -l <"$out/findings") - n_cpp))
cat "$out/findings"
echo "lint: ${#fw_src[@]} firmware and ${#tools_src[@]} tools sources, ${#configs[@]} configurations: $n_cpp cppcheck and $n_tidy clang-tidy findings"
((broken == 0)) || exit 1
[[ -s $out/findings ]] && exit 1
exit 0
