#!/usr/bin/env bash
# The node's figures in one run: bulk throughput over the direct path (host network), time to the
# first accepted pong and idle connection memory, then the relay path and loopback-only discovery in
# a network namespace of their own (needs root for the namespace and nft).
#   bench/node_bench.sh [build dir]
set -euo pipefail
build=${1:-build}
bench=$build/bench/node_bench
"$bench" --benchmark_filter='bulkDirect|firstPong|idleConnections' --benchmark_counters_tabular=true
if [ "$(id -u)" = 0 ]; then
  NODE_BENCH_NETNS=1 "$bench" --benchmark_filter='bulkRelay|firstPong' --benchmark_counters_tabular=true
else
  echo "relay path skipped: needs root"
fi
