#!/usr/bin/env python3
"""The station against datagrams written as a gateway's packet forwarder
writes them.

usage: station_test.py BUILD_DIR SOURCE_DIR CASE
  CASE protocol: the answers (PUSH_ACK, PULL_ACK, none), duplicates merged,
       every kind of bad datagram counted by reason and told once, --json,
       export and summary.
  CASE fleet: a simulated fleet's frames from several gateways with
       duplicates, the station killed (SIGKILL) and started again in the
       middle: every frame one reading, every gateway's reception of it one
       row, the database whole.
  CASE plot: SVG and PNG of a node's readings, error codes included.
"""

import base64
import json
import os
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

BUILD, SRC, CASE = sys.argv[1], sys.argv[2], sys.argv[3]
STATION = os.path.join(BUILD, "tools/station/vantorel-station")
SIM = os.path.join(BUILD, "sim/runner/vantorel-sim")
WORK = tempfile.mkdtemp(prefix="station-test-")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def start(db, *extra, port=0):
    err = open(os.path.join(WORK, "station.err"), "ab")
    p = subprocess.Popen([STATION, "--db", db, "--udp", "127.0.0.1:%d" % port] + list(extra),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = p.stderr.readline().decode()
    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
    if not m:
        print(line + p.stderr.read().decode(), file=sys.stderr)
        sys.exit(1)
    return p, int(m.group(1))


def push(eui, token, rxpks):
    return bytes([2]) + struct.pack(">H", token) + b"\x00" + bytes.fromhex(eui) + json.dumps({"rxpk": rxpks}).encode()


def rx(frame, **over):
    d = {"time": "2026-12-18T10:00:00.000001Z", "tmst": 1000, "chan": 0, "rfch": 0, "freq": 920.6, "stat": 1,
         "modu": "LORA", "datr": "SF7BW125", "codr": "4/5", "rssi": -57, "lsnr": 7.5, "size": len(frame),
         "data": base64.b64encode(frame).decode()}
    d.update(over)
    return d


def frames_of_run(*args):
    out = subprocess.run([SIM, "--json"] + list(args), capture_output=True, text=True).stdout
    return [bytes.fromhex(json.loads(l)["hex"]) for l in out.splitlines() if '"radio_tx"' in l]


def answers(sock, expected):
    """What the station answers: up to 10 s for the expected number, then
    whatever else comes within 0.1 s (an answer too many comes with the
    others)."""
    got = []
    deadline = time.monotonic() + 10
    try:
        while len(got) < expected and time.monotonic() < deadline:
            sock.settimeout(max(deadline - time.monotonic(), 0.001))
            got.append(sock.recvfrom(64)[0])
        sock.settimeout(0.1)
        while True:
            got.append(sock.recvfrom(64)[0])
    except socket.timeout:
        pass
    return got


def protocol():
    db = os.path.join(WORK, "p.sqlite")
    p, port = start(db, "--json")
    to = ("127.0.0.1", port)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    frame = frames_of_run("--cycles", "1")[0]
    gw_a, gw_b = "AA555A0000000001", "AA555A0000000002"

    s.sendto(bytes([2, 0xAB, 0xCD, 0x02]) + bytes.fromhex(gw_a), to)
    check(answers(s, 1) == [bytes([2, 0xAB, 0xCD, 0x04])], "PULL_DATA answered by a PULL_ACK with its token")
    s.sendto(push(gw_a, 0x1111, [rx(frame)]), to)
    s.sendto(push(gw_b, 0x2222, [rx(frame, rssi=-90, tmst=5000)]), to)
    s.sendto(push(gw_b, 0x2222, [rx(frame, rssi=-90, tmst=5000)]), to)  # the same datagram again
    got = answers(s, 3)
    check(sorted(got) == sorted([bytes([2, 0x11, 0x11, 0x01]), bytes([2, 0x22, 0x22, 0x01])] * 1 +
                                [bytes([2, 0x22, 0x22, 0x01])]), "each PUSH_DATA acknowledged: %r" % got)
    s.sendto(bytes([2, 0x00, 0x01, 0x05]) + bytes.fromhex(gw_a), to)  # TX_ACK: tolerated, no answer

    bad_checksum = bytearray(frame)
    bad_checksum[20] ^= 1
    bad = [
        ("unknown_version", bytes([1, 0, 1, 0]) + bytes(8) + b"{}", False),
        ("unknown_identifier", bytes([2, 0, 2, 0x07]) + bytes(8), False),
        ("unknown_identifier", bytes([2, 0, 2, 0x01]), False),  # a PUSH_ACK sent to the station
        ("truncated", bytes([2, 0]), False),
        ("truncated", bytes([2, 0, 3, 0]) + bytes(4), False),
        ("bad_json", push(gw_a, 0x3333, [])[:-3] + b"{\"rxpk\":[", True),
        ("bad_base64", push(gw_a, 0x3334, [rx(frame, data="AIDh*ksb")]), True),
        ("crc_failed", push(gw_a, 0x3335, [rx(frame, stat=-1)]), True),
        ("crc_failed", push(gw_a, 0x3336, [rx(frame, stat=-1)]), True),
        ("no_crc", push(gw_a, 0x3337, [rx(frame, stat=0)]), True),
        ("not_lora", push(gw_a, 0x3338, [rx(frame, datr=50000, modu="FSK")]), True),
        ("wrong_size", push(gw_a, 0x3339, [rx(frame[:41])]), True),
        ("bad_checksum", push(gw_a, 0x333A, [rx(bytes(bad_checksum))]), True),
        ("no_data", push(gw_a, 0x333B, [{"freq": 920.6}]), True),
    ]
    for _, dg, _ in bad:
        s.sendto(dg, to)
    got = answers(s, sum(1 for _, _, ack in bad if ack))
    acked = sorted(struct.unpack(">H", a[1:3])[0] for a in got)
    want = sorted(struct.unpack(">H", dg[1:3])[0] for _, dg, ack in bad if ack)
    check(acked == want, "a PUSH_DATA is acknowledged whatever its JSON holds, nothing else is: %r" % got)
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=10)
    out, err = out.decode(), err.decode()
    check(p.returncode == 0, "SIGTERM ends the station with status 0, not %s" % p.returncode)
    events = [json.loads(l) for l in out.splitlines()]
    check(len(events) == 1 and events[0]["kind"] == "station_reading" and events[0]["gateway"] == gw_a,
          "--json: one event for the one reading: %r" % events)
    for reason in set(r for r, _, _ in bad):
        n = len(re.findall(r"^vantorel-station: %s from " % reason, err, re.M))
        check(n == 1, "reason %s told once, not %d times:\n%s" % (reason, n, err))
    check("2 duplicates merged" in err or "1 readings stored, 2 duplicates merged" in err,
          "the end line counts the merged duplicates:\n" + err)

    con = sqlite3.connect(db)
    check(con.execute("SELECT COUNT(*) FROM readings").fetchone()[0] == 1, "one reading for the frame")
    rows = con.execute("SELECT gateway, rssi_dbm, tmst FROM receptions ORDER BY gateway").fetchall()
    check(rows == [(gw_a, -57.0, 1000), (gw_b, -90.0, 5000)], "one reception per gateway: %r" % rows)
    counts = dict(con.execute("SELECT reason, count FROM rejected").fetchall())
    want = {}
    for r, _, _ in bad:
        want[r] = want.get(r, 0) + 1
    check(counts == want, "rejected counts %r, expected %r" % (counts, want))
    check(con.execute("PRAGMA journal_mode").fetchone()[0] == "wal", "the database is in WAL mode")
    con.close()

    csv = subprocess.run([STATION, "export", "--db", db, "--csv"], capture_output=True, text=True)
    lines = csv.stdout.splitlines()
    check(csv.returncode == 0 and len(lines) == 2 and lines[0].startswith("first_time,uid,sequence,kind,meter"),
          "export: a header and one row: %r" % lines)
    check(lines[1].endswith(",2,%s %s,-57" % (gw_a, gw_b)) or lines[1].endswith(",2,%s %s,-57" % (gw_b, gw_a)),
          "export row carries the receptions: %r" % lines[1:])
    none = subprocess.run([STATION, "export", "--db", db, "--since", "2999-01-01"], capture_output=True, text=True)
    check(none.returncode == 0 and len(none.stdout.splitlines()) == 1, "--since in the future: the header alone")
    summ = subprocess.run([STATION, "summary", "--db", db], capture_output=True, text=True)
    check(summ.returncode == 0 and "1 node, 1 readings" in summ.stdout and "crc_failed=2" in summ.stdout,
          "summary: " + summ.stdout + summ.stderr)
    for args, status, says in [
        (["--db", db, "--udp", "127.0.0.1"], 2, "--udp needs HOST:PORT"),
        (["--udp", "127.0.0.1:1"], 2, "--db"),
        (["export", "--db", os.path.join(WORK, "missing.sqlite")], 1, "cannot open"),
        (["export", "--db", db, "--since", "yesterday"], 2, "--since needs a date"),
        (["plot", "--db", db, "--uid", "12"], 2, "--uid needs a node's 24 hex digits"),
        (["plot", "--db", db, "--uid", "00" * 12, "--out", "x.jpg"], 2, "--out needs a .svg or .png"),
        (["summary", "--db", "/"], 1, ""),
    ]:
        r = subprocess.run([STATION] + args, capture_output=True, text=True)
        check(r.returncode == status and says in r.stderr, "%r: status %d, %r" % (args, r.returncode, r.stderr))
    # The port taken: a clear error, not a crash.
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", 0))
    r = subprocess.run([STATION, "--db", db, "--udp", "127.0.0.1:%d" % holder.getsockname()[1]],
                       capture_output=True, text=True)
    check(r.returncode == 1 and "cannot listen on" in r.stderr, "a port in use: %r" % r.stderr)


