#!/usr/bin/env python3
"""Sweeps the meter's reaction time and prints what every cycle reported,
band by band: the delays from FROM to TO ms (every STEP ms) that give the
same outcomes, requests and collisions per cycle are one line.

A bench, not a test: it prints figures and judges nothing. Each delay is
one run of vantorel-sim (`--cycles N --json --meter-delay D`, with the fixed
meter values and whatever else follows `--`), so the runs of the guide's
tables can be repeated one by one.

usage: meter_sweep.py SIM [--from MS] [--to MS] [--step MS] [--cycles N]
                      [--jobs N] [-- RUNNER OPTIONS...]

Columns: the delays; per cycle the outcome (values, no answer, CRC failed)
with its requests; the cycles with a collision (line_collision events); and
"over" per cycle: requests that began while a byte of the meter's after its
first was on the line (the meter's first character may be under way when a
request starts: the node only knows a byte once it is complete). A last line
sums the collisions and the requests sent over the meter.
"""

import argparse
import concurrent.futures
import json
import subprocess
import sys

VALUES = "230.5,231.7,229.9,5.123,0.5,0.001"
CHAR_NS = 10 * 1_000_000_000 / 9600  # one 8N1 character at 9600 baud
OUTCOME = {"10000.000000": "no answer", "10001.000000": "CRC failed"}


def run(sim, delay, cycles, extra):
    cmd = [sim, "--json", "--cycles", str(cycles), "--meter-values", VALUES, "--meter-delay", str(delay)] + extra
    try:
        out = subprocess.run(cmd, capture_output=True, text=True)
    except OSError as e:
        raise SystemExit(f"meter sweep: cannot run {sim}: {e.strerror}")
    if out.returncode != 0:
        print(f"meter sweep: {' '.join(cmd)} exited with {out.returncode}: {out.stderr.strip()}", file=sys.stderr)
        sys.exit(2 if out.returncode == 2 else 1)
    return [json.loads(line) for line in out.stdout.splitlines() if line]


def summarise(events, cycles):
    """Per cycle (between watchdog refreshes): outcome, requests, collisions, requests over the meter."""
    refresh = [e["t_ns"] for e in events if e["kind"] == "watchdog_refresh"]
    if len(refresh) < cycles + 1:
        return None
    answers = [(e["t_ns"] - e["len"] * CHAR_NS, e["t_ns"]) for e in events if e["kind"] == "meter_answer"]
    rows = []
    for c in range(cycles):
        lo, hi = refresh[c], refresh[c + 1]
        inside = [e for e in events if lo < e["t_ns"] <= hi]
        outcome = "?"
        for e in inside:
            if e["kind"] == "console" and e["text"].count(", ") == 3:
                first = e["text"].split(",")[0]
                outcome = OUTCOME.get(first, "values")
        starts = [e["t_ns"] - e["len"] * CHAR_NS for e in inside if e["kind"] == "meter_request"]
        over = sum(1 for s in starts for a0, a1 in answers if a0 + CHAR_NS <= s < a1)
        coll = sum(1 for e in inside if e["kind"] == "line_collision")
        rows.append((outcome, len(starts), coll, over))
    return tuple(rows)


def band_key(sig):
    """What makes a band: the outcomes and requests, and which cycles collided."""
    return sig and tuple((o, n, c > 0, v) for o, n, c, v in sig)


def describe(sig):
    cycles = "; ".join(f"{o} ({n} req)" for o, n, _, _ in sig)
    coll = " ".join(str(i + 1) for i, (_, _, c, _) in enumerate(sig) if c) or "none"
    over = ",".join(str(v) for _, _, _, v in sig)
    return f"{cycles} | collisions in cycles: {coll} | over {over}"


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        i = argv.index("--")
        argv, extra = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(prog="meter_sweep.py", description=__doc__.split("\n\n")[0])
    p.add_argument("sim", help="the vantorel-sim program")
    p.add_argument("--from", dest="lo", type=int, default=0)
    p.add_argument("--to", dest="hi", type=int, default=10000)
    p.add_argument("--step", type=int, default=1)
    p.add_argument("--cycles", type=int, default=3)
    p.add_argument("--jobs", type=int, default=4)
    a = p.parse_args(argv)
    if a.lo < 0 or a.hi < a.lo or a.step < 1 or a.cycles < 1 or a.jobs < 1:
        p.error("--from 0 or more, --to not below it, --step, --cycles and --jobs 1 or more")
    delays = list(range(a.lo, a.hi + 1, a.step))
    # A whole cycle's sweep is thousands of runs: progress on a terminal, and
    # Ctrl-C ends it without waiting for the runs not yet begun.
    pool = concurrent.futures.ThreadPoolExecutor(a.jobs)
    sigs = []
    try:
        futures = [pool.submit(lambda d=d: summarise(run(a.sim, d, a.cycles, extra), a.cycles)) for d in delays]
        for n, f in enumerate(futures, 1):
            sigs.append(f.result())
            if sys.stderr.isatty() and (n % 50 == 0 or n == len(futures)):
                print(f"\rmeter sweep: {n} of {len(futures)} runs", end="" if n < len(futures) else "\n",
                      file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        pool.shutdown(wait=False, cancel_futures=True)
        print("\nmeter sweep: interrupted", file=sys.stderr)
        return 130
    except SystemExit:
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()
    print(f"meter sweep: --meter-delay {a.lo} to {a.hi} ms every {a.step} ms, --cycles {a.cycles}"
          + (f", {' '.join(extra)}" if extra else ""))
    start = 0
    for i in range(1, len(delays) + 1):
        if i == len(delays) or band_key(sigs[i]) != band_key(sigs[start]):
            span = f"{delays[start]}" if i - 1 == start else f"{delays[start]}-{delays[i - 1]}"
            print(f"{span:>11} ms  {describe(sigs[start]) if sigs[start] else 'fewer cycles than asked'}")
            start = i
    total_coll = sum(c for s in sigs if s for _, _, c, _ in s)
    total_over = sum(v for s in sigs if s for _, _, _, v in s)
    hit = [d for d, s in zip(delays, sigs) if s and any(c for _, _, c, _ in s)]
    print(f"{len(delays)} runs: {len(hit)} with collisions ({total_coll} in all), "
          f"{total_over} requests begun over the meter's bytes")
    return 0


if __name__ == "__main__":
    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (| head): a failed write, as everywhere else.
        sys.stderr.write("meter sweep: its output was closed\n")
        status = 1
    except OSError as e:
        sys.stderr.write(f"meter sweep: writing the output failed: {e.strerror}\n")
        status = 1
    if status:
        # Nothing more reaches a closed or full output at exit.
        try:
            sys.stdout = open("/dev/null", "w")
        except OSError:
            pass
    sys.exit(status)
