#!/usr/bin/env python3
"""Turns the JSON output of netstack_kernel_bench into the Markdown tables of bench/README.md."""
import json
import sys

SENDERS = ["ours-bbr", "ours-cubic", "linux-cubic", "linux-bbr"]


def load(paths):
    rows = []
    for path in paths:
        with open(path) as f:
            rows.extend(json.load(f).get("benchmarks", []))
    return rows


def label_fields(row):
    label = row.get("label", "")
    return label.split(" ")[0] if label else None


def goodput_table(rows):
    cells = {}
    for r in rows:
        if not r["name"].startswith("goodput/") or r.get("error_occurred"):
            continue
        parts = dict(p.split(":") for p in r["name"].split("/")[1:] if ":" in p)
        key = (int(parts["rtt"]), int(parts["lossPpm"]))
        sender = label_fields(r)
        cell = f'{r["mbit"]:.1f}'
        extra = [f'{r["resentPercent"]:.2f}% resent']
        if "timeouts" in r:
            extra.append(f'{int(r["timeouts"])} RTO')
        cells.setdefault(key, {})[sender] = f'{cell} ({", ".join(extra)})'
    present = [s for s in SENDERS if any(s in c for c in cells.values())]
    out = ["| RTT | loss | " + " | ".join(present) + " |", "|---|---|" + "---|" * len(present)]
    for (rtt, ppm) in sorted(cells):
        row = cells[(rtt, ppm)]
        out.append(f"| {rtt} ms | {ppm / 10000:g} % | " + " | ".join(row.get(s, "-") for s in present) + " |")
    return "\n".join(out)


def tail_table(rows):
    out = ["| sender | RTT | repairs | median | worst | median in RTTs |", "|---|---|---|---|---|---|"]
    for r in rows:
        if not r["name"].startswith("tailRepair/") or r.get("error_occurred"):
            continue
        parts = dict(p.split(":") for p in r["name"].split("/")[1:] if ":" in p)
        if "medianMs" not in r:
            out.append(f'| {label_fields(r)} | {parts["rtt"]} ms | 0 | - | - | - |')
            continue
        out.append(f'| {label_fields(r)} | {parts["rtt"]} ms | {int(r["repairs"])} | {r["medianMs"]:.0f} ms | '
                   f'{r["worstMs"]:.0f} ms | {r["medianRtts"]:.1f} |')
    return "\n".join(out)


def main():
    rows = load(sys.argv[1:])
    print("Goodput in Mbit/s (link 100 Mbit/s)\n")
    print(goodput_table(rows))
    print("\nLost tail segment: time from the loss to its retransmission entering the path\n")
    print(tail_table(rows))
    skipped = [r["name"] + ": " + r.get("error_message", "") for r in rows if r.get("error_occurred")]
    if skipped:
        print("\nNot measured:\n" + "\n".join("- " + s for s in skipped))


if __name__ == "__main__":
    main()
