#!/usr/bin/env python3
"""A progress line for the long make targets' steps (done/total, elapsed, an estimate of what
is left): on a terminal one line rewritten in place, elsewhere a plain line at each tenth.

  progress.py LABEL --log FILE -- CMD ...     run CMD, its output into FILE; the count is
                                              the last "N/M" a line starts with (ninja's
                                              "[N/M]", ctest's "N/M Test #")
  progress.py LABEL --log FILE --seconds S [--status REGEX] -- CMD ...
                                              the count is the time against S seconds; the
                                              last match of REGEX in the output is shown
  progress.py LABEL --jobs N --parallel [--durations FILE]
                                              run the commands on standard input (one a line,
                                              by sh) N at a time, the longest first by the
                                              times FILE kept from the last run; each failure
                                              is told

The exit status is CMD's (in --parallel: 1 when any command failed)."""
import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time

COUNT = re.compile(r"^\[?(\d+)/(\d+)[\] ]")


def duration(s):
    t = int(round(max(0.0, s)))
    return f"{t // 3600}:{t // 60 % 60:02d}:{t % 60:02d}" if t >= 3600 else f"{t // 60}:{t % 60:02d}"


class Line:
    """The line itself: redrawn at most four times a second on a terminal, else one a tenth."""

    def __init__(self, label, unit, terminal):
        self.label, self.unit, self.terminal = label, unit, terminal
        self.start = time.monotonic()
        self.drawn = 0.0
        self.tenths = 0
        self.lock = threading.Lock()

    def text(self, done, total, status="", share=None):
        """`share`: the part of the work done, when items differ in cost (else done/total)."""
        elapsed = time.monotonic() - self.start
        if share is None:
            share = done / total if total else 0.0
        s = f"{self.label}: {done}/{total} {self.unit}"
        if total:
            s += f" ({int(100 * share)} %)"
        s += f", {duration(elapsed)} elapsed"
        if status:
            s += f", {status}"
        if total and done >= total:
            s += ", done"
        elif share > 0:
            s += f", about {duration(elapsed * (1 - share) / share)} left"
        return s

    def update(self, done, total, status="", final=False, share=None):
        with self.lock:
            now = time.monotonic()
            if self.terminal:
                if final or now - self.drawn >= 0.25:
                    sys.stderr.write("\r\033[K" + self.text(done, total, status, share))
                    if final:
                        sys.stderr.write("\n")
                    sys.stderr.flush()
                    self.drawn = now
            elif total:
                part = done / total if share is None else share
                tenths = 10 if final or done >= total else min(int(10 * part), 9)
                if tenths > self.tenths:
                    self.tenths = tenths
                    print(self.text(done, total, status, share), file=sys.stderr, flush=True)

    def note(self, text):
        with self.lock:
            sys.stderr.write(("\r\033[K" if self.terminal else "") + text + "\n")
            sys.stderr.flush()
            self.drawn = 0.0


def follow(a, line):
    """Runs the command into the log, the count taken from its lines or from the clock."""
    done, total, status = 0, (int(a.seconds) if a.seconds else 0), ""
    pattern = re.compile(a.status) if a.status else None
    with open(a.log, "w") as log:
        proc = subprocess.Popen(a.cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, errors="replace")
        stop = threading.Event()

        def tick():  # the clock's count, and the terminal's redraw while the output is quiet
            while not stop.wait(0.25):
                d = min(total, int(time.monotonic() - line.start)) if a.seconds else done
                line.update(d, total, status)

        ticker = threading.Thread(target=tick, daemon=True)
        ticker.start()
        for raw in proc.stdout:
            log.write(raw)
            if pattern and (m := pattern.search(raw)):
                status = m.group(0)
            if not a.seconds and (m := COUNT.match(raw)):
                done, total = int(m.group(1)), int(m.group(2))
                line.update(done, total, status)
        rc = proc.wait()
        stop.set()
        ticker.join()
    if rc == 0:
        line.update(total if a.seconds else done, total, status, final=True)
    else:
        line.note(f"{line.label}: stopped with status {rc} after "
                  f"{duration(time.monotonic() - line.start)} (see {a.log})")
    return rc


def parallel(a, line):
    """The commands, the longest first by the times they took last (kept in --durations):
    the pool then ends together, and the estimate weighs each by its time."""
    commands = [c for c in sys.stdin.read().splitlines() if c.strip()]
    took = {}
    if a.durations and os.path.exists(a.durations):
        with open(a.durations) as f:
            took = json.load(f)
    known = [took[c] for c in commands if c in took]
    guess = sum(known) / len(known) if known else 1.0
    cost = {c: took.get(c, guess) for c in commands}
    total_cost = sum(cost[c] for c in commands) or 1.0
    queue = sorted(commands, key=lambda c: cost[c])  # popped from the end: longest first
    done, failed, cost_done = 0, 0, 0.0
    lock = threading.Lock()
    stop = threading.Event()

    def worker():
        nonlocal done, failed, cost_done
        while True:
            with lock:
                if not queue:
                    return
                cmd = queue.pop()
            begin = time.monotonic()
            rc = subprocess.run(cmd, shell=True).returncode
            with lock:
                took[cmd] = time.monotonic() - begin
                done += 1
                cost_done += cost[cmd]
                if rc:
                    failed += 1
            line.update(done, len(commands), share=cost_done / total_cost)

    def tick():  # the elapsed time on a terminal while the last commands run
        while not stop.wait(0.25):
            line.update(done, len(commands), share=cost_done / total_cost)

    pool = [threading.Thread(target=worker) for _ in range(max(1, a.jobs))]
    ticker = threading.Thread(target=tick, daemon=True)
    for t in pool + [ticker]:
        t.start()
    for t in pool:
        t.join()
    stop.set()
    ticker.join()
    line.update(done, len(commands), final=True, share=1.0)
    if a.durations and not failed:
        with open(a.durations, "w") as f:
            json.dump(took, f, indent=1, sort_keys=True)
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("label")
    ap.add_argument("--log")
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--status")
    ap.add_argument("--unit", default="")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--parallel", action="store_true")
    ap.add_argument("--durations", help="--parallel: the commands' times, read and kept")
    argv = sys.argv[1:]
    cmd = argv[argv.index("--") + 1:] if "--" in argv else []
    a = ap.parse_args(argv[:len(argv) - len(cmd) - (1 if cmd else 0)])
    a.cmd = cmd
    terminal = sys.stderr.isatty()
    if a.parallel:
        return parallel(a, Line(a.label, a.unit or "done", terminal))
    if not a.cmd or not a.log:
        ap.error("a command and --log FILE are needed")
    return follow(a, Line(a.label, a.unit or ("s" if a.seconds else "steps"), terminal))


if __name__ == "__main__":
    sys.exit(main())
