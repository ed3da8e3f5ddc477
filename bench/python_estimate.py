"""Molecules per second through the Python module's Model.estimate on lists
of 1, 100 and 10,000 SMILES (the SMILES data items of the shared validation
file, repeated), with the model built once from the shared training file in
a scratch working directory. Each size is timed ROUNDS times after one
warm-up call; the table gives the median wall time and molecules a second.
Then each SMILES of the file in a call of its own (threads=1), ROUNDS
times: the median time a call.
usage: PYTHONPATH=build/python /usr/bin/python3 bench/python_estimate.py [ROUNDS]
(default 5; ORVANE_THREADS limits the worker threads; not part of the tests)"""

import os
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

import orvane

root = Path(__file__).resolve().parents[1]
data = Path(os.environ.get("ORVANE_SHARED_DATA") or root.parent / "shared" / "data")
rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
train, valid = data / "logkow-train.sdf", data / "logkow-valid.sdf"
if not (train.exists() and valid.exists()):
    sys.exit("bench: the shared data files are missing (%s)" % data)

with tempfile.TemporaryDirectory(prefix="orvane-bench.") as home:
    os.environ["ORVANE_HOME"] = home
    orvane.build_model("Bench", train)
    model = orvane.Model.open("Bench")
    smiles = re.findall(r"(?m)^>\s*<SMILES>[^\n]*\n([^\n]*)", valid.read_text(errors="replace"))
    print("molecules  median s   molecules/s   (%d rounds, %s threads)"
          % (rounds, os.environ.get("ORVANE_THREADS", "default")))
    for n in (1, 100, 10000):
        batch = (smiles * (n // len(smiles) + 1))[:n]
        model.estimate(batch)
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            model.estimate(batch)
            times.append(time.perf_counter() - start)
        t = statistics.median(times)
        print("%9d  %8.4f  %12.0f" % (n, t, n / t))
    # One SMILES a call, each of the file's once a round: the cost of a call.
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for s in smiles:
            model.estimate([s], threads=1)
        times.append((time.perf_counter() - start) / len(smiles))
    t = statistics.median(times)
    print("one SMILES a call (threads=1): median %.4f ms a call, %.0f calls/s" % (t * 1e3, 1 / t))
