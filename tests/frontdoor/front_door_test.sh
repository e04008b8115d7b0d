#!/usr/bin/env bash
# ./vantorel as a user meets it: bad arguments are refused with exit 2 before
# anything is installed or built; --help answers with exit 0; flash shows and
# runs the openocd command it means, and says what to check when no board
# answers; test hands its options to CTest; the programs behind run, decode
# and bench keep the same exit statuses.
# usage: front_door_test.sh SOURCE_DIR [HOST_BUILD_DIR TARGET_DIR]
set -uo pipefail

top=$1 host_dir=${2:-} target_dir=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export VANTOREL_BUILD_DIR=$scratch/build
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs ./vantorel with the words of $1; sets rc, out, err.
vantorel() {
  # shellcheck disable=SC2086
  "$top/vantorel" $1 >"$scratch/out" 2>"$scratch/err" </dev/null
  rc=$?
  out=$(cat "$scratch/out") err=$(cat "$scratch/err")
}

# arguments | exit status | what stdout or stderr must say
check() {
  local c args want_rc want
  for c in "$@"; do
    IFS='|' read -r args want_rc want <<<"$c"
    vantorel "$args"
    ((rc == want_rc)) || fail "./vantorel $args exited $rc, not $want_rc: $err"
    [[ "$out$err" == *"$want"* ]] || fail "./vantorel $args said: $out$err (wanted: $want)"
  done
}

check \
  "run --variant 1p-notcxo --profile three_phase|2|--variant 1p-notcxo contradicts --profile three_phase" \
  "run --runner emu --variant=3p-tcxo --board no_tcxo|2|--variant 3p-tcxo contradicts --board no_tcxo" \
  "build --variant 1p-tcxo --profile single_phase --board no_tcxo|2|contradicts" \
  "flash --variant 3p-xtal|2|unknown variant '3p-xtal'" \
  "run --variant|2|--variant needs a value" \
  "run --debug|2|--debug is an option of build" \
  "flash --debug|2|--debug is an option of build" \
  "lint --bogus|2|lint: unknown option '--bogus' (-j N)" \
  "lint -j 0|2|-j takes a number of files at once from 1" \
  "lint --help|0|usage: ./vantorel lint" \
  "build --profile=bogus|2|unknown profile 'bogus'" \
  "build --board no-such|2|unknown board 'no-such'" \
  "build --all --profile bogus|2|drop --profile bogus, or --all" \
  "build --profile|2|--profile needs a value" \
  "build --frobnicate|2|build: unknown option --frobnicate" \
  "run --board=xtal|2|unknown board 'xtal'" \
  "flash --frobnicate|2|flash: unknown option --frobnicate" \
  "flash --profile=bogus|2|unknown profile 'bogus'" \
  "debug --profile=bogus|2|unknown profile 'bogus'" \
  "debug --board --meter silent|2|--meter is a runner option" \
  "build --all --variant 1p-tcxo|2|drop --variant 1p-tcxo, or --all" \
  "build --all --board tcxo|2|drop --board tcxo" \
  "flash --all|2|--all is an option of build" \
  "test -j abc|2|test: -j takes a number of tests at once from 1, not 'abc'" \
  "test -j0|2|not '0'" \
  "bench emu --bogus|2|bench emu: unknown option '--bogus'" \
  "bench emu 5 x|2|'x' is no number of simulated seconds" \
  "bench emu 1 2 3|2|at most two numbers" \
  "help nosuch|2|help: unknown command 'nosuch'" \
  "--frobnicate|2|unknown option '--frobnicate'" \
  "doctor nosuch|2|unknown part 'nosuch'" \
  "doctor --help|0|usage: ./vantorel doctor" \
  "flash --adapter usbblaster|2|unknown adapter 'usbblaster'" \
  "flash --serial|2|--serial needs a value" \
  "flash --image x.elf --profile single_phase|2|--image names the image" \
  "test extra|2|test: unknown option 'extra'" \
  "test --sanitize --frobnicate|2|test: unknown option '--frobnicate'" \
  "fuzz bogus|2|fuzz: unknown target 'bogus'" \
  "fuzz --seconds 0|2|--seconds takes a whole number of seconds above 0" \
  "fuzz --frobnicate|2|fuzz: unknown option '--frobnicate'" \
  "fuzz --help|0|usage: ./vantorel fuzz" \
  "test -R|2|-R needs a value" \
  "frobnicate|2|vantorel: unknown command 'frobnicate': see ./vantorel --help" \
  "decode --bogus|2|decode: unknown option '--bogus'" \
  "decode --json=1 00|2|decode: --json takes no value" \
  "run --bogus|2|run: unknown option '--bogus'" \
  "run --variant 1p-tcxo --seconds=3 --meter|2|run: --meter needs a value" \
  "run --runner emu --cycles 1 stray|2|run: unexpected argument 'stray'" \
  "bench --bogus|2|bench: unknown option '--bogus'" \
  "fleet --nodes|2|fleet: --nodes needs a value" \
  "fleet check-region --bogus|2|fleet: unknown option '--bogus'" \
  "meter --bogus|2|meter: unknown option '--bogus'" \
  "meter /dev/pts/9|2|meter: unexpected argument '/dev/pts/9'" \
  "monitor --bogus|2|monitor: unknown option '--bogus'" \
  "station --bogus|2|station: unknown option '--bogus'" \
  "debug --meter|2|debug: --meter needs a value" \
  "build --help|0|usage: ./vantorel build" \
  "test --help|0|usage: ./vantorel test" \
  "flash --help|0|--serial SN" \
  "help flash|0|usage: ./vantorel flash" \
  "--help|0|Exit status: 0 done, 1 failed, 2 bad usage, 3 the node stopped for good" \
  "flash --no-build --dry-run|0|openocd -f interface/stlink.cfg -f target/stm32wlx.cfg -c 'program {$VANTOREL_BUILD_DIR/target/3p-tcxo/firmware/vantorel.elf} verify reset exit'" \
  "flash --dry-run --serial 0669FF485671|0|openocd -f interface/stlink.cfg -c 'adapter serial 0669FF485671' -f target/stm32wlx.cfg -c 'program {$VANTOREL_BUILD_DIR/target/3p-tcxo/firmware/vantorel.elf} verify reset exit'" \
  "flash --dry-run --profile single_phase|0|# first: ./vantorel build --variant 1p-notcxo" \
  "flash --dry-run --profile single_phase|0|{$VANTOREL_BUILD_DIR/target/1p-notcxo/firmware/vantorel.elf}" \
  "flash --dry-run --image /srv/fw.elf --serial 0669FF485671 --adapter cmsis-dap|0|openocd -f interface/cmsis-dap.cfg -c 'adapter serial 0669FF485671' -f target/stm32wlx.cfg -c 'program {/srv/fw.elf} verify reset exit'" \
  "flash --dry-run --image=/srv/fw.elf --adapter=my/probe.cfg|0|openocd -f my/probe.cfg -f target/stm32wlx.cfg -c 'program {/srv/fw.elf} verify reset exit'" \
  "run --help|0|  --meter-baud N" \
  "help run|0|usage: vantorel-sim [options]" \
  "bench --help|0|usage: vantorel-bench" \
  "bench emu --help|0|usage: emu_bench IMAGE" \
  "fleet --help|0|usage: vantorel-fleet" \
  "decode --help|0|usage: vantorel-decode" \
  "meter --help|0|usage: vantorel-meter" \
  "monitor --help|0|usage: vantorel-monitor" \
  "station --help|0|usage: vantorel-station"
