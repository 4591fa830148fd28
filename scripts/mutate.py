#!/usr/bin/python3
"""Mutation testing of the firmware: puts one fault at a time into firmware/ and runs the
tests that use the image against the image it compiles to.

Mutations, at sites found in the syntax tree by libclang (Debian's python3-clang):
relational operators (< <= > >=, each to its neighbour), equality (== !=), && and ||,
binary + and -, integer constants +1 and -1, a call or assignment statement removed, and an
if's condition forced true and false. Each mutant is compiled and linked with the image's
own commands (build/target); one that does not compile is stillborn, one whose flash is the
image's own is equivalent (the compiler made the same code), one whose flash another mutant
has already is a duplicate (run once). Each other mutant runs the system scenarios, the soak
replays and seeds, the power-cut sweep, the image tests and the statistical tests, cheapest
first, until one fails (killed) or all pass (survived), within a time bound per mutant
(a run past it is a hang, and a hang is a kill).

Survivors listed in tests/mutate/equivalent.txt ("FILE:LINE: MUTATION  # reason") count as
equivalent: mutants shown unable to change what the device does.

usage: mutate.py [--mutants N] [--seed S] [--jobs J] [--timeout SECONDS] [--only PATH]
"""
import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import clang.cindex as ci

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET = os.path.join(ROOT, "build", "target")
HOST = os.path.join(ROOT, "build", "host")
OUT = os.path.join(ROOT, "build", "mutate")
EQUIVALENT = os.path.join(ROOT, "tests", "mutate", "equivalent.txt")

SWAPS = {"<": ["<="], "<=": ["<"], ">": [">="], ">=": [">"], "==": ["!="], "!=": ["=="],
         "&&": ["||"], "||": ["&&"], "+": ["-"], "-": ["+"]}
ASSIGNMENTS = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}


# ---- the image's build commands --------------------------------------------------------------

def build_commands():
    """The compile command of each firmware source and the link command, from ninja."""
    text = subprocess.run(["ninja", "-C", TARGET, "-t", "commands", "firmware.elf"],
                          capture_output=True, text=True, check=True).stdout
    compiles, link = {}, None
    for line in text.splitlines():
        words = shlex.split(line.replace(": && ", "").split(" && ")[0])
        if "-c" in words:
            src = words[words.index("-c") + 1]
            compiles[os.path.relpath(src, ROOT)] = words
        elif "firmware.elf" in words:
            link = words
    return compiles, link


def mutant_image(work, rel, text, compiles, link):
    """Compiles the mutated source and links the image with it: the ELF's path, or None."""
    src = os.path.join(work, os.path.basename(rel))
    with open(src, "w") as f:
        f.write(text)
    cmd = list(compiles[rel])
    obj = cmd[cmd.index("-o") + 1]
    cmd[cmd.index("-o") + 1] = os.path.join(work, "mutant.obj")
    cmd[cmd.index("-c") + 1] = src
    cmd[cmd.index("-MF") + 1] = os.path.join(work, "mutant.d")
    # Its own folder's headers, as from where it lives.
    cmd.insert(1, "-iquote" + os.path.dirname(os.path.join(ROOT, rel)))
    if subprocess.run(cmd, cwd=TARGET, capture_output=True).returncode != 0:
        return None
    elf = os.path.join(work, "mutant.elf")
    cmd = [os.path.join(work, "mutant.obj") if w == obj else w for w in link]
    cmd[cmd.index("-o") + 1] = elf
    cmd = ["-Wl,-Map=" + os.path.join(work, "mutant.map") if w.startswith("-Wl,-Map=") else w
           for w in cmd]
    cmd = [w for w in cmd if w != "-Wl,--print-memory-usage"]
    if subprocess.run(cmd, cwd=TARGET, capture_output=True).returncode != 0:
        return None
    return elf


