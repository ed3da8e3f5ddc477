#!/usr/bin/python3
"""Chooses substructure entries by their effect on a stand-in of the global
model: 32 PLS components of the path counts and 16 of the substructure counts
(uncentred, as the models compute them), then least squares on the scores.
The stand-in follows the Global column of a real run to about 0.002 and takes
seconds, where a run's Best column also moves with the cluster assignments;
check every choice with a real run (bin/orvane validate). Analysis only
(needs numpy).

The figure is the RMSE of repeated K-fold cross-validation over the training
and validation files together (each repeat its own shuffle of the records,
fixed seeds), never the validation file alone: an entry chosen on one file
fits that file's chance patterns.

usage: /usr/bin/python3 bench/select_entries.py cv [CANDIDATE_DIR]
       /usr/bin/python3 bench/select_entries.py add CANDIDATE_DIR STEPS
       /usr/bin/python3 bench/select_entries.py drop STEPS
       /usr/bin/python3 bench/select_entries.py weights [N]
cv: the cross-validated RMSE of data/Global, and the gain of each candidate
entry on its own. add: CANDIDATE_DIR holds a substru.sdf of candidate
entries (and copies of acids.sdf and bases.sdf); each step adds the candidate
that lowers the mean RMSE most. drop: each step removes the entry of
the libraries whose removal lowers it most. A step is taken only when the mean
over the repeats falls by more than the spread (standard deviation) between
the repeats, which keeps chance fits out. weights: the entries whose counts
move the global estimate most (effective coefficient times the largest
count), where estimates far outside the measured range come from.
Environment: CV_REPEATS (3), CV_FOLDS (5), CV_JOBS (6 processes), CV_LIBRARY
(the libraries to start from, default data/Global).
"""
import os
import subprocess
import sys
from multiprocessing import Pool

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.environ.get('ORVANE_SHARED_DATA', os.path.join(ROOT, '..', 'shared', 'data'))
FILES = [os.path.join(DATA, 'logkow-train.sdf'), os.path.join(DATA, 'logkow-valid.sdf')]
REPEATS = int(os.environ.get('CV_REPEATS', '3'))
FOLDS = int(os.environ.get('CV_FOLDS', '5'))
JOBS = int(os.environ.get('CV_JOBS', '6'))
LIBRARY = os.environ.get('CV_LIBRARY', os.path.join(ROOT, 'data', 'Global'))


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
    names = [r[1] for r in rows]
    return s, u, y, names


def describe_all(libdir):
    parts = [describe(f, libdir) for f in FILES]
    return (np.vstack([p[0] for p in parts]), np.vstack([p[1] for p in parts]),
            np.concatenate([p[2] for p in parts]), sum((p[3] for p in parts), []))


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


def linear(ws, ps):
    """The matrix that maps a row of counts to its scores (project() is
    linear in x)."""
    m = np.eye(len(ws[0]))
    cols = []
    for w, p in zip(ws, ps):
        t = m @ w
        cols.append(t)
        m = m - np.outer(t, p)
    return np.array(cols).T


def kernel_pls(xtx, xty, ncomp):
    """The weights R (scores = x @ R) of pls(x, y, ncomp) from the cross
    products x'x and x'y alone, so that a fold or a set of columns costs
    no pass over the records."""
    xty = xty.copy()
    rs, ps = [], []
    for _ in range(ncomp):
        w = xty / np.linalg.norm(xty)
        r = w.copy()
        for rj, pj in zip(rs, ps):
            r -= (pj @ w) * rj
        xr = xtx @ r
        tt = r @ xr
        p = xr / tt
        xty = xty - p * (r @ xty)
        rs.append(r)
        ps.append(p)
    return np.array(rs).T


class Fold:
    """One training part and its held-out part: the path-count scores, which
    no substructure entry changes, and the cross products of the
    substructure columns (library and candidates) they need."""

    def __init__(self, repeat, train, test, x):
        self.repeat, self.test = repeat, test
        r = kernel_pls(S[train].T @ S[train], S[train].T @ Y[train], 32)
        st = S[train] @ r
        self.sv = S[test] @ r
        one = np.ones((len(train), 1))
        a = np.hstack([st, one])
        self.aa = a.T @ a
        self.ay = a.T @ Y[train]
        self.ax = a.T @ x[train]
        self.xtx = x[train].T @ x[train]
        self.xty = x[train].T @ Y[train]
        self.xtest = x[test]


