#!/usr/bin/env bash
# The options of the programs behind ./vantorel's commands, as each program
# lists them (--list-options), into tools/program-options.txt, and their help
# into tools/program-help.txt: the front door shows the help and
# refuses an unknown option, one without its value or a value its rule
# refuses from that list at once, before it installs or builds anything. After adding or renaming an option:
#   tools/program-options.sh build/host          (rewrites both)
#   tools/program-options.sh build/host --check  (exit 1 when it is not current)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=${1:?usage: tools/program-options.sh HOST_BUILD_DIR [--check]}
list=$top/tools/program-options.txt
helps=$top/tools/program-help.txt
programs="sim/runner/vantorel-sim bench/vantorel-bench tools/fleet/vantorel-fleet tools/decode/vantorel-decode
          sim/hil/vantorel-meter tools/monitor/vantorel-monitor tools/station/vantorel-station"
# --list-options on stdin -> "PROGRAM --NAME<TAB>RULE" for each value with a rule.
rules() {
  awk -F'\t' -v prog="$1" 'NF > 1 { split($1, w, " "); line = prog " " w[1]
    for (f = 2; f <= NF; f++) line = line "\t" $f
    print line }'
}
new=$(
  cat <<'HEAD'
# What each program behind ./vantorel takes: --NAME= an option with a value,
# --NAME a flag, ARGUMENTS words that are no options; then the rules of the
# values the front door checks before the program is built ("PROGRAM --NAME"
# and, tab-separated, whole LO HI REFUSAL, whole-hex (0x.. too),
# whole-of NUMBERS REFUSAL or choice WORDS REFUSAL; {} in REFUSAL is the
# value given; "vantorel-fleet check-region --NAME": in that mode). Made by
# tools/program-options.sh from the programs' own --list-options; a test
# fails when it is not current.
HEAD
  for p in $programs; do
    [[ -x $host/$p ]] || { echo "program-options: $host/$p is not built" >&2; exit 1; }
    opts=$("$host/$p" --list-options)
    printf '%s:%s\n' "${p##*/}" "$(awk '{ printf " %s%s", $1, (NF > 1 ? "=" : "") }' <<<"$opts")"
    # The rules of values, one an option: "PROGRAM --NAME<TAB>RULE" as the
    # program lists it after the value's name (sim/include/sim/util/args.h).
    rules "${p##*/}" <<<"$opts"
  done
  # The fleet's check-region takes some options the run does not, with rules.
  "$host/tools/fleet/vantorel-fleet" check-region --list-options | rules "vantorel-fleet check-region"
)
# Their help, which the front door shows for ./vantorel COMMAND --help at once,
# with nothing built: "@@ PROGRAM" above each program's --help.
new_help=$(
  cat <<'HEAD'
# The help of each program behind ./vantorel ("@@ PROGRAM", then its --help),
# shown by ./vantorel COMMAND --help before anything is built. Made by
# tools/program-options.sh with the options' list; a test fails when it is
# not current.
HEAD
  for p in $programs bench/emu_bench; do
    printf '@@ %s\n' "${p##*/}"
    "$host/$p" --help
  done
)
if [[ ${2:-} == --check ]]; then
  ok=1
  if [[ $new != "$(cat "$list")" ]]; then
    diff <(printf '%s\n' "$new") "$list" >&2 || true
    ok=0
  fi
  if [[ $new_help != "$(cat "$helps" 2>/dev/null)" ]]; then
    diff <(printf '%s\n' "$new_help") "$helps" >&2 || true
    ok=0
  fi
  ((ok)) && exit 0
  echo "program-options: $list or $helps is not current: tools/program-options.sh $host" >&2
  exit 1
fi
printf '%s\n' "$new" >"$list"
printf '%s\n' "$new_help" >"$helps"
