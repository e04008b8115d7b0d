#!/usr/bin/env bash
# The example runs of the README and of every page under docs/ against real
# ones. A block fenced as ```console whose first line is "$ COMMAND" is an
# example: COMMAND is run from the source folder (with the build trees as
# they are) and its standard output must be the rest of the block, line for
# line.
#
# usage: readme_examples.sh [--update] [SOURCE_DIR [HOST_BUILD_DIR TARGET_DIR]]
#   --update   write the real output into the pages instead of comparing
set -uo pipefail

update=0
[[ ${1:-} == --update ]] && { update=1; shift; }
top=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
export VANTOREL_NO_BUILD=1
export VANTOREL_HOST_DIR=${2:-$top/build/host}
export VANTOREL_TARGET_DIR=${3:-$top/build/target}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0 examples=0
check_page() {  # the page's path from the source folder
  local page=$1 in_block=0 lineno=0 prev_fence=0 line start command run expected expected_started actual status
  local written=$examples
  : >"$scratch/new"
  while IFS= read -r line || [[ -n $line ]]; do
    lineno=$((lineno + 1))
    if ((in_block == 1)); then
      if [[ $line == '```' ]]; then
        in_block=0
        examples=$((examples + 1))
        run=${command//build\/target\//$VANTOREL_TARGET_DIR/}
        actual=$(cd "$top" && bash -c "${run//build\/host\//$VANTOREL_HOST_DIR/}" 2>"$scratch/err")
        status=$?
        if ((update)); then
          printf '%s\n' "$actual" >>"$scratch/new"
        elif [[ $actual != "$expected" ]] || ((status != 0 && status != 3)); then
          failures=$((failures + 1))
          echo "FAIL: $page line $start: \$ $command (exit $status) does not give what the page shows:"
          diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | head -40
          head -5 "$scratch/err"
        fi
        printf '%s\n' "$line" >>"$scratch/new"
        continue
      fi
      expected+=${expected_started:+$'\n'}$line
      expected_started=1
      ((update)) || printf '%s\n' "$line" >>"$scratch/new"
      continue
    fi
    printf '%s\n' "$line" >>"$scratch/new"
    if [[ $prev_fence == 1 && $line == '$ '* ]]; then
      in_block=1 start=$lineno command=${line#'$ '} expected="" expected_started=""
    fi
    prev_fence=0
    [[ $line == '```console' ]] && prev_fence=1
  done <"$top/$page"
  if ((in_block == 1)); then
    failures=$((failures + 1))
    echo "FAIL: $page line $start: the example's block is never closed"
  fi
  if ((update && examples > written)); then
    cp "$scratch/new" "$top/$page"
    echo "$page: $((examples - written)) examples written"
  fi
}

check_page README.md
for page in "$top"/docs/*.md; do
  [[ -e $page ]] && check_page "docs/${page##*/}"
done

if ((examples == 0)); then
  echo "FAIL: neither README.md nor docs/ has an example run"
  exit 1
fi
((update)) && exit 0
((failures == 0)) || echo "(after a change of output: tests/frontdoor/readme_examples.sh --update, then read the diff)"
((failures == 0))
