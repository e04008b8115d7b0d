#!/usr/bin/env bash
# The frame library installs and is usable alone: a program built against
# the installed header and archive only (no source tree, no simulator)
# decodes a frame.
set -euo pipefail
build=$1
extra_flags=${2:-}  # the flags the tree itself was built with (sanitizers)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cat >"$work/use.cpp" <<'CPP'
#include <cstdio>
#include <string>
#include "vantorel/frames.h"
int main() {
  const char *hex = "00 80 E1 26 4B 1B 00 00 00 00 00 00 02 01 00 04 04 E8 2B 23 2A 08 04 C7 5A "
                    "23 2A 08 04 77 14 23 2A 08 00 00 00 00 00 00 E3 CB";
  vantorel::DecodeResult r = vantorel::decode_hex(hex);
  std::printf("%s\n", vantorel::format_text(r, "x").c_str());
  return r.ok() ? 0 : 1;
}
CPP
g++ -std=c++17 $extra_flags -I"$work/prefix/include" "$work/use.cpp" "$work/prefix/lib/libvantorel_frames.a" -o "$work/use"
"$work/use"
[[ -x $work/prefix/bin/vantorel-decode ]] || { echo "vantorel-decode not installed" >&2; exit 1; }
[[ -f $work/prefix/lib/cmake/vantorel-frames/vantorel-frames-config.cmake ]] || { echo "no CMake package file" >&2; exit 1; }
