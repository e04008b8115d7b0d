#!/usr/bin/env bash
# The build's configuration: what Kconfig and the checks behind it refuse
# (with the setting's name, before anything is built), how fragments merge,
# and that each variant's defconfig is what savedefconfig makes of it.
# usage: config_test.sh SOURCE_DIR
set -uo pipefail

top=$1
tool=("/usr/bin/python3" "$top/cmake/kconfig.py")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each case: name | fragment lines (\n between) | exit status | what the
# tool must say (for 0: a line of the merged configuration).
cases=(
  "power above the PA|CONFIG_TX_OUTPUT_POWER=23|1|CONFIG_TX_OUTPUT_POWER=23: out of range -9 to 22"
  "power under a smaller PA|CONFIG_BOARD_RFO_HP_MAX_17=y\nCONFIG_TX_OUTPUT_POWER=20|1|out of range -9 to 17 (with CONFIG_BOARD_RFO_HP_MAX_POWER=17)"
  "frequency below the radio|CONFIG_RF_FREQUENCY=100000000|1|CONFIG_RF_FREQUENCY=100000000: out of range"
  "slave address 0|CONFIG_SENSOR_SLAVE_ADDRESS=0|1|CONFIG_SENSOR_SLAVE_ADDRESS=0: out of range 1 to 247"
  "SF11 at 125 kHz needs LDRO|CONFIG_LORA_SPREADING_FACTOR=11|1|CONFIG_LORA_SPREADING_FACTOR=11: out of range 5 to 10"
  "SF11 at 250 kHz|CONFIG_LORA_BW_250=y\nCONFIG_LORA_SPREADING_FACTOR=11|0|CONFIG_LORA_SPREADING_FACTOR=11"
  "narrow band without TCXO|# CONFIG_BOARD_TCXO is not set\nCONFIG_LORA_BW_062=y|1|CONFIG_LORA_BW_062=y: not available: it depends on CONFIG_BOARD_TCXO"
  "frame gap of the single-phase profile|CONFIG_PROFILE_SINGLE_PHASE=y\nCONFIG_FRAME_GAP_MS=900|1|CONFIG_FRAME_GAP_MS=900: has no effect: it depends on CONFIG_PROFILE_THREE_PHASE"
  "derived setting|CONFIG_LORA_BANDWIDTH=500000|1|CONFIG_LORA_BANDWIDTH=500000: cannot be set: it follows from other settings"
  "misspelt name|CONFIG_RF_FREQUENCE=868100000|1|undefined symbol RF_FREQUENCE"
  "not a number|CONFIG_REST_MS=5s|1|'5s' is invalid for REST_MS"
  "time-out shorter than the answer|CONFIG_SENSOR_BAUD_RATE=1200\nCONFIG_SENSOR_TIMEOUT=1000|1|CONFIG_SENSOR_TIMEOUT must be at least 1325 ms"
  "slow line with a time-out to match|CONFIG_SENSOR_BAUD_RATE=1200\nCONFIG_SENSOR_TIMEOUT=1400|0|CONFIG_SENSOR_BAUD_RATE=1200"
  "frame gap shorter than a frame|CONFIG_LORA_SPREADING_FACTOR=10\nCONFIG_FRAME_GAP_MS=300|1|CONFIG_FRAME_GAP_MS must be longer"
  "rest shorter than a frame|CONFIG_PROFILE_SINGLE_PHASE=y\nCONFIG_LORA_SPREADING_FACTOR=10\nCONFIG_REST_MS=300|1|CONFIG_REST_MS must be longer"
  "cycle past the watchdog|CONFIG_REST_MS=27000\nCONFIG_SENSOR_TIMEOUT=1500|1|the watchdog resets the node"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name lines want_rc want <<<"$c"
  printf '%b\n' "$lines" >"$scratch/frag.conf"
  out=$("${tool[@]}" show --defconfig "$top/configs/3p-tcxo_defconfig" --fragment "$scratch/frag.conf" 2>&1)
  rc=$?
  ((rc == want_rc)) || fail "$name: exit $rc, not $want_rc: $out"
  [[ $out == *"$want"* ]] || fail "$name: said: $out (wanted: $want)"
  # A refusal names where the value was given.
  ((want_rc == 0)) || [[ $out == *"frag.conf"* || $out == *"undefined"* || $out == *"invalid"* ]] ||
    fail "$name: the refusal does not name the fragment: $out"
done

# Later fragments win over earlier ones and over the defconfig.
printf 'CONFIG_REST_MS=7000\nCONFIG_RF_FREQUENCY=868100000\n' >"$scratch/a.conf"
printf 'CONFIG_REST_MS=9000\n' >"$scratch/b.conf"
out=$("${tool[@]}" show --defconfig "$top/configs/1p-notcxo_defconfig" --fragment "$scratch/a.conf" \
  --fragment "$scratch/b.conf" 2>&1)
for want in CONFIG_REST_MS=9000 CONFIG_RF_FREQUENCY=868100000 CONFIG_PROFILE_SINGLE_PHASE=y CONFIG_BOARD_TCXO=n; do
  grep -qx "$want" <<<"$out" || fail "merge: no line $want in: $out"
done

# A defconfig holds only what differs from the defaults, so savedefconfig
# gives it back unchanged; and the defaults are the node as it ships.
for v in 3p-tcxo 3p-notcxo 1p-tcxo 1p-notcxo; do
  out=$("${tool[@]}" savedefconfig --defconfig "$top/configs/${v}_defconfig" 2>&1)
  [[ $out == "$(cat "$top/configs/${v}_defconfig")" ]] || fail "$v: savedefconfig gives: $out"
  out=$("${tool[@]}" show --defconfig "$top/configs/${v}_defconfig" 2>&1)
  [[ $(head -1 <<<"$out") == "variant=$v "* ]] || fail "$v: the configuration is $(head -1 <<<"$out")"
done

# The front door refuses before it builds anything, and CMake refuses the
# same fragment on its own, naming the setting.
printf 'CONFIG_TX_OUTPUT_POWER=30\n' >"$scratch/hot.conf"
out=$(VANTOREL_BUILD_DIR=$scratch/build "$top/vantorel" build --config "$scratch/hot.conf" 2>&1 </dev/null)
rc=$?
((rc == 1)) || fail "build --config with a refused value exited $rc, not 1: $out"
[[ $out == *"CONFIG_TX_OUTPUT_POWER=30: out of range"* ]] || fail "build --config said: $out"
[[ ! -e $scratch/build/target ]] || fail "build --config built something before refusing"
out=$(cmake -S "$top" -B "$scratch/cmake" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-none-eabi.cmake" \
  -DVANTOREL_CONFIG="$scratch/hot.conf" 2>&1)
rc=$?
((rc != 0)) || fail "cmake configured a tree with a refused value"
[[ $out == *"CONFIG_TX_OUTPUT_POWER=30"* ]] || fail "cmake said: $out"

((failures == 0)) && echo "all configuration checks passed"
exit $((failures > 0))
