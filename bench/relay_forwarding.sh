#!/usr/bin/env bash
# Relay figures on loopback: frames/s and MB/s of two clients exchanging frameData frames through
# `corvane relay`, beside the same byte stream through socat (a plain TCP byte proxy, the upper bound
# for one forwarding hop); then 10,000 idle registered clients, the relay's resident memory per client,
# and a forwarding check between two other clients while they are held.
# Last, the secure relay beside the plain relay: forwarding in turns, forwarding during a login
# burst, logins per second and memory per logged-in node.
# Usage: bench/relay_forwarding.sh [path/to/corvane] [seconds per run] [all|secure]
# The load program is taken from the binary's build folder (<build>/bench/secure_relay_load) unless
# LOADTOOL names it; a missing tool ends the script before any figure is printed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/corvane}
secs=${2:-5}
part=${3:-all}
loadtool=${LOADTOOL:-$(dirname "$bin")/bench/secure_relay_load}
need() { [ -x "$1" ] || command -v "$1" >/dev/null 2>&1 || { echo "relay_forwarding.sh: $2 not found: $1" >&2; exit 1; }; }
need "$bin" "corvane binary"
need "$loadtool" "load program (build the benchmarks, or set LOADTOOL)"
need python3 "python3"
need openssl "openssl"
[ "$part" = secure ] || need socat "socat"
echo "load: $(uptime)"
load="python3 $here/relay_load.py"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ "$part" = all ]; then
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
fi

echo "== secure relay beside the plain relay (bench/secure_relay_load, TLS 1.3 both ways, P-256 certificate)"
tmp=$(mktemp -d)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" \
  -days 1 -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
export CORVANE_CA_FILE=$tmp/cert.pem CORVANE_SESSION_TOKEN=bench-token
ap=$(port); sp=$(port); pp=$(port)
"$loadtool" service --port "$ap" & svc=$!; pids+=("$svc")
"$bin" secure-relay -listen "127.0.0.1:$sp" -cert "$tmp/cert.pem" -cert-key "$tmp/key.pem" -auth-url "http://127.0.0.1:$ap" 2>/dev/null &
srp=$!; pids+=("$srp")
"$bin" relay -listen "127.0.0.1:$pp" 2>/dev/null & prp=$!; pids+=("$prp")
sleep 0.5
echo "-- memory, on the fresh relays"
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
for mode in secure plain; do
  if [ "$mode" = secure ]; then rp=$srp; a=127.0.0.1:$sp; flag=--secure; else rp=$prp; a=127.0.0.1:$pp; flag=; fi
  before=$(rss "$rp")
  fifo=$(mktemp -u); mkfifo "$fifo"
  "$loadtool" idle --address "$a" --count 2000 $flag < "$fifo" > "$tmp/idle.out" & ip=$!; pids+=("$ip")
  exec 9>"$fifo"
  for _ in $(seq 1 600); do sleep 0.1; grep -q connected "$tmp/idle.out" && break; done
  sleep 1
  after=$(rss "$rp")
  echo "$mode relay RSS: ${before} KiB before, ${after} KiB with 2000 idle nodes -> $(( (after - before) * 1024 / 2000 )) bytes per node"
  exec 9>&-; wait "$ip" 2>/dev/null || true; rm -f "$fifo"
done
echo "-- forwarding, plain and secure relay in turns, 1,280-byte frames both ways, ${secs}s each"
"$loadtool" compare --address "127.0.0.1:$pp" --relay-pid "$prp" --secure-address "127.0.0.1:$sp" \
  --secure-relay-pid "$srp" --rounds "${ROUNDS:-3}" --seconds "$secs"
echo "-- forwarding between two logged-in nodes while 1,000 more log in (64 at a time)"
"$loadtool" throughput --address "127.0.0.1:$sp" --secure --seconds "$secs" --relay-pid "$srp" --burst 1000
echo "-- logins, 64 at a time"
"$loadtool" logins --address "127.0.0.1:$sp" --count 2000 --concurrency 64 --relay-pid "$srp"
rm -rf "$tmp"
echo "load: $(uptime)"
