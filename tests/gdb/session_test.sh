#!/usr/bin/env bash
# gdb-multiarch in batch mode against the emulator's GDB server running the
# real image, and a bare client on the socket for what gdb never sends.
# usage: session_test.sh SIM ELF TOP [BUILD]
#   TOP: the sources (the session in docs/debugging.md is run as written)
#   BUILD: also run ./vantorel debug from TOP on the trees under BUILD
# Every wait has a time limit; every server takes a free port of its own.
set -uo pipefail

sim=$1 elf=$2 top=$3 build=${4:-}
scratch=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

command -v gdb-multiarch >/dev/null || { echo "FAIL: gdb-multiarch is not installed (./vantorel installs it)"; exit 1; }

# Starts the emulator with its server on a free port: sets pid and port.
start() {
  : >"$scratch/err"
  "$sim" --runner emu --image "$elf" --gdb 0 "$@" >"$scratch/out" 2>"$scratch/err" &
  pid=$!
  port=""
  for ((i = 0; i < 100; i++)); do
    port=$(sed -n 's/.*gdb server on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$scratch/err")
    [[ -n $port ]] && return 0
    sleep 0.1
  done
  fail "the server did not listen: $(cat "$scratch/err")"
  return 1
}

# Waits (at most 30 s) for the emulator to end: sets rc.
finish() {
  rc=""
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      rc=$?
      pid=""
      return
    fi
    sleep 0.1
  done
  fail "the emulator did not end by itself"
  kill "$pid"
  pid=""
}

# gdb with the script on stdin, at most 60 s.
gdb_batch() {
  cat >"$scratch/script.gdb"
  timeout 60 gdb-multiarch -batch -nx -ex "set pagination off" -ex "target remote 127.0.0.1:$port" \
    -x "$scratch/script.gdb" "$elf" >"$scratch/gdb" 2>&1
}

expect() {  # what, extended regex
  grep -qE "$2" "$scratch/gdb" || fail "$1: no /$2/ in the gdb session:
$(cat "$scratch/gdb")"
}

# --- one session through the main paths, the guide's as written --------------
readme_session=$(sed -n '/<!-- gdb-session-begin -->/,/<!-- gdb-session-end -->/p' "$top/docs/debugging.md" | grep -v '^<!--' | grep -v '^```')
[[ -n $readme_session ]] || fail "docs/debugging.md has no gdb session between its markers"
if start; then
  gdb_batch <<GDB
info registers pc sp
load
compare-sections
break main
continue
set \$n = 0
while \$pc >= (unsigned)&main && \$pc < (unsigned)&main + 64 && \$n < 64
  stepi
  set \$n = \$n + 1
end
info symbol \$pc
$readme_session
kill
GDB
  expect "waits at the reset vector" "^pc +0x[0-9a-f]+ +0x[0-9a-f]+ <Reset_Handler(\(\))?>"
  expect "stack pointer from the vector table" "^sp +0x20010000"
  expect "load programs the flash" "Start address 0x[0-9a-f]+, load size [0-9]+"
  expect "what was loaded reads back" "Section .text, range .*: matched"
  grep -q "MIS-MATCHED" "$scratch/gdb" && fail "load: a section reads back otherwise"
  expect "breakpoint at main" "Breakpoint 1, (0x[0-9a-f]+ in )?main \(\)"
  expect "a step into the first function main calls" "^HAL_Init in section"
  expect "the meter line's baud rate register after its set-up (48 MHz / 9600)" "^0x4001380c:[[:space:]]+0x00001388"
  expect "a watchpoint in the receive interrupt" "New value = 1 "
  # The backtrace from the handler goes through the exception frame into the
  # code it interrupted, down to main.
  grep -A8 "<signal handler called>" "$scratch/gdb" | grep -qE "main \(\)" ||
    fail "the backtrace does not reach the interrupted code:
$(cat "$scratch/gdb")"
  expect "monitor reset puts the core back at the reset vector" "^Reset_Handler in section"
  expect "main reached again after the reset" "Breakpoint [2-9], (0x[0-9a-f]+ in )?main \(\)"
  finish
  [[ $rc == 0 ]] || fail "kill: the emulator exited $rc, not 0"
  grep -q '(software)' "$scratch/out" || fail "monitor reset did not go through the chip's reset"
  grep -q 'ended by the debugger' "$scratch/out" || fail "kill: the run's closing line: $(tail -n 2 "$scratch/out")"
fi

# --- Ctrl-C while running ------------------------------------------------------
if start; then
  printf 'continue\necho AFTER-INTERRUPT\\n\ninfo registers pc\nkill\n' >"$scratch/int.gdb"
  # --foreground: timeout passes the signal on to gdb alone (to the whole
  # group as well, gdb would see a second Ctrl-C and give the target up).
  timeout --foreground 60 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -x "$scratch/int.gdb" \
    "$elf" >"$scratch/gdb" 2>&1 &
  gdb_pid=$!
  # The node's console lines show the core runs: gdb is in its continue.
  for ((i = 0; i < 300; i++)); do
    grep -q "console" "$scratch/out" && break
    sleep 0.1
  done
  kill -INT $gdb_pid
  wait $gdb_pid
  expect "Ctrl-C stops the core" "Program received signal SIGINT"
  expect "gdb goes on once stopped" "AFTER-INTERRUPT"
  finish
  [[ $rc == 0 ]] || fail "Ctrl-C then kill: the emulator exited $rc"
fi

# --- detach: the run goes on to its limit ------------------------------------------
if start --seconds 8; then
  gdb_batch <<'GDB'
break main
continue
detach
GDB
  expect "detached" "Remote target\) detached|Detaching"
  finish
  [[ $rc == 0 ]] || fail "detach: the emulator exited $rc"
  grep -q "time limit reached at 8.000000 s" "$scratch/out" || fail "detach: the run did not go on: $(tail -n 3 "$scratch/out")"
fi

# --- a bare client: what gdb itself never sends ---------------------------------------
# Sends a packet (checksum right unless given) and reads the reply's payload.
send() { printf '%s' "$1" >&3; }
packet() {
  local p=$1 sum=0 c i
  for ((i = 0; i < ${#p}; i++)); do
    printf -v c '%d' "'${p:i:1}"
    sum=$(((sum + c) % 256))
  done
  printf '$%s#%02x' "$p" "${2:-$sum}"
}
reply() {  # skips acks; the payload of the next packet, or TIMEOUT
  local ch body=""
  while IFS= read -r -n1 -d '' -t 10 ch <&3; do
    [[ $ch == '$' ]] && break
    [[ $ch == '-' ]] && { echo "NAK"; return; }
  done || { echo "TIMEOUT"; return; }
  while IFS= read -r -n1 -d '' -t 10 ch <&3; do
    [[ $ch == '#' ]] && break
    body+=$ch
  done
  IFS= read -r -n2 -t 10 ch <&3
  echo "$body"
}
ack() {  # the next byte
  local ch
  IFS= read -r -n1 -d '' -t 10 ch <&3 || ch=TIMEOUT
  echo "$ch"
}
check() {  # what, got, wanted
  [[ $2 == "$3" ]] || fail "$1: got '$2', wanted '$3'"
}

if start; then
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  send "$(packet 'm08000000,4' 00)"
  check "a damaged packet is refused" "$(ack)" "-"
  send "$(packet 'm08000000,4')"
  check "the vector table's stack pointer" "$(reply)" "00000120"
  send "$(packet 'qNoSuchThing')"
  check "an unknown packet" "$(reply)" ""
  send "$(packet 'm30000000,4')"
  check "a read outside the memory map" "$(reply)" "E01"
  send "$(packet 'm4001380c,4')"
  check "a peripheral register through the bus (reset value)" "$(reply)" "00000000"
  send "$(packet 'Z2,40013801,4')"
  check "a watchpoint not aligned to its length" "$(reply)" "E01"
  send "$(packet 'Z2,30000000,4')"
  check "a watchpoint outside the memory map" "$(reply)" "E01"
  # Flash as a programmer writes it, kept over a reset.
  send "$(packet 'vFlashErase:08030000,800')"
  check "a flash page erased" "$(reply)" "OK"
  send "$(packet 'vFlashWrite:08030000:ABCD')"
  check "flash written" "$(reply)" "OK"
  send "$(packet 'vFlashDone')"
  check "flash programmed" "$(reply)" "OK"
  send "$(packet 'qRcmd,7265736574')"
  check "monitor reset: its text" "$(reply)" "O$(printf 'reset: the core waits at the reset vector\n' | od -An -tx1 | tr -d ' \n')"
  check "monitor reset" "$(reply)" "OK"
  send "$(packet 'm08030000,4')"
  check "flash written before the reset" "$(reply)" "41424344"
  send "$(packet 'c')"
  check "continue is acknowledged" "$(ack)" "+"
  send $'\x03'
  check "0x03 while running stops the core" "$(reply)" "S02"
  send "$(packet 'c')"
  ack >/dev/null
  # The client hangs up while the core runs: the run ends by itself, with
  # its own status.
  exec 3>&-
  finish
  check "a debugger that hangs up mid-run: exit status" "$rc" "1"
  grep -q "connection dropped" "$scratch/out" || fail "hang-up: the run's closing line: $(tail -n 2 "$scratch/out")"
fi

# gdb with one -ex per line of stdin: a failing command does not end the
# rest (in a script file it would), at most 120 s.
gdb_lines() {
  local args=() l
  while IFS= read -r l; do args+=(-ex "$l"); done
  timeout 120 gdb-multiarch -batch -nx -ex "set pagination off" -ex "target remote 127.0.0.1:$port" "${args[@]}" \
    "$elf" >"$scratch/gdb" 2>&1
}

# --- stepping: exact, and out of the interrupts' way ----------------------------
# A step costs what its instruction costs (the SysTick counter moves by one
# or two cycles, never by an idle skip), and with SysTick firing every 31
# cycles the default mask serves the interrupt between steps (the tick
# counts on) without a step landing in its handler; steponly holds it off,
# off lets the steps into the handler.
if start; then
  gdb_batch <<'GDB'
break CRC_calc
continue
delete
set $load = *(unsigned *)0xE000E014 + 1
set $max = 0
set $prev = *(unsigned *)0xE000E018
set $i = 0
while $i < 300
  stepi
  set $cur = *(unsigned *)0xE000E018
  set $d = ($prev - $cur + $load) % $load
  if $d > $max
    set $max = $d
  end
  set $prev = $cur
  set $i = $i + 1
end
printf "STEP-COST-MAX %u\n", $max
set $i = 0
set $out = 0
while $i < 200
  next
  if $pc < (unsigned)&CRC_calc || $pc >= (unsigned)&CRC_check
    set $out = $out + 1
  end
  set $i = $i + 1
end
printf "NEXT-OUTSIDE %d\n", $out
set *(unsigned *)0xE000E014 = 30
set *(unsigned *)0xE000E018 = 0
define steps
  set $t0 = uwTick
  set $in = 0
  set $i = 0
  while $i < 40
    stepi
    if $pc >= (unsigned)&SysTick_Handler && $pc < (unsigned)&SysTick_Handler + 16
      set $in = $in + 1
    end
    set $i = $i + 1
  end
  printf "MASK %s in-handler=%d ticked=%d\n", $arg0, $in, uwTick != $t0
end
steps "auto"
monitor maskisr steponly
steps "steponly"
monitor maskisr off
steps "off"
monitor maskisr
kill
GDB
  expect "a step costs its instruction, no idle skip" "^STEP-COST-MAX [1-4]$"
  expect "next stays in the function's loop" "^NEXT-OUTSIDE 0$"
  expect "auto: served between steps, never stepped into" "^MASK auto in-handler=0 ticked=1$"
  expect "steponly: held off while stepping" "^MASK steponly in-handler=0 ticked=0$"
  expect "off: steps land in the handler" "^MASK off in-handler=[1-9][0-9]* ticked=1$"
  expect "monitor maskisr says the mode" "^maskisr off$"
  finish
fi

# --- the console port of a debugged run --------------------------------------------
# Its lines reach the port while the core runs and stand still with it.
socat pty,raw,echo=0,link="$scratch/console" pty,raw,echo=0,link="$scratch/console-peer" &
socat_pid=$!
for ((i = 0; i < 50; i++)); do [[ -e $scratch/console-peer ]] && break; sleep 0.1; done
cat "$scratch/console-peer" >"$scratch/console.got" &
cat_pid=$!
if start --console-port "$scratch/console"; then
  gdb_lines <<GDB
break report_send
continue
shell wc -c <"$scratch/console.got" | sed 's/^/HELD-AT /'
shell sleep 1
shell wc -c <"$scratch/console.got" | sed 's/^/HELD-AFTER /'
kill
GDB
  held_at=$(sed -n 's/^HELD-AT //p' "$scratch/gdb") held_after=$(sed -n 's/^HELD-AFTER //p' "$scratch/gdb")
  grep -q "Voltage 1: " "$scratch/console.got" || fail "--gdb with --console-port: no values on the port: $(cat "$scratch/gdb")"
  check "the console stands still with the core" "$held_after" "$held_at"
  finish
  [[ $rc == 0 ]] || fail "--gdb with --console-port: exit status $rc: $(cat "$scratch/err")"
fi
kill "$cat_pid" "$socat_pid" 2>/dev/null
wait "$cat_pid" "$socat_pid" 2>/dev/null

# --- the chip's comparators ------------------------------------------------------------
# Six hardware breakpoints and four watchpoints, the next refused as a probe
# refuses it; none at all in RAM for the FPB, a software one there instead;
# a watchpoint on a peripheral register stops at the access; monitor limits
# off lifts the limits.
if start; then
  gdb_lines <<'GDB'
hbreak *&CRC_calc
hbreak *&CRC_check
hbreak *&HAL_Delay
hbreak *&HAL_IncTick
hbreak *&main
hbreak *&HAL_Init
hbreak *&SysTick_Handler
continue
echo AFTER-7TH\n
delete
watch uwTick
watch *(int *)0x20000100
watch *(int *)0x20000104
watch *(int *)0x20000108
watch *(int *)0x2000010c
continue
echo AFTER-5TH\n
delete
hbreak *0x20000100
continue
echo AFTER-RAM\n
delete
watch *(volatile unsigned *)0x40013828
continue
info symbol $pc
delete
rwatch *(volatile unsigned *)0x4001381c
continue
delete
monitor limits off
hbreak *&CRC_calc
hbreak *&CRC_check
hbreak *&HAL_Delay
hbreak *&HAL_IncTick
hbreak *&main
hbreak *&HAL_Init
hbreak *&SysTick_Handler
continue
info symbol $pc
kill
GDB
  refusals=$(grep -c "You may have requested too many hardware breakpoints/watchpoints" "$scratch/gdb")
  check "the 7th hardware breakpoint, the 5th watchpoint and one in RAM refused" "$refusals" "3"
  expect "a write of USART1's TDR: the first byte to the meter" "^New value = 1$"
  expect "the write stops where it is made" "^HAL_UART_Transmit \+ [0-9]+ in section"
  expect "a read of USART1's ISR stops at the read" "^Hardware read watchpoint [0-9]+: \*\(volatile unsigned \*\)0x4001381c"
  expect "limits off: seven hardware breakpoints" "^Breakpoint 2[0-9], "
  finish
fi

# --- the port is taken -------------------------------------------------------------------
if start; then
  busy=$port
  "$sim" --runner emu --image "$elf" --gdb "$busy" >/dev/null 2>"$scratch/err2"
  rc2=$?
  check "a port in use: exit status" "$rc2" "1"
  grep -q "cannot listen on 127.0.0.1:$busy" "$scratch/err2" || fail "a port in use: $(cat "$scratch/err2")"
  exec 3<>"/dev/tcp/127.0.0.1/$busy"
  exec 3>&-
  finish
  check "a debugger that hangs up at the reset vector: exit status" "$rc" "1"
fi

# --- the front door -------------------------------------------------------------------
if [[ -n $build ]]; then
  out=$(VANTOREL_BUILD_DIR=$build timeout 120 "$top/vantorel" debug --skip-rebuild --seconds 5 -- -batch \
    -ex 'break MX_USART1_UART_Init' -ex continue -ex 'info symbol $pc' -ex kill 2>&1)
  [[ $out == *"Breakpoint 1, "*"MX_USART1_UART_Init ()"* ]] || fail "./vantorel debug: $out"
  [[ -s $build/debug/3p-tcxo.log ]] || fail "./vantorel debug: no log of the node's output"
  # Whatever gdb does, nothing of the run stays behind, and the status says
  # how it ended: a detach without limits runs on as a run without a
  # debugger does; a gdb that never reached the server ends it.
  leftovers() {
    pgrep -f "vantorel-sim --variant 3p-tcxo --runner emu --image $build/.* --gdb 0" >/dev/null && echo "a running emulator"
    compgen -G "$build/debug/*.err" >/dev/null && echo "files $(ls "$build"/debug/*.err)"
  }
  while IFS='|' read -r what gdbopts want_rc want_out; do
    eval "opts=($gdbopts)"
    out=$(VANTOREL_BUILD_DIR=$build timeout 120 "$top/vantorel" debug --skip-rebuild -- "${opts[@]}" 2>&1)
    rc=$?
    check "./vantorel debug, $what: exit status" "$rc" "$want_rc"
    [[ $out == *"$want_out"* ]] || fail "./vantorel debug, $what: no '$want_out' in: $out"
    left=$(leftovers)
    [[ -z $left ]] || fail "./vantorel debug, $what: left behind: $left"
  done <<'CASES'
detach|-batch -ex detach|0|the run: time limit reached
quit|-batch -ex quit|0|the run: ended by the debugger
a failed gdb command|-batch -ex 'x/x 0x30000000'|1|gdb exited 1
a gdb that never connects|-batch --no-such-option|1|the debugger's connection dropped
CASES
  out=$("$top/vantorel" debug --board no_tcxo --board --dry-run)
  [[ $out == *"openocd -f interface/stlink.cfg -f target/stm32wlx.cfg"* ]] || fail "debug --board: $out"
  [[ $out == *"-ex target\\ extended-remote\\ 127.0.0.1:3333 -ex load -ex monitor\\ reset\\ halt"* ]] ||
    fail "debug --board: the gdb command: $out"
  [[ $out == *"/target/3p-notcxo/firmware/vantorel.elf"* ]] || fail "debug --board no_tcxo: the image: $out"
  out=$("$top/vantorel" debug --board --serial 0670FF --adapter cmsis-dap --dry-run)
  [[ $out == *"openocd -f interface/cmsis-dap.cfg -c adapter\ serial\ 0670FF -f target/stm32wlx.cfg"* ]] ||
    fail "debug --board --serial --adapter: $out"
fi

((failures == 0))
