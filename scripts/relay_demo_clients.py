#!/usr/bin/env python3
"""Two nodes' worth of relay traffic for the demonstration: hellos, one frame each way, a discovery request."""
import os, socket, struct, sys

host, port = sys.argv[1], int(sys.argv[2])
alice, bob = os.urandom(32), os.urandom(32)

def connect(key):
    s = socket.create_connection((host, port))
    s.sendall(key)  # the plain hello: our public key
    return s

def read_frame(s):
    header = b""
    while len(header) < 35:
        header += s.recv(35 - len(header))
    typ, peer, n = header[0], header[1:33], struct.unpack(">H", header[33:35])[0]
    payload = b""
    while len(payload) < n:
        payload += s.recv(n - len(payload))
    return typ, peer, payload

a, b = connect(alice), connect(bob)
import time; time.sleep(0.2)
a.sendall(bytes([1]) + bob + struct.pack(">H", 5) + b"hello")
typ, sender, payload = read_frame(b)
print(f"bob got type {typ} from {sender[:4].hex()} (alice is {alice[:4].hex()}): {payload!r}")
b.sendall(bytes([1]) + alice + struct.pack(">H", 3) + b"hi!")
typ, sender, payload = read_frame(a)
print(f"alice got type {typ} from {sender[:4].hex()} (bob is {bob[:4].hex()}): {payload!r}")

u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(2)
u.sendto(b"cvstun?" + os.urandom(8), (host, port))
reply, _ = u.recvfrom(100)
print(f"discovery reply: our public endpoint is {reply[15:].decode()}")
a.close(); b.close()
time.sleep(0.2)
