#!/usr/bin/env bash
# Installs what is needed, builds the program and shows a whole tunnel on loopback: a relay, a server
# and a client, a message each way, then a file of 64 MiB with its SHA-256 checked on both ends, and
# connect with its events.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target corvane
bin=$PWD/build/corvane
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

# Waits until a log holds a line matching the pattern and prints that line.
wait_line() {
  for _ in $(seq 150); do
    if line=$(grep -m1 -E "$2" "$1"); then printf '%s\n' "$line"; return 0; fi
    sleep 0.1
  done
  echo "no line matching '$2' in $1:" >&2; cat "$1" >&2; return 1
}

# One port free for both TCP and UDP: the relay answers discovery requests on the UDP side of its port.
port=$(python3 -c '
import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try: u.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass')
relay=127.0.0.1:$port

echo "== corvane relay -listen $relay"
"$bin" relay -listen "$relay" 2> "$work/relay.log" &
wait_line "$work/relay.log" 'relay listening on'

echo
echo "== corvane serve -relay $relay -key server.key   (standard input and output are the tunnel)"
echo "hello from the server" > "$work/server.in"
"$bin" serve -relay "$relay" -key "$work/server.key" < "$work/server.in" > "$work/server.out" 2> "$work/serve.log" &
server=$!
line=$(wait_line "$work/serve.log" 'listening')
echo "$line"
address=${line##*: }
echo "== corvane dial <address>"
echo "hello from the client" | "$bin" dial "$address" > "$work/client.out"
wait $server
echo "the client received: $(cat "$work/client.out")"
echo "the server received: $(cat "$work/server.out")"
echo "the server's log:"; sed 's/^/    /' "$work/serve.log"

echo
echo "== a 64 MiB file through the tunnel (the same key file: the same address)"
head -c $((64 << 20)) /dev/urandom > "$work/file"
"$bin" serve -relay "$relay" -key "$work/server.key" < /dev/null > "$work/file.received" 2> "$work/serve2.log" &
server=$!
wait_line "$work/serve2.log" 'listening' > /dev/null
start=$(date +%s.%N)
"$bin" dial -v "$address" < "$work/file" > /dev/null 2> "$work/dial.log"
wait $server
end=$(date +%s.%N)
path=$(grep -m1 -E '^direct path to' "$work/dial.log" || echo "relay only (no direct path)")
echo "path: $path"
python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); print(f'{64*1.048576/s:.1f} MB/s ({s:.2f} s for 64 MiB, setting up the tunnel included)')" "$start" "$end"
echo "SHA-256 sent:     $(sha256sum < "$work/file" | cut -d' ' -f1)"
echo "SHA-256 received: $(sha256sum < "$work/file.received" | cut -d' ' -f1)"
cmp -s "$work/file" "$work/file.received" && echo "identical"

echo
echo "== connect: a loopback listener carried to a server that forwards to a local echo service"
python3 -c '
import socket, threading
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8); print(s.getsockname()[1], flush=True)
def echo(c):  # one line back, then the end: the forwarding server never half-closes its target
    while (d := c.recv(65536)):
        c.sendall(d)
        if d.endswith(b"\n"): break
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=echo, args=(c,), daemon=True).start()' > "$work/echo.port" &
echo_port=$(wait_line "$work/echo.port" '^[0-9]+$')
"$bin" serve -relay "$relay" -forward "127.0.0.1:$echo_port" 2> "$work/serve3.log" &
line=$(wait_line "$work/serve3.log" 'listening')
"$bin" connect "${line##*: }" > "$work/events" 2> "$work/connect.log" &
ready=$(wait_line "$work/events" '"ready"')
listen=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["address"])' "$ready")
reply=$(python3 -c '
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
c = socket.create_connection((host, int(port))); c.sendall(b"echo through the tunnel\n")
print(c.makefile().readline().strip())' "$listen")
echo "a TCP client of $listen got back: $reply"
sleep 2
echo "connect's events (standard output):"; sed 's/^/    /' "$work/events"
