#!/usr/bin/env python3
"""A lossy UDP proxy for transport tests: forwards between one client and a target,
dropping and reordering a share of the packets, deterministically for a given seed.

    lossy_udp_proxy.py --target 127.0.0.1:4242 [--drop 0.05] [--reorder 0.05] [--seed 1]

Prints "ok HOST:PORT" (the address clients send to) and then answers command lines on
standard input, one reply line each:

    drop-next up|down N   -> ok      the next N packets that way are dropped
    stats                 -> ok up=SEEN/DROPPED/REORDERED down=SEEN/DROPPED/REORDERED
    quit

"up" is client to target, "down" target to client. A reordered packet is held back and
sent right after the next packet of its direction (or after 20 ms when none follows).
"""

import argparse
import random
import select
import socket
import sys
import time

HOLD_SECONDS = 0.02


class Direction:
    def __init__(self, rng, drop, reorder):
        self.rng = rng
        self.drop = drop
        self.reorder = reorder
        self.seen = self.dropped = self.reordered = 0
        self.drop_next = 0
        self.held = None  # (packet, release time)

    def stats(self):
        return f"{self.seen}/{self.dropped}/{self.reordered}"

    def route(self, packet, send):
        """Decides one packet's fate; `send` puts bytes on the wire."""
        self.seen += 1
        # Draw both numbers for every packet so one share does not shift the other's sequence.
        drop_roll, reorder_roll = self.rng.random(), self.rng.random()
        if self.drop_next > 0:
            self.drop_next -= 1
            self.dropped += 1
            return
        if drop_roll < self.drop:
            self.dropped += 1
            return
        if self.held is None and reorder_roll < self.reorder:
            self.reordered += 1
            self.held = (packet, time.monotonic() + HOLD_SECONDS)
            return
        send(packet)
        self.flush(send, force=True)

    def flush(self, send, force=False):
        if self.held and (force or time.monotonic() >= self.held[1]):
            send(self.held[0])
            self.held = None


def parse_addr(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", required=True)
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--drop", type=float, default=0.0)
    ap.add_argument("--reorder", type=float, default=0.0)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    target = parse_addr(args.target)
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(parse_addr(args.listen))
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind(("127.0.0.1", 0))
    back.connect(target)

    up = Direction(random.Random(args.seed * 2 + 1), args.drop, args.reorder)
    down = Direction(random.Random(args.seed * 2 + 2), args.drop, args.reorder)
    client = None

    def send_up(p):
        try:
            back.send(p)
        except OSError:
            pass  # the target is gone; like a loss

    def send_down(p):
        if client is not None:
            front.sendto(p, client)

    host, port = front.getsockname()
    print(f"ok {host}:{port}", flush=True)

    stdin = sys.stdin.fileno()
    inbuf = b""
    while True:
        ready, _, _ = select.select([front, back, stdin], [], [], HOLD_SECONDS / 2)
        for s in ready:
            if s is front:
                packet, sender = front.recvfrom(65535)
                client = client or sender
                if sender == client:
                    up.route(packet, send_up)
            elif s is back:
                try:
                    packet = back.recv(65535)
                except OSError:
                    continue  # ICMP unreachable from a target that is not up yet
                down.route(packet, send_down)
            else:
                chunk = sys.stdin.buffer.raw.read(4096)
                if not chunk:
                    return
                inbuf += chunk
                while b"\n" in inbuf:
                    line, inbuf = inbuf.split(b"\n", 1)
                    words = line.decode().split()
                    if not words:
                        continue
                    if words[0] == "quit":
                        return
                    if words[0] == "drop-next" and len(words) == 3 and words[1] in ("up", "down"):
                        (up if words[1] == "up" else down).drop_next += int(words[2])
                        print("ok", flush=True)
                    elif words[0] == "stats":
                        print(f"ok up={up.stats()} down={down.stats()}", flush=True)
                    else:
                        print(f"err unknown command {line.decode()!r}", flush=True)
        up.flush(send_up)
        down.flush(send_down)


if __name__ == "__main__":
    main()
