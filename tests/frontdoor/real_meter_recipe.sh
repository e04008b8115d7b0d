#!/usr/bin/env bash
# The real-meter recipe of docs/simulator.md, run as written: the block fenced as
# ```bash right after the line "<!-- recipe: real meter -->". Its /tmp paths
# become a folder of this run's own, so runs beside each other do not meet.
# usage: real_meter_recipe.sh SOURCE_DIR [HOST_BUILD_DIR TARGET_DIR]
set -uo pipefail

top=$1
export VANTOREL_NO_BUILD=1
export VANTOREL_HOST_DIR=${2:-$top/build/host}
export VANTOREL_TARGET_DIR=${3:-$top/build/target}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

awk '/<!-- recipe: real meter -->/ { marked = 1; next }
     marked && /^```bash$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$top/docs/simulator.md" | sed "s#/tmp/#$scratch/#g" >"$scratch/recipe.sh"
[[ -s $scratch/recipe.sh ]] || { echo "FAIL: docs/simulator.md has no real-meter recipe"; exit 1; }

# In a session of its own, so that nothing it started outlives it.
cd "$top" || exit 1
setsid bash -e "$scratch/recipe.sh" >"$scratch/out" 2>"$scratch/err" &
pid=$!
# Looked at every 0.1 s: the end of the run is not waited for longer.
for ((waited = 0; waited < 600; waited++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill -- -"$pid" 2>/dev/null
  echo "FAIL: the recipe did not end within 60 s"
  cat "$scratch/out" "$scratch/err"
  exit 1
fi
wait "$pid"
rc=$?
kill -- -"$pid" 2>/dev/null
status=0
# The slave's values, as the node framed them: the whole path worked.
for want in "(CRC ok)" "U1=230.1V U2=230.1999V U3=230.3V, checksum ok" "I1=5.099999A I2=5.199999A I3=5.3A, checksum ok"; do
  grep -qF -- "$want" "$scratch/out" || { echo "FAIL: the recipe's run shows no '$want'"; status=1; }
done
# The line stays up for the whole run: no bridge error, false or real.
if grep -q bridge_error "$scratch/out"; then echo "FAIL: the line reported an error"; status=1; fi
((rc == 0)) || { echo "FAIL: the recipe exited $rc"; status=1; }
((status == 0)) || { echo "--- recipe:"; cat "$scratch/recipe.sh"; echo "--- output:"; cat "$scratch/out" "$scratch/err"; }
exit $status
