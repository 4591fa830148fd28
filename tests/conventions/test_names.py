#!/usr/bin/env python3
"""Every CTest name of the build is one word of letters, digits and `_ . / -`, and unique:
no parameter printed into it (a record prints as its bytes, which change from build to build)."""
import json
import re
import subprocess
import sys

NAME = re.compile(r"[A-Za-z0-9_./-]+")


def main():
    build = sys.argv[1]
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    names = [t["name"] for t in json.loads(listing)["tests"]]
    bad = [n for n in names if not NAME.fullmatch(n)]
    seen, twice = set(), set()
    for n in names:
        (twice if n in seen else seen).add(n)
    for n in bad:
        print(f"test name not a plain word: {n[:160]!r}")
    for n in sorted(twice):
        print(f"test name used twice: {n!r}")
    if not names:
        print("no tests listed")
    print(f"{len(names)} names, {len(bad)} not plain, {len(twice)} used twice")
    return 1 if bad or twice or not names else 0


if __name__ == "__main__":
    sys.exit(main())