def flash_digest(elf):
    out = elf + ".bin"
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", elf, out], check=True)
    with open(out, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ---- the mutation sites ---------------------------------------------------------------------

class Site:
    def __init__(self, rel, start, end, new, line, what):
        self.rel, self.start, self.end, self.new, self.line, self.what = \
            rel, start, end, new, line, what

    def key(self):
        return "%s:%d: %s" % (self.rel, self.line, self.what)

    def ident(self):
        """Unique (a line may hold the same mutation twice): the key and the offset."""
        return "%s @%d" % (self.key(), self.start)


def int_literal(spelling):
    m = re.fullmatch(r"(0[xX][0-9a-fA-F']+|[0-9']+)([uUlL]*)", spelling)
    if not m:
        return None
    digits, suffix = m.group(1).replace("'", ""), m.group(2)
    value = int(digits, 16) if digits[:2].lower() == "0x" else int(digits, 10)
    if digits != "0" and digits.startswith("0") and digits[:2].lower() != "0x":
        return None  # octal: none in the firmware
    return value, digits[:2].lower() == "0x", suffix


def kind_of(cursor):
    try:
        return cursor.kind
    except ValueError:  # a kind newer than the bindings know
        return None


def sites_of(rel, args):
    path = os.path.join(ROOT, rel)
    source = open(path, encoding="utf-8").read()
    raw = source.encode()
    tu = ci.Index.create().parse(path, args=args)
    found = []

    def here(cursor):
        f = cursor.location.file
        return f is not None and os.path.abspath(f.name) == path

    def text(extent):
        return raw[extent.start.offset:extent.end.offset].decode()

    def add(start, end, new, line, what):
        found.append(Site(rel, start, end, new, line, what))

    def visit(cursor, in_function):
        kind = kind_of(cursor)
        inside = in_function or kind in (ci.CursorKind.FUNCTION_DECL, ci.CursorKind.CXX_METHOD,
                                         ci.CursorKind.CONSTRUCTOR, ci.CursorKind.LAMBDA_EXPR)
        if here(cursor):
            if kind == ci.CursorKind.BINARY_OPERATOR:
                children = list(cursor.get_children())
                if len(children) == 2:
                    lhs_end = children[0].extent.end.offset
                    for tok in cursor.get_tokens():
                        if tok.extent.start.offset >= lhs_end:
                            op = tok.spelling
                            for new in SWAPS.get(op, []):
                                add(tok.extent.start.offset, tok.extent.end.offset, new,
                                    tok.location.line, "%s -> %s" % (op, new))
                            break
            elif kind == ci.CursorKind.INTEGER_LITERAL:
                toks = list(cursor.get_tokens())
                if len(toks) == 1:
                    parsed = int_literal(toks[0].spelling)
                    if parsed:
                        value, is_hex, suffix = parsed
                        for delta in (1, -1):
                            v = value + delta
                            if v < 0:
                                continue
                            new = ("0x%X" % v if is_hex else str(v)) + suffix
                            add(toks[0].extent.start.offset, toks[0].extent.end.offset, new,
                                toks[0].location.line,
                                "%s -> %s" % (toks[0].spelling, new))
            elif kind == ci.CursorKind.COMPOUND_STMT and inside:
                for stmt in cursor.get_children():
                    if not here(stmt):
                        continue
                    inner = stmt
                    while kind_of(inner) == ci.CursorKind.UNEXPOSED_EXPR:
                        kids = list(inner.get_children())
                        if len(kids) != 1:
                            break
                        inner = kids[0]
                    removable = kind_of(inner) == ci.CursorKind.CALL_EXPR
                    if kind_of(inner) in (ci.CursorKind.BINARY_OPERATOR,
                                      ci.CursorKind.COMPOUND_ASSIGNMENT_OPERATOR):
                        kids = list(inner.get_children())
                        if len(kids) == 2:
                            lhs_end = kids[0].extent.end.offset
                            for tok in inner.get_tokens():
                                if tok.extent.start.offset >= lhs_end:
                                    removable = tok.spelling in ASSIGNMENTS
                                    break
                    if removable:
                        first = text(stmt.extent).splitlines()[0]
                        add(stmt.extent.start.offset, stmt.extent.end.offset, "(void)0",
                            stmt.extent.start.line, "removed: %s" % first.strip()[:60])
            elif kind == ci.CursorKind.IF_STMT:
                kids = list(cursor.get_children())
                if kids and kind_of(kids[0]) not in (ci.CursorKind.VAR_DECL,
                                                     ci.CursorKind.DECL_STMT):
                    cond = kids[0]
                    for forced in ("true", "false"):
                        add(cond.extent.start.offset, cond.extent.end.offset, forced,
                            cond.extent.start.line, "if (%s) forced %s" %
                            (text(cond.extent).replace("\n", " ")[:50], forced))
        for child in cursor.get_children():
            visit(child, inside)

    visit(tu.cursor, False)
    # One mutant a site and mutation (a token seen through two cursors counts once).
    unique = collections.OrderedDict()
    for s in found:
        unique.setdefault((s.start, s.end, s.new), s)
    return source, list(unique.values())


def clang_args(words):
    args = ["-x", "c++", "-std=c++20", "-ffreestanding"]
    args += [w for w in words if w.startswith(("-I", "-D"))]
    return args


# ---- the tests --------------------------------------------------------------------------------

def tests_for(image, bin_dir):
    """The commands of the tests that use the image, cheapest first: (name, argv, env)."""
    sim = os.path.join(bin_dir, "vemlik-sim")
    tests = []
    system = sorted(os.path.join(bin_dir, "system", f)
                    for f in os.listdir(os.path.join(bin_dir, "system")) if f.endswith(".scn"))
    system_scripts = sorted(os.path.join(bin_dir, "system", f)
                            for f in os.listdir(os.path.join(bin_dir, "system"))
                            if f.endswith(".py"))
    # The long hour last among the scenarios.
    system.sort(key=lambda p: "background_hour" in p)
    for scn in system:
        tests.append(("system." + os.path.basename(scn)[:-4],
                      [sim, "--image", image, "--script", scn], None))
    for script in system_scripts:
        tests.append(("system." + os.path.basename(script)[:-3],
                      [sys.executable, script, sim, image], None))
    for scn in sorted(os.listdir(os.path.join(bin_dir, "soak"))):
        if scn.endswith(".scn"):
            path = os.path.join(bin_dir, "soak", scn)
            known = open(path).readline().startswith("# known:")
            if not known:
                tests.append(("soak.replay." + scn[:-4],
                              [sim, "--image", image, "--soak-replay", path], None))
    # Its own temporary files (the image tests write damaged copies) beside the mutant.
    env = dict(os.environ, VEMLIK_IMAGE=image, TEST_TMPDIR=os.path.dirname(image))
    tests.append(("image_tests", [os.path.join(bin_dir, "image_tests")], env))
    tests.append(("powercut", [sim, "--image", image, "--powercut"], None))
    for seed in (1, 2, 3):
        tests.append(("soak.seed%d" % seed, [sim, "--image", image, "--soak", str(seed),
                                              "--soak-steps", "20", "--soak-out",
                                              os.path.dirname(image)], None))
    tests.append(("stats_tests", [os.path.join(bin_dir, "stats_tests")], env))
    return tests


def run_tests(image, bin_dir, budget):
    """The first test that fails ("killed", its name), or ("survived", None)."""
    start = time.monotonic()
    for name, argv, env in tests_for(image, bin_dir):
        left = budget - (time.monotonic() - start)
        if left <= 0:
            return "killed", "time bound (a hang)"
        try:
            r = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=left)
        except subprocess.TimeoutExpired:
            return "killed", name + " (time bound: a hang)"
        if r.returncode != 0:
            return "killed", name
    return "survived", None


