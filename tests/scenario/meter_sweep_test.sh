#!/usr/bin/env bash
# The reaction-time sweep of the guide's meter-line table, over the edges of
# its first collision band: the bands it prints, the runs it counts, and its
# refusals. usage: meter_sweep_test.sh SOURCE_DIR VANTOREL_SIM
set -uo pipefail
src=$1 sim=$2
sweep=("$src/bench/meter_sweep.py" "$sim" --jobs 2)
fail=0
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
exit $fail