[[ -e $VANTOREL_BUILD_DIR ]] && fail "bad arguments, --help or --dry-run built something in $VANTOREL_BUILD_DIR"

# A value its rule refuses (tools/program-options.txt) is refused before the
# program is built, in the program's own line; a value the rule takes goes on
# to the program (here: not built, as VANTOREL_NO_BUILD is set). Bad and
# good values for each kind of rule: a decimal-or-hex range (beyond 64 bits,
# leading zeros, 0x), a decimal range, one of some numbers, a choice of
# words; an option refused in the fleet's other mode is the program's to
# refuse. "ok": the front door lets it by.
value_rows=(
  "run --cycles abc|vantorel-sim: --cycles needs a whole number from 1 to 1000000: 'abc'"
  "run --cycles=0|vantorel-sim: --cycles needs a whole number from 1 to 1000000: '0'"
  "run --cycles 0001000001|vantorel-sim: --cycles needs a whole number from 1 to 1000000: '0001000001'"
  "run --cycles 0001000000|ok"
  "run --cycles 18446744073709551617|vantorel-sim: --cycles needs a whole number from 1 to 1000000: '18446744073709551617'"
  "run --tick-start 0x100000000|vantorel-sim: --tick-start needs a number from 0 to 4294967295: '0x100000000'"
  "run --tick-start 0x0000000000000000FFFFFFFF|ok"
  "run --gdb 0x|vantorel-sim: --gdb needs a TCP port from 0 to 65535 (0: a free one): '0x'"
  "run --runner=emux|vantorel-sim: --runner must be host or emu, not 'emux'"
  "bench --runner emu --cycles 3 --runner ''|vantorel-bench: --runner must be host or emu, not ''"
  "bench --runner emu|ok"
  "meter --meter-delay 60001|vantorel-meter: --meter-delay needs milliseconds from 0 to 60000: '60001'"
  "meter --meter-delay 0x0|ok"
  "run --seed 18446744073709551616|vantorel-sim: --seed needs a whole number: '18446744073709551616'"
  "run --seed 0x10000000000000000|vantorel-sim: --seed needs a whole number: '0x10000000000000000'"
  "run --seed 18446744073709551615|ok"
  "run --seed 0xFFFFFFFFFFFFFFFF|ok"
  "fleet --jobs 0x10|vantorel-fleet: --jobs needs a whole number from 1 to 4096: '0x10'"
  "fleet --jobs 4096|ok"
  "fleet --nodes 10 --power-up=later|vantorel-fleet: --power-up must be together or spread, not 'later'"
  "fleet check-region --coding-rate 4/9|vantorel-fleet: --coding-rate must be 4/5, 4/6, 4/7 or 4/8: '4/9'"
  "fleet check-region --sf 7 --coding-rate 4/8|ok"
  "fleet --sf 99|ok"
  "monitor --baud 9601|vantorel-monitor: --baud needs one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"
  "monitor --station-baud 0009600|ok"
  "meter --baud 0x2580|vantorel-meter: --baud needs one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200: '0x2580'"
)
for row in "${value_rows[@]}"; do
  IFS='|' read -r args want <<<"$row"
  eval "words=($args)"
  VANTOREL_NO_BUILD=1 "$top/vantorel" "${words[@]}" >"$scratch/out" 2>"$scratch/err" </dev/null
  rc=$? err=$(cat "$scratch/err")
  if [[ $want == ok ]]; then
    ((rc != 2)) && [[ $err != *"vantorel-"*": --"* ]] || fail "./vantorel $args: a value the program takes was refused ($rc): $err"
  else
    ((rc == 2)) && [[ $err == "$want" ]] || fail "./vantorel $args exited $rc and said: $err (wanted: $want)"
  fi
