#!/usr/bin/python3
"""Cross-validated figures of the refined value beside Best's, over the
training and validation files together: random K-fold cross-validation,
repeated (each repeat its own shuffle), and a grouped K-fold where the
molecules are clustered by Morgan (radius 2, 2048 bits) Tanimoto similarity
(Butina: the molecule with the most neighbours of similarity 0.5 or more and
its neighbours not yet taken form a cluster, then the next) and every
cluster lies in one fold, so that a held-out molecule rarely has a close
relative in its fold's training part. (Linking every pair of similarity 0.5
instead chains half the molecules into one group, larger than a fold.) For every fold a model is
built with build_model(refine=True) from the fold's training part alone (its
refinement's own out-of-fold models included), and the held-out records are
estimated with it. Prints RMSE and MAE of Best, of Best clamped to the
training part's measured range, and of the refined value: for the random
folds the mean and the standard deviation over the repeats, for the grouped
folds the pooled figure and the standard deviation over the folds; and the
build time per fold. Needs the Python module (build/python) and RDKit.

usage: /usr/bin/python3 bench/refine_cv.py [--repeats 3] [--folds 5]
           [--threads N] [--skip-random] [--skip-grouped]
ORVANE_BUILD selects the build (default build/); ORVANE_THREADS the threads
of each build (default 3: the machine is shared).
"""
import math
import os
import random
import re
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.environ.get('ORVANE_SHARED_DATA', os.path.join(ROOT, '..', 'shared', 'data'))
FILES = ['logkow-train.sdf', 'logkow-valid.sdf']
sys.path.insert(0, os.path.join(os.environ.get('ORVANE_BUILD', os.path.join(ROOT, 'build')), 'python'))
os.environ.setdefault('ORVANE_THREADS', '3')
import orvane  # noqa: E402


def records():
    out = []
    for name in FILES:
        text = open(os.path.join(DATA, name), errors='replace').read()
        for rec in re.split(r'(?m)^\$\$\$\$[^\n]*\n', text):
            if not rec.strip():
                continue
            m = re.search(r'(?m)^>\s*<LOGKOW>[^\n]*\n\s*(\S+)', rec)
            if m:
                out.append((rec + '$$$$\n', float(m.group(1))))
    return out


def run_fold(work, tag, train, test):
    """Builds a refined model from `train`, estimates `test`: the (best,
    clamped best, refined, measured) of every estimated record, and the
    build time."""
    tpath, qpath = os.path.join(work, tag + '_train.sdf'), os.path.join(work, tag + '_test.sdf')
    with open(tpath, 'w') as f:
        f.write(''.join(r for r, _ in train))
    with open(qpath, 'w') as f:
        f.write(''.join(r for r, _ in test))
    start = time.monotonic()
    orvane.build_model(os.path.join(work, 'model_' + tag), tpath, refine=True)
    built = time.monotonic() - start
    model = orvane.Model.open(os.path.join(work, 'model_' + tag))
    lo, hi = min(v for _, v in train), max(v for _, v in train)
    out = []
    for r, (_, measured) in zip(model.estimate_file(qpath), test):
        if r.best is None:
            continue
        out.append((r.best, min(max(r.best, lo), hi), r.refined, measured))
    return out, built


def figures(points):
    res = {}
    for k, name in enumerate(('best', 'clamped', 'refined')):
        e = [p[k] - p[3] for p in points]
        res[name] = (math.sqrt(sum(x * x for x in e) / len(e)), sum(abs(x) for x in e) / len(e))
    return res


def show(title, rows, spread_label):
    print(title)
    print('%-22s %8s %8s %8s   (n %d)' % ('value', 'RMSE', '+-', 'MAE', rows['n']))
    for name, label in (('best', 'Best'), ('clamped', 'Best, clamped'), ('refined', 'refined (clamped)')):
        rmse, sd, mae = rows[name]
        print('%-22s %8.3f %8.3f %8.3f' % (label, rmse, sd, mae))
    print('(+-: standard deviation over the %s)\n' % spread_label)


