#!/usr/bin/env python3
"""Runs gdb-multiarch in batch mode against `vemlik-sim --gdb 0` and checks its output.

usage: run_case.py VEMLIK_SIM IMAGE CASE.gdb

A case is one or more GDB command files in one: a line `# session` starts the next
debugger session on the same server (the one before detached). Lines `# expect: REGEX`
must match the session's output in the order given; `# script: FILE` runs that scenario
(up to its `gdb` step) first; `# patched: OLD=NEW` writes a copy of the image with the bytes
OLD replaced by NEW (of the same length), which the commands name as {patched}.
"""
import os
import re
import subprocess
import sys
import tempfile

sim, image, case = sys.argv[1:4]
text = open(case).read()
sessions = [[]]
expects = [[]]
script = None
patched = None
for line in text.splitlines():
    if line.strip() == "# session":
        sessions.append([])
        expects.append([])
    elif line.startswith("# expect: "):
        expects[-1].append(line[len("# expect: "):])
    elif line.startswith("# script: "):
        script = os.path.join(os.path.dirname(case), line[len("# script: "):].strip())
    elif line.startswith("# patched: "):
        old, new = line[len("# patched: "):].strip().split("=")
        data = open(image, "rb").read()
        assert len(old) == len(new) and data.count(old.encode()) == 1, line
        with tempfile.NamedTemporaryFile("wb", suffix=".elf", delete=False) as f:
            f.write(data.replace(old.encode(), new.encode()))
            patched = f.name
    elif line.strip() and not line.startswith("#"):
        sessions[-1].append(line.replace("{patched}", patched or "{patched}"))

args = [sim, "--image", image, "--gdb", "0"]
if script:
    args += ["--script", script]
server = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
port = None
for line in server.stderr:
    m = re.search(r"listening on [0-9.]+:(\d+)", line)
    if m:
        port = m.group(1)
        break
if not port:
    server.kill()
    sys.exit("the server gave no port")

failed = False
for n, commands in enumerate(sessions):
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
        # A monitor wait runs the board before replying: give it time on a loaded machine.
        f.write("set confirm off\nset pagination off\nset remotetimeout 60\n")
        f.write("target remote :%s\n" % port)
        f.write("\n".join(commands) + "\n")
        path = f.name
    try:
        # The timeout only decides that a session hangs.
        out = subprocess.run(["gdb-multiarch", "-q", "-batch", "-nx", "-x", path, image],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=120).stdout
    finally:
        os.unlink(path)
    print("---- session %d ----\n%s" % (n + 1, out))
    at = 0
    for e in expects[n]:
        m = re.compile(e, re.M).search(out, at)
        if not m:
            print("NOT FOUND (after offset %d): %s" % (at, e))
            failed = True
            break
        at = m.end()

server.kill()
server.wait()
if patched:
    os.unlink(patched)
sys.exit(1 if failed else 0)