def setup(cand=None):
    """Fold assignments of every repeat (repeat r shuffles the records with
    seed r + 1; record i of the shuffle goes to fold i mod FOLDS)."""
    global S, U, Y, NAMES, C, FOLD
    S, U, Y, NAMES = describe_all(LIBRARY)
    C = describe_all(cand)[1] if cand else np.zeros((len(Y), 0))
    x = np.hstack([U, C])
    FOLD = []
    for r in range(REPEATS):
        order = np.random.RandomState(r + 1).permutation(len(Y))
        for k in range(FOLDS):
            test = np.sort(order[k::FOLDS])
            train = np.setdiff1d(np.arange(len(Y)), test)
            FOLD.append(Fold(r, train, test, x))


def cv(cols):
    """RMSE of each repeat with the substructure columns cols (indices into
    the library columns followed by the candidate columns)."""
    sse = np.zeros(REPEATS)
    cols = np.asarray(cols)
    for f in FOLD:
        ru = kernel_pls(f.xtx[np.ix_(cols, cols)], f.xty[cols], 16)
        g = f.xtx[np.ix_(cols, cols)]
        cross = f.ax[:, cols] @ ru
        aa = np.block([[f.aa, cross], [cross.T, ru.T @ g @ ru]])
        ay = np.concatenate([f.ay, ru.T @ f.xty[cols]])
        coef = np.linalg.solve(aa + 1e-3 * np.eye(len(ay)), ay)
        k = f.sv.shape[1]
        est = f.sv @ coef[:k] + coef[k] + (f.xtest[:, cols] @ ru) @ coef[k + 1:]
        sse[f.repeat] += np.sum((est - Y[f.test]) ** 2)
    return np.sqrt(sse / len(Y))


def columns(mode, chosen):
    if mode == 'add':
        return list(range(U.shape[1])) + [U.shape[1] + c for c in chosen]
    return [c for c in range(U.shape[1]) if c not in chosen]


def fit(mode, chosen):
    return cv(columns(mode, chosen))


def show(label, res):
    print('%-60s %.4f +- %.4f (%s)' % (label[:60], res.mean(), res.std(ddof=1),
                                      ' '.join('%.4f' % x for x in res)), flush=True)


def weights(n):
    """Effective coefficients of the full-data stand-in, per substructure
    entry, and the largest contribution count * coefficient in the data."""
    ws, ps = pls(S, Y, 32)
    wu, pu = pls(U, Y, 16)
    a = np.hstack([project(S, ws, ps), project(U, wu, pu), np.ones((len(Y), 1))])
    coef = np.linalg.solve(a.T @ a + 1e-3 * np.eye(a.shape[1]), a.T @ Y)
    bu = linear(wu, pu) @ coef[32:48]
    label = entry_names(LIBRARY)
    big = np.abs(U * bu).max(axis=0)
    print('entry                                                        coef  max count  max |contribution|')
    for c in np.argsort(-big)[:n]:
        print('%-60s %+6.3f %6d %6.2f' % (label[c][:60], bu[c], U[:, c].max(), big[c]))
    est = a @ coef
    print('\nfitted range %.2f .. %.2f, measured %.2f .. %.2f' % (est.min(), est.max(), Y.min(), Y.max()))


def main():
    mode = sys.argv[1]
    cand = sys.argv[2] if mode in ('add', 'cv') and len(sys.argv) > 2 else None
    setup(cand)
    if mode == 'weights':
        weights(int(sys.argv[2]) if len(sys.argv) > 2 else 30)
        return
    if cand:
        label = entry_names(cand)
        pool = [c for c in range(C.shape[1]) if (C[:, c] > 0).sum() >= 15]
    else:
        label = entry_names(LIBRARY)
        pool = list(range(U.shape[1]))
    prev = fit(mode, [])
    show('start', prev)
    if mode == 'cv':
        if len(sys.argv) > 2:
            with Pool(JOBS) as p:
                res = p.starmap(fit, [('add', [c]) for c in pool])
            for c, r in sorted(zip(pool, res), key=lambda cr: cr[1].mean()):
                show('%+.4f %s' % (r.mean() - prev.mean(), label[c]), r)
        return
    steps = int(sys.argv[3] if mode == 'add' else sys.argv[2])
    chosen = []
    for step in range(steps):
        with Pool(JOBS) as p:
            res = p.starmap(fit, [(mode, chosen + [c]) for c in pool])
        best = min(range(len(pool)), key=lambda i: res[i].mean())
        gain = prev.mean() - res[best].mean()
        if gain <= max(prev.std(ddof=1), res[best].std(ddof=1)):
            print('best step %s %s gains %.4f, within the spread between repeats'
                  % (mode, label[pool[best]], gain))
            break
        prev, c = res[best], pool[best]
        chosen.append(c)
        pool.remove(c)
        show('%d %s %s' % (step, mode, label[c]), prev)


if __name__ == '__main__':
    main()
