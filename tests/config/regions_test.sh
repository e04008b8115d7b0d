#!/usr/bin/env bash
# The region profiles and a node unlike the default, as built by
# ./vantorel test: each image records its settings, the emulator runs it with
# the station listening on the image's link and the meter answering at its
# address and rate, the decoder decodes every frame, and the fleet's region
# rules pass each profile in its own region (and refuse it where it is not
# lawful).
# usage: regions_test.sh HOST_BUILD_DIR TARGET_DIR
set -uo pipefail

host=$1 target=$2
sim=$host/sim/runner/vantorel-sim fleet=$host/tools/fleet/vantorel-fleet decode=$host/tools/decode/vantorel-decode
failures=0 ran=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# image folder | variant | frequency, SF, bandwidth it sends with | regions it keeps | regions it does not
cases=(
  "3p-tcxo|3p-tcxo|920600000 7 125000|AS923|EU868 US915 JP920"
  "3p-tcxo+eu868|3p-tcxo|868100000 7 125000|EU868|US915 AS923 JP920"
  "1p-notcxo+eu868|1p-notcxo|868100000 7 125000|EU868|US915"
  "3p-tcxo+us915|3p-tcxo|903000000 9 500000|US915|EU868 AS923 JP920"
  "3p-tcxo+other-meter|3p-tcxo|868100000 9 125000||"
)
for c in "${cases[@]}"; do
  IFS='|' read -r dir v link keeps breaks <<<"$c"
  img=$target/$dir/firmware/vantorel.elf
  if [[ ! -f $img ]]; then
    echo "skipped $dir: no image (./vantorel test builds it)"
    continue
  fi
  ran=$((ran + 1))
  read -r freq sf bw <<<"$link"
  arm-none-eabi-readelf -p .note.vantorel "$img" | grep -q "CONFIG_RF_FREQUENCY=$freq" ||
    fail "$dir: the image's note does not record CONFIG_RF_FREQUENCY=$freq"

  # Two cycles in the emulator: every frame on the image's link, heard,
  # decoded, and carrying the meter's values (not an error code: the meter
  # answered at the image's address and rate).
  events=$("$sim" --runner emu --variant "$v" --image "$img" --cycles 2 --json 2>&1)
  summary=$(python3 -c '
import json, sys
freq, sf, bw = map(int, sys.argv[1:4])
tx = [e for e in map(json.loads, sys.stdin) if e.get("kind") == "radio_tx"]
bad = [e for e in tx if not (e["received"] and abs(e["freq_hz"] - freq) <= 1000 and e["sf"] == sf and e["bw_hz"] == bw
                             and e.get("frame", {}).get("ok") and e["frame"].get("meter") == "ok")]
print(len(tx), len(bad), bad[0] if bad else "")' "$freq" "$sf" "$bw" <<<"$events")
  read -r n nbad rest <<<"$summary"
  want=$([[ $v == 3p-* ]] && echo 4 || echo 2)
  [[ $n == "$want" && $nbad == 0 ]] || fail "$dir: $n frames ($want wanted), $nbad not received or not as built: $rest"
  decoded=$("$decode" --json <<<"$events" 2>/dev/null | grep -c '"ok":true')
  [[ $decoded == "$want" ]] || fail "$dir: the decoder decoded $decoded of $want frames"

  # One node under the fleet's region rules: an hour where it must keep
  # them (the duty cycle counts over an hour), a minute where it breaks them
  # (its band or its dwell shows at once).
  for r in $keeps $breaks; do
    expect=true span=(--hours 1)
    [[ " $breaks " == *" $r "* ]] && expect=false span=(--seconds 60)
    got=$("$fleet" --runner emu --variant "$v" --image "$img" --nodes 1 "${span[@]}" --jobs 1 --region "$r" --json |
      tail -1 | grep -o '"within_region":[a-z]*')
    [[ $got == "\"within_region\":$expect" ]] || fail "$dir in $r: $got, not $expect"
  done
done
((ran > 0)) || { echo "FAIL: no image of a profile was built"; exit 1; }
((failures == 0)) && echo "$ran profile images checked"
exit $((failures > 0))
