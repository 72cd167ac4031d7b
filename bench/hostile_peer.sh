#!/usr/bin/env bash
# What one hostile client can make `corvane serve` do, on loopback with the real binaries: 20
# call-me-maybe frames of 64 KiB naming one endpoint thousands of times, then one ping replayed from
# 50,000 source endpoints. Each prints the datagrams the server sent for it, the growth of its
# resident memory, and the longest a probe ping waited for its pong meanwhile.
# Usage: bench/hostile_peer.sh [path/to/corvane] [call-me-maybe frames] [ping replays]
# The load program is taken from the binary's build folder unless LOADTOOL names it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/corvane}
frames=${2:-20}
replays=${3:-50000}
loadtool=${LOADTOOL:-$(dirname "$bin")/bench/hostile_peer_load}
for need in "$bin" "$loadtool"; do [ -x "$need" ] || { echo "hostile_peer.sh: not found: $need" >&2; exit 1; }; done
echo "load: $(uptime)"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
work=$(mktemp -d)
rp=$(port)
"$bin" relay -listen "127.0.0.1:$rp" 2>"$work/relay.log" & pids+=("$!")
sleep 0.3
for mode in callme ping; do
  "$bin" serve -relay "127.0.0.1:$rp" 2>"$work/serve-$mode.log" & sp=$!; pids+=("$sp")
  for _ in $(seq 100); do grep -q listening "$work/serve-$mode.log" && break; sleep 0.1; done
  line=$(grep listening "$work/serve-$mode.log")
  address=${line##*: }
  udpport=$(sed -n 's/.*udp \([0-9]*\)).*/\1/p' <<<"$line")
  count=$frames; [ "$mode" = ping ] && count=$replays
  "$loadtool" "$address" "$sp" "$udpport" "$mode" "$count"
  echo "  server log lines: $(wc -l <"$work/serve-$mode.log")"
  kill "$sp" 2>/dev/null || true; wait "$sp" 2>/dev/null || true
done
rm -rf "$work"
