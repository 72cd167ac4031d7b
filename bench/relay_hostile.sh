#!/usr/bin/env bash
# Relay figures under hostile clients (bench/relay_hostile.py) for the given binary: a second address
# registering while 64 silent connections from one address wait out their hello, and A -> B
# forwarding alone and while A also addresses a client that never reads.
# Usage: bench/relay_hostile.sh [path/to/corvane] [seconds per run]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/corvane}
secs=${2:-5}
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
echo "load: $(uptime)"
for mode in lockout stall; do
  p=$(port)
  "$bin" relay -listen "127.0.0.1:$p" 2>/dev/null & rp=$!
  trap 'kill $rp 2>/dev/null || true' EXIT
  sleep 0.3
  echo "== $mode"
  python3 "$here/relay_hostile.py" "$mode" --port "$p" --seconds "$secs"
  kill "$rp" 2>/dev/null || true; wait "$rp" 2>/dev/null || true
done
echo "load: $(uptime)"
