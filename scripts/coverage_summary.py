#!/usr/bin/env python3
"""One screen: lines and branches hit per firmware folder, for each tracefile given."""
import collections
import sys


def read(path, root):
    """Lines and branches per folder, the records of one source file (one per test) joined."""
    files = collections.defaultdict(lambda: ({}, {}))  # source: (line: count, branch: count)
    src = None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if line.startswith("SF:"):
                src = line[3:] if line[3:].startswith(root) else None
            elif src is None:
                continue
            elif line.startswith("DA:"):
                n, count = line[3:].split(",")[:2]
                lines = files[src][0]
                lines[n] = lines.get(n, 0) + int(count)
            elif line.startswith("BRDA:"):
                ln, block, branch, taken = line[5:].split(",")
                branches = files[src][1]
                key = (ln, block, branch)
                branches[key] = branches.get(key, 0) + (0 if taken == "-" else int(taken))
            elif line == "end_of_record":
                src = None
    per = collections.defaultdict(lambda: [0, 0, 0, 0])  # lines found, hit, branches found, hit
    for source, (lines, branches) in files.items():
        s = per[source[len(root):].split("/")[0]]
        s[0] += len(lines)
        s[1] += sum(1 for c in lines.values() if c > 0)
        s[2] += len(branches)
        s[3] += sum(1 for c in branches.values() if c > 0)
    return per


def pct(hit, found):
    return f"{hit:5d}/{found:<5d} {100.0 * hit / found:5.1f} %" if found else f"{'-':>19}"


def main():
    root, files = sys.argv[1], sys.argv[2:]
    data = [read(p, root) for p in files]
    names = [p.rsplit("/", 1)[-1].removesuffix(".info") for p in files]
    folders = sorted(set().union(*[d.keys() for d in data]))
    print(f"{'firmware/':12}" + "".join(f"  {n + ' lines':>21}  {n + ' branches':>21}" for n in names))
    total = [[0, 0, 0, 0] for _ in data]
    for folder in folders:
        row = f"{folder + '/':12}"
        for i, d in enumerate(data):
            s = d.get(folder, [0, 0, 0, 0])
            total[i] = [a + b for a, b in zip(total[i], s)]
            row += f"  {pct(s[1], s[0]):>21}  {pct(s[3], s[2]):>21}"
        print(row)
    row = f"{'all':12}"
    for t in total:
        row += f"  {pct(t[1], t[0]):>21}  {pct(t[3], t[2]):>21}"
    print(row)


if __name__ == "__main__":
    main()
