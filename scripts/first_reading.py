#!/usr/bin/python3
"""The readings the device shows in its first seconds after power-on, for one or more
images: a Poisson source of RATE cpm from power-on, the rate screen read every 0.25 s,
the mean and the 10..90 % band over SEEDS seeds, drawn with matplotlib.

  scripts/first_reading.py VEMLIK_SIM OUT.png LABEL=IMAGE [LABEL=IMAGE ...]
      [--rate 600] [--seeds 100] [--seconds 20]

The device starts on a fresh backup domain (SI units, 100-pulse window) unless
--settings WORD presets BKP_DR9 (0x0001: 40-pulse window, SI).
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def run(sim, image, rate, seed, seconds, settings):
    steps = []
    if settings is not None:
        steps += [f"set bkp 9 {settings}", "set bkp 10 6522"]
    steps += ["power on", f"tube cpm {rate} seed {seed}"]
    samples = int(seconds / 0.25)
    steps += ["wait 250ms", "show"] * samples
    with tempfile.NamedTemporaryFile("w", suffix=".scn", delete=False) as f:
        f.write("\n".join(steps) + "\n")
        path = f.name
    try:
        out = subprocess.run([sim, "--image", image, "--script", path], capture_output=True,
                             text=True, check=False).stdout
    finally:
        os.unlink(path)
    readings = []
    for line in out.splitlines():
        shown = json.loads(line)
        text = shown["row1"].split("u")[0]
        try:
            # SI shows hundredths of a uS/h as "4.05"; the standard unit a whole number.
            value = round(float(text) * 100) if "." in text else int(text)
        except ValueError:
            value = None  # the splash, or no reading yet ("----")
        readings.append((shown["t_ms"] / 1000.0, value))
    return readings


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sim")
    ap.add_argument("out")
    ap.add_argument("images", nargs="+")
    ap.add_argument("--rate", type=int, default=600)
    ap.add_argument("--seeds", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--settings", default="0x0001")
    a = ap.parse_args()
    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=100)
    for named_image in a.images:
        label, image = named_image.split("=", 1)
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            runs = list(pool.map(lambda s: run(a.sim, image, a.rate, s, a.seconds, a.settings),
                                 range(1, a.seeds + 1)))
        times = [t for t, _ in runs[0]]
        means, lows, highs = [], [], []
        for i in range(len(times)):
            values = sorted(r[i][1] for r in runs if i < len(r) and r[i][1] is not None)
            if len(values) < a.seeds // 2:
                means.append(float("nan"))
                lows.append(float("nan"))
                highs.append(float("nan"))
                continue
            means.append(sum(values) / len(values))
            lows.append(values[len(values) // 10])
            highs.append(values[(len(values) * 9) // 10])
        line, = ax.plot(times, means, label=f"{label}: mean of {a.seeds} seeds")
        ax.fill_between(times, lows, highs, color=line.get_color(), alpha=0.15)
        at = [m for t, m in zip(times, means) if abs(t - 3.0) < 0.13]
        print(f"{label}: mean reading 3 s after power-on {at[0]:.1f}" if at else label)
    # A full 40-pulse window reads the pulses per 40 s, k/(k-1) high with k = 39 intervals.
    expected = a.rate * 40 / 60 * 39 / 38
    ax.axhline(expected, color="grey", linestyle=":", linewidth=1,
               label=f"full window: {expected:.0f}")
    ax.set_xlabel("seconds after power-on")
    ax.set_ylabel("reading shown (pulses per 40 s)")
    ax.set_title(f"First readings at {a.rate} cpm, 40-pulse window (band: 10..90 %)")
    ax.legend()
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(a.out)


if __name__ == "__main__":
    main()
