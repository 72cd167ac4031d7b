#!/usr/bin/env python3
"""Relay figures under hostile clients, against a running relay on loopback:
  lockout: a client from a second address registering while 64 silent connections from one address
           are open (each attempt: time from connect to its first frame echoed back);
  stall:   A -> B forwarding alone, then while A also sends to a client C that never reads."""
import argparse
import socket
import struct
import threading
import time

HEADER = 35


def frame(kind, key, payload):
    return bytes([kind]) + key + struct.pack(">H", len(payload)) + payload


def connect(port, hello, source="127.0.0.1", rcvbuf=0):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if hello is not None:
        s.sendall(hello)
    return s


def lockout(args):
    silent = [connect(args.port, None) for _ in range(64)]
    time.sleep(0.5)
    for attempt in range(3):
        key = bytes([0x40 + attempt]) * 32
        start = time.monotonic()
        c = connect(args.port, key, source="127.0.0.2")
        c.settimeout(15)
        probe = frame(9, key, b"x")
        c.sendall(probe)
        got = b""
        try:
            while len(got) < len(probe):
                part = c.recv(len(probe) - len(got))
                if not part:
                    break
                got += part
        except OSError:
            pass
        took = (time.monotonic() - start) * 1000
        print(f"second address, attempt {attempt + 1}: "
              f"{'registered in %.1f ms' % took if got == probe else 'refused after %.1f ms' % took}")
        c.close()
    alive = 0
    for s in silent:
        s.setblocking(False)
        try:
            alive += s.recv(1) != b""
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
        s.close()
    print(f"silent connections from the first address still open: {alive} of 64")


def forward_rate(port, seconds, with_stalled):
    ka, kb, kc = b"\xaa" * 32, b"\xbb" * 32, b"\xcc" * 32
    b = connect(port, kb)
    c = connect(port, kc, rcvbuf=4096) if with_stalled else None
    time.sleep(0.2)
    a = connect(port, ka)
    time.sleep(0.2)
    payload = bytes(range(256)) * 5
    to_b = frame(1, kb, payload) * 200
    chunk = to_b + (frame(1, kc, payload) if with_stalled else b"")
    stop = threading.Event()
    received = [0]

    def send():
        try:
            while not stop.is_set():
                a.sendall(chunk)
        except OSError:
            pass

    def recv():
        buf = bytearray(1 << 20)
        try:
            while not stop.is_set():
                n = b.recv_into(buf)
                if n == 0:
                    return
                received[0] += n
        except OSError:
            pass

    threads = [threading.Thread(target=send, daemon=True), threading.Thread(target=recv, daemon=True)]
    for t in threads:
        t.start()
    time.sleep(1)
    start_bytes, start = received[0], time.monotonic()
    time.sleep(seconds)
    rate = (received[0] - start_bytes) / (time.monotonic() - start) / 1e6
    stop.set()
    for s in (a, b, c):
        if s:
            s.close()
    return rate


def stall(args):
    alone = forward_rate(args.port, args.seconds, False)
    print(f"A -> B alone:                          {alone:8.1f} MB/s")
    beside = forward_rate(args.port, args.seconds, True)
    print(f"A -> B while A also addresses a non-reader: {beside:8.1f} MB/s ({beside / alone:.2f} x alone)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["lockout", "stall"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, default=5)
    args = p.parse_args()
    lockout(args) if args.mode == "lockout" else stall(args)


if __name__ == "__main__":
    main()
