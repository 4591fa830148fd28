#!/usr/bin/python3
"""Draws the figures of `vemlik-sim --characterise DIR` (accuracy.csv, step.csv,
characterise.json in DIR) as PNG and SVG charts in DIR, and prints the README's table.

    scripts/characterise_plot.py DIR [--copy-png DEST]
"""
import argparse
import csv
import json
import os
import shutil
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

MODES = ["none", "short", "medium", "long"]
LABELS = {"none": "None (40 s count)", "short": "Short (40 pulses)",
          "medium": "Medium (100 pulses)", "long": "Long (400 pulses)"}
COLOURS = {"none": "tab:gray", "short": "tab:red", "medium": "tab:blue", "long": "tab:green"}


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def save(fig, out, name, copy_png):
    for ext in ("png", "svg"):
        fig.savefig(os.path.join(out, f"{name}.{ext}"), dpi=80)
    if copy_png:
        os.makedirs(copy_png, exist_ok=True)
        shutil.copy(os.path.join(out, f"{name}.png"), os.path.join(copy_png, f"{name}.png"))
    plt.close(fig)


def accuracy_chart(rows, out, copy_png):
    fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
    for ax, dead in zip(axes, ("0", "190")):
        for mode in MODES:
            pts = [r for r in rows if r["mode"] == mode and r["deadtime_us"] == dead]
            x = [float(r["rate_cpm"]) for r in pts]
            ax.plot(x, [float(r["mean_ratio"]) for r in pts], color=COLOURS[mode],
                    label=LABELS[mode], marker=".")
            ax.fill_between(x, [float(r["band_lo"]) for r in pts],
                            [float(r["band_hi"]) for r in pts], color=COLOURS[mode], alpha=0.15)
        ax.set_xscale("log")
        ax.set_ylim(0, 2)
        ax.axhline(1.0, color="black", linewidth=0.5)
        ax.set_xlabel("true rate (counts a minute)")
        ax.set_title(f"tube dead time {dead} µs")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("reading ÷ true rate (mean, 95 % band)")
    axes[0].legend(fontsize=8)
    fig.tight_layout()
    save(fig, out, "accuracy", copy_png)


def step_chart(rows, meta, out, copy_png):
    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    step = meta["step"]
    titles = {"up": f"{step['from_cpm']:g} → {step['to_cpm']:g} cpm",
              "down": f"{step['to_cpm']:g} → {step['from_cpm']:g} cpm"}
    for ax, direction in zip(axes, ("up", "down")):
        for mode in MODES:
            pts = [r for r in rows if r["mode"] == mode and r["direction"] == direction]
            t = [float(r["t_s"]) for r in pts]
            ax.plot(t, [float(r["median"]) for r in pts], color=COLOURS[mode], label=LABELS[mode])
            ax.fill_between(t, [float(r["p10"]) for r in pts], [float(r["p90"]) for r in pts],
                            color=COLOURS[mode], alpha=0.15)
        ax.axhspan(1 - step["band"], 1 + step["band"], color="black", alpha=0.08)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("time after the step (s)")
        ax.set_title(titles[direction])
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("reading ÷ new rate (median, 10–90 %)")
    axes[0].legend(fontsize=8)
    fig.tight_layout()
    save(fig, out, "step", copy_png)


def fmt(x, unit="", digits=0):
    if x is None:
        return "—"
    return f"{x:,.{digits}f}{unit}"


def table(meta):
    lines = ["| Integration | spread at 20 / 100 / 1,000 cpm | 20 → 1,000 cpm: median reading first "
             "within 10 % after; each run stays within 10 % after (median, 90 %) | 1,000 → 20 cpm | "
             "190 µs tube: 10 % low at | 50 % low at |",
             "|---|---|---|---|---|---|"]
    for s in meta["summary"]:
        sp = s["spread_at"]
        spread = " / ".join(f"{100 * sp[k]:.1f} %" for k in ("20", "100", "1000"))

        def resp(d):
            mean = fmt(d["median_first_within_s"], " s", 1)
            if d["settle_median_s"] is None:
                return f"{mean}; runs: not within {d['horizon_s']:.0f} s"
            p90 = fmt(d["settle_p90_s"], " s", 1) if d["settle_p90_s"] is not None else \
                f"> {d['horizon_s']:.0f} s"
            return f"{mean}; runs: {fmt(d['settle_median_s'], ' s', 1)}, {p90}"
        lines.append(f"| {LABELS[s['mode']]} | {spread} | {resp(s['up'])} | {resp(s['down'])} | "
                     f"{fmt(s['rate_10pct_low_190us'], ' cpm')} | "
                     f"{fmt(s['rate_50pct_low_190us'], ' cpm')} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--copy-png", help="copy the PNG charts here (the README's)")
    a = ap.parse_args()
    with open(os.path.join(a.dir, "characterise.json")) as f:
        meta = json.load(f)
    accuracy_chart(read_csv(os.path.join(a.dir, "accuracy.csv")), a.dir, a.copy_png)
    step_chart(read_csv(os.path.join(a.dir, "step.csv")), meta, a.dir, a.copy_png)
    with open(os.path.join(a.dir, "table.md"), "w") as f:
        f.write(table(meta) + "\n")
    print(table(meta))
    print(f"\n{meta['wall_seconds']:.0f} s on {meta['threads']} threads", file=sys.stderr)


if __name__ == "__main__":
    main()
