#!/usr/bin/env bash
# Relay figures on loopback: frames/s and MB/s of two clients exchanging frameData frames through
# `corvane relay`, beside the same byte stream through socat (a plain TCP byte proxy, the upper bound
# for one forwarding hop); then 10,000 idle registered clients, the relay's resident memory per client,
# and a forwarding check between two other clients while they are held.
# Usage: bench/relay_forwarding.sh [path/to/corvane] [seconds per run]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/corvane}
secs=${2:-5}
load="python3 $here/relay_load.py"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

echo "== forwarding (two clients, both directions at once, ${secs}s per run)"
for size in 1280 100; do
  p=$(port)
  "$bin" relay -listen "127.0.0.1:$p" 2>/dev/null & rp=$!; pids+=("$rp")
  sleep 0.3
  $load throughput --port "$p" --size "$size" --seconds "$secs" --label relay
  kill "$rp" 2>/dev/null || true; wait "$rp" 2>/dev/null || true
  for buf in 8192 65536; do
    p1=$(port); p2=$(port)
    socat -b "$buf" "TCP-LISTEN:$p1,reuseaddr" "TCP-LISTEN:$p2,reuseaddr" 2>/dev/null & sp=$!; pids+=("$sp")
    sleep 0.3
    $load throughput --proxy --port "$p1" --port2 "$p2" --size "$size" --seconds "$secs" --label "s$((buf / 1024))k"
    kill "$sp" 2>/dev/null || true; wait "$sp" 2>/dev/null || true
  done
done
echo "(s8k / s64k: socat with an 8 KiB (its default) / 64 KiB transfer buffer)"

echo "== scale: 10000 idle registered clients"
ulimit -n "$(ulimit -Hn)"
p=$(port)
"$bin" relay -listen "127.0.0.1:$p" 2>/dev/null & rp=$!; pids+=("$rp")
sleep 0.3
rss() { awk '/VmRSS/ {print $2}' "/proc/$rp/status"; }
before=$(rss)
fifo=$(mktemp -u); mkfifo "$fifo"
$load idle --port "$p" --count 10000 < "$fifo" & ip=$!; pids+=("$ip")
exec 9>"$fifo"
for _ in $(seq 1 600); do
  sleep 0.1
  n=$(ls "/proc/$rp/fd" | wc -l)
  [ "$n" -ge 10005 ] && break
done
sleep 1
after=$(rss)
echo "relay RSS: ${before} KiB before, ${after} KiB with $((n - 5)) clients -> $(( (after - before) * 1024 / 10000 )) bytes per client"
$load throughput --port "$p" --size 1280 --seconds 2 --warmup 0.5 --label "+10k"
exec 9>&-
rm -f "$fifo"
