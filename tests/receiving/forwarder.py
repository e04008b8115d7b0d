#!/usr/bin/env python3
"""A stand-in for gateways' packet forwarders, for testing the station.

Reads the runner's JSON events (files of `vantorel-sim --json`), takes every
radio_tx frame and sends it to the station as PUSH_DATA datagrams exactly as
a packet forwarder writes them (protocol 2: version, token, 0x00, gateway
EUI, then {"rxpk":[...]}), each frame through one to all of the gateways,
some datagrams twice, several frames in one datagram now and then, with a
PULL_DATA keep-alive and a TX_ACK per gateway between them. Unlike a real
forwarder it sends a PUSH_DATA again until the station acknowledges it, so
that a station stopped and started again in the middle still gets every
frame; what it wrote is listed in --record (JSON: each frame's hex and the
gateways it went through).

usage: forwarder.py --to HOST:PORT --record FILE [--gateways N] [--seed N]
                    [--window N] [--give-up S] EVENTS...
"""

import argparse
import base64
import json
import random
import socket
import struct
import sys
import time


def rxpk(frame, eui_index, tmst, rng):
    return {
        "time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + ".%06dZ" % rng.randrange(1000000),
        "tmst": tmst & 0xFFFFFFFF,
        "chan": 0,
        "rfch": 0,
        "freq": 920.6,
        "stat": 1,
        "modu": "LORA",
        "datr": "SF7BW125",
        "codr": "4/5",
        "rssi": -40 - 7 * eui_index - rng.randrange(30),
        "lsnr": round(9.5 - rng.random() * 4, 1),
        "size": len(frame),
        "data": base64.b64encode(frame).decode(),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--gateways", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--window", type=int, default=128)
    ap.add_argument("--give-up", type=float, default=60.0)
    ap.add_argument("events", nargs="+")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    host, port = args.to.rsplit(":", 1)
    to = (host, int(port))

    frames = []
    for path in args.events:
        with open(path) as f:
            for line in f:
                if '"radio_tx"' not in line:
                    continue
                e = json.loads(line)
                if e.get("kind") == "radio_tx":
                    frames.append(bytes.fromhex(e["hex"]))

    euis = [bytes([0xAA, 0x55, 0x5A, 0x00, 0x00, 0x00, 0x10, n + 1]) for n in range(args.gateways)]
    tmst = [rng.randrange(1 << 32) for _ in euis]
    # Each frame through a random non-empty set of gateways; datagrams of a
    # gateway carry one frame or, now and then, two.
    datagrams = []  # (token, bytes)
    record = []
    heard = {}
    for frame in frames:
        k = rng.randrange(1, len(euis) + 1)
        gws = sorted(rng.sample(range(len(euis)), k))
        record.append({"hex": frame.hex().upper(), "gateways": [euis[g].hex().upper() for g in gws]})
        for g in gws:
            heard.setdefault(g, []).append(frame)
    for g, fs in heard.items():
        n = 0
        while n < len(fs):
            take = 2 if rng.random() < 0.2 and n + 1 < len(fs) else 1
            pk = []
            for fr in fs[n:n + take]:
                tmst[g] += 1000003
                pk.append(rxpk(fr, g, tmst[g], rng))
            n += take
            # Tokens in order: no two datagrams in flight share one.
            token = len(datagrams) & 0xFFFF
            body = json.dumps({"rxpk": pk}, separators=(",", ":")).encode()
            datagrams.append((token, bytes([2]) + struct.pack(">H", token) + b"\x00" + euis[g] + body))
    rng.shuffle(datagrams)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.settimeout(0.05)
    pending = {}  # token+index -> datagram
    next_i = 0
    sent = resent = 0
    deadline = time.monotonic() + args.give_up
    last_send = {}
    pull_acks = 0
    started = time.monotonic()
    while next_i < len(datagrams) or pending:
        if time.monotonic() > deadline:
            print("forwarder: gave up, %d datagrams never acknowledged" % len(pending), file=sys.stderr)
            return 1
        while next_i < len(datagrams) and len(pending) < args.window:
            token, dg = datagrams[next_i]
            pending[(token, next_i)] = dg
            sock.sendto(dg, to)
            if rng.random() < 0.1:  # the same datagram twice, as a network may deliver it
                sock.sendto(dg, to)
            last_send[(token, next_i)] = time.monotonic()
            sent += 1
            next_i += 1
            if next_i % 50 == 0:
                g = rng.randrange(len(euis))
                sock.sendto(bytes([2, 0x12, 0x34, 0x02]) + euis[g], to)
                sock.sendto(bytes([2, 0x56, 0x78, 0x05]) + euis[g], to)
        try:
            while True:
                ack, _ = sock.recvfrom(64)
                if len(ack) == 4 and ack[0] == 2 and ack[3] == 0x04:
                    pull_acks += 1
                if len(ack) != 4 or ack[0] != 2 or ack[3] != 0x01:
                    continue
                token = struct.unpack(">H", ack[1:3])[0]
                for key in [k for k in pending if k[0] == token]:
                    del pending[key]
                # Room in the window: the next datagram goes out now, not
                # after the acknowledgements fall silent.
                if next_i < len(datagrams) and len(pending) < args.window:
                    break
        except socket.timeout:
            pass
        now = time.monotonic()
        for key, dg in pending.items():
            if now - last_send[key] > 0.3:
                sock.sendto(dg, to)
                last_send[key] = now
                resent += 1
    seconds = time.monotonic() - started
    receptions = sum(len(f["gateways"]) for f in record)
    with open(args.record, "w") as f:
        json.dump({"frames": record, "datagrams": sent, "resent": resent, "pull_acks": pull_acks,
                   "seconds": seconds, "receptions": receptions}, f)
    print("forwarder: %d frames (%d receptions) in %d datagrams through %d gateways (%d sent again), %d PULL_ACK, "
          "all acknowledged in %.2f s" % (len(frames), receptions, sent, len(euis), resent, pull_acks, seconds),
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
