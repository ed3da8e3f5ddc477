#!/usr/bin/python3
"""Lists the worst-estimated molecules of a results table and the chemical
groups whose estimates are biased, to find what the substructure library
misses. Analysis only (needs RDKit); never used by the library itself.

usage: /usr/bin/python3 bench/worst.py RESULTS.xls INPUT.sdf [N]
"""
import math
import sys

from rdkit import Chem, RDLogger
from rdkit.Chem import Fragments

RDLogger.DisableLog('rdApp.*')


def main():
    res, sdf = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    mols = list(Chem.SDMolSupplier(sdf))
    rows = []
    with open(res, encoding='latin-1') as f:
        for line in f:
            c = line.rstrip('\r\n').split('\t')
            if len(c) < 12 or not c[0].isdigit() or not c[3].strip():
                continue
            m = mols[int(c[0]) - 1]
            if m is None or not m.HasProp('LOGKOW'):
                continue
            exp = float(m.GetProp('LOGKOW'))
            best = float(c[3])
            src = 'db' if c[6].strip() == '' and c[5].strip() == '' and False else (
                'local' if c[5].strip() else 'global')
            rows.append((best - exp, exp, best, src, Chem.MolToSmiles(m), m))
    rows.sort(key=lambda r: -abs(r[0]))
    for e, exp, best, src, smi, _ in rows[:n]:
        print('%+6.2f exp %6.2f est %6.2f %-6s %s' % (e, exp, best, src, smi))
    total = sum(r[0] ** 2 for r in rows)
    print('\ngroup                      n   bias   rmse  share-of-SSE')
    stats = []
    for name in dir(Fragments):
        if not name.startswith('fr_'):
            continue
        fn = getattr(Fragments, name)
        errs = [r[0] for r in rows if fn(r[5]) > 0]
        if len(errs) < 5:
            continue
        bias = sum(errs) / len(errs)
        rmse = math.sqrt(sum(x * x for x in errs) / len(errs))
        stats.append((len(errs) * bias * bias, name, len(errs), bias, rmse,
                      sum(x * x for x in errs) / total))
    stats.sort(reverse=True)
    for _, name, k, bias, rmse, share in stats[:40]:
        print('%-24s %5d %+6.2f %6.2f %6.3f' % (name, k, bias, rmse, share))


if __name__ == '__main__':
    main()
