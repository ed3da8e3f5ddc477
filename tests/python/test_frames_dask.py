"""estimate_frame's typed frames, models pickled by reference, and the Dask
functions on a LocalCluster of 2 worker processes x 2 threads (loopback,
no dashboard): results equal to one estimate field for field, entries
numbered through, one model open per worker, failures and a lost worker
raised as orvane.Error within bounded time."""

import os
import pickle
import re
import signal
import threading
import time
from pathlib import Path

import pytest

import orvane

pd = pytest.importorskip("pandas")

ROOT = Path(__file__).resolve().parents[2]
DATA = Path(os.environ.get("ORVANE_SHARED_DATA") or ROOT.parent / "shared" / "data")
TRAIN = DATA / "logkow-train.sdf"
VALID = DATA / "logkow-valid.sdf"

pytestmark = pytest.mark.skipif(not (TRAIN.exists() and VALID.exists()),
                                reason="shared data missing: %s (set ORVANE_SHARED_DATA)" % DATA)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """A model (by its directory path) from 300 training records, and the
    validation file's SMILES with unreadable rows among them."""
    home = tmp_path_factory.mktemp("frames-home")
    saved = os.environ.get("ORVANE_HOME")
    os.environ["ORVANE_HOME"] = str(home)
    records = re.split(r"(?m)^\$\$\$\$[^\n]*\n", TRAIN.read_text(errors="replace"))[:300]
    train = home / "train.sdf"
    train.write_text("".join(r + "$$$$\n" for r in records))
    orvane.build_model(str(home / "Small"), train)
    smiles = re.findall(r"(?m)^>\s*<SMILES>[^\n]*\n([^\n]*)", VALID.read_text(errors="replace"))
    rows = []
    for i, s in enumerate(smiles + smiles):
        rows.append(s)
        if i % 500 == 7:
            rows.append("C1CC(")
    yield home, str(home / "Small"), rows
    if saved is None:
        os.environ.pop("ORVANE_HOME", None)
    else:
        os.environ["ORVANE_HOME"] = saved


def frame(rows):
    return pd.DataFrame({"smiles": rows, "id": ["m%d" % i for i in range(len(rows))]},
                        index=pd.RangeIndex(100, 100 + len(rows)))


def test_estimate_frame_has_fixed_types_and_the_fields_of_estimate(small):
    _, path, rows = small
    model = orvane.Model.cached(path)
    rows = rows[:300] + [None, float("nan")]
    got = orvane.estimate_frame(frame(rows), model, name_column="id", first_entry=41)
    want = orvane.to_records(model.estimate(rows[:300] + [None, None], first_entry=41))
    assert list(got.index) == list(range(100, 100 + len(rows)))
    kinds = {"entry": "int64", "status": "int64", "best": "float64", "leverage": "float64",
             "local_model": "Int64", "high_leverage": "boolean", "outside_range": "boolean", "name": "string"}
    assert {k: str(got.dtypes[k]) for k in kinds} == kinds
    assert list(got["entry"]) == list(range(41, 41 + len(rows)))
    assert (got["status"] != 0).sum() >= 3
    for r, (_, g) in zip(want, got.iterrows()):
        for key, value in r.items():
            if key == "name":
                continue
            if value is None:
                assert pd.isna(g[key]), key
            else:
                assert g[key] == value, key
    assert list(got["name"][:3]) == ["m0", "m1", "m2"] and got["name"].iloc[-1] == "m%d" % (len(rows) - 1)
    # A frame without rows keeps the types; a missing column is a KeyError.
    empty = orvane.estimate_frame(frame([]), model)
    assert len(empty) == 0 and list(empty.dtypes) == list(got.dtypes)
    with pytest.raises(KeyError):
        orvane.estimate_frame(frame(rows), model, smiles_column="SMILES")


def test_model_pickles_by_reference_and_reopens_once(small):
    _, path, _ = small
    model = orvane.Model.open(path)
    before = orvane.Model.cache_info()["opens"]
    a, b = pickle.loads(pickle.dumps(model)), pickle.loads(pickle.dumps(model))
    assert (a.path, a.dimension, a.method) == (model.path, "2", "l")
    assert orvane.Model.cache_info()["opens"] <= before + 1
    assert a.estimate(["CCO"]) == model.estimate(["CCO"])
    assert orvane.Model.cached(path).path == b.path


def test_first_entry_numbers_a_file_and_its_table(small, tmp_path):
    home, path, rows = small
    model = orvane.Model.cached(path)
    smi = tmp_path / "part.smi"
    smi.write_text("".join("%s n%d\n" % (s, i) for i, s in enumerate(rows[:250])))
    assert orvane.count_records(smi) == 250
    got = model.estimate_file(smi, first_entry=1001)
    assert [r.entry for r in got] == list(range(1001, 1251))
    model.estimate_file(smi, results=tmp_path / "t.xls", first_entry=1001)
    lines = (tmp_path / "t.xls").read_text().splitlines()
    assert lines[2].split("\t")[0] == "1001" and lines[-1].split("\t")[0] == "1250"
    with pytest.raises(ValueError):
        model.estimate(["CCO"], first_entry=0)


@pytest.fixture(scope="module")
def cluster(small):
    pytest.importorskip("distributed")
    import distributed
    # The workers find the module and the model's home by the environment
    # they are started with.
    lc = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  host="127.0.0.1", dashboard_address=None, silence_logs=50)
    client = distributed.Client(lc, timeout=60)
    try:
        yield client
    finally:
        client.close()
        lc.close()


