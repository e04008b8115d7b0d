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
  "lint --bogus|2|usage:" \
  "lint --help|0|usage: ./vantorel lint" \
  "build --profile=bogus|2|unknown profile 'bogus'" \
  "build --board no-such|2|unknown board 'no-such'" \
  "build --all --profile bogus|2|unknown profile 'bogus'" \
  "build --profile|2|--profile needs a value" \
  "build --frobnicate|2|build: unknown option --frobnicate" \
  "run --board=xtal|2|unknown board 'xtal'" \
  "flash --frobnicate|2|flash: unknown option --frobnicate" \
  "flash --profile=bogus|2|unknown profile 'bogus'" \
  "debug --profile=bogus|2|unknown profile 'bogus'" \
  "debug --board --meter silent|1|runner options do not apply to a board" \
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
  "frobnicate|2|unknown command 'frobnicate'" \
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
  "flash --dry-run --image=/srv/fw.elf --adapter=my/probe.cfg|0|openocd -f my/probe.cfg -f target/stm32wlx.cfg -c 'program {/srv/fw.elf} verify reset exit'"
[[ -e $VANTOREL_BUILD_DIR ]] && fail "bad arguments, --help or --dry-run built something in $VANTOREL_BUILD_DIR"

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

  # test: -R and -j reach CTest, after the JOBS default.
  cat >"$scratch/bin/ctest" <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >"$FAKE_CTEST_ARGS"
EOF
  chmod +x "$scratch/bin/ctest"
  export FAKE_CTEST_ARGS=$scratch/ctest-args
  PATH=$scratch/bin:$PATH JOBS=5 vantorel "test -R ^Decode -j 3"
  ((rc == 0)) || fail "test -R -j exited $rc: $err"
  [[ $(cat "$FAKE_CTEST_ARGS") == "--output-on-failure -j 5 -R ^Decode -j 3" ]] || fail "ctest got: $(cat "$FAKE_CTEST_ARGS")"
fi

((failures == 0))
