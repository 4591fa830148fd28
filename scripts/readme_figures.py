#!/usr/bin/env python3
"""The README's figures, from the commands that produce them.

Each block of figures in README.md stands between two markers,
    <!-- figures: NAME -->  ...  <!-- /figures: NAME -->
and is made here from its source:
    bench            vemlik-sim --bench (the image's sizes and profile; run here)
    powercut         vemlik-sim --powercut (run here)
    coverage         build/coverage/*.info, as `make coverage` leaves them
    characterise     build/characterise/, as `make characterise` leaves it
    characterise-time  the same run's wall and processor time
Figures that depend on the machine (the bench's speed, the time a run took) are written
with the machine that gave them and are not compared by --check.

  readme_figures.py --check [NAME ...]   exit 1 when a block differs from its source
                                         (default: bench powercut, which run in a second)
  readme_figures.py --write [NAME ...]   rewrite the blocks (default: every block whose
                                         source is there)
"""
import argparse
import datetime
import difflib
import importlib
import json
import os
import re
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
README = os.path.join(ROOT, "README.md")
SIM = os.path.join(ROOT, "build/host/vemlik-sim")
IMAGE = os.path.join(ROOT, "build/target/firmware.elf")
FAST = ["bench", "powercut"]
ARGS = None  # the command line, for the sources that run vemlik-sim
# The lines of a block that hold a machine's figures: --check leaves them as they are.
VOLATILE = re.compile(r"^\| bench speed|^`make characterise` took ")


def run_sim(*args):
    return subprocess.run([ARGS.sim, "--image", ARGS.image, *args], check=True,
                          capture_output=True, text=True).stdout


def machine(load=None, day=None):
    model = "an unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    if load is None:
        load = os.getloadavg()[0]
    day = day or datetime.date.today().isoformat()
    return f"{os.cpu_count()} cores of {model}, load average {load:.0f}, {day}"


def n(v):
    return f"{v:,}"


def bench():
    f = {}
    for line in run_sim("--bench").splitlines():
        name, _, value = line.partition(": ")
        f[name] = float(value.split()[0])
    bg, hr = "background.", "high_rate."
    both = lambda key: max(f[bg + key], f[hr + key])  # noqa: E731
    pass_max = int(both("main_loop_pass_max"))
    rows = [
        ("flash / static RAM / stack room",
         f"{n(int(f['image.flash']))} bytes of 64 KB (none of it libgcc) / "
         f"{n(int(f['image.static_ram']))} bytes / {n(int(f['image.stack_room']))} bytes of the "
         "6 KB in use"),
        ("deepest stack seen",
         f"{int(f[bg + 'stack_used'])} bytes at background, {int(f[hr + 'stack_used'])} at "
         "100,000 counts a minute"),
        ("`systick_isr` (every 10 ms)",
         f"{f[bg + 'systick_isr.instructions_mean']:.0f} instructions, "
         f"{f[bg + 'systick_isr.cycles_mean']:.0f} cycles on average; at most "
         f"{both('systick_isr.instructions_max'):.0f} instructions, "
         f"{both('systick_isr.cycles_max'):.0f} cycles"),
        ("`tim2_isr` (per pulse and per overflow)",
         f"at most {both('tim2_isr.instructions_max'):.0f} instructions, "
         f"{both('tim2_isr.cycles_max'):.0f} cycles; {f[hr + 'tim2_isr.cycles_mean']:.0f} cycles "
         "on average at 100,000 counts a minute"),
        ("longest main-loop pass",
         f"{n(pass_max)} cycles ({pass_max / 8000:.1f} ms: a redraw that waits for the display)"),
        ("longest gap between watchdog refreshes",
         f"{both('watchdog_gap_max'):.0f} ms (the watchdog allows 1,638 ms)"),
        ("time awake at background (20 counts a minute)", f"{f[bg + 'awake']:.1f} %"),
        ("one rate reading, by window",
         f"{f['rate.none.cycles']:.0f} cycles (counting), {f['rate.short.cycles']:.0f} (40), "
         f"{n(int(f['rate.medium.cycles']))} (100), {n(int(f['rate.long.cycles']))} (400 pulses)"),
        ("bench speed",
         f"{n(round(f[bg + 'speed']))} × real time at background, {n(round(f[hr + 'speed']))} × "
         f"at 100,000 counts a minute (`make bench` on {machine()})"),
    ]
    return "\n".join(["| Figure | Value |", "|---|---|"] + [f"| {a} | {b} |" for a, b in rows])