def random_cv(recs, work, folds, repeats):
    per = {k: [] for k in ('best', 'clamped', 'refined')}
    maes = {k: [] for k in per}
    times, n = [], 0
    for rep in range(repeats):
        order = list(range(len(recs)))
        random.Random(1000 + rep).shuffle(order)
        points = []
        for f in range(folds):
            test = [recs[i] for j, i in enumerate(order) if j % folds == f]
            train = [recs[i] for j, i in enumerate(order) if j % folds != f]
            got, built = run_fold(work, 'r%d_%d' % (rep, f), train, test)
            points += got
            times.append(built)
            print('  random repeat %d fold %d: %d held out, build %.1f s' % (rep + 1, f + 1, len(got), built),
                  file=sys.stderr)
        fig = figures(points)
        n = len(points)
        for k in per:
            per[k].append(fig[k][0])
            maes[k].append(fig[k][1])
    rows = {k: (statistics.mean(per[k]), statistics.stdev(per[k]) if repeats > 1 else 0.0,
                statistics.mean(maes[k])) for k in per}
    rows['n'] = n
    show('Random %d-fold cross-validation, %d repeats' % (folds, repeats), rows, 'repeats')
    return times


def groups(recs, threshold=0.5):
    from rdkit import Chem, DataStructs, RDLogger
    from rdkit.Chem import AllChem
    RDLogger.DisableLog('rdApp.*')
    fps = []
    for rec, _ in recs:
        mol = Chem.MolFromMolBlock(rec, sanitize=True)
        fps.append(AllChem.GetMorganFingerprintAsBitVect(mol, 2, 2048) if mol is not None else None)
    neighbours = [[] for _ in recs]
    valid = [i for i, fp in enumerate(fps) if fp is not None]
    for a, i in enumerate(valid):
        sims = DataStructs.BulkTanimotoSimilarity(fps[i], [fps[j] for j in valid[a + 1:]])
        for s, j in zip(sims, valid[a + 1:]):
            if s >= threshold:
                neighbours[i].append(j)
                neighbours[j].append(i)
    taken, out = [False] * len(recs), []
    for i in sorted(range(len(recs)), key=lambda k: (-len(neighbours[k]), k)):
        if taken[i]:
            continue
        cluster = [i] + [j for j in neighbours[i] if not taken[j]]
        for j in cluster:
            taken[j] = True
        out.append(sorted(cluster))
    return sorted(out, key=lambda g: (-len(g), g[0]))


def grouped_cv(recs, work, folds):
    gs = groups(recs)
    print('  %d groups, largest %d' % (len(gs), len(gs[0])), file=sys.stderr)
    fold_of, sizes = [0] * len(recs), [0] * folds
    for g in gs:  # largest first, each into the smallest fold
        f = sizes.index(min(sizes))
        for i in g:
            fold_of[i] = f
        sizes[f] += len(g)
    points, per, times = [], [], []
    for f in range(folds):
        test = [recs[i] for i in range(len(recs)) if fold_of[i] == f]
        train = [recs[i] for i in range(len(recs)) if fold_of[i] != f]
        got, built = run_fold(work, 'g%d' % f, train, test)
        points += got
        per.append(figures(got))
        times.append(built)
        print('  grouped fold %d: %d held out, build %.1f s' % (f + 1, len(got), built), file=sys.stderr)
    fig = figures(points)
    rows = {k: (fig[k][0], statistics.stdev([p[k][0] for p in per]), fig[k][1]) for k in fig}
    rows['n'] = len(points)
    show('Grouped %d-fold cross-validation (Butina clusters at Morgan Tanimoto 0.5 in one fold; %d clusters, '
         'the largest %d)' % (folds, len(gs), len(gs[0])), rows, 'folds')
    return times


def main(argv):
    repeats, folds = 3, 5
    do_random, do_grouped = True, True
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ('--repeats', '--folds', '--threads') and i + 1 < len(argv):
            v = int(argv[i + 1])
            if a == '--repeats':
                repeats = v
            elif a == '--folds':
                folds = v
            else:
                os.environ['ORVANE_THREADS'] = str(v)
            i += 2
            continue
        if a == '--skip-random':
            do_random = False
        elif a == '--skip-grouped':
            do_grouped = False
        else:
            sys.exit(__doc__)
        i += 1
    recs = records()
    print('%d records with a measured value (training and validation files); %s threads per build\n'
          % (len(recs), os.environ['ORVANE_THREADS']))
    times = []
    with tempfile.TemporaryDirectory(prefix='orvane-refine-cv.') as work:
        os.environ['ORVANE_HOME'] = os.path.join(work, 'home')
        if do_random:
            times += random_cv(recs, work, folds, repeats)
        if do_grouped:
            times += grouped_cv(recs, work, folds)
    if times:
        print('build with --refine per fold: median %.1f s (min %.1f, max %.1f)'
              % (statistics.median(times), min(times), max(times)))


if __name__ == '__main__':
    main(sys.argv[1:])
