#!/usr/bin/env bash
# The reaction-time sweep of the guide's meter-line table, over the edges of
# its first collision band: the bands it prints, the runs it counts, its
# refusals, and a closed output, a full one and Ctrl-C.
# usage: meter_sweep_test.sh SOURCE_DIR VANTOREL_SIM
set -uo pipefail
src=$1 sim=$2
sweep=("$src/bench/meter_sweep.py" "$sim" --jobs 2)
fail=0
tmp_err=$(mktemp)
trap 'rm -f "$tmp_err"' EXIT
expect() {  # expect WHAT PATTERN OUTPUT
  grep -qE -- "$2" <<<"$3" || { echo "FAIL: $1: no line matching '$2' in:"; echo "$3"; fail=1; }
}

out=$(python3 "${sweep[@]}" --from 999 --to 1010) || { echo "FAIL: the sweep exited with $?"; exit 1; }
expect "no collision up to the repeat" '^ +999-1000 ms +no answer \(3 req\); no answer \(3 req\); no answer \(3 req\) \| collisions in cycles: none \| over 0,0,0$' "$out"
expect "the answer meets the repeat" '^ +1001-1007 ms +no answer \(3 req\); .* \| collisions in cycles: 1 2 3 \| over 0,0,0$' "$out"
expect "the damaged answer is taken" '^ +1009 ms +CRC failed \(2 req\); CRC failed \(2 req\); CRC failed \(2 req\) \|' "$out"
expect "past the band" '^ +1010 ms +values \(2 req\); values \(2 req\); values \(2 req\) \| collisions in cycles: none' "$out"
expect "the summary" '^12 runs: 9 with collisions \([0-9]+ in all\), 0 requests begun over the meter.s bytes$' "$out"

python3 "${sweep[@]}" --from 5 --to 4 >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL: --to below --from is not a usage error"; fail=1; }
python3 "${sweep[@]}" --to 1 -- --no-such-option >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL: a runner option the runner refuses is not a usage error"; fail=1; }
python3 "$src/bench/meter_sweep.py" "$src/no-such-program" --to 1 >/dev/null 2>&1
[ $? -eq 1 ] || { echo "FAIL: a missing runner is not a failure"; fail=1; }
# A closed or full output is a failed write, said in one line, not a traceback.
python3 "${sweep[@]}" --from 999 --to 1001 2>"$tmp_err" | true
rc=${PIPESTATUS[0]} err=$(cat "$tmp_err")
[[ $rc -eq 1 && $err == "meter sweep: its output was closed" ]] || { echo "FAIL: a closed output: exit $rc, said: $err"; fail=1; }
python3 "${sweep[@]}" --from 999 --to 1001 2>"$tmp_err" >/dev/full
rc=$? err=$(cat "$tmp_err")
[[ $rc -eq 1 && $err == "meter sweep: writing the output failed: "* && $err != *Traceback* ]] ||
  { echo "FAIL: a full output: exit $rc, said: $err"; fail=1; }
# Ctrl-C ends the sweep at once, not after the runs it had not begun (job
# control, so that the sweep in the background takes SIGINT as from a terminal).
set -m
python3 "${sweep[@]}" --from 0 --to 4000 >/dev/null 2>"$tmp_err" &
pid=$!
set +m
sleep 1
kill -INT $pid
for ((i = 0; i < 50; i++)); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then
  echo "FAIL: the sweep went on 5 s after Ctrl-C"; kill $pid; fail=1
else
  wait $pid; rc=$?
  err=$(cat "$tmp_err")
  [[ $rc -eq 130 && $err == *"meter sweep: interrupted" && $err != *Traceback* ]] ||
    { echo "FAIL: an interrupted sweep exited $rc, said: $err"; fail=1; }
fi
exit $fail
