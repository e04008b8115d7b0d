#!/usr/bin/env bash
# Checks that the C and C++ sources follow .clang-format; prints what differs
# and fails if anything does. With --fix, formats them in place instead.
#   tools/format-check.sh [--fix] [files...]   (default: every tracked source)
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$TOP"
command -v clang-format >/dev/null 2>&1 ||
  { echo "format-check: clang-format not found (Debian package clang-format)" >&2; exit 2; }

fix=0
if [[ ${1:-} == --fix ]]; then fix=1; shift; fi
if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
fi
((${#files[@]} > 0)) || { echo "format-check: no sources" >&2; exit 2; }

if ((fix)); then
  # A second pass settles the few tables whose first layout is not stable.
  for _ in 1 2 3; do
    clang-format -i "${files[@]}"
    clang-format --dry-run -Werror "${files[@]}" 2>/dev/null && exit 0
  done
  echo "format-check: clang-format does not settle on the files above" >&2
  exit 1
fi
if clang-format --dry-run -Werror "${files[@]}"; then
  echo "format-check: ${#files[@]} files follow .clang-format"
else
  echo "format-check: the files above differ from .clang-format (tools/format-check.sh --fix formats them)" >&2
  exit 1
fi
