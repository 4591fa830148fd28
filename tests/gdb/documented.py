#!/usr/bin/env python3
"""Runs the GDB command lines README.md gives (`gdb-multiarch -x vemlik.gdb IMAGE`), as
written, from the top of the tree: each connects to `vemlik-sim --gdb` and loads the
project's script without GDB's auto-load warning. The port is the test server's, set
before the script with -iex as README says for another port; the image is the test's.

usage: documented.py VEMLIK_SIM IMAGE ROOT
"""
import os
import re
import subprocess
import sys
import tempfile

sim, image, root = sys.argv[1:4]
readme = open(os.path.join(root, "README.md")).read()
lines = re.findall(r"gdb-multiarch -x (\S+) (build/\S+/firmware\.elf)", readme)
failures = []


def check(what, ok, got):
    print("%s: %s" % ("ok" if ok else "FAILED", what))
    if not ok:
        print(got)
        failures.append(what)


check("README gives the command line for the debug and the release image",
      {elf for _, elf in lines} >= {"build/debug/firmware.elf", "build/target/firmware.elf"},
      lines)
for script, elf in lines:
    server = subprocess.Popen([sim, "--image", image, "--gdb", "0", "--gdb-once"],
                              stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    port = None
    for line in server.stderr:
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if m:
            port = m.group(1)
            break
    # No ~/.gdbinit of the user's: only what the command line loads.
    with tempfile.TemporaryDirectory() as home:
        out = subprocess.run(
            ["gdb-multiarch", "-batch", "-iex", "set $vemlik_port = %s" % port, "-x", script,
             "-ex", "board", "-ex", "detach", image],
            cwd=root, env=dict(os.environ, HOME=home), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, timeout=120).stdout  # timeout: a hang
    check("%s %s: connects" % (script, elf), "Detaching from program" in out or
          "detached" in out, out)
    check("%s %s: its board command answers" % (script, elf), '"t_ms":' in out, out)
    check("%s %s: no auto-load warning" % (script, elf), "auto-load" not in out, out)
    try:
        server.wait(timeout=60)  # --gdb-once: it ends when the debugger detaches
    except subprocess.TimeoutExpired:
        server.kill()
        check("%s %s: the server ends when the debugger detaches" % (script, elf), False, "")
sys.exit(1 if failures else 0)
