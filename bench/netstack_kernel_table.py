#!/usr/bin/env python3
"""Turns the JSON output of netstack_kernel_bench into the Markdown tables of bench/README.md."""
import json
import sys

SENDERS = ["ours-bbr", "ours-cubic", "linux-cubic", "linux-bbr"]


def load(paths):
    rows = []
    for path in paths:
        with open(path) as f:
            # Single runs only: repetitions also add mean/median/stddev rows.
            rows.extend(r for r in json.load(f).get("benchmarks", []) if r.get("run_type", "iteration") == "iteration")
    return rows


def label_fields(row):
    label = row.get("label", "")
    return label.split(" ")[0] if label else None


def goodput_table(rows):
    """One row per path, one column per sender; several runs of a cell read "a / b"."""
    cells = {}
    for r in rows:
        if not r["name"].startswith("goodput/") or r.get("error_occurred"):
            continue
        parts = dict(p.split(":") for p in r["name"].split("/")[1:] if ":" in p)
        key = (int(parts["rtt"]), int(parts["lossPpm"]))
        cells.setdefault(key, {}).setdefault(label_fields(r), []).append(r)
    present = [s for s in SENDERS if any(s in c for c in cells.values())]
    out = ["| RTT | loss | " + " | ".join(present) + " |", "|---|---|" + "---|" * len(present)]
    for (rtt, ppm) in sorted(cells):
        texts = []
        for sender in present:
            runs = cells[(rtt, ppm)].get(sender)
            if not runs:
                texts.append("-")
                continue
            mbit = " / ".join(f'{r["mbit"]:.1f}' for r in runs)
            resent = " / ".join(f'{r["resentPercent"]:.1f}' for r in runs)
            timeouts = sum(int(r.get("timeouts", 0)) for r in runs)
            texts.append(f"{mbit} ({resent} % resent, {timeouts} RTO)")
        out.append(f"| {rtt} ms | {ppm / 10000:g} % | " + " | ".join(texts) + " |")
    return "\n".join(out)


def cpu_cell(r):
    """Whole machine, less other processes' share [whole machine as read], (this process), in ms per MB."""
    attributable = r.get("attributableCpuMsPerMB")
    machine = f'{r["machineCpuMsPerMB"]:.1f}'
    if attributable is not None:
        machine = f'{attributable:.1f} [{machine}]'
    return f'{machine} ({r["processCpuMsPerMB"]:.1f})'


def cpu_table(rows):
    """CPU time per delivered megabyte in ms: the whole machine's less other processes' [the whole machine's as read],
    (this process's)."""
    cells = {}
    for r in rows:
        if not r["name"].startswith("goodput/") or r.get("error_occurred") or "machineCpuMsPerMB" not in r:
            continue
        parts = dict(p.split(":") for p in r["name"].split("/")[1:] if ":" in p)
        key = (int(parts["rtt"]), int(parts["lossPpm"]))
        cells.setdefault(key, {}).setdefault(label_fields(r), []).append(r)
    present = [s for s in SENDERS if any(s in c for c in cells.values())]
    out = ["| RTT | loss | " + " | ".join(present) + " |", "|---|---|" + "---|" * len(present)]
    for (rtt, ppm) in sorted(cells):
        texts = []
        for sender in present:
            runs = cells[(rtt, ppm)].get(sender)
            texts.append(" / ".join(cpu_cell(r) for r in runs) if runs else "-")
        out.append(f"| {rtt} ms | {ppm / 10000:g} % | " + " | ".join(texts) + " |")
    return "\n".join(out)


def sharing_table(rows):
    out = ["| flows | ours in total | each of ours / fair share | Linux CUBIC | ours of the total |",
           "|---|---|---|---|---|"]
    for r in rows:
        if not r["name"].startswith("sharing/") or r.get("error_occurred"):
            continue
        linux = f'{r["linuxMbit"]:.1f} Mbit/s' if "linuxMbit" in r else "-"
        of_total = f'{100 * r["oursOfTotal"]:.0f} %' if "oursOfTotal" in r else "-"
        out.append(f'| {r.get("label", "")} | {r["oursMbit"]:.1f} Mbit/s | {r["minShare"]:.2f} to {r["maxShare"]:.2f} | '
                   f"{linux} | {of_total} |")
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
    if any(r["name"].startswith("goodput/") for r in rows):
        print("Goodput in Mbit/s (link 100 Mbit/s)\n")
        print(goodput_table(rows) + "\n")
    if any("machineCpuMsPerMB" in r and r["name"].startswith("goodput/") for r in rows):
        print("CPU per delivered MB in ms: whole machine less other processes [whole machine as read] (this process)\n")
        print(cpu_table(rows) + "\n")
    if any(r["name"].startswith("sharing/") for r in rows):
        print("Flows sharing the 100 Mbit/s x 50 ms path (rates after the first 10 s)\n")
        print(sharing_table(rows) + "\n")
    if any(r["name"].startswith("tailRepair/") for r in rows):
        print("Lost tail segment: time from the loss to its retransmission entering the path\n")
        print(tail_table(rows))
    skipped = [r["name"] + ": " + r.get("error_message", "") for r in rows if r.get("error_occurred")]
    if skipped:
        print("\nNot measured:\n" + "\n".join("- " + s for s in skipped))


if __name__ == "__main__":
    main()