done
[[ -e $VANTOREL_BUILD_DIR ]] && fail "a refused value built something in $VANTOREL_BUILD_DIR"
# An option the program as built has and the list does not yet (added since
# it was written) is the program's to judge, not refused by the front door.
mkdir -p "$scratch/newer/tools/decode"
printf '#!/bin/sh\n[ "$1" = --list-options ] && { echo --json; echo --brand-new; echo ARGUMENTS; exit 0; }\necho "ran: $*"\n' \
  >"$scratch/newer/tools/decode/vantorel-decode"
chmod +x "$scratch/newer/tools/decode/vantorel-decode"
out=$(VANTOREL_NO_BUILD=1 VANTOREL_HOST_DIR=$scratch/newer "$top/vantorel" decode --brand-new 00 2>&1)
[[ $out == "ran: --brand-new 00" ]] || fail "an option of the built program was refused: $out"
out=$(VANTOREL_NO_BUILD=1 VANTOREL_HOST_DIR=$scratch/newer "$top/vantorel" decode --brand-old 00 2>&1)
[[ $out == *"unknown option '--brand-old'"* ]] || fail "an option neither the list nor the program has: $out"
# With the program built, a value's rule holds where the program as built
# lists the same one: a program built from another tree judges it itself.
mkdir -p "$scratch/rules/sim/hil"
fake=$scratch/rules/sim/hil/vantorel-meter
printf '#!/bin/sh\n[ "$1" = --list-options ] && { cat "$0.list"; exit 0; }\necho "ran: $*"\n' >"$fake"
chmod +x "$fake"
rule=$(grep "^vantorel-meter --meter-delay"$'\t' "$top/tools/program-options.txt")
for listed in "${rule#*$'\t'}|vantorel-meter: --meter-delay needs milliseconds from 0 to 60000: '60001'" \
  "whole-hex"$'\t'"0"$'\t'"90000"$'\t'"--meter-delay needs milliseconds from 0 to 90000: '{}'|ran: --meter-delay 60001"; do
  printf -- '--meter-delay MS\t%s\n' "${listed%|*}" >"$fake.list"
  out=$(VANTOREL_NO_BUILD=1 VANTOREL_HOST_DIR=$scratch/rules "$top/vantorel" meter --meter-delay 60001 2>&1)
  [[ $out == "${listed##*|}" ]] || fail "meter --meter-delay 60001 with the program listing '${listed%|*}': $out"
done
# A program built from an older tree, which knows no --list-options, leaves the
# list to judge: the front door must go on, not stop without a word.
mkdir -p "$scratch/older/tools/decode"
printf '#!/bin/sh\n[ "$1" = --list-options ] && { echo "unknown option" >&2; exit 2; }\necho "ran: $*"\n' \
  >"$scratch/older/tools/decode/vantorel-decode"
chmod +x "$scratch/older/tools/decode/vantorel-decode"
out=$(VANTOREL_NO_BUILD=1 VANTOREL_HOST_DIR=$scratch/older "$top/vantorel" decode --json 00 2>&1)
[[ $out == "ran: --json 00" ]] || fail "a program without --list-options stopped the front door: $out"

