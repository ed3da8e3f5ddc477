"""Molecules/s of orvane.dask.estimate_files on a LocalCluster of W worker
processes x 1 thread over the shards given, for each W; prints "W seconds".
usage: dask_scaling.py MODEL_PATH OUT_DIR W... -- SHARD...
(run by bench/large_libraries.sh, with PYTHONPATH at the build's python/)"""

import shutil
import sys
import time

import distributed

import orvane
import orvane.dask



def main():
    args = sys.argv[1:]
    split = args.index("--")
    model, out, counts, shards = args[0], args[1], [int(w) for w in args[2:split]], args[split + 1:]
    for w in counts:
        with distributed.LocalCluster(n_workers=w, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None, silence_logs=50) as lc, distributed.Client(lc) as client:
            # The model opened on every worker before the clock starts, as a
            # long-running cluster has it.
            client.run(lambda: orvane.Model.cached(model) and None)
            start = time.monotonic()
            orvane.dask.estimate_files(client, shards, model, out, format="xls", threads=1)
            print(w, "%.3f" % (time.monotonic() - start), flush=True)
        shutil.rmtree(out, ignore_errors=True)


# The workers are started as new interpreters that import this file again.
if __name__ == "__main__":
    main()
