#!/usr/bin/env python3
"""A progress line for the long make targets' steps (done/total, elapsed, an estimate of what
is left): on a terminal one line rewritten in place, elsewhere a plain line at each tenth.

  progress.py LABEL --log FILE -- CMD ...     run CMD, its output into FILE; the count is
                                              the last "N/M" a line starts with (ninja's
                                              "[N/M]", ctest's "N/M Test #")
  progress.py LABEL --log FILE --seconds S [--status REGEX] -- CMD ...
                                              the count is the time against S seconds; the
                                              last match of REGEX in the output is shown
  progress.py LABEL --jobs N --parallel       run the commands on standard input (one a line,
                                              by sh) N at a time; each failure is told

The exit status is CMD's (in --parallel: 1 when any command failed)."""
import argparse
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

    def text(self, done, total, status=""):
        elapsed = time.monotonic() - self.start
        s = f"{self.label}: {done}/{total} {self.unit}"
        if total:
            s += f" ({100 * done // total} %)"
        s += f", {duration(elapsed)} elapsed"
        if status:
            s += f", {status}"
        if total and done >= total:
            s += ", done"
        elif done:
            s += f", about {duration(elapsed * (total - done) / done)} left"
        return s

    def update(self, done, total, status="", final=False):
        with self.lock:
            now = time.monotonic()
            if self.terminal:
                if final or now - self.drawn >= 0.25:
                    sys.stderr.write("\r\033[K" + self.text(done, total, status))
                    if final:
                        sys.stderr.write("\n")
                    sys.stderr.flush()
                    self.drawn = now
            elif total:
                tenths = 10 if final or done >= total else 10 * done // total
                if tenths > self.tenths:
                    self.tenths = tenths
                    print(self.text(done, total, status), file=sys.stderr, flush=True)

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
    commands = [c for c in sys.stdin.read().splitlines() if c.strip()]
    done, failed = 0, 0
    lock = threading.Lock()
    queue = list(reversed(commands))

    def worker():
        nonlocal done, failed
        while True:
            with lock:
                if not queue:
                    return
                cmd = queue.pop()
            rc = subprocess.run(cmd, shell=True).returncode
            with lock:
                done += 1
                if rc:
                    failed += 1
            line.update(done, len(commands))

    pool = [threading.Thread(target=worker) for _ in range(max(1, a.jobs))]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    line.update(done, len(commands), final=True)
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
