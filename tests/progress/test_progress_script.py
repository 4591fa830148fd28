#!/usr/bin/env python3
"""scripts/progress.py off a terminal: the count a command's lines give (ninja's "[N/M]",
ctest's "N/M Test #"), one plain line each tenth, the command's status passed on; in
--parallel the longest commands by the kept times run first, a failure is the run's."""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
SCRIPT = os.path.join(ROOT, "scripts/progress.py")
failures = []


def expect(what, ok, detail=""):
    if not ok:
        failures.append(what)
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else f": {detail!r}"))


def progress(*args, stdin=None):
    return subprocess.run([sys.executable, SCRIPT, *args], input=stdin, capture_output=True,
                          text=True)


with tempfile.TemporaryDirectory() as tmp:
    log = os.path.join(tmp, "log")
    lines = "".join(f"[{i}/20] step {i}\n" for i in range(1, 21))
    r = progress("build", "--log", log, "--", "sh", "-c", f"printf '{lines}'")
    shown = r.stderr.splitlines()
    expect("a line per tenth", len(shown) == 10, shown)
    expect("the count from ninja's lines", shown[0].startswith("build: 2/20 steps (10 %)"),
           shown[:1])
    expect("the last line says done", shown[-1].startswith("build: 20/20 steps (100 %)")
           and shown[-1].endswith(", done"), shown[-1:])
    expect("no terminal codes in a log", "\r" not in r.stderr and "\033" not in r.stderr)
    with open(log) as f:
        expect("the command's output kept in the log", f.read() == lines.replace("\\n", "\n"))

    r = progress("tests", "--log", log, "--", "sh", "-c", "echo '3/4 Test #9: a'; exit 5")
    expect("the command's status passed on", r.returncode == 5, r.returncode)
    expect("a stop is told with the log", "tests: stopped with status 5" in r.stderr
           and log in r.stderr, r.stderr)

    # --parallel, one at a time: the order the commands ran in shows the longest first.
    order = os.path.join(tmp, "order")
    durations = os.path.join(tmp, "durations.json")
    cmds = [f"echo {n} >> {order}" for n in ("a", "b", "c")]
    with open(durations, "w") as f:
        json.dump({cmds[0]: 1.0, cmds[1]: 30.0, cmds[2]: 5.0}, f)
    r = progress("run", "--jobs", "1", "--parallel", "--durations", durations,
                 stdin="\n".join(cmds) + "\n")
    with open(order) as f:
        expect("the longest first", f.read().split() == ["b", "c", "a"])
    expect("the shares by the kept times", r.stderr.splitlines()[0].startswith(
        "run: 1/3 done (83 %)"), r.stderr)
    with open(durations) as f:
        expect("the times kept for the next run", set(json.load(f)) == set(cmds))

    r = progress("run", "--jobs", "2", "--parallel", stdin="true\nexit 3\ntrue\n")
    expect("a failing command fails the run", r.returncode == 1, r.returncode)
    expect("and every command still runs", "run: 3/3 done (100 %)" in r.stderr, r.stderr)

sys.exit(1 if failures else 0)
