#!/usr/bin/env python3
"""Both ends of a checked bulk transfer for the lab tests, each run inside a lab host.

  lab_transfer.py sink PORT BYTES        accept connections on 127.0.0.1:PORT; the first that carries BYTES
                                         gets their SHA-256 in hexadecimal and a line feed, and the sink ends
  lab_transfer.py send HOST PORT BYTES   send BYTES of pseudo-random data, print one JSON line with their
                                         SHA-256, the answer read back and the seconds taken
"""
import hashlib, json, socket, sys, threading, time


def chunks(total):
    block = hashlib.sha256(b"corvane").digest() * (1 << 15)  # 1 MiB
    sent = 0
    i = 0
    while sent < total:
        b = block[i % 1024:] + block[: i % 1024]  # every MiB different
        b = b[: total - sent]
        yield b
        sent += len(b)
        i += 7


def sink(port, total):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    print("listening", flush=True)
    done = threading.Event()

    def take(c):
        h, n = hashlib.sha256(), 0
        while n < total:
            b = c.recv(1 << 20)
            if not b:
                break
            h.update(b)
            n += len(b)
        if n < total:  # connect's test connection, or one cut short: no answer, and the sink goes on
            c.close()
            return
        c.sendall((h.hexdigest() + "\n").encode())
        c.close()
        done.set()

    # Each connection on a thread of its own, so one that sends nothing holds no other.
    threading.Thread(target=lambda: [threading.Thread(target=take, args=(s.accept()[0],), daemon=True).start()
                                     for _ in iter(int, 1)], daemon=True).start()
    done.wait()


def send(host, port, total):
    c = socket.create_connection((host, port), timeout=120)
    answer = []
    reader = threading.Thread(target=lambda: answer.append(c.makefile("rb").readline().decode().strip()))
    reader.start()
    h = hashlib.sha256()
    t0 = time.monotonic()
    for b in chunks(total):
        c.sendall(b)
        h.update(b)
    reader.join()
    dt = time.monotonic() - t0
    print(json.dumps({"sha256": h.hexdigest(), "answer": answer[0] if answer else "", "seconds": dt}), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "sink":
        sink(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "send":
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "file":  # the same bytes as send, on standard output
        out = sys.stdout.buffer
        for b in chunks(int(sys.argv[2])):
            out.write(b)
    else:
        sys.exit(__doc__)