# An unknown command or option is one line naming the fix, not the whole usage.
for w in frobnicate --frobnicate; do
  vantorel "$w"
  [[ -z $out && $err != *$'\n'* && $err == *"see ./vantorel --help" ]] || fail "./vantorel $w said: $out$err"
done

# A build folder that cannot be written (another user's) is one clear line.
touch "$scratch/not-a-folder"
VANTOREL_BUILD_DIR=$scratch/not-a-folder/build vantorel "decode 00"
((rc == 1)) && [[ $err == *"cannot write the build folder"*VANTOREL_BUILD_DIR* ]] || fail "an unwritable build folder: $rc $err"

# --version: the checkout's description, or the fallback of a tree that is
# not a checkout.
vantorel "--version"
want="vantorel $(git -C "$top" describe --tags --always --dirty 2>/dev/null)"
((rc == 0)) && [[ $out == "$want" ]] || fail "--version said '$out' ($rc), not '$want'"
mkdir -p "$scratch/tarball"
cp "$top/vantorel" "$top/CMakeLists.txt" "$scratch/tarball/"
out=$(GIT_CEILING_DIRECTORIES=$scratch "$scratch/tarball/vantorel" --version 2>&1)
[[ $out =~ ^vantorel\ [0-9]+\.[0-9]+\.[0-9]+\ \(not\ a\ git\ checkout\)$ ]] || fail "--version outside a checkout: $out"

# Bash completion offers what the front door takes: its commands, and for
# the commands it parses itself each option of their help and no other.
# shellcheck source=/dev/null
source "$top/tools/completion/vantorel.bash"
complete_words() { # words... -> what completing the last one offers
  COMP_WORDS=("$top/vantorel" "$@") COMP_CWORD=$#
  _vantorel
  printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' '
}
helped=$("$top/vantorel" --help | sed -nE 's/^  ([a-z]+) +.*/\1/p' | sort -u | tr '\n' ' ')
offered=$(complete_words "" | tr ' ' '\n' | grep -v '^-' | grep -vx help | tr '\n' ' ')
[[ $offered == "$helped" ]] || fail "completion offers the commands '$offered', --help lists '$helped'"
for c in build test flash debug lint fuzz doctor; do
  in_help=$("$top/vantorel" "$c" --help | sed -nE 's/^ +(--?[a-zA-Z][a-z-]*).*/\1/p' | sort -u)
  offered=$(complete_words "$c" - | tr ' ' '\n' | grep -vx -- --help)
  for o in $offered; do grep -qx -- "$o" <<<"$in_help" || "$top/vantorel" "$c" --help | grep -q -- "$o" ||
    fail "completion offers $c $o, which $c --help does not name"; done
  for o in $in_help; do grep -qx -- "$o" <<<"$offered" || fail "completion does not offer $c $o"; done
done
[[ $(complete_words run --variant "") == "1p-notcxo 1p-tcxo 3p-notcxo 3p-tcxo " ]] || fail "completion of --variant: $(complete_words run --variant "")"
# The programs' options complete before the programs are built (nothing is, here).
[[ $(complete_words run --meter-d) == "--meter-delay " && $(complete_words fleet --path-loss-e) == "--path-loss-exponent " ]] ||
  fail "completion of an unbuilt program's options: $(complete_words run --meter-d) / $(complete_words fleet --path-loss-e)"
vantorel "doctor nosuch"
parts=$(sed -n "s/.*unknown part 'nosuch' (\(.*\))/\1/p" <<<"$err" | tr ' ' '\n' | sort | tr '\n' ' ')
[[ -n $parts && $(complete_words doctor "" | tr ' ' '\n' | grep -v '^-' | tr '\n' ' ') == "$parts" ]] ||
  fail "completion of doctor's parts: $(complete_words doctor ""), the front door's: $parts"

