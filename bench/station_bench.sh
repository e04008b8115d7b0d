#!/usr/bin/env bash
# How many frames a second the station stores: a simulated fleet's frames,
# each heard by one to four gateways, sent by the test forwarder (as fast as
# the station acknowledges them, up to 256 datagrams in flight) into a
# scratch database. Prints the figures; a bench, not a test.
#
# usage: station_bench.sh HOST_BUILD_DIR [--nodes N] [--cycles N]
set -euo pipefail
build=$1
shift
nodes=40 cycles=60
while [[ $# -gt 0 ]]; do
  case $1 in
    --nodes) nodes=${2:?--nodes needs a number}; shift 2 ;;
    --cycles) cycles=${2:?--cycles needs a number}; shift 2 ;;
    *) echo "station bench: unknown option '$1' (--nodes N, --cycles N)" >&2; exit 2 ;;
  esac
done
[[ $nodes =~ ^[1-9][0-9]*$ && $cycles =~ ^[1-9][0-9]*$ ]] || { echo "station bench: --nodes and --cycles take whole numbers above 0" >&2; exit 2; }
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
station_pid=""
cleanup() { [[ -n $station_pid ]] && kill "$station_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

echo "station bench: simulating $nodes nodes for $cycles cycles" >&2
seq 0 $((nodes - 1)) | xargs -P "$(nproc)" -I{} sh -c \
  "'$build/sim/runner/vantorel-sim' --json --cycles $cycles --uid \$(printf 'B0B0%020X' {}) >'$work/node{}.jsonl' 2>/dev/null"

"$build/tools/station/vantorel-station" --db "$work/bench.sqlite" --udp 127.0.0.1:0 2>"$work/station.err" &
station_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/station.err" && break; sleep 0.05; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/station.err")
[[ -n $port ]] || { cat "$work/station.err" >&2; exit 1; }
start_cpu=$(awk '{print $14 + $15}' "/proc/$station_pid/stat")
python3 "$top/tests/receiving/forwarder.py" --to "127.0.0.1:$port" --record "$work/record.json" --window 256 \
  --give-up 600 "$work"/node*.jsonl
end_cpu=$(awk '{print $14 + $15}' "/proc/$station_pid/stat")
kill -TERM "$station_pid"
wait "$station_pid" || true
station_pid=""
python3 - "$work/record.json" "$work/bench.sqlite" $((end_cpu - start_cpu)) "$(getconf CLK_TCK)" <<'PY'
import json, sqlite3, sys
rec = json.load(open(sys.argv[1]))
con = sqlite3.connect(sys.argv[2])
readings = con.execute("SELECT COUNT(*) FROM readings").fetchone()[0]
receptions = con.execute("SELECT COUNT(*) FROM receptions").fetchone()[0]
cpu = int(sys.argv[3]) / int(sys.argv[4])
s = rec["seconds"]
print("station bench: %d frames from %d gateways' %d datagrams (%d receptions) stored as %d readings, %d receptions"
      % (len(rec["frames"]), 4, rec["datagrams"], rec["receptions"], readings, receptions))
print("station bench: %.2f s wall: %.0f frames/s, %.0f datagrams/s; the station used %.2f s of CPU (%.0f datagrams per CPU second)"
      % (s, len(rec["frames"]) / s, rec["datagrams"] / s, cpu, rec["datagrams"] / cpu if cpu else float("inf")))
PY
