#!/usr/bin/env python3
"""Scores a results table against the measured values of its SD file.

usage: bench/score.py RESULTS.xls INPUT.sdf [KEYWORD]

Prints the coverage (entries with an estimate), the RMSE and the mean
absolute error of the Best column, overall and per source of the value
(database, local model, global model), and the RMSE of the Global column.
"""
import math
import sys


def measured(sdf_path, keyword):
    values, current, want = [], None, False
    with open(sdf_path, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if want:
                try:
                    current = float(line.strip())
                except ValueError:
                    current = None
                want = False
            elif line.startswith(">") and f"<{keyword}>" in line:
                want = True
            elif line.startswith("$$$$"):
                values.append(current)
                current = None
    return values


def stats(pairs):
    if not pairs:
        return "n=0"
    err = [e - m for e, m in pairs]
    rmse = math.sqrt(sum(x * x for x in err) / len(err))
    mae = sum(abs(x) for x in err) / len(err)
    return f"n={len(err):5d}  RMSE={rmse:.3f}  MAE={mae:.3f}"


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    keyword = sys.argv[3] if len(sys.argv) > 3 else "LOGKOW"
    truth = measured(sys.argv[2], keyword)
    groups = {"all": [], "database": [], "local": [], "global": []}
    global_only = []
    total = 0
    with open(sys.argv[1], encoding="latin-1") as f:
        for line in f:
            cols = line.rstrip("\r\n").split("\t")
            if len(cols) < 12 or not cols[0].isdigit():
                continue
            total += 1
            entry = int(cols[0]) - 1
            m = truth[entry] if entry < len(truth) else None
            if m is None or cols[3].strip() == "":
                continue
            best = float(cols[3])
            source = "database" if cols[7].strip() else "local" if cols[6].strip() else "global"
            groups["all"].append((best, m))
            groups[source].append((best, m))
            global_only.append((float(cols[4]), m))
    covered = len(groups["all"])
    print(f"entries {total}, estimated {covered} ({100.0 * covered / max(total, 1):.1f}%)")
    for name, pairs in groups.items():
        print(f"  best/{name:8s} {stats(pairs)}")
    print(f"  global column  {stats(global_only)}")


if __name__ == "__main__":
    main()