# CMakePresets.json: the host tree and each variant's image (and its debug
# image) where the front door builds them, with profile and board as the
# front door pairs them with the variant.
if command -v cmake >/dev/null && command -v python3 >/dev/null; then
  (cd "$top" && cmake --list-presets=all >/dev/null 2>&1) || fail "cmake does not read CMakePresets.json"
  while read -r name dir profile board type; do
    case $name in
      host) [[ $dir == build/host && $type == Release ]] || fail "host preset: $dir $type" ;;
      *-debug) [[ $dir == build/target/$name && $type == Debug ]] || fail "preset $name: $dir $type" ;;
      *) [[ $dir == build/target/$name && $type == MinSizeRel ]] || fail "preset $name: $dir $type"
         vantorel "flash --dry-run --variant $name --profile $profile --board $board"
         ((rc == 0)) || fail "preset $name builds profile $profile, board $board: $err" ;;
    esac
  done < <(python3 - "$top/CMakePresets.json" <<'EOF'
import json, sys
presets = {p["name"]: p for p in json.load(open(sys.argv[1]))["configurePresets"]}
def var(p, key):
    while p:
        if key in p.get("cacheVariables", {}): return p["cacheVariables"][key]
        if key == "binaryDir" and "binaryDir" in p: return p["binaryDir"]
        p = presets.get(p.get("inherits"))
    return "-"
for name, p in presets.items():
    if not p.get("hidden"):
        print(name, var(p, "binaryDir").replace("${sourceDir}/", ""), var(p, "VANTOREL_PROFILE"),
              var(p, "VANTOREL_BOARD"), var(p, "CMAKE_BUILD_TYPE"))
EOF
  )
  images=$(python3 -c 'import json,sys; print(" ".join(sorted(p["name"] for p in json.load(open(sys.argv[1]))["configurePresets"] if not p.get("hidden") and p["name"] != "host" and not p["name"].endswith("-debug"))))' "$top/CMakePresets.json")
  vantorel "build --variant nosuch"
  variants=$(sed -n "s/.*unknown variant 'nosuch' (\(.*\))/\1/p" <<<"$err" | tr ' ' '\n' | sort | paste -sd' ')
  [[ -n $variants && $images == "$variants" ]] || fail "the image presets ($images) are not the front door's variants ($variants)"
fi