def fleet():
    events = []
    procs = []
    for n in range(8):
        path = os.path.join(WORK, "node%d.jsonl" % n)
        events.append(path)
        args = [SIM, "--json", "--cycles", "40", "--uid", "%024X" % (0xA1B2C3D4E5F6000000000000 + n)]
        if n == 3:
            args += ["--meter", "silent"]  # a node whose meter never answers: code 10000 in its frames
        procs.append(subprocess.Popen(args, stdout=open(path, "w"), stderr=subprocess.DEVNULL))
    for p in procs:
        p.wait()
    db = os.path.join(WORK, "f.sqlite")
    record = os.path.join(WORK, "record.json")
    station, port = start(db)
    fwd = subprocess.Popen([sys.executable, os.path.join(SRC, "tests/receiving/forwarder.py"), "--to",
                            "127.0.0.1:%d" % port, "--record", record, "--window", "32"] + events)
    # Killed in the middle, at no chosen moment of a transaction.
    con = sqlite3.connect(db, timeout=5)
    t0 = time.monotonic()
    while con.execute("SELECT COUNT(*) FROM readings").fetchone()[0] < 150 and time.monotonic() - t0 < 30:
        time.sleep(0.01)
    station.send_signal(signal.SIGKILL)
    station.wait()
    check(con.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "a killed station leaves a whole database")
    mid = con.execute("SELECT COUNT(*) FROM readings").fetchone()[0]
    con.close()
    time.sleep(0.5)
    station, _ = start(db, port=port)
    check(fwd.wait(timeout=120) == 0, "the forwarder got every datagram acknowledged")
    station.send_signal(signal.SIGTERM)
    station.communicate(timeout=10)
    rec = json.load(open(record))
    con = sqlite3.connect(db)
    check(con.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "the database is whole")
    stored = {}
    for fid, frame in con.execute("SELECT id, frame FROM readings"):
        stored.setdefault(bytes(frame).hex().upper(), []).append(fid)
    sent = {f["hex"]: f["gateways"] for f in rec["frames"]}
    check(mid < len(sent), "the station was killed in the middle, at %d of %d readings" % (mid, len(sent)))
    check(len(rec["frames"]) == len(sent) and len(sent) > 600, "the fleet's frames are all distinct (%d)" % len(sent))
    check(set(stored) == set(sent), "every frame sent is stored, nothing else: %d sent, %d stored"
          % (len(sent), len(stored)))
    doubled = [h for h, ids in stored.items() if len(ids) != 1]
    check(not doubled, "no frame stored twice (%d are)" % len(doubled))
    rows = con.execute("SELECT r.frame, x.gateway FROM receptions x JOIN readings r ON r.id = x.reading").fetchall()
    got = {}
    for frame, gw in rows:
        got.setdefault(bytes(frame).hex().upper(), []).append(gw)
    wrong = [h for h in sent if sorted(got.get(h, [])) != sorted(sent[h])]
    check(not wrong, "each frame's receptions are its gateways, once each (%d differ)" % len(wrong))
    codes = con.execute("SELECT COUNT(*) FROM readings WHERE error_code = 10000").fetchone()[0]
    check(codes > 0, "the silent meter's frames carry code 10000")
    summ = subprocess.run([STATION, "summary", "--db", db], capture_output=True, text=True).stdout
    check("8 nodes" in summ, "summary names the 8 nodes: " + summ)
    print("fleet: %d frames, %d datagrams (%d sent again), station killed at %d readings; %d readings, %d receptions"
          % (len(sent), rec["datagrams"], rec["resent"], mid, len(stored), len(rows)))


