#!/usr/bin/env python3
"""The image's tracefile against cases whose answer is known.

1. Start-up without the 32.768 kHz crystal: only the run with `crystal lse missing` reaches
   the failure path (the branch after rtc_start() and the halt it calls).
2. Counting mode: the update interrupt's overflow path runs once per overflow of the pulse
   counter, so a burst of 200,000 pulses (three overflows) adds exactly three runs to it
   and to one side of its branch over the same run without the burst.
3. lcov and genhtml read the tracefile without a warning.

Usage: check_tracefile.py VEMLIK_SIM IMAGE SOURCE_ROOT WORK_DIR CASE
CASE is lse (1) or counting (2 and 3); the two runs of a case run at once, and each case
is its own test with its own WORK_DIR, so that the cases run in parallel too.
"""
import os
import re
import subprocess
import sys

sim, image, root, work, case = sys.argv[1:6]
if case not in ("lse", "counting"):
    raise SystemExit(f"no case {case!r}: lse or counting")
os.makedirs(work, exist_ok=True)
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(*runs):
    """Runs each (name, steps) scenario at once; [(tracefile, parsed tracefile)] in order."""
    started = []
    for name, steps in runs:
        scn = os.path.join(work, name + ".scn")
        info = os.path.join(work, name + ".info")
        if os.path.exists(info):
            os.remove(info)  # a tracefile left from an earlier run must not stand in
        with open(scn, "w") as f:
            f.write("\n".join(steps) + "\n")
        p = subprocess.Popen([sim, "--image", image, "--script", scn, "--coverage", info],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append((name, info, p))
    results = []
    for name, info, p in started:
        out, err = p.communicate()
        check(p.returncode == 0, f"{name}: the scenario passes ({out}{err})".strip())
        results.append((info, parse(info) if os.path.exists(info) else {}))
    return results


def parse(info):
    """{source: {"DA": {line: n}, "BRDA": {(line, block, side): n or None}, "FNDA": {name: n}}}"""
    files = {}
    rec = None
    for line in open(info):
        line = line.strip()
        if line.startswith("SF:"):
            rec = files.setdefault(line[3:], {"DA": {}, "BRDA": {}, "FNDA": {}})
        elif line.startswith("DA:"):
            n, count = line[3:].split(",")[:2]
            rec["DA"][int(n)] = int(count)
        elif line.startswith("BRDA:"):
            ln, block, side, taken = line[5:].split(",")
            rec["BRDA"][(int(ln), int(block), int(side))] = None if taken == "-" else int(taken)
        elif line.startswith("FNDA:"):
            count, name = line[5:].split(",", 1)
            rec["FNDA"][name] = int(count)
    return files


def line_of(path, pattern):
    for i, text in enumerate(open(path), 1):
        if re.search(pattern, text):
            return i
    raise SystemExit(f"{path}: no line matches {pattern!r}")


def branches_on(rec, line):
    return {k: v for k, v in rec["BRDA"].items() if k[0] == line}


def lse():
    """1. The start-up's failure path."""
    main_cpp = os.path.join(root, "firmware/startup/main.cpp")
    call_line = line_of(main_cpp, r"if \(rtc_start\(\) < 0\)")
    message_line = line_of(main_cpp, r'lcd_goto\(1, 2\);')
    (_, fitted), (_, missing) = run(
        ("lse_fitted", ["power on", "wait 10s"]),
        ("lse_missing", ["crystal lse missing", "power on", "wait 10s",
                         'expect row2 "FAILED  "']))
    for name, files, reached in (("fitted", fitted, False), ("missing", missing, True)):
        rec = files.get(main_cpp)
        check(rec is not None, f"lse {name}: main.cpp is in the tracefile")
        if rec is None:
            continue
        shown = rec["DA"].get(message_line)
        check(shown == (1 if reached else 0),
              f"lse {name}: the failure message (line {message_line}) runs {shown} times")
        sides = branches_on(rec, call_line)
        check(len(sides) == 2 and all(v is not None for v in sides.values()),
              f"lse {name}: the branch on line {call_line} ran: {sides}")
        check(sorted(v or 0 for v in sides.values()) == [0, 1],
              f"lse {name}: one side of it taken once, the other never: {sides}")
    fit_sides = branches_on(fitted.get(main_cpp, {"BRDA": {}}), call_line)
    miss_sides = branches_on(missing.get(main_cpp, {"BRDA": {}}), call_line)
    check(fit_sides and {k: 1 - v for k, v in fit_sides.items() if v is not None} == miss_sides,
          "lse: the two runs take opposite sides of the branch")


def counting():
    """2. Counting mode: one run of the overflow path per overflow; 3. the real consumers."""
    pulse_cpp = os.path.join(root, "firmware/measure/pulse.cpp")
    uif_line = line_of(pulse_cpp, r"if \(sr & TIM_SR_UIF\) \{")
    count_line = line_of(pulse_cpp,
                         r"overflow_count = static_cast<std::uint16_t>\(before \+ 1\)")
    common = ["power on", "wait 5s", "call meas_set_mode 0"]
    (_, quiet), (info, burst) = run(
        ("counting_quiet", common + ["wait 2s", "expect peek overflow_count 0"]),
        ("counting_burst", common + ["tube burst 200000 every 100s", "wait 2s",
                                     "expect peek overflow_count 3"]))
    q, b = quiet.get(pulse_cpp), burst.get(pulse_cpp)
    check(q is not None and b is not None, "counting: pulse.cpp is in both tracefiles")
    if q and b:
        check(b["DA"].get(count_line, 0) - q["DA"].get(count_line, 0) == 3,
              f"counting: line {count_line} runs 3 more times "
              f"({q['DA'].get(count_line)} -> {b['DA'].get(count_line)})")
        qs, bs = branches_on(q, uif_line), branches_on(b, uif_line)
        deltas = sorted((bs.get(k) or 0) - (qs.get(k) or 0) for k in set(qs) | set(bs))
        check(deltas == [0, 3], f"counting: the branch on line {uif_line} moves by {deltas}")

    r = subprocess.run(["lcov", "--summary", info, "--rc", "lcov_branch_coverage=1"],
                       capture_output=True, text=True)
    check(r.returncode == 0 and "WARNING" not in (r.stdout + r.stderr).upper(),
          "lcov --summary reads it without a warning")
    r = subprocess.run(["genhtml", "--branch-coverage", "-q", "-o", os.path.join(work, "html"),
                        info], capture_output=True, text=True)
    check(r.returncode == 0 and "WARNING" not in (r.stdout + r.stderr).upper(),
          f"genhtml reads it without a warning {r.stderr.strip()}")


{"lse": lse, "counting": counting}[case]()
print("all checks passed" if not failures else f"{len(failures)} checks failed")
sys.exit(1 if failures else 0)
