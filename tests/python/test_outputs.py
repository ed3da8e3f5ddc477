"""The results files of `orvane use` and `estimate_file(results=)` in every
format read back by the tools that read them (json, pandas, RDKit) and held
against the answers of the server's /api/estimate for the same file: the
same objects, field for field, in the same order. Needs the shared data
(../shared/data or $ORVANE_SHARED_DATA) and skips without it."""

import gzip
import json
import os
import re
import subprocess
import urllib.request
from pathlib import Path

import pandas
import pytest
from rdkit import Chem, RDLogger

import orvane

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ORVANE_BUILD", ROOT / "build"))
DATA = Path(os.environ.get("ORVANE_SHARED_DATA") or ROOT.parent / "shared" / "data")
TRAIN = DATA / "logkow-train.sdf"
VALID = DATA / "logkow-valid.sdf"

pytestmark = pytest.mark.skipif(not (TRAIN.exists() and VALID.exists()),
                                reason="shared data missing: %s (set ORVANE_SHARED_DATA)" % DATA)
RDLogger.DisableLog("rdApp.*")


def run(*args, home, stdin=None):
    """bin/orvane in the home's directory (where `new` lists what it left out)."""
    env = dict(os.environ, ORVANE_HOME=str(home))
    done = subprocess.run([str(ROOT / "bin" / "orvane"), *map(str, args)], env=env, input=stdin,
                          capture_output=True, timeout=300, cwd=str(home))
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    home = tmp_path_factory.mktemp("outputs-home")
    status, out, err = run("new", "Out", TRAIN, home=home)
    assert status == 0, out + err
    return home


