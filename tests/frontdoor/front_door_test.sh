#!/usr/bin/env bash
# Bad arguments to ./vantorel: a clear error and a failing exit, before
# anything is installed or built.
set -uo pipefail

top=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export VANTOREL_BUILD_DIR=$scratch/build
failures=0

# arguments | what the error must say [| exit status, when it must be that one]
cases=(
  "run --variant 1p-notcxo --profile three_phase|--variant 1p-notcxo contradicts --profile three_phase|2"
  "run --runner emu --variant=3p-tcxo --board no_tcxo|--variant 3p-tcxo contradicts --board no_tcxo|2"
  "build --variant 1p-tcxo --profile single_phase --board no_tcxo|contradicts|2"
  "flash --variant 3p-xtal|unknown variant '3p-xtal'|2"
  "run --variant|--variant needs a value|2"
  "run --debug|--debug is an option of build|2"
  "lint --bogus|usage:|2"
  "build --profile=bogus|unknown profile 'bogus'"
  "build --board no-such|unknown board 'no-such'"
  "build --all --profile bogus|unknown profile 'bogus'"
  "build --profile|--profile needs a value"
  "build --frobnicate|build: unknown option --frobnicate"
  "run --board=xtal|unknown board 'xtal'"
  "flash --frobnicate|flash: unknown option --frobnicate"
  "flash --profile=bogus|unknown profile 'bogus'"
  "debug --profile=bogus|unknown profile 'bogus'"
  "debug --board --meter silent|runner options do not apply to a board"
  "test extra|test: unknown option 'extra'"
  "test --sanitize --frobnicate|test: unknown option '--frobnicate'"
  "fuzz bogus|fuzz: unknown target 'bogus'"
  "fuzz --seconds 0|--seconds takes a whole number of seconds above 0"
  "fuzz --frobnicate|fuzz: unknown option '--frobnicate'"
  "frobnicate|unknown command 'frobnicate'"
)
for c in "${cases[@]}"; do
  args=${c%%|*} want=${c#*|} status=
  if [[ $want == *"|"* ]]; then status=${want##*|} want=${want%|*}; fi
  # shellcheck disable=SC2086
  err=$("$top/vantorel" $args 2>&1 >/dev/null </dev/null)
  rc=$?
  if ((rc == 0)); then
    echo "FAIL: ./vantorel $args exited 0"
    failures=$((failures + 1))
  elif [[ -n $status && $rc != "$status" ]]; then
    echo "FAIL: ./vantorel $args exited $rc, not $status"
    failures=$((failures + 1))
  elif [[ $err != *"$want"* ]]; then
    echo "FAIL: ./vantorel $args said: $err (wanted: $want)"
    failures=$((failures + 1))
  fi
  if [[ -e $VANTOREL_BUILD_DIR ]]; then
    echo "FAIL: ./vantorel $args built something in $VANTOREL_BUILD_DIR"
    failures=$((failures + 1))
    rm -rf "$VANTOREL_BUILD_DIR"
  fi
done

((failures == 0))