# compile_commands.json for editors: the firmware's files with the chip
# build's flags (the host tree compiles them too, for the simulator), the
# rest with the host's, each file once. A stand-in cmake writes what CMake
# would into each tree.
mkdir -p "$scratch/cmake-bin"
cat >"$scratch/cmake-bin/cmake" <<'EOF'
#!/bin/sh
[ "$1" = --build ] && exit 0
dir="" prev=""
for a; do [ "$prev" = -B ] && dir=$a; prev=$a; done
mkdir -p "$dir/firmware"
entry() { printf '{\n  "directory": "%s",\n  "command": "%s -c %s",\n  "file": "%s"\n}' "$dir" "$1" "$2" "$2"; }
case $dir in
  */target/*)
    touch "$dir/firmware/vantorel.elf"
    { echo "["; entry arm-none-eabi-g++ "$FAKE_TOP/firmware/Core/Src/main.cpp"; echo ","
      entry arm-none-eabi-g++ "$FAKE_TOP/firmware/Core/Src/main.cpp"; echo; echo "]"; } >"$dir/compile_commands.json" ;;
  *) { echo "["; entry c++ "$FAKE_TOP/firmware/Core/Src/main.cpp"; echo ","
       entry c++ "$FAKE_TOP/sim/chip/gpio.cpp"; echo; echo "]"; } >"$dir/compile_commands.json" ;;
esac
EOF
chmod +x "$scratch/cmake-bin/cmake"
FAKE_TOP=$top PATH=$scratch/cmake-bin:$PATH VANTOREL_BUILD_DIR=$scratch/cc "$top/vantorel" bench emu >/dev/null 2>&1
got=$(python3 -c 'import json, sys
for e in json.load(open(sys.argv[1])): print(e["command"].split()[0], e["file"])' "$scratch/cc/compile_commands.json" 2>&1)
[[ $got == "arm-none-eabi-g++ $top/firmware/Core/Src/main.cpp"$'\n'"c++ $top/sim/chip/gpio.cpp" ]] ||
  fail "build/compile_commands.json holds: $got"

# Each command asks the host tree for its own targets: a host run for the
# runner and the variant's firmware objects, not the emulator module.
cat >"$scratch/cmake-bin/cmake" <<'EOF'
#!/bin/sh
if [ "$1" = --build ]; then
  shift; t=""
  while [ $# -gt 0 ]; do [ "$1" = --target ] && { shift; t="$*"; break; }; shift; done
  echo "$t" >>"$FAKE_TARGETS"
  exit 0
fi
dir="" prev=""
for a; do [ "$prev" = -B ] && dir=$a; prev=$a; done
mkdir -p "$dir/firmware" && touch "$dir/firmware/vantorel.elf"
EOF
while IFS='|' read -r args want; do
  rm -f "$scratch/targets"
  # shellcheck disable=SC2086
  FAKE_TARGETS=$scratch/targets PATH=$scratch/cmake-bin:$PATH VANTOREL_BUILD_DIR=$scratch/tg "$top/vantorel" $args >/dev/null 2>&1 </dev/null
  got=$(grep -v '^$' "$scratch/targets" 2>/dev/null | paste -sd'+')
  [[ $got == "$want" ]] || fail "./vantorel $args built the host targets '$got', not '$want'"
done <<'EOF'
run --cycles 1|vantorel-sim fw-3p-tcxo
run --variant 1p-notcxo|vantorel-sim fw-1p-notcxo
run --runner emu --cycles 1|vantorel-sim sim_emu_module
decode 00|vantorel-decode
fleet --nodes 2|vantorel-fleet
fleet --runner emu --nodes 2|vantorel-fleet sim_emu_module
bench --cycles 2|vantorel-bench
bench --runner emu --image x.elf|vantorel-bench sim_emu_module
EOF
rm -rf "$scratch/tg"

# The meter slave on a later pymodbus than Debian 12's 3.0 (which the
# real-meter recipe test runs): a stand-in with the 3.10 names, whose device
# context adds 1 to every address as those do. Register 0 on the wire must
# still be the first half of V1.
if [[ -x /usr/bin/python3 ]]; then
  mkdir -p "$scratch/pymodbus-new/pymodbus"
  touch "$scratch/pymodbus-new/pymodbus/__init__.py"
  cat >"$scratch/pymodbus-new/pymodbus/datastore.py" <<'EOF'
class ModbusSequentialDataBlock:
    def __init__(self, address, values): self.address, self.values = address, values
class ModbusDeviceContext:
    def __init__(self, co=None, di=None, hr=None, ir=None): self.ir = ir
    def getValues(self, fc, address, count=1):
        address += 1
        return self.ir.values[address - self.ir.address:address - self.ir.address + count]
class ModbusServerContext:
    def __init__(self, devices=None, single=True): self.devices = devices
EOF
  cat >"$scratch/pymodbus-new/pymodbus/framer.py" <<'EOF'
import enum
class FramerType(enum.Enum):
    RTU = "rtu"
EOF
  cat >"$scratch/pymodbus-new/pymodbus/server.py" <<'EOF'
def StartSerialServer(context, framer, port, baudrate, **kw):
    print(framer.name, port, baudrate, context.devices[1].getValues(4, 0, 2))
EOF
  out=$(PYTHONPATH=$scratch/pymodbus-new /usr/bin/python3 "$top/tools/meter-slave.py" /dev/pts/nx 2>&1)
  [[ $out == "RTU /dev/pts/nx 9600 [17254, 6554]" ]] || fail "meter-slave.py on a later pymodbus: $out"
fi

# Two commands on one tree build it one after the other: a cmake that takes
# its time logs when each build starts and ends, and the two must not overlap.
mkdir -p "$scratch/slow"
cat >"$scratch/slow/cmake" <<'EOF'
#!/bin/sh
case "$1" in
  --version) echo "cmake version 3.25.1" ;;
  --build) echo "start $$" >>"$SLOW_LOG"; sleep 0.4; echo "end $$" >>"$SLOW_LOG" ;;
esac
exit 0
EOF
chmod +x "$scratch/slow/cmake"
export SLOW_LOG=$scratch/slow-log
for _ in 1 2; do
  PATH=$scratch/slow:$PATH VANTOREL_BUILD_DIR=$scratch/slow-build "$top/vantorel" decode 00 >/dev/null 2>&1 </dev/null &
done
wait
# Each start followed by its own end, and both commands built.
[[ $(awk '$1 == "start" { if (open) bad = 1; open = $2; n++ } $1 == "end" { if (open != $2) bad = 1; open = "" }
          END { print (bad || open != "" || n < 2) ? "overlap" : "ok" }' "$SLOW_LOG" 2>/dev/null) == ok ]] ||
  fail "two commands built one tree at once: $(tr '\n' ' ' <"$SLOW_LOG")"
unset SLOW_LOG

# What a command needs, on a system that lacks some of it: PATH without
# cmake and the cross compiler (and, below, apt-get or root). Each command
# names only its own parts; help answers anyway; nothing is built.
mkdir -p "$scratch/sys"
for f in /usr/local/bin/* /usr/bin/* /bin/*; do
  case ${f##*/} in cmake | arm-none-eabi-gcc | apt-get | id | sudo) ;; *) ln -sf "$f" "$scratch/sys/${f##*/}" ;; esac
