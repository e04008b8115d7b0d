"""python3 -m vantorel_frames [--json] [HEX|BASE64 ... | -]: decode report frames."""

import argparse
import json
import sys

from . import FrameError, decode_frame, decode_uplink, format_text, parse_text


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="python3 -m vantorel_frames",
        description="Decode the node's 42-byte report frames given as hex or base64, one per argument "
        "or per line of stdin (-, or no argument).",
        epilog="Exit status: 0 every frame good; 1 a frame bad, none found, or the output failed; 2 bad usage.",
    )
    ap.add_argument("--json", action="store_true", help="the decode_uplink result of each frame, one JSON object a line")
    ap.add_argument("frames", nargs="*", metavar="FRAME")
    args = ap.parse_args(argv)

    items = []
    for n, a in enumerate(args.frames or ["-"]):
        if a != "-":
            items.append(("arg %d" % (n + 1), a))
            continue
        for k, line in enumerate(sys.stdin, 1):
            t = line.strip()
            if t and not t.startswith("#"):
                items.append(("line %d" % k, t))
    bad = 0
    try:
        for source, text in items:
            raw = parse_text(text)
            if args.json:
                r = decode_uplink({"bytes": list(raw), "fPort": 1}) if raw is not None else {
                    "errors": ["not hex or base64"], "warnings": []}
                bad += bool(r["errors"])
                r["source"] = source
                print(json.dumps(r))
            else:
                try:
                    if raw is None:
                        raise FrameError("bad_input", "not hex or base64")
                    out = format_text(decode_frame(raw))
                except FrameError as e:
                    bad += 1
                    out = format_text(e)
                print("%s: %s" % (source, out))
        sys.stdout.flush()
    except (BrokenPipeError, OSError) as e:
        print("python3 -m vantorel_frames: cannot write the output: %s" % e.strerror, file=sys.stderr)
        return 1
    if not items:
        print("python3 -m vantorel_frames: no frames in the input", file=sys.stderr)
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
