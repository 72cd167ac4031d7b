#!/usr/bin/env bash
# Installs what is needed, builds the program and shows it working on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target corvane
bin=build/corvane
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

# One port free for both TCP and UDP: the relay answers discovery requests on the UDP side of its port.
port=$(python3 -c '
import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try: u.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass')
echo "== corvane relay on loopback port $port"
"$bin" relay -listen "127.0.0.1:$port" 2> "$work/relay.log" &
for _ in $(seq 50); do grep -q 'relay listening on' "$work/relay.log" && break; sleep 0.1; done
cat "$work/relay.log"
relay=$(sed -n 's/^relay listening on //p' "$work/relay.log")

echo "== two nodes exchange frames through the relay, and ask it for their public endpoint"
python3 scripts/relay_demo_clients.py "${relay%:*}" "${relay##*:}"
echo "== the relay's log"
cat "$work/relay.log"

echo "== corvane addr: a server's connection address (key file in $work)"
"$bin" addr -key "$work/server.key" -public-relay "$relay"
echo "== the same key file gives the same address"
"$bin" addr -key "$work/server.key" -public-relay "$relay"