done
printf '#!/bin/sh\necho "$FAKE_UID"\n' >"$scratch/sys/id"
# apt-get: plans nothing, records what it was asked to install, installs nothing.
cat >"$scratch/apt-get" <<'EOF'
#!/bin/sh
case "$1" in -s) exit 0 ;; update) exit 0 ;; esac
echo "$*" >>"$FAKE_APT_LOG"
EOF
chmod +x "$scratch/sys/id" "$scratch/apt-get"
export FAKE_APT_LOG=$scratch/apt-log
sys() { # uid with-apt(0/1) words...
  local uid=$1 apt=$2
  shift 2
  rm -f "$scratch/sys/apt-get"
  ((apt)) && ln -s "$scratch/apt-get" "$scratch/sys/apt-get"
  FAKE_UID=$uid PATH=$scratch/sys CI= vantorel "$*"
}
# uid | apt | arguments | status | what it must say | what it must not say
while IFS='|' read -r uid apt args want_rc want unwanted; do
  sys "$uid" "$apt" "$args"
  ((rc == want_rc)) || fail "without cmake: ./vantorel $args exited $rc, not $want_rc: $err"
  [[ "$out$err" == *"$want"* ]] || fail "without cmake: ./vantorel $args said: $out$err (wanted: $want)"
  [[ -z $unwanted || "$out$err" != *"$unwanted"* ]] || fail "without cmake: ./vantorel $args said: $err (not wanted: $unwanted)"
done <<'EOF'
1000|1|decode 00|1|sudo apt-get update && sudo apt-get install -y --no-install-recommends cmake|gcc-arm-none-eabi
1000|1|build|1|gcc-arm-none-eabi|
1000|1|flash --no-build --image /srv/fw.elf|1|no image at /srv/fw.elf|
1000|0|run|1|CMake 3.20 or later|apt-get
1000|1|decode --help|0|usage: vantorel-decode|apt-get
1000|1|decode --bogus|2|unknown option '--bogus'|apt-get
0|1|run --cycles|2|--cycles needs a value|apt-get
1000|1|help run|0|  --meter-baud N|apt-get
0|1|decode 00|1|install them with: ./vantorel --yes decode|
0|1|--yes decode 00|1|installed, but still not found: cmake|
0|0|doctor|0|no apt-get here|apt-get install
0|1|doctor simulator|1|install: apt-get install -y --no-install-recommends cmake|
1000|1|doctor simulator|1|install: sudo apt-get install -y --no-install-recommends cmake|
EOF
[[ $(cat "$FAKE_APT_LOG" 2>/dev/null) == "install -y -q --no-install-recommends cmake" ]] ||
  fail "--yes as root asked apt-get for: $(cat "$FAKE_APT_LOG" 2>/dev/null)"
rm -f "$FAKE_APT_LOG"
FAKE_UID=0 CI=true PATH=$scratch/sys vantorel "decode 00"
[[ $(cat "$FAKE_APT_LOG" 2>/dev/null) == "install -y -q --no-install-recommends cmake" ]] ||
  fail "CI=true as root did not install: $err"
[[ -e $VANTOREL_BUILD_DIR ]] && fail "a command without its packages built something in $VANTOREL_BUILD_DIR"

# flash against a stand-in openocd that records its arguments and answers as
# openocd does without a board, or as with one.
mkdir -p "$scratch/bin"
cat >"$scratch/bin/openocd" <<'EOF'
#!/bin/sh
printf '%s\n' "$@" >"$FAKE_OCD_ARGS"
[ "$FAKE_OCD_BOARD" = yes ] && { echo "** Verified OK **"; exit 0; }
echo "Error: open failed"; echo "** OpenOCD init failed **"; exit 1
EOF
chmod +x "$scratch/bin/openocd"
touch "$scratch/fw.elf"
export FAKE_OCD_ARGS=$scratch/ocd-args
PATH=$scratch/bin:$PATH FAKE_OCD_BOARD=no vantorel "flash --image $scratch/fw.elf --serial 42"
((rc == 1)) || fail "flash without a board exited $rc"
[[ $err == *"no board answered"* && $err == *plugdev* && $err == *"--serial"* ]] || fail "flash without a board gave no hint: $err"
PATH=$scratch/bin:$PATH FAKE_OCD_BOARD=yes vantorel "flash --image $scratch/fw.elf --serial 42"
((rc == 0)) || fail "flash with a board exited $rc: $err"
[[ $(tr '\n' '|' <"$FAKE_OCD_ARGS") == "-f|interface/stlink.cfg|-c|adapter serial 42|-f|target/stm32wlx.cfg|-c|program {$scratch/fw.elf} verify reset exit|" ]] ||
  fail "flash ran openocd with: $(cat "$FAKE_OCD_ARGS")"
rm -f "$FAKE_OCD_ARGS"
PATH=$scratch/bin:$PATH vantorel "flash --no-build --profile single_phase"
((rc == 1)) && [[ $err == *"no image at"* && ! -e $FAKE_OCD_ARGS ]] || fail "flash --no-build without an image: $rc $err"

