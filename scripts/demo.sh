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

echo "== corvane relay on 127.0.0.1:7700"
"$bin" relay -listen 127.0.0.1:7700 2> "$work/relay.log" &
sleep 0.5
cat "$work/relay.log"

echo "== corvane addr: a server's connection address (key file in $work)"
"$bin" addr -key "$work/server.key" -public-relay 127.0.0.1:7700
echo "== the same key file gives the same address"
"$bin" addr -key "$work/server.key" -public-relay 127.0.0.1:7700
