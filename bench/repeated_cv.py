#!/usr/bin/python3
"""Repeated K-fold cross-validation of real models over the training and
validation files together: each repeat shuffles the joined records with its
own fixed seed and runs `orvane validate` on the shuffle (record i of the
shuffle goes to fold i mod K), so the repeats differ in fold assignment only.
One shuffle's figure moves by about 0.006 in RMSE with the folds alone; a
library change is worth keeping when the mean over the repeats moves by more
than that spread. Prints the mean and standard deviation over the repeats of
the RMSE and MAE of the Best and Global columns, the local/global split and,
with --classes (needs RDKit), the pooled figures per chemical class (the
RDKit fragment groups bench/worst.py uses). Analysis only.

usage: /usr/bin/python3 bench/repeated_cv.py OUTDIR [--libraries DIR]
           [--repeats 3] [--folds 5] [--classes]
OUTDIR receives the shuffled files and the held-out tables (kept, so that
bench/worst.py can read them); DIR defaults to data/Global.
"""
import math
import os
import random
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.environ.get('ORVANE_SHARED_DATA', os.path.join(ROOT, '..', 'shared', 'data'))
FILES = ['logkow-train.sdf', 'logkow-valid.sdf']


def records(path):
    with open(path, encoding='latin-1', newline='') as f:
        text = f.read()
    parts = text.split('$$$$')
    # A record starts after the line that ends the one before; its title
    # line may be empty, so only that one line break goes.
    out = []
    for p in parts[:-1]:
        if p.startswith('\r\n'):
            p = p[2:]
        elif p.startswith('\n'):
            p = p[1:]
        out.append(p + '$$$$\n')
    return out


def measured(rec):
    lines = rec.splitlines()
    for i, line in enumerate(lines):
        if line.startswith('>') and '<LOGKOW>' in line and i + 1 < len(lines):
            try:
                return float(lines[i + 1])
            except ValueError:
                return None
    return None


def held_out(table, values):
    """(record index, Best, Global, local?) of each estimated line."""
    rows = []
    with open(table, encoding='latin-1') as f:
        for line in f:
            c = line.rstrip('\r\n').split('\t')
            if len(c) < 6 or not c[0].isdigit() or not c[3].strip():
                continue
            i = int(c[0]) - 1
            if values[i] is None:
                continue
            rows.append((i, float(c[3]), float(c[4]) if c[4].strip() else None, bool(c[5].strip())))
    return rows


def rmse(e):
    return math.sqrt(sum(x * x for x in e) / len(e)) if e else float('nan')


def mae(e):
    return sum(abs(x) for x in e) / len(e) if e else float('nan')


def spread(label, values):
    sd = statistics.stdev(values) if len(values) > 1 else 0.0
    print('%-22s %.4f +- %.4f  (%s)' % (label, statistics.mean(values), sd,
                                        ' '.join('%.4f' % v for v in values)))


def classes(shuffles, results, names):
    from rdkit import Chem, RDLogger
    from rdkit.Chem import Fragments
    RDLogger.DisableLog('rdApp.*')
    groups = [(n, getattr(Fragments, n)) for n in dir(Fragments) if n.startswith('fr_')]
    member = {}
    for rec, name in zip(shuffles[0], names[0]):
        m = Chem.MolFromMolBlock(rec.split('M  END')[0] + 'M  END', sanitize=True)
        member[name] = [] if m is None else [g for g, fn in groups if fn(m) > 0]
    err = {}
    for recs, nm, rows in zip(shuffles, names, results):
        for i, best, _, _ in rows:
            err.setdefault(nm[i], []).append(best - measured(recs[i]))
    total = sum(x * x for e in err.values() for x in e)
    stats = {}
    for name, gs in member.items():
        for g in gs:
            stats.setdefault(g, []).extend(err.get(name, []))
    print('\nclass                       n   bias   RMSE    MAE  share-of-SSE')
    order = sorted(stats.items(), key=lambda kv: -sum(x * x for x in kv[1]))
    for g, e in order[:40]:
        if len(e) < 30 * len(results):
            continue
        print('%-24s %5d %+6.2f %6.3f %6.3f %6.3f' % (g, len(e) // len(results), sum(e) / len(e),
                                                  rmse(e), mae(e), sum(x * x for x in e) / total))


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith('-'):
        sys.exit(__doc__)
    out = os.path.abspath(args[0])
    libs, repeats, folds, want_classes = os.path.join(ROOT, 'data', 'Global'), 3, 5, False
    i = 1
    while i < len(args):
        if args[i] == '--libraries':
            libs, i = os.path.abspath(args[i + 1]), i + 2
        elif args[i] == '--repeats':
            repeats, i = int(args[i + 1]), i + 2
        elif args[i] == '--folds':
            folds, i = int(args[i + 1]), i + 2
        elif args[i] == '--classes':
            want_classes, i = True, i + 1
        else:
            sys.exit('unknown argument ' + args[i])
    joined = []
    for f in FILES:
        path = os.path.join(DATA, f)
        if not os.path.exists(path):
            sys.exit('missing %s (set ORVANE_SHARED_DATA)' % path)
        joined += records(path)
    os.makedirs(out, exist_ok=True)
    build = os.environ.get('ORVANE_BUILD', os.path.join(ROOT, 'build'))
    env = dict(os.environ, ORVANE_LIBRARIES=libs, ORVANE_HOME=os.path.join(out, 'home'),
               ORVANE_THREADS=os.environ.get('ORVANE_THREADS', '1'))
    shuffles, names, results = [], [], []
    for r in range(repeats):
        recs = joined[:]
        random.Random(r + 1).shuffle(recs)
        path = os.path.join(out, 'joined_r%d.sdf' % (r + 1))
        with open(path, 'w', encoding='latin-1', newline='') as f:
            f.write(''.join(recs))
        subprocess.run([os.path.join(build, 'orvane'), 'validate', path, '--folds', str(folds),
                        '--out', out], env=env, check=True, stdout=subprocess.DEVNULL)
        values = [measured(x) for x in recs]
        rows = held_out(os.path.join(out, 'joined_r%d_cv.xls' % (r + 1)), values)
        shuffles.append(recs)
        names.append([x.split('\n')[0].strip() for x in recs])
        results.append(rows)
    figures = {'Best RMSE': [], 'Best MAE': [], 'Global RMSE': [], 'Global MAE': [],
               'local RMSE': [], 'global-sourced RMSE': [], 'local share': []}
    for recs, rows in zip(shuffles, results):
        eb = [b - measured(recs[i]) for i, b, _, _ in rows]
        eg = [g - measured(recs[i]) for i, _, g, _ in rows if g is not None]
        el = [b - measured(recs[i]) for i, b, _, loc in rows if loc]
        eo = [b - measured(recs[i]) for i, b, _, loc in rows if not loc]
        figures['Best RMSE'].append(rmse(eb))
        figures['Best MAE'].append(mae(eb))
        figures['Global RMSE'].append(rmse(eg))
        figures['Global MAE'].append(mae(eg))
        figures['local RMSE'].append(rmse(el))
        figures['global-sourced RMSE'].append(rmse(eo))
        figures['local share'].append(len(el) / len(rows))
    print('%d x %d-fold cross-validation of %d records (train + valid), libraries %s'
          % (repeats, folds, len(joined), libs))
    print('estimated %d per repeat' % len(results[0]))
    for k, v in figures.items():
        spread(k, v)
    if want_classes:
        classes(shuffles, results, names)


if __name__ == '__main__':
    main()