# What needs the built tree: the programs behind the commands, used as built.
if [[ -n $host_dir ]]; then
  # The front door's list of the programs' options is theirs as built.
  "$top/tools/program-options.sh" "$host_dir" --check || fail "tools/program-options.txt or tools/program-help.txt is not the programs' own"
  # The front door's refusal of a value, with nothing built, is the line the
  # built program gives for it.
  for row in "${value_rows[@]}"; do
    IFS='|' read -r args want <<<"$row"
    [[ $want == ok ]] && continue
    eval "words=($args)"
    case ${words[0]} in
      run) prog=sim/runner/vantorel-sim ;;
      bench) prog=bench/vantorel-bench ;;
      meter) prog=sim/hil/vantorel-meter ;;
      fleet) prog=tools/fleet/vantorel-fleet ;;
      monitor) prog=tools/monitor/vantorel-monitor ;;
    esac
    "$host_dir/$prog" "${words[@]:1}" >/dev/null 2>"$scratch/err" </dev/null
    rc=$? err=$(cat "$scratch/err")
    ((rc == 2)) && [[ $err == "$want" ]] || fail "$prog ${words[*]:1} exited $rc and said: $err, the front door: $want"
  done
  # A host run builds neither the emulator (a module --runner emu loads)
  # nor the reading of receivers' input: what `run` asks ninja for pulls in
  # none of their objects, and `run --runner emu` the emulator's.
  run_inputs=$(ninja -C "$host_dir" -t inputs vantorel-sim fw-3p-tcxo 2>&1)
  [[ $run_inputs == *sim/runner/run.cpp* ]] || fail "ninja -t inputs of run's targets: $run_inputs"
  for part in sim/emu/ frame_input.cpp; do
    [[ $run_inputs != *"$part"* ]] || fail "./vantorel run builds $part: $(grep -F "$part" <<<"$run_inputs" | head -3)"
  done
  [[ $(ninja -C "$host_dir" -t inputs sim_emu_module 2>&1) == *sim/emu/cortex_m.cpp* ]] ||
    fail "the emulator module is not built from the emulator's objects"
  export VANTOREL_NO_BUILD=1 VANTOREL_HOST_DIR=$host_dir VANTOREL_TARGET_DIR=$target_dir
  check \
    "run --help|0|--meter-port PATH" \
    "run --help|0|usage: ./vantorel run" \
    "decode --help|0|usage: vantorel-decode" \
    "bench --help|0|reporting cycles to run (default 1000)" \
    "run --cycles nope|2|--cycles" \
    "run --fail msi --cycles 1|3|node stopped for good in Error_Handler" \
    "run --meter-port /nonexistent/tty|1|/nonexistent/tty" \
    "decode 10 11|1|too short" \
    "decode --frobnicate|2|unknown option" \
    "bench --frobnicate|2|unknown option" \
    "bench --cycles 2 --meter silent|0|meter silent: cycles_done" \
    "bench emu --help|0|usage: emu_bench" \
    "bench emu 5 x|2|simulated seconds" \
    "bench emu --profile single_phase 5 0|0|idle skipping on : 5 simulated s"
  # 0 seconds without skipping leaves that run out; it is no run without a limit.
  [[ $out != *"idle skipping off"* ]] || fail "bench emu 5 0 ran without skipping: $out"

  # test: -R and -j reach CTest, after the default of twice JOBS.
  cat >"$scratch/bin/ctest" <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >"$FAKE_CTEST_ARGS"
EOF
  chmod +x "$scratch/bin/ctest"
  export FAKE_CTEST_ARGS=$scratch/ctest-args
  PATH=$scratch/bin:$PATH JOBS=5 vantorel "test -R ^Decode -j 3"
  ((rc == 0)) || fail "test -R -j exited $rc: $err"
  [[ $(cat "$FAKE_CTEST_ARGS") == "--output-on-failure -j 10 --no-tests=error -R ^Decode -j 3" ]] ||
    fail "ctest got: $(cat "$FAKE_CTEST_ARGS")"
  # The real CTest: a filter that matches nothing fails.
  vantorel "test -R ^no[.]such[.]test$"
  ((rc == 1)) || fail "test -R matching no test exited $rc: $out"

  # The output did not reach its reader: a full disk, or a pipe closed
  # before the program wrote (the reader is gone before it starts).
  # A frame as the node sends it (the decoder takes its hex without blanks).
  frame_hex=2B3C4D5E15E1800011223344010000040495E8222A080439A3222A08045A03232A08000000000000B63C
  for args in "run --cycles 1 --json" "bench --cycles 3" "decode $frame_hex"; do
    "$top/vantorel" $args >/dev/full 2>"$scratch/err" </dev/null
    rc=$?
    ((rc == 1)) || fail "./vantorel $args >/dev/full exited $rc: $(cat "$scratch/err")"
    { sleep 1; "$top/vantorel" $args 2>"$scratch/err" </dev/null; } | true
    rc=${PIPESTATUS[0]}
    ((rc == 1)) || fail "./vantorel $args into a closed pipe exited $rc: $(cat "$scratch/err")"
  done
fi

((failures == 0))
