#!/usr/bin/python3
"""Chooses substructure entries by their effect on a stand-in of the global
model: 32 PLS components of the path counts and 16 of the substructure counts
(uncentred, as the models compute them), then least squares on the scores.
The stand-in follows the Global column of a real run to about 0.002 and takes
seconds, where a run's Best column also moves with the cluster assignments;
check every choice with a real run. Analysis only (needs numpy).

usage: /usr/bin/python3 bench/select_entries.py add CANDIDATE_DIR STEPS
       /usr/bin/python3 bench/select_entries.py drop STEPS
add: CANDIDATE_DIR holds a substru.sdf of candidate entries (and copies of
acids.sdf and bases.sdf); each step adds the candidate that lowers the
validation RMSE most. drop: each step removes the entry of data/Global whose
removal lowers it most. A step is taken only when it lowers the RMSE on both
halves (odd and even records) of the validation file, which keeps chance
fits out.
"""
import os
import subprocess
import sys
from multiprocessing import Pool

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, '..', 'shared', 'data')


def describe(sdf, libdir):
    """Path counts, substructure counts and measured values of the records
    the reader accepts."""
    out = subprocess.run([os.path.join(ROOT, 'bin', 'orvane'), 'describe', sdf,
                          '--libraries', libdir], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    head = out[0].split('\t')
    si = [i for i, c in enumerate(head) if c[:1] == 'S' and c[1:].isdigit()]
    ui = [i for i, c in enumerate(head) if c[:1] == 'U' and c[1:].isdigit()]
    values, cur, want = [], None, False
    with open(sdf, encoding='latin-1') as f:
        for line in f:
            line = line.rstrip('\r\n')
            if want:
                cur, want = float(line), False
            elif line.startswith('>') and '<LOGKOW>' in line:
                want = True
            elif line.startswith('$$$$'):
                values.append(cur)
                cur = None
    rows = [r.split('\t') for r in out[1:]]
    rows = [r for r in rows if r[2] == '0']
    s = np.array([[float(r[i]) for i in si] for r in rows])
    u = np.array([[float(r[i]) for i in ui] for r in rows])
    y = np.array([values[int(r[0]) - 1] for r in rows])
    return s, u, y


def entry_names(libdir):
    with open(os.path.join(libdir, 'substru.sdf'), encoding='latin-1') as f:
        return [b.split('\n')[0] for b in f.read().split('$$$$\n') if b.strip()]


def pls(x, y, ncomp):
    x, y = x.copy(), y.copy()
    ws, ps = [], []
    for _ in range(ncomp):
        w = x.T @ y
        w /= np.linalg.norm(w)
        t = x @ w
        p = x.T @ t / (t @ t)
        x -= np.outer(t, p)
        y = y - t * (t @ y) / (t @ t)
        ws.append(w)
        ps.append(p)
    return ws, ps


def project(x, ws, ps):
    x = x.copy()
    scores = []
    for w, p in zip(ws, ps):
        t = x @ w
        x -= np.outer(t, p)
        scores.append(t)
    return np.array(scores).T


def main():
    mode = sys.argv[1]
    global ST, SV, YT, YV, UT, UV, CT, CV, HALF
    train = os.path.join(DATA, 'logkow-train.sdf')
    valid = os.path.join(DATA, 'logkow-valid.sdf')
    lib = os.path.join(ROOT, 'data', 'Global')
    st, UT, YT = describe(train, lib)
    sv, UV, YV = describe(valid, lib)
    ws, ps = pls(st, YT, 32)
    ST, SV = project(st, ws, ps), project(sv, ws, ps)
    HALF = np.arange(len(YV)) % 2 == 0
    if mode == 'add':
        cand, steps = sys.argv[2], int(sys.argv[3])
        _, CT, _ = describe(train, cand)
        _, CV, _ = describe(valid, cand)
        label = entry_names(cand)
        pool = [c for c in range(CT.shape[1]) if (CT[:, c] > 0).sum() >= 15]
    else:
        steps = int(sys.argv[2])
        label = entry_names(lib)
        pool = list(range(UT.shape[1]))
    chosen = []
    prev = fit(mode, chosen)
    print('start %.4f (halves %.4f %.4f)' % prev, flush=True)
    for step in range(steps):
        with Pool(os.cpu_count()) as p:
            res = p.starmap(fit, [(mode, chosen + [c]) for c in pool])
        ok = [(r, c) for r, c in zip(res, pool) if r[1] < prev[1] and r[2] < prev[2]]
        if not ok:
            print('no entry lowers the RMSE on both halves')
            break
        prev, c = min(ok)
        chosen.append(c)
        pool.remove(c)
        print('%d %s %-50s -> %.4f (halves %.4f %.4f)' % (step, mode, label[c], *prev), flush=True)


def fit(mode, chosen):
    """Validation RMSE, overall and on the two halves, with the candidate
    columns added (mode add) or the library columns removed (mode drop)."""
    if mode == 'add':
        ut, uv = np.hstack([UT, CT[:, chosen]]), np.hstack([UV, CV[:, chosen]])
    else:
        keep = [c for c in range(UT.shape[1]) if c not in chosen]
        ut, uv = UT[:, keep], UV[:, keep]
    ws, ps = pls(ut, YT, 16)
    a = np.hstack([ST, project(ut, ws, ps), np.ones((len(YT), 1))])
    b = np.hstack([SV, project(uv, ws, ps), np.ones((len(YV), 1))])
    coef = np.linalg.solve(a.T @ a + 1e-3 * np.eye(a.shape[1]), a.T @ YT)
    e = b @ coef - YV
    return (np.sqrt(np.mean(e ** 2)), np.sqrt(np.mean(e[HALF] ** 2)),
            np.sqrt(np.mean(e[~HALF] ** 2)))


if __name__ == '__main__':
    main()