def powercut():
    return run_sim("--powercut").strip()


def coverage():
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    summary = importlib.import_module("coverage_summary")
    root = os.path.join(ROOT, "firmware") + "/"
    rows = ["| firmware/ | lines | branches |", "|---|---|---|"]
    for kind, label in [("image", "image, by the scenarios"),
                        ("host", "host build, by the unit tests"), ("union", "union")]:
        per = summary.read(os.path.join(ROOT, f"build/coverage/{kind}.info"), root)
        t = [sum(s[i] for s in per.values()) for i in range(4)]
        cell = lambda hit, found: f"{n(hit)} of {n(found)} ({100 * hit / found:.1f} %)"  # noqa
        rows.append(f"| {label} | {cell(t[1], t[0])} | {cell(t[3], t[2])} |")
    return "\n".join(rows)


def characterise():
    with open(os.path.join(ROOT, "build/characterise/table.md")) as f:
        return f.read().strip()


def characterise_time():
    path = os.path.join(ROOT, "build/characterise/characterise.json")
    with open(path) as f:
        meta = json.load(f)
    day = datetime.date.fromtimestamp(os.path.getmtime(path)).isoformat()
    where = machine(meta.get("load_average"), day)
    wall, cpu = meta["wall_seconds"], meta.get("cpu_seconds")
    took = f"{wall:.0f} s" if wall < 600 else f"{wall / 60:.1f} minutes"
    spent = f", {cpu / 60:.0f} CPU-minutes in all" if cpu else ""
    return (f"`make characterise` took {took} on {meta['threads']} threads{spent} ({where}); "
            "the charts and table below come from that run.")


BLOCKS = {
    "bench": (bench, None),
    "powercut": (powercut, None),
    "coverage": (coverage, "build/coverage/union.info"),
    "characterise": (characterise, "build/characterise/table.md"),
    "characterise-time": (characterise_time, "build/characterise/characterise.json"),
}


def pattern(name):
    # Blank lines may stand inside the marks (so that a table is a block of its own).
    return re.compile(r"(<!-- figures: " + re.escape(name) + r" -->\n*)(.*?)(\n*<!-- /figures: "
                      + re.escape(name) + r" -->)", re.S)


def keep_volatile(new, old):
    """The machine's lines of the new block replaced by those the README has."""
    old_lines = [l for l in old.splitlines() if VOLATILE.search(l)]
    out = []
    for line in new.splitlines():
        if VOLATILE.search(line) and old_lines:
            line = old_lines.pop(0)
        out.append(line)
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--write", action="store_true")
    ap.add_argument("names", nargs="*", metavar="NAME", help=", ".join(BLOCKS))
    ap.add_argument("--readme", default=README)
    ap.add_argument("--sim", default=SIM)
    ap.add_argument("--image", default=IMAGE)
    global ARGS
    a = ARGS = ap.parse_args()
    for name in a.names:
        if name not in BLOCKS:
            ap.error(f"no block '{name}': one of {', '.join(BLOCKS)}")
    with open(a.readme) as f:
        text = f.read()
    if a.names:
        names = a.names
    elif a.check:
        names = FAST
    else:
        names = [k for k, (_, src) in BLOCKS.items() if src is None or
                 os.path.exists(os.path.join(ROOT, src))]
    status = 0
    for name in names:
        make, _ = BLOCKS[name]
        found = pattern(name).search(text)
        if not found:
            print(f"readme_figures: README.md has no block '{name}'", file=sys.stderr)
            status = 1
            continue
        new = make()
        old = found.group(2)
        if a.check:
            new = keep_volatile(new, old)
            if new != old:
                print(f"readme_figures: README.md's '{name}' figures differ from the command's "
                      "(rewrite them: make figures):", file=sys.stderr)
                sys.stderr.writelines(difflib.unified_diff(
                    (old + "\n").splitlines(True), (new + "\n").splitlines(True), "README.md",
                    name))
                status = 1
            else:
                print(f"readme_figures: {name}: current")
        else:
            text = text[:found.start(2)] + new + text[found.end(2):]
            print(f"readme_figures: {name}: written")
    if a.write:
        with open(a.readme, "w") as f:
            f.write(text)
    return status


if __name__ == "__main__":
    sys.exit(main())
