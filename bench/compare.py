#!/usr/bin/env python3
"""Two relay-benchmark results side by side, as a Markdown table.

    bench/compare.py [--labels before,after] BEFORE.json AFTER.json

Rows are matched by scenario, name, log mode and metric. Each side shows the
tunnel's figure and its ratio to the TLS chain of its own run (ratios are what
compare across runs on a shared machine); the after side also shows the TLS
chain's figure, the ratio to direct, the bar and whether the after run meets
it, and both sides' client and server CPU seconds. --labels names the two
sides in the heading (for instance "full,cores 2" for a run on the whole
machine beside one with --cores 2).
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the harness: ratio, bar_met and fmt_num)


def key(row):
    return (row["scenario"], row["name"], row["log"], row["metric"])


def bar_text(bar):
    if not bar:
        return ""
    who = "" if bar["against"] == "abs" else " ×" + bar["against"]
    return f"{bar['op']} {bar['x']}{who}"


def cpu(row, who):
    return run.fmt_num((row or {}).get("tunnel", {}).get(f"{who}_cpu_s"))


def main():
    ap = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].strip())
    ap.add_argument("--labels", default="before,after")
    ap.add_argument("before")
    ap.add_argument("after")
    args = ap.parse_args()
    b_name, a_name = (args.labels.split(",", 1) + ["after"])[:2]
    with open(args.before) as f:
        before = {key(r): r for r in json.load(f)["rows"]}
    with open(args.after) as f:
        after = json.load(f)["rows"]
    print(f"| # | scenario | log | metric | {b_name}: tunnel | {b_name}: ×tls | "
          f"{a_name}: tls-chain | {a_name}: tunnel | {a_name}: ×tls | {a_name}: ×direct | bar | "
          f"met | client CPU s {b_name}→{a_name} | server CPU s {b_name}→{a_name} |")
    print("|" + "---|" * 14)
    for r in after:
        b = before.get(key(r))
        met = run.bar_met(r)
        cells = [
            r["scenario"], r["name"], r["log"], f"{r['metric']} ({r['unit']})",
            run.fmt_num(b["tunnel"].get("value")) if b else "-",
            run.fmt_num(run.ratio(b, "tls")) if b else "-",
            run.fmt_num(r.get("tls", {}).get("value")),
            run.fmt_num(r.get("tunnel", {}).get("value")),
            run.fmt_num(run.ratio(r, "tls")), run.fmt_num(run.ratio(r, "direct")),
            bar_text(r.get("bar")), "" if met is None else ("yes" if met else "NO"),
            f"{cpu(b, 'client')} → {cpu(r, 'client')}",
            f"{cpu(b, 'server')} → {cpu(r, 'server')}",
        ]
        print("| " + " | ".join(str(c) for c in cells) + " |")


if __name__ == "__main__":
    main()
