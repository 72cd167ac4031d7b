#!/usr/bin/env python3
"""Load generator for the relay benchmarks: two clients exchanging fixed-size frames, or many idle
registered clients. Works the same against the relay (with hellos) and against a byte proxy."""
import argparse
import socket
import struct
import sys
import threading
import time

HEADER = 35


def frame(kind, key, payload):
    return bytes([kind]) + key + struct.pack(">H", len(payload)) + payload


def connect(host, port, hello):
    s = socket.create_connection((host, port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if hello is not None:
        s.sendall(hello)
    return s


def throughput(args):
    ka, kb = b"\xaa" * 32, b"\xbb" * 32
    payload = bytes(range(256)) * (args.size // 256 + 1)
    payload = payload[: args.size]
    fsize = HEADER + args.size
    if args.proxy:
        # A byte proxy pairs its first accepted connection with its second.
        a = connect(args.host, args.port, None)
        time.sleep(0.2)
        b = connect(args.host, args.port2, None)
    else:
        b = connect(args.host, args.port, kb)
        time.sleep(0.2)
        a = connect(args.host, args.port, ka)
    time.sleep(0.2)
    # Each sender writes many frames per call, so the hop and not the client is the limit.
    batch = max(1, 256 * 1024 // fsize)
    chunk_a = frame(1, kb, payload) * batch
    chunk_b = frame(1, ka, payload) * batch
    stop = threading.Event()
    received = [0, 0]
    first_frames = [b"", b""]

    def send(sock, chunk):
        try:
            while not stop.is_set():
                sock.sendall(chunk)
        except OSError:
            pass

    def recv(sock, slot):
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        try:
            while not stop.is_set():
                n = sock.recv_into(view)
                if n == 0:
                    return
                if len(first_frames[slot]) < fsize:
                    first_frames[slot] += bytes(view[: min(n, fsize - len(first_frames[slot]))])
                received[slot] += n
        except OSError:
            pass

    threads = [threading.Thread(target=send, args=(a, chunk_a), daemon=True),
               threading.Thread(target=send, args=(b, chunk_b), daemon=True),
               threading.Thread(target=recv, args=(a, 0), daemon=True),
               threading.Thread(target=recv, args=(b, 1), daemon=True)]
    for t in threads:
        t.start()
    time.sleep(args.warmup)
    start_bytes, start = sum(received), time.monotonic()
    time.sleep(args.seconds)
    total, took = sum(received) - start_bytes, time.monotonic() - start
    stop.set()
    # The relay rewrites the key to the sender's; a proxy passes the bytes unchanged.
    want_b = frame(1, kb if args.proxy else ka, payload)
    ok = first_frames[1] == want_b
    frames = total / fsize
    print(f"{args.label:>6} payload {args.size:>5} B: {frames / took:>10.0f} frames/s "
          f"{frames * args.size / took / 1e6:>8.1f} MB/s payload  {total / took / 1e6:>8.1f} MB/s on the wire"
          f"{'' if ok else '  (WRONG BYTES)'}")
    a.close()
    b.close()


def idle(args):
    socks = []
    for i in range(args.count):
        k = struct.pack(">I", i) + b"\x01" * 28
        socks.append(connect(args.host, args.port, k))
        if i % 1000 == 999:
            time.sleep(0.05)
    print(f"{len(socks)} idle clients connected", flush=True)
    # Hold them until told to stop (stdin closes).
    sys.stdin.read()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["throughput", "idle"])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--port2", type=int)
    p.add_argument("--proxy", action="store_true")
    p.add_argument("--label", default="relay")
    p.add_argument("--size", type=int, default=1280)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--warmup", type=float, default=1)
    p.add_argument("--count", type=int, default=10000)
    args = p.parse_args()
    throughput(args) if args.mode == "throughput" else idle(args)


if __name__ == "__main__":
    main()
