#!/usr/bin/env bash
# The lint gate. Always: a gate whose checker is missing fails (exit 1), it
# never passes for having looked at nothing (a CTest test, instant). With
# --full: `./vantorel lint` over the whole tree finds nothing, and the summary
# line it prints is the one docs/testing.md shows, so the page's counts of
# sources stay true (CI runs this after the tests: it reads the sources, not
# what was built, and takes longer than the rest of the tests together).
# usage: gate_test.sh SOURCE_DIR [--full]
set -uo pipefail

top=$1
full=${2:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Without cppcheck and clang-tidy on the PATH (only what the script needs
# before it looks for them).
mkdir "$scratch/bin"
ln -s "$(command -v dirname)" "$scratch/bin/dirname"
PATH=$scratch/bin /bin/bash "$top/tools/lint/lint.sh" >"$scratch/out" 2>"$scratch/err"
status=$?
((status == 1)) || fail "lint without its checkers exited $status, not 1"
grep -q 'not found' "$scratch/err" || fail "lint without its checkers did not say which is missing: $(cat "$scratch/err")"

if [[ $full == --full ]]; then
  "$top/vantorel" lint -j "${JOBS:-2}" | tee "$scratch/lint"
  status=${PIPESTATUS[0]}
  ((status == 0)) || fail "the lint gate exited $status"
  summary=$(grep '^lint: ' "$scratch/lint" | tail -1)
  [[ -n $summary ]] || fail "the lint gate printed no summary line"
  grep -qxF -- "    $summary" "$top/docs/testing.md" ||
    fail "docs/testing.md does not show the summary line the gate prints: $summary"
fi
((failures == 0))