def write_shards(dir_, rows, n):
    paths = []
    per = (len(rows) + n - 1) // n
    for k in range(n):
        p = dir_ / ("shard%d.smi" % k)
        p.write_text("".join("%s m%d\n" % (s, k * per + i) for i, s in enumerate(rows[k * per:(k + 1) * per])))
        paths.append(p)
    return paths


def test_dask_results_equal_one_estimate(small, cluster, tmp_path):
    import dask.dataframe as dd
    import orvane.dask
    _, path, rows = small
    model = orvane.Model.cached(path)
    df = frame(rows)
    whole = orvane.estimate_frame(df, model, name_column="id")
    got = orvane.dask.estimate(dd.from_pandas(df, npartitions=5), path, name_column="id", threads=2).compute()
    pd.testing.assert_frame_equal(got, whole)

    # Shards read and written on the workers, numbered through: their tables
    # joined are the table of one run over the whole list.
    shards = write_shards(tmp_path, rows, 4)
    allsmi = tmp_path / "all.smi"
    allsmi.write_text("".join(p.read_text() for p in shards))
    model.estimate_file(allsmi, results=tmp_path / "all.xls")
    outs = orvane.dask.estimate_files(cluster, shards, model, tmp_path / "out", format="xls", timeout=120)
    assert [Path(o).name for o in outs] == ["shard%d.smi.xls" % k for k in range(4)]
    body = lambda p: Path(p).read_text().splitlines(True)[2:]
    assert [line for o in outs for line in body(o)] == body(tmp_path / "all.xls")
    outs = orvane.dask.estimate_files(cluster, shards, model, tmp_path / "csv", format="csv", timeout=120)
    joined = pd.concat([pd.read_csv(o) for o in outs], ignore_index=True)
    one = orvane.frames.frame_of(model.estimate_file(allsmi))
    assert list(joined["entry"]) == list(one["entry"]) == list(range(1, len(rows) + 1))
    assert list(joined["status"]) == list(one["status"])
    pd.testing.assert_series_equal(joined["best"], one["best"])
    # The model went to the workers by reference: each opened it once.
    opens = cluster.run(lambda: orvane.Model.cache_info()["opens"])
    assert sorted(opens.values()) == [1, 1]


def test_dask_failures_raise_at_once(small, cluster, tmp_path):
    import orvane.dask
    _, path, rows = small
    shards = write_shards(tmp_path, rows[:400], 2)
    start = time.monotonic()
    with pytest.raises(orvane.Error, match="failed on its worker"):
        orvane.dask.estimate_files(cluster, shards + [tmp_path / "missing.smi"], path, tmp_path / "out")
    with pytest.raises(ValueError):
        orvane.dask.estimate_files(cluster, shards, path, tmp_path / "out", format="xlsx")
    assert time.monotonic() - start < 60


def test_a_lost_worker_fails_the_call(small, cluster, tmp_path):
    import orvane.dask
    _, path, rows = small
    # Shards long enough to be at work when a worker is killed.
    shards = write_shards(tmp_path, rows * 12, 4)
    outcome = {}

    def call():
        try:
            orvane.dask.estimate_files(cluster, shards, path, tmp_path / "out", threads=1, timeout=120)
            outcome["result"] = "finished"
        except orvane.Error as e:
            outcome["error"] = str(e)

    t = threading.Thread(target=call)
    t.start()
    deadline = time.monotonic() + 60
    while not cluster.processing() or not any(cluster.processing().values()):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    time.sleep(0.3)
    # A worker at work on a shard: the first by process number may hold none
    # (then the call finishes on the other one).
    busy = sorted(w for w, keys in cluster.processing().items() if keys)
    assert busy, "no worker at work on a shard"
    pids = cluster.run(os.getpid, workers=busy[:1])
    os.kill(list(pids.values())[0], signal.SIGKILL)
    t.join(90)
    assert not t.is_alive()
    assert "lost" in outcome.get("error", ""), outcome


def test_a_lost_worker_or_a_failed_partition_fails_the_lazy_frame(small, cluster):
    import dask.dataframe as dd
    import orvane.dask
    _, path, rows = small
    cluster.wait_for_workers(2, timeout=60)  # the worker killed before is back
    start = time.monotonic()
    with pytest.raises(orvane.Error, match=r"partition \d: its task failed on its worker: KeyError"):
        orvane.dask.estimate(dd.from_pandas(frame(rows), npartitions=2), path, smiles_column="SMILES").compute()
    assert time.monotonic() - start < 60

    # Partitions long enough to be at work when a worker is killed: Dask
    # would run the lost ones again; the frame's computing fails instead.
    lazy = orvane.dask.estimate(dd.from_pandas(frame(rows * 6), npartitions=4), path, threads=1)
    outcome = {}

    def compute():
        try:
            outcome["rows"] = len(lazy.compute())
        except orvane.Error as e:
            outcome["error"] = str(e)

    t = threading.Thread(target=compute)
    t.start()
    deadline = time.monotonic() + 60
    while not cluster.processing() or not any(cluster.processing().values()):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    time.sleep(0.3)
    # A worker at work on a partition: the other may hold none (a restarted
    # worker can join after the partitions were handed out).
    busy = sorted(w for w, keys in cluster.processing().items() if keys)
    assert busy, "no worker at work on a partition"
    pids = cluster.run(os.getpid, workers=busy[:1])
    os.kill(next(iter(pids.values())), signal.SIGKILL)
    t.join(90)
    assert not t.is_alive()
    assert re.search(r"partition \d: its Dask worker \S+ was lost while estimating it", outcome.get("error", "")), \
        outcome