# ---- the run ------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mutants", type=int, default=0, help="a random sample of N (0: all)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--timeout", type=float, default=300, help="seconds a mutant may take")
    ap.add_argument("--only", default="", help="only sources under this path")
    ap.add_argument("--again", default="",
                    help="a results.json: test its survivors again, keep the rest of it")
    opt = ap.parse_args()
    t0 = time.monotonic()

    compiles, link = build_commands()
    sources = sorted(r for r in compiles if r.startswith(os.path.join("firmware", opt.only)))
    texts, sites = {}, []
    for rel in sources:
        texts[rel], found = sites_of(rel, clang_args(compiles[rel]))
        sites += found
    total_sites = len(sites)
    kept = []
    if opt.again:
        # Tests were only added since: what was killed stays killed, and so do the
        # stillborn, duplicates and identical images; the survivors (those listed as
        # equivalent among them) run again.
        earlier = json.load(open(opt.again))
        again = set()
        for r in earlier:
            if r["status"] == "survived" or (r["status"] == "equivalent" and
                                             r.get("why") != "the same image"):
                again.add(r["id"])
            else:
                kept.append(r)
        sites = [site for site in sites if site.ident() in again]
    elif opt.mutants and opt.mutants < len(sites):
        sites = random.Random(opt.seed).sample(sites, opt.mutants)
    equivalent = {}
    if os.path.exists(EQUIVALENT):
        for line in open(EQUIVALENT):
            if line.strip() and not line.startswith("#"):
                key, _, reason = line.partition("  # ")
                equivalent[key.strip()] = reason.strip()

    original = flash_digest(os.path.join(TARGET, "firmware.elf"))
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    # The test programs and scenarios as they are now: a rebuild meanwhile does not reach this
    # run.
    bin_dir = os.path.join(OUT, "bin")
    os.makedirs(bin_dir)
    for program in ("vemlik-sim", "image_tests", "stats_tests"):
        shutil.copy2(os.path.join(HOST, program), bin_dir)
    for folder in ("system", "soak"):
        shutil.copytree(os.path.join(ROOT, "tests", folder), os.path.join(bin_dir, folder))
    digests = {}
    results = []

    def compile_one(i, site):
        work = tempfile.mkdtemp(prefix="m%04d-" % i, dir=OUT)
        text = texts[site.rel]
        raw = text.encode()
        mutated = (raw[:site.start] + site.new.encode() + raw[site.end:]).decode()
        elf = mutant_image(work, site.rel, mutated, compiles, link)
        return work, elf, flash_digest(elf) if elf else None

    def test_one(work, elf):
        verdict = run_tests(elf, bin_dir, opt.timeout)
        shutil.rmtree(work, ignore_errors=True)
        return verdict

    with concurrent.futures.ThreadPoolExecutor(opt.jobs) as pool:
        built = list(pool.map(lambda a: compile_one(*a), enumerate(sites)))
        pending = {}
        for n, (site, (work, elf, digest)) in enumerate(zip(sites, built)):
            r = {"site": site.key(), "id": site.ident(), "file": site.rel, "line": site.line,
                 "mutation": site.what}
            if elf is None:
                r["status"] = "stillborn"
                shutil.rmtree(work, ignore_errors=True)
            elif digest == original:
                r["status"] = "equivalent"
                r["why"] = "the same image"
                shutil.rmtree(work, ignore_errors=True)
            elif digest in digests:
                r["status"] = "duplicate"
                r["of"] = digests[digest]
                shutil.rmtree(work, ignore_errors=True)
            else:
                digests[digest] = site.key()
                pending[n] = pool.submit(test_one, work, elf)
            results.append(r)
        for n, r in enumerate(results):
            if n in pending:
                status, by = pending[n].result()
                if status == "survived" and r["site"] in equivalent:
                    r["status"], r["why"] = "equivalent", equivalent[r["site"]]
                else:
                    r["status"] = status
                    if by:
                        r["killed_by"] = by
    wall = time.monotonic() - t0
    tried = len(sites) + len(kept)
    results = kept + results

    # The table, per folder.
    table = collections.OrderedDict()
    for r in sorted(results, key=lambda r: r["file"]):
        folder = os.path.dirname(r["file"])
        row = table.setdefault(folder, collections.Counter())
        row[r["status"]] += 1
    cols = ["mutants", "killed", "survived", "equivalent", "duplicate", "stillborn"]
    lines = ["%-22s %8s %8s %8s %10s %9s %9s" % tuple(["folder"] + cols)]
    sums = collections.Counter()
    for folder, row in table.items():
        row["mutants"] = row["killed"] + row["survived"] + row["equivalent"]
        sums.update(row)
        lines.append("%-22s %8d %8d %8d %10d %9d %9d" % tuple([folder] + [row[c] for c in cols]))
    lines.append("%-22s %8d %8d %8d %10d %9d %9d" % tuple(["all"] + [sums[c] for c in cols]))
    lines.append("")
    lines.append("sites: %d; tried: %d%s; wall time: %.0f s on %d jobs" %
                 (total_sites, tried,
                  " (the survivors of %s again)" % opt.again if opt.again else
                  " (a sample, seed %d)" % opt.seed if tried < total_sites else "", wall,
                  opt.jobs))
    survivors = [r for r in results if r["status"] == "survived"]
    lines.append("")
    lines.append("survivors (%d):" % len(survivors))
    for r in sorted(survivors, key=lambda r: (r["file"], r["line"])):
        lines.append("  " + r["site"])
    report = "\n".join(lines) + "\n"
    with open(os.path.join(OUT, "report.txt"), "w") as f:
        f.write(report)
    with open(os.path.join(OUT, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print(report, end="")
    print("(mutants: killed + survived + equivalent, each a different image; duplicates ran "
          "once; stillborn did not compile)\nreport: %s" % os.path.join(OUT, "report.txt"))


if __name__ == "__main__":
    sys.exit(main())
