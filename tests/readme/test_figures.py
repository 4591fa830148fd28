#!/usr/bin/env python3
"""scripts/readme_figures.py on a copy of the README: --write makes the blocks current,
--check then passes, finds a figure changed by hand (naming the block and the line), and
leaves the machine's figures (the bench's speed) alone."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
SCRIPT = os.path.join(ROOT, "scripts/readme_figures.py")


def run(readme, sim, image, *args):
    return subprocess.run([sys.executable, SCRIPT, "--readme", readme, "--sim", sim,
                           "--image", image, *args], capture_output=True, text=True)


def main():
    sim, image = sys.argv[1], sys.argv[2]
    failures = []

    def expect(what, ok):
        if not ok:
            failures.append(what)
        print(("ok   " if ok else "FAIL ") + what)

    with tempfile.TemporaryDirectory() as tmp:
        readme = os.path.join(tmp, "README.md")
        with open(os.path.join(ROOT, "README.md")) as f:
            text = f.read()
        with open(readme, "w") as f:
            f.write(text)
        w = run(readme, sim, image, "--write", "bench", "powercut")
        expect("--write succeeds", w.returncode == 0)
        c = run(readme, sim, image, "--check")
        expect("--check passes after --write", c.returncode == 0)
        with open(readme) as f:
            written = f.read()
        flash = next(l for l in written.splitlines() if l.startswith("| flash / static RAM"))

        # A figure of the image changed by hand: the check fails and shows the line.
        with open(readme, "w") as f:
            f.write(written.replace(flash, flash.replace(" bytes of 64 KB", "1 bytes of 64 KB")))
        c = run(readme, sim, image, "--check")
        expect("--check fails on a changed size", c.returncode == 1)
        expect("the failure names the block", "'bench' figures differ" in c.stderr)
        expect("the failure shows the line", "+" + flash in c.stderr)

        # A power-cut row left out: found too.
        row = next(l for l in written.splitlines() if l.startswith("| maximum reset |"))
        with open(readme, "w") as f:
            f.write(written.replace(row + "\n", ""))
        c = run(readme, sim, image, "--check", "powercut")
        expect("--check fails on a missing power-cut row", c.returncode == 1)

        # The speed is the machine's: another figure there is no difference.
        speed = next(l for l in written.splitlines() if l.startswith("| bench speed |"))
        with open(readme, "w") as f:
            f.write(written.replace(speed, "| bench speed | 1 × real time (another machine) |"))
        c = run(readme, sim, image, "--check")
        expect("--check leaves the speed alone", c.returncode == 0)

        # A block whose marks are gone is an error, not a pass.
        with open(readme, "w") as f:
            f.write(written.replace("<!-- figures: powercut -->", ""))
        c = run(readme, sim, image, "--check")
        expect("--check fails on a block without marks", c.returncode == 1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
