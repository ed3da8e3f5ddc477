"""Estimates on a Dask cluster: estimate(ddf, model) maps partitions of a
Dask DataFrame through estimate_frame; estimate_files(client, paths, model,
out_dir) has every worker read its own input shard and write its results
shard. A model travels to the workers as its path and options (pickled by
reference) and is opened once per worker process."""

import os
import time
import uuid

import dask.dataframe as dd
import distributed

import orvane
from orvane.frames import empty_frame, estimate_frame, frame_of, model_of


class _Attempts:
    """The attempts at one partition of one estimate() call, kept on the
    scheduler: an attempt that finds an earlier one unfinished runs again
    because the worker of the earlier one was lost (Dask would run it
    again and again, or wait for workers that never come back)."""

    def __init__(self, token, k):
        self.key = [token, str(k)]
        self.k = k
        try:
            self.worker = distributed.get_worker()
        except ValueError:  # not on a Dask worker: nothing can be lost
            self.worker = None

    def start(self):
        if self.worker is None:
            return
        client = distributed.get_client()
        earlier = client.get_metadata(self.key, default=None)
        if earlier is not None and earlier != "done":
            raise orvane.Error("partition %d: its Dask worker %s was lost while estimating it"
                               % (self.k, earlier))
        client.set_metadata(self.key, self.worker.address)

    def done(self):
        if self.worker is not None:
            distributed.get_client().set_metadata(self.key, "done")


def estimate(ddf, model, smiles_column="smiles", name_column=None, standardize=False, threads=1):
    """A lazy Dask DataFrame of the estimates of ddf[smiles_column], one
    partition for each of ddf's, with estimate_frame's columns and types.
    Counts the partitions' rows first (a pass over ddf), so that entries are
    numbered through the whole frame. Computing it raises orvane.Error,
    naming the partition, when a partition's task fails or its worker is
    lost (instead of running the partition again)."""
    model = model_of(model)
    lengths = ddf.map_partitions(len).compute()
    firsts = [1]
    for n in lengths:
        firsts.append(firsts[-1] + int(n))
    token = "orvane.dask.estimate-" + uuid.uuid4().hex

    def part(df, partition_info=None):
        k = partition_info["number"] if partition_info else 0
        attempts = _Attempts(token, k)
        attempts.start()
        try:
            frame = estimate_frame(df, model, smiles_column=smiles_column, name_column=name_column,
                                   standardize=standardize, threads=threads, first_entry=firsts[k])
        except Exception as e:
            raise orvane.Error("partition %d: its task failed on its worker: %r" % (k, e)) from None
        attempts.done()
        return frame

    return ddf.map_partitions(part, meta=empty_frame(ddf._meta.index), enforce_metadata=False)


FORMATS = {"xls": ".xls", "csv": ".csv", "json": ".json"}


def _count(path, options):
    return orvane.count_records(path, **options)


def _shard(path, first, model, out_path, fmt, threads, options):
    """One worker's shard: its input read there, its results written there."""
    model = model_of(model)
    if fmt == "xls":
        model.estimate_file(path, threads=threads, results=out_path, first_entry=first, **options)
        return out_path
    results = model.estimate_file(path, threads=threads, first_entry=first, **options)
    frame = frame_of(results)
    aside = out_path + ".part"
    if fmt == "csv":
        frame.to_csv(aside, index=False)
    else:
        frame.to_json(aside, orient="records", lines=False)
    os.replace(aside, out_path)
    return out_path


def _workers(client):
    # Asked of the scheduler every time (scheduler_info() may be a cached copy).
    return set(client.nthreads())


def _wait(client, futures, what, timeout, poll=0.2):
    """Waits for every future; raises orvane.Error at once when one fails or
    a worker that was there at the start leaves (killed, crashed, lost), and
    after `timeout` seconds (None: no limit), cancelling the rest."""
    start = _workers(client)
    if not start:
        raise orvane.Error("no Dask workers to %s" % what)
    deadline = None if timeout is None else time.monotonic() + timeout
    pending = set(futures)
    try:
        while pending:
            try:
                done, pending = distributed.wait(pending, timeout=poll, return_when="FIRST_COMPLETED")
            except (distributed.TimeoutError, TimeoutError):
                done = set()
            for f in done:
                if f.status != "finished":
                    e = f.exception()
                    if isinstance(e, distributed.KilledWorker):
                        raise orvane.Error("%s: Dask workers were lost while running a task (%s)" % (what, e))
                    raise orvane.Error("%s: a task failed on its worker: %r" % (what, e))
            lost = start - _workers(client)
            if pending and lost:
                raise orvane.Error("%s: Dask worker %s was lost before %d task(s) ended"
                                   % (what, ", ".join(sorted(lost)), len(pending)))
            if deadline is not None and time.monotonic() > deadline and pending:
                raise orvane.Error("%s: %d task(s) not done after %g s" % (what, len(pending), timeout))
    except BaseException:
        client.cancel(list(futures))
        raise
    return [f.result() for f in futures]


def estimate_files(client, paths, model, out_dir, format="csv", threads=1, timeout=None, input_format=None,
                   smiles_column=None, name_column=None, standardize=False):
    """Estimates every input shard of `paths` (files every worker can read,
    in any input format) on the workers of `client`: each worker reads its
    own shard and writes its results shard into out_dir (a directory the
    workers share) as NAME.xls (the results table of `orvane use`), NAME.csv
    or NAME.json (estimate_frame's columns), NAME the shard's file name.
    Entries are numbered through the shards in their order (the shards'
    records are counted first, on the workers). Returns the results shards'
    paths in the order of `paths`. A failed task or a lost worker raises
    orvane.Error at once, cancelling the rest; so does a `timeout` (seconds)."""
    if format not in FORMATS:
        raise ValueError("format must be one of %s" % ", ".join(sorted(FORMATS)))
    model = model_of(model)
    paths = [os.path.abspath(os.fspath(p)) for p in paths]
    out_dir = os.path.abspath(os.fspath(out_dir))
    names = [os.path.basename(p) for p in paths]
    if len(set(names)) != len(names):
        raise ValueError("shards must have distinct file names: their results shards are named after them")
    os.makedirs(out_dir, exist_ok=True)
    options = {"format": input_format, "smiles_column": smiles_column, "name_column": name_column}
    counts = _wait(client, client.map(_count, paths, options=options, pure=False, retries=0),
                   "counting the shards' records", timeout)
    firsts = [1]
    for n in counts[:-1]:
        firsts.append(firsts[-1] + n)
    outs = [os.path.join(out_dir, n + FORMATS[format]) for n in names]
    estimate_options = dict(options, standardize=standardize)
    futures = client.map(_shard, paths, firsts, [model] * len(paths), outs, [format] * len(paths),
                         [threads] * len(paths), [estimate_options] * len(paths), pure=False, retries=0)
    return _wait(client, futures, "estimating %d shards" % len(paths), timeout)