def plot():
    db = os.path.join(WORK, "g.sqlite")
    p, port = start(db)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    uid = "A1B2C3D4E5F6000000000009"
    frames = frames_of_run("--cycles", "6", "--uid", uid) + frames_of_run("--cycles", "2", "--uid", uid, "--meter",
                                                                          "silent")[::2]
    for n, f in enumerate(frames):
        s.sendto(push("AA555A0000000001", n, [rx(f)]), ("127.0.0.1", port))
        time.sleep(0.01)
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    p.communicate(timeout=10)
    for ext, magic in ((".svg", b"<?xml"), (".png", b"\x89PNG")):
        out = os.path.join(WORK, "plot" + ext)
        r = subprocess.run([STATION, "plot", "--db", db, "--uid", uid, "--out", out], capture_output=True, text=True)
        check(r.returncode == 0, "plot %s: %s" % (ext, r.stderr))
        body = open(out, "rb").read() if os.path.exists(out) else b""
        check(body.startswith(magic), "plot %s is a %s file" % (ext, ext))
        if ext == ".svg":
            text = body.decode(errors="replace")
            check("U1" in text and "I3" in text and "meter error code" in text, "the SVG names its lines")
    r = subprocess.run([STATION, "plot", "--db", db, "--uid", "00" * 12, "--out", os.path.join(WORK, "x.svg")],
                       capture_output=True, text=True)
    check(r.returncode == 1 and "no readings of node" in r.stderr, "a node with no readings: " + r.stderr)


{"protocol": protocol, "fleet": fleet, "plot": plot}[CASE]()
subprocess.run(["rm", "-rf", WORK])
sys.exit(1 if failures else 0)
