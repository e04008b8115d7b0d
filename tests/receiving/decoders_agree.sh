#!/usr/bin/env bash
# The JavaScript and Python readers against the C++ one, on the same frames:
# every kind of both profiles, the meter's error codes, refused frames and a
# few thousand random frames from the firmware's framer. The text lines must
# be the same byte for byte (kind, identifier, sequence, every value's exact
# decimal, every refusal's message); the values of the codec form
# (decodeUplink / decode_uplink) must be the very numbers of the C++ JSON.
#
# usage: decoders_agree.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
decode=$build/tools/decode/vantorel-decode
js=$src/lib/frames/js/vantorel_frames.js
export PYTHONPATH=$src/lib/frames/python

"$build/tests/receiving/frame_vectors_3p" 1500 1 >"$work/vectors"
"$build/tests/receiving/frame_vectors_1p" 1500 2 >>"$work/vectors"
echo "$(wc -l <"$work/vectors") frames"

status() { "$@" || echo "exit $?"; }
status "$decode" - <"$work/vectors" >"$work/cpp.txt" 2>/dev/null
status node "$js" - <"$work/vectors" >"$work/js.txt"
status python3 -m vantorel_frames - <"$work/vectors" >"$work/py.txt"
grep -q "exit 1" "$work/cpp.txt" || { echo "the refused frames were not refused by the C++ reader"; exit 1; }
diff "$work/cpp.txt" "$work/js.txt" >"$work/diff" || { echo "JavaScript differs:"; head -20 "$work/diff"; exit 1; }
diff "$work/cpp.txt" "$work/py.txt" >"$work/diff" || { echo "Python differs:"; head -20 "$work/diff"; exit 1; }
for kind in voltage current single_phase "no answer from meter" "meter answer failed CRC" "bad checksum" \
  "too short" "too long" "unknown kind: format" "unknown kind: tag"; do
  grep -q "$kind" "$work/cpp.txt" || { echo "no vector gives '$kind'"; exit 1; }
done

status "$decode" --json - <"$work/vectors" >"$work/cpp.json" 2>/dev/null
status node "$js" --json - <"$work/vectors" >"$work/js.json"
status python3 -m vantorel_frames --json - <"$work/vectors" >"$work/py.json"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def lines(name):
    return [json.loads(l) for l in open("%s/%s" % (work, name)) if l.startswith("{")]
cpp, js, py = lines("cpp.json"), lines("js.json"), lines("py.json")
assert len(cpp) == len(js) == len(py), (len(cpp), len(js), len(py))
for c, *others in zip(cpp, js, py):
    for o in others:
        if not c["ok"]:
            assert o["errors"] == [c["message"]], (c, o)
            continue
        d = o["data"]
        assert not o["errors"], o
        for k in ("kind", "uid", "sequence", "checksum", "meter"):
            assert d[k] == c[k], (k, c, o)
        if c["meter"] != "ok":
            assert d["error_code"] == c["values"][0] and o["warnings"], (c, o)
            continue
        got = [d["values"][n] for n in c["names"]]
        # The C++ JSON writes each value's exact decimal; read as a double it
        # must be the very number the other readers give.
        assert got == [float(v) for v in c["values"]], (c, o)
print("%d frames: JavaScript and Python agree with the C++ reader" % len(cpp))
PY

# The JavaScript file as a codec engine loads it (a script, no module
# system: decodeUplink is a global) and as Node.js requires it.
frame=$(head -1 "$work/vectors")
node - "$js" "$frame" <<'JS'
const fs = require("fs"), vm = require("vm");
const [file, hex] = process.argv.slice(2);
const bytes = hex.split(" ").map((h) => parseInt(h, 16));
const engine = {};
vm.runInNewContext(fs.readFileSync(file, "utf8"), engine);
const a = engine.decodeUplink({ bytes: bytes, fPort: 1 });
const b = require(file).decodeUplink({ bytes: Uint8Array.from(bytes), fPort: 2 });
if (a.errors.length || JSON.stringify(a) !== JSON.stringify(b)) throw new Error("engine and module differ");
const bad = require(file).decodeUplink({ bytes: [1, 2, 300], fPort: 1 });
if (bad.errors[0] !== "bytes: element 2 is not a byte (0-255)") throw new Error(JSON.stringify(bad));
JS
python3 - "$frame" <<'PY'
import sys, vantorel_frames
r = vantorel_frames.decode_uplink({"bytes": bytes.fromhex(sys.argv[1]), "fPort": 1})
assert not r["errors"] and r["data"]["uid"], r
assert vantorel_frames.decode_uplink({"bytes": [1, 2, 300]})["errors"] == ["bytes: element 2 is not a byte (0-255)"]
PY
echo "the JavaScript codec loads as a script and as a module; the Python package imports"