@pytest.fixture(scope="module")
def api_results(home):
    """/api/estimate's results for the validation file's SD text."""
    env = dict(os.environ, ORVANE_HOME=str(home))
    server = subprocess.Popen([str(BUILD / "orvane-serve"), "--port", "0", "--model", "Out",
                               "--max-body", str(64 << 20)], env=env, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stderr.readline()
        port = re.search(r":(\d+)/", line)
        assert port, line
        body = json.dumps({"model": "Out", "sdf": VALID.read_text()}).encode()
        req = urllib.request.Request("http://127.0.0.1:%s/api/estimate" % port.group(1), data=body,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as answer:
            return json.loads(answer.read())["results"]
    finally:
        server.terminate()
        server.wait(timeout=30)


def as_text(value):
    """A field as the CSV and SD files write it."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    return value if isinstance(value, str) else json.dumps(value)


def same(text, value):
    """Whether a CSV cell or SD data item reads back as the answer's value."""
    if isinstance(value, float) and not isinstance(value, bool):
        return text != "" and float(text) == value
    return text == as_text(value)


def mismatches(got, want):
    return [(k, got.get(k), v) for k, v in want.items() if not same(got.get(k), v)]


def gzipped(path):
    with open(path, "rb") as f:
        return f.read(2) == b"\x1f\x8b"


def opened(path):
    return gzip.open(path, "rt") if gzipped(path) else open(path)


def read_json(path):
    with opened(path) as f:
        return json.load(f)


def read_jsonl(path):
    with opened(path) as f:
        return [json.loads(line) for line in f]


def read_csv(path):
    frame = pandas.read_csv(path, dtype=str, keep_default_na=False, compression="gzip" if gzipped(path) else None)
    return [dict(row) for _, row in frame.iterrows()], list(frame.columns)


def read_sdf(path):
    supplier = Chem.ForwardSDMolSupplier(gzip.open(path) if gzipped(path) else open(path, "rb"),
                                         sanitize=False, removeHs=False)
    return list(supplier)


def canonical(mol):
    if mol is None or mol.GetNumAtoms() == 0:
        return None
    mol = Chem.Mol(mol)
    try:
        Chem.SanitizeMol(mol)
        return Chem.MolToSmiles(Chem.RemoveHs(mol))
    except Exception:  # what RDKit does not take: the same atoms and bonds
        return [(a.GetSymbol(), a.GetFormalCharge()) for a in mol.GetAtoms()], \
            [(b.GetBeginAtomIdx(), b.GetEndAtomIdx(), str(b.GetBondType())) for b in mol.GetBonds()]


@pytest.mark.parametrize("name, option", [
    ("v.json", None), ("v.jsonl", None), ("v.csv", None), ("v.sdf", None),
    ("v.json.gz", None), ("v.jsonl.gz", None), ("v.csv.gz", None), ("v.sdf.gz", None),
    ("v.out", "jsonl"), ("v.out", "csv.gz"),
])
def test_every_format_holds_the_api_answers(home, api_results, tmp_path, name, option):
    path = tmp_path / name
    status, out, err = run("use", "Out", VALID, path, *(["--output", option] if option else []), home=home)
    assert status == 0, out + err
    assert "Entries in SD-file:         2054" in out and out.rstrip().endswith(str(path))
    fmt = (option or name.split(".", 1)[1]).replace(".gz", "")
    fields = list(api_results[0])
    if fmt in ("json", "jsonl"):
        rows = read_json(path) if fmt == "json" else read_jsonl(path)
        assert rows == api_results
        assert all(list(r) == fields for r in rows)
    elif fmt == "csv":
        rows, columns = read_csv(path)
        assert columns == fields
        assert len(rows) == len(api_results)
        assert [mismatches(r, w) for r, w in zip(rows, api_results)] == [[]] * len(rows)
    else:
        mols = read_sdf(path)
        assert len(mols) == len(api_results)
        originals = [canonical(m) for m in Chem.SDMolSupplier(str(VALID), sanitize=False, removeHs=False)]
        for mol, want, original in zip(mols, api_results, originals):
            assert mol is not None
            assert mismatches({k: mol.GetProp(k) for k in fields if mol.HasProp(k)}, want) == []
            assert canonical(mol) == original
            assert mol.GetProp("_Name") == want["name"]


def test_python_results_equal_the_command_line(home, tmp_path):
    model = orvane.Model.open(str(home / "Data" / "Out"))
    for name in ("p.csv", "p.sdf.gz", "p.jsonl"):
        summary = model.estimate_file(VALID, results=tmp_path / name)
        assert summary.rstrip().endswith(str(tmp_path / name))
        status, out, err = run("use", "Out", VALID, tmp_path / ("cli-" + name), home=home)
        assert status == 0, out + err
        with opened(tmp_path / name) as a, opened(tmp_path / ("cli-" + name)) as b:
            assert a.read() == b.read(), name


@pytest.mark.parametrize("kind", ["sdf", "smi"])
def test_a_compressed_input_cut_short_fails(home, tmp_path, kind):
    """The records before the cut are not the file: no rows, no table."""
    if kind == "sdf":
        text = VALID.read_bytes()
    else:
        lines = VALID.read_text().splitlines()
        text = "".join(lines[i + 1] + "\n" for i, l in enumerate(lines) if l.startswith(">  <SMILES>")).encode()
    packed = gzip.compress(text)
    cut = tmp_path / ("cut." + kind + ".gz")
    cut.write_bytes(packed[: len(packed) // 2])
    model = orvane.Model.open(str(home / "Data" / "Out"))
    for results in (None, tmp_path / "cut.csv"):
        with pytest.raises(orvane.Error, match="cut short"):
            model.estimate_file(cut, results=results)
    with pytest.raises(orvane.Error) as e:
        orvane.count_records(cut)
    assert e.value.code == 50 and "%s ends inside its compressed data" % cut in e.value.message, e.value
    whole = tmp_path / ("whole." + kind + ".gz")
    whole.write_bytes(packed)
    assert orvane.count_records(whole) == len(model.estimate_file(whole)) > 100
    assert not (tmp_path / "cut.csv").exists()
    status, out, err = run("use", "Out", cut, tmp_path / "cut.xls", home=home)
    assert status == 1 and "ends inside its compressed data" in err, out + err
    assert not (tmp_path / "cut.xls").exists()


# Names that a table or an SD file could break: delimiters, quotes, line
# ends, a "$$$$"; a SMILES that fails keeps its place with its message.
NAMES = ["ethanol, absolute", 'the "best" phenol', "tab\there", "two\nlines", "plain", "$$$$ dollars"]
SMILES = ["CCO", "c1ccccc1O", "CC(=O)O", "C1CC(", "CCN", "CCCC"]


def test_names_and_failed_rows_come_back_unchanged(home, tmp_path):
    table = pandas.DataFrame({"SMILES": SMILES, "Name": NAMES})
    source = tmp_path / "odd-in.csv"
    table.to_csv(source, index=False)
    status, out, err = run("use", "Out", source, tmp_path / "odd.jsonl", home=home)
    assert status == 0, out + err
    rows = read_jsonl(tmp_path / "odd.jsonl")
    assert [r["name"] for r in rows] == NAMES and [r["smiles"] for r in rows] == SMILES
    assert [r["status"] != 0 for r in rows] == [False, False, False, True, False, False]
    assert rows[3]["message"].startswith("Error: Can't read SMILES") and rows[3]["best"] is None

    status, out, err = run("use", "Out", source, tmp_path / "odd.csv", home=home)
    assert status == 0, out + err
    back, _ = read_csv(tmp_path / "odd.csv")
    assert [r["name"] for r in back] == NAMES and [r["smiles"] for r in back] == SMILES
    assert [mismatches(b, r) for b, r in zip(back, rows)] == [[]] * len(rows)

    status, out, err = run("use", "Out", source, tmp_path / "odd.sdf", home=home)
    assert status == 0, out + err
    mols = read_sdf(tmp_path / "odd.sdf")
    assert [m.GetProp("entry") for m in mols] == ["1", "2", "3", "4", "5", "6"]
    # A line starting "$$$$" would end the record: it is the one text an SD
    # file cannot hold, and is set in by a blank; the records stay in step.
    assert [m.GetProp("name") for m in mols] == NAMES[:5] + [" " + NAMES[5]]
    assert mols[3].GetNumAtoms() == 0 and mols[3].GetProp("message") == rows[3]["message"]
    assert [canonical(m) for m in mols if m.GetNumAtoms()] == \
        [Chem.MolToSmiles(Chem.MolFromSmiles(s)) for s in SMILES if s != "C1CC("]
    # Drawn in 2D.
    assert all(m.GetConformer().Is3D() is False for m in mols if m.GetNumAtoms())


@pytest.mark.parametrize("data, fmt", [
    (lambda: VALID.read_bytes(), "sdf"),
    (lambda: gzip.compress(VALID.read_bytes()), "sdf"),
    (lambda: b"SMILES,Name\nCCO,ethanol\nc1ccccc1,benzene\n", "csv"),
    (lambda: b"CCO ethanol\nc1ccccc1 benzene\n", "smi"),
])
def test_standard_input_is_recognised_and_results_go_to_standard_output(home, tmp_path, data, fmt):
    raw = data()
    status, out, err = run("use", "Out", "-", "-", "--output", "jsonl", home=home, stdin=raw)
    assert status == 0, err
    rows = [json.loads(line) for line in out.splitlines()]
    # The summary is on standard error, the results alone on standard output.
    assert "Entries in SD-file:" in err and "Entries" not in out
    plain = gzip.decompress(raw) if raw[:2] == b"\x1f\x8b" else raw
    source = tmp_path / ("in." + fmt)
    source.write_bytes(plain)
    status, expect, err = run("use", "Out", source, "-", "--output", "jsonl", home=home)
    assert status == 0, err
    assert rows == [json.loads(line) for line in expect.splitlines()]
