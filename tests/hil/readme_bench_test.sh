#!/usr/bin/env bash
# The bench commands of docs/bench.md, run as written: each must appear in
# that page word for word; ./vantorel stands for the program it forwards to (built
# already), and /tmp/ and docs/ for a scratch folder.
set -uo pipefail

top=$1 build=$2 image=$3
page=$top/docs/bench.md
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

vantorel() {
  local c=$1
  shift
  case $c in
    run) "$build/sim/runner/vantorel-sim" --image "$image" "$@" ;;
    meter) "$build/sim/hil/vantorel-meter" "$@" ;;
    monitor) "$build/tools/monitor/vantorel-monitor" "$@" ;;
    *) echo "no such command in this test: $c" >&2; return 2 ;;
  esac
}

step() {  # a command line of the page; a trailing " &" runs it in the background
  local cmd=$1
  grep -qF -- "$cmd" "$page" || fail "not in docs/bench.md: $cmd"
  [[ $cmd == "./vantorel "* ]] && cmd="vantorel ${cmd#./vantorel }"
  cmd=${cmd//\/tmp\//$scratch/}
  cmd=${cmd//> docs\//> $scratch/}
  cmd=${cmd//build\/host\//$build/}
  if [[ $cmd == *" &" ]]; then
    eval "${cmd% &} >>$scratch/background.out 2>&1 &"
    pids+=($!)
  else
    eval "$cmd"
  fi
}

wait_for() {  # path: up to 5 s for it to appear
  for _ in $(seq 50); do [[ -e $1 ]] && return 0; sleep 0.1; done
  fail "$1 never appeared"
}

# A fixed pause raced a loaded machine: wait for what the background
# program says once it is ready (or has seen what it was to see).
wait_said() {  # text: up to 10 s for it in the background programs' output
  for _ in $(seq 100); do grep -qF -- "$1" "$scratch/background.out" 2>/dev/null && return 0; sleep 0.1; done
  fail "never said: $1"
}

# The simulated node polls the meter served on a pty pair.
step "socat pty,raw,echo=0,link=/tmp/vantorel-meter pty,raw,echo=0,link=/tmp/vantorel-node &"
wait_for "$scratch/vantorel-meter"
step "./vantorel meter --port /tmp/vantorel-meter --meter-values 230.5,231.7,229.9,5.123,0.5,0 &"
wait_said "serving the meter model on $scratch/vantorel-meter"
out=$(step "./vantorel run --meter-port /tmp/vantorel-node --seconds 1")
[[ $out == *"console  Voltage 1: 230.500000"* ]] || fail "the served meter's values did not reach the node: $out"

# The monitor on a log, compared with the page's output block.
step "./vantorel run --meter silent --cycles 2 --json > silent.json"
got=$(step "./vantorel monitor silent.json" 2>/dev/null)
want=$(awk '/^    \.\/vantorel monitor silent\.json$/ {f = 1; next} f && /^```$/ {if (in_block) exit; in_block = 1; next} in_block' "$page")
[[ $got == "$want" ]] || fail "the monitor's output differs from docs/bench.md:
$(diff <(echo "$want") <(echo "$got"))"

# The monitor watching the simulated node live.
step "socat pty,raw,echo=0,link=/tmp/vantorel-console pty,raw,echo=0,link=/tmp/vantorel-watch &"
wait_for "$scratch/vantorel-watch"
step "./vantorel monitor /tmp/vantorel-watch &"
wait_said "watching the console on $scratch/vantorel-watch"
step "./vantorel run --console-port /tmp/vantorel-console --seconds 1" >/dev/null
wait_said "console  Voltage 1: "

# The trace, sigrok-cli's reading of it and the pictures.
step "./vantorel run --cycles 1 --vcd cycle.vcd" >/dev/null
bytes=$(step "sigrok-cli -I vcd:downsample=250 -i cycle.vcd -P uart:rx=PB6_USART1_TX:baudrate=9600 -A uart=rx-data" | tr '\n' ' ')
[[ $bytes == "uart-1: 01 uart-1: 04 uart-1: 00 uart-1: 00 uart-1: 00 uart-1: 4A uart-1: 71 uart-1: FD " ]] ||
  fail "sigrok-cli read: $bytes"
# The trace for PulseView and sigrok-cli, read at its own unit: the console
# of the whole cycle, as the run printed it.
step "./vantorel run --cycles 1 --vcd cycle-us.vcd --vcd-timescale 1us" >/dev/null
console=$(step "sigrok-cli -I vcd -i cycle-us.vcd -P uart:rx=PA2_USART2_TX:baudrate=115200 -A uart=rx-data" |
  while read -r _ h; do printf "\\x$h"; done | tr -d '\r')
[[ $console == *"VANTOREL"*"Lenght of buffer current framed: 41"* ]] || fail "sigrok-cli read the console as: $console"
for picture in cycle-trace cycle-trace-zoom; do
  line=$(grep -F "> docs/$picture.svg" "$page")
  [[ -n $line ]] || { fail "no command for docs/$picture.svg in docs/bench.md"; continue; }
  step "${line#    }"
  cmp -s "$scratch/$picture.svg" "$top/docs/$picture.svg" || fail "docs/$picture.svg is not what the command in docs/bench.md draws (draw it again with that command, from a fresh ./vantorel run --cycles 1 --vcd cycle.vcd)"
done

((failures == 0))
