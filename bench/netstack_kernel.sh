#!/usr/bin/env bash
# Our stack's sender beside the Linux kernel's (CUBIC, BBR) over an impaired 100 Mbit/s path: 50 and 100 ms round
# trips with 0, 0.1, 0.5 and 2 % random loss, the CPU each spends per delivered megabyte, the repair time of a lost
# tail segment, and flows sharing the path (ours among themselves, ours beside Linux CUBIC). Prints Markdown tables.
# Needs root (namespaces, TUN devices).
# Usage: bench/netstack_kernel.sh [build dir] [seconds per run] [runs per cell] [filter]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build-netstack-bench}"
seconds="${2:-10}"
runs="${3:-1}"
filter="${4:-.}"
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (network namespaces and TUN devices)" >&2
  exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
fi
ninja -C "$build" netstack_kernel_bench netstack_kernel_sharing_bench >/dev/null
out="$(mktemp -d)"
# The kernel's senders do their TCP work in softirq context, ahead of every task; our stack and the emulated path
# are a task. Real-time priority keeps other work on a shared machine (builds) from starving them instead.
priority=()
if command -v chrt >/dev/null && chrt -f 20 true 2>/dev/null; then priority=(chrt -f 20); fi
for bench in netstack_kernel_bench netstack_kernel_sharing_bench; do
  CORVANE_KERNEL_BENCH_SECONDS="$seconds" "${priority[@]}" "$build/bench/$bench" \
    --benchmark_filter="$filter" --benchmark_repetitions="$runs" --benchmark_out_format=json \
    --benchmark_out="$out/$bench.json" >&2
done
python3 "$here/netstack_kernel_table.py" "$out"/*.json
echo
echo "raw results: $out" >&2
