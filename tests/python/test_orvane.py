"""The Python module against the command line: estimates of files, SMILES
lists, molfile blocks and RDKit molecules equal the rows of `orvane use` on
the same molecules; a model built here equals one `orvane new` builds; the
cross-validation figures equal those `orvane validate` prints; failures are
exceptions; threads and Ctrl-C. Needs the shared data (../shared/data or
$ORVANE_SHARED_DATA) for most tests, which skip without it."""

import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

import orvane

ROOT = Path(__file__).resolve().parents[2]
DATA = Path(os.environ.get("ORVANE_SHARED_DATA") or ROOT.parent / "shared" / "data")
TRAIN = DATA / "logkow-train.sdf"
VALID = DATA / "logkow-valid.sdf"

needs_data = pytest.mark.skipif(not (TRAIN.exists() and VALID.exists()),
                                reason="shared data missing: %s (set ORVANE_SHARED_DATA)" % DATA)


def orvane_cmd(*args, home):
    """Runs bin/orvane against the build under test; returns its output."""
    env = dict(os.environ, ORVANE_HOME=str(home))
    run = subprocess.run([str(ROOT / "bin" / "orvane"), *map(str, args)], env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


def table_rows(path):
    """The entry lines of a results table, split at tabs."""
    lines = Path(path).read_text(errors="replace").split("\n")
    return [line.split("\t") for line in lines[2:] if line]


def cell(value, decimals=True):
    if value is None:
        return ""
    return "%5.2f" % value if decimals else "%d" % value


def table_name(name):
    """A name as the table writes it: tabs and line ends blank, formula-like
    text made text with a leading apostrophe."""
    name = re.sub(r"[\t\r\n]", " ", name[:99])
    if name[:1] in ("=", "@") or (name[:1] in ("+", "-") and not re.fullmatch(r"[+-]\d+(\.\d+)?", name)):
        name = "'" + name
    return name


def assert_rows_match(results, rows, names=True):
    """Each result says what its table line says, column for column."""
    assert len(results) == len(rows)
    for r, row in zip(results, rows):
        assert len(row) == 12, row
        ok = r.status == 0
        expect = [str(r.entry), table_name(r.name) if names else row[1], r.formula, cell(r.best),
                  cell(r.global_), cell(r.local), cell(r.local_model, False), cell(r.database),
                  cell(r.acids, False), cell(r.bases, False), cell(r.isotopes, False), r.message]
        assert row == expect, (r, row)
        assert r.source == (None if not ok else "database" if r.database is not None
                            else "local" if r.local_model is not None else "global")


def sd_records(path):
    """The records of an SD file, each with its "$$$$" line."""
    text = Path(path).read_text(errors="replace")
    return [rec + "$$$$\n" for rec in re.split(r"(?m)^\$\$\$\$[^\n]*\n", text) if rec.strip()]


def smiles_items(path):
    return re.findall(r"(?m)^>\s*<SMILES>[^\n]*\n([^\n]*)", Path(path).read_text(errors="replace"))


@pytest.fixture(scope="session")
def home(tmp_path_factory):
    """A scratch working directory with the model Ref built from the training file."""
    if not TRAIN.exists():
        pytest.skip("shared data missing: %s (set ORVANE_SHARED_DATA)" % DATA)
    h = tmp_path_factory.mktemp("home")
    os.environ["ORVANE_HOME"] = str(h)
    stages = []
    figures = orvane.build_model("Ref", TRAIN, progress=stages.append)
    assert figures["used"] > 9000 and "Calculating global model" in stages
    return h


@pytest.fixture(scope="session")
def model(home):
    return orvane.Model.open("Ref")


@pytest.fixture(scope="session")
def valid_smiles():
    if not VALID.exists():
        pytest.skip("shared data missing: %s" % DATA)
    return smiles_items(VALID)


@needs_data
def test_build_model_equals_orvane_new(home, tmp_path):
    """The model files and the summary figures are those of `orvane new`."""
    other = tmp_path / "home"
    out = orvane_cmd("new", "Ref", TRAIN, home=other)
    ours, theirs = home / "Data" / "Ref", other / "Data" / "Ref"
    names = sorted(p.name for p in theirs.iterdir())
    assert sorted(p.name for p in ours.iterdir()) == names
    for n in names:
        assert (ours / n).read_bytes() == (theirs / n).read_bytes(), n
    figures = orvane.build_model("Again", TRAIN)
    summary = [int(x) for x in re.findall(r"(?m)^(?:Entries|Number)[^:]*:\s+(\d+)$", out)]
    assert summary == [figures["entries"], figures["with_values"], figures["used"], figures["local_models"]]
    errors = re.findall(r"(?m)^(?:RMS|Max) error[^:]*:\s+(-?\d+\.\d+)$", out)
    assert errors == ["%.3f" % figures[k] for k in ("global_rms", "global_max", "local_rms", "local_max")]
    m = orvane.Model.open(other / "Data" / "Ref")
    assert (m.molecules, m.local_models) == (figures["used"], figures["local_models"])


@needs_data
def test_a_model_at_a_directory_path_is_the_one_by_name(home, valid_smiles, tmp_path):
    """build_model into a missing directory (and again into it: the new model
    replaces the old one) gives the model built by name; Model.open of the
    path estimates as the one by name, and nothing is left beside it."""
    small = tmp_path / "small.csv"
    small.write_text("SMILES,LOGKOW\n" + "".join("%s,%s\n" % (s, v) for s, v in zip(
        smiles_items(TRAIN)[:400], re.findall(r"(?m)^>\s*<LOGKOW>[^\n]*\n([^\n]*)", TRAIN.read_text())[:400])))
    by_name = orvane.build_model("Small", small)
    at = tmp_path / "models" / "small"
    for _ in range(2):
        figures = orvane.build_model(str(at), small)
        assert figures["path"] == str(at)
        assert {k: figures[k] for k in ("used", "local_models", "global_rms")} == \
            {k: by_name[k] for k in ("used", "local_models", "global_rms")}
    assert os.listdir(tmp_path / "models") == ["small"]
    named = home / "Data" / "Small"
    assert sorted(p.name for p in at.iterdir()) == sorted(p.name for p in named.iterdir())
    for p in named.iterdir():
        assert (at / p.name).read_bytes() == p.read_bytes(), p.name
    rows = orvane.Model.open(at).estimate(valid_smiles[:300])
    assert rows == orvane.Model.open("Small").estimate(valid_smiles[:300])


@needs_data
def test_refined_values_are_those_of_the_command_line(home, model, tmp_path):
    """A model built with refine=True has the trees `orvane new --refine`
    trains; its results carry the refined values `orvane describe --model`
    prints (the answers' JSON underlies both this module and the server);
    a plain model's results carry none, and describe adds no column."""
    train = tmp_path / "train.sdf"
    train.write_text("".join(sd_records(TRAIN)[:400]))
    figures = orvane.build_model("Refined", train, refine=True)
    assert figures["refinement"]["trees"] > 0 and "refinement" not in orvane.build_model("Unrefined", train)
    other = tmp_path / "home"
    orvane_cmd("new", "Refined", train, "--refine", home=other)
    assert ((home / "Data" / "Refined" / "refine_trees").read_bytes() ==
            (other / "Data" / "Refined" / "refine_trees").read_bytes())
    query = tmp_path / "query.sdf"
    query.write_text("".join(sd_records(VALID)[:200]))
    results = orvane.Model.open("Refined").estimate_file(query)
    assert sum(r.refined is not None for r in results) > 190
    lines = orvane_cmd("describe", query, "--model", "Refined", home=home).split("\n")
    col = lines[0].split("\t").index("Refined")
    assert [line.split("\t")[col] for line in lines[1:] if line] == [
        "" if r.refined is None else "%.2f" % r.refined for r in results]
    assert all(r.refined is None and "refined" in r.to_dict() for r in model.estimate_file(query))
    plain = orvane_cmd("describe", query, "--model", "Ref", home=home).split("\n")[0].split("\t")
    assert "Refined" not in plain and plain[plain.index("OutsideRange") + 1] == "Term1"


@needs_data
def test_file_and_its_records_equal_orvane_use(home, model, tmp_path):
    """estimate_file rows, estimate() of the records as molfile blocks, and a
    table written with results= all say what `orvane use` says."""
    table = tmp_path / "use.xls"
    orvane_cmd("use", "Ref", VALID, table, home=home)
    rows = table_rows(table)
    done = []
    results = model.estimate_file(VALID, progress=done.append)
    assert_rows_match(results, rows)
    assert done == sorted(done) and done[-1] == len(rows)
    assert sum(r.measured is not None for r in results) > 2000
    blocks = model.estimate(sd_records(VALID))
    assert [r.to_dict() for r in blocks] == [r.to_dict() for r in results]
    written = tmp_path / "ours.xls"
    summary = model.estimate_file(VALID, results=written)
    assert written.read_bytes() == table.read_bytes()
    assert "Entries in SD-file:         %d" % len(rows) in summary


@needs_data
def test_smiles_list_equals_orvane_use_on_smiles_file(home, model, valid_smiles, tmp_path):
    smi = tmp_path / "valid.smi"
    smi.write_text("".join(s + "\n" for s in valid_smiles))
    table = tmp_path / "smi.xls"
    orvane_cmd("use", "Ref", smi, table, home=home)
    results = model.estimate(valid_smiles)
    assert_rows_match(results, table_rows(table))
    assert [r.smiles for r in results] == valid_smiles
    assert model.estimate_file(smi) == results


@needs_data
def test_rdkit_molecules_equal_orvane_use_on_their_sd_file(home, model, valid_smiles, tmp_path):
    Chem = pytest.importorskip("rdkit.Chem", reason="RDKit's Python module is not importable")
    mols = [m for m in (Chem.MolFromSmiles(s) for s in valid_smiles) if m is not None]
    for i, m in enumerate(mols):
        m.SetProp("_Name", "mol %d" % (i + 1))
    sdf = tmp_path / "rdkit.sdf"
    with Chem.SDWriter(str(sdf)) as w:
        for m in mols:
            w.write(m)
    table = tmp_path / "rdkit.xls"
    orvane_cmd("use", "Ref", sdf, table, home=home)
    results = model.estimate(mols)
    assert_rows_match(results, table_rows(table))
    assert results[0].name == "mol 1" and results[0].smiles == Chem.MolToSmiles(mols[0])


@needs_data
def test_four_threads_give_the_single_thread_rows(model, valid_smiles):
    alone = orvane.to_records(model.estimate(valid_smiles))
    got = [None] * 4

    def work(k):
        got[k] = orvane.to_records(model.estimate(valid_smiles))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(g == alone for g in got)


@needs_data
def test_one_thread_asked_for_is_one_thread_writing_a_table_too(model, valid_smiles, tmp_path):
    # The process's processor time over its wall time: about 1 on one thread
    # (the next chunk is read beside it), several when the work is shared out.
    def cpu_over_wall(call):
        t0, w0 = os.times(), time.monotonic()
        call()
        t1, w1 = os.times(), time.monotonic()
        return (t1.user + t1.system - t0.user - t0.system) / (w1 - w0)

    assert cpu_over_wall(lambda: model.estimate_file(VALID, results=tmp_path / "one.xls", threads=1)) < 1.6
    assert cpu_over_wall(lambda: model.estimate(valid_smiles, threads=1)) < 1.6


def interrupted_after(seconds, call):
    """Sends this process SIGINT after `seconds` while `call` runs; the time
    until KeyboardInterrupt came."""
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        timer.cancel()
        timer.join()
    return time.monotonic() - start - seconds


# How soon a stop must take: within 2 s, or 10 s under the sanitizers (every
# step there is several times slower; the calls stopped take minutes).
STOP_BOUND = 10.0 if os.environ.get("ORVANE_SANITIZE") == "ON" else 2.0


@needs_data
def test_ctrl_c_stops_a_long_estimate_a_build_and_a_validation(home, model, valid_smiles, tmp_path):
    # (205,400 SMILES: about 2 s on 15 cores; 41,080 could be done in 0.3 s)
    assert interrupted_after(0.3, lambda: model.estimate(valid_smiles * 100)) < STOP_BOUND
    assert model.estimate(valid_smiles[:3])[0].status == 0
    # The training file four times over: a build of the file alone can be
    # done within half a second (about 3 s for this one).
    long = tmp_path / "train4.sdf"
    long.write_bytes(Path(TRAIN).read_bytes() * 4)
    assert interrupted_after(0.5, lambda: orvane.build_model("Stopped", long)) < STOP_BOUND
    assert not (home / "Data" / "Stopped").exists()
    assert model.estimate(valid_smiles[:3])[0].status == 0
    # A cross-validation's folds run here: the fold being built stops too.
    assert interrupted_after(0.5, lambda: orvane.validate(long, folds=5)) < STOP_BOUND
    assert model.estimate(valid_smiles[:3])[0].status == 0


@needs_data
def test_bad_molecules_in_a_list_have_their_status(model):
    good = ["CCO", "c1ccccc1O", "CCCCCCCC(=O)O"]
    alone = model.estimate(good)
    # A byte outside printable ASCII refuses the SMILES, never giving the
    # molecule before it; None (a molecule RDKit could not make) is a row too.
    mixed = model.estimate([good[0], "C1CC(", good[1], "", "CC(=O)[O-]", good[2], "CC\u00d6", "CC\0O",
                            "CCN\u00a3", None])
    assert [r.status for r in mixed] == [0, 13, 0, 13, 8, 0, 13, 13, 13, 13]
    assert [r.entry for r in mixed] == [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]
    for r in mixed:
        if r.status:
            assert r.message.startswith("Error") and r.best is None and r.source is None
    assert [r.best for r in (mixed[0], mixed[2], mixed[5])] == [r.best for r in alone]
    assert model.estimate([]) == []


@needs_data
def test_results_are_the_json_lines_of_orvane_use(home, model, valid_smiles, tmp_path):
    """Every field of a result, its type too, is what the answers' JSON
    (here `orvane use --output jsonl`) says of the same molecule: refusals,
    charges, salts, isotopes, unknown elements, database molecules, with
    standardisation and without."""
    cases = valid_smiles[:40] + ["C1CC(", "CC(=O)[O-]", "CC(=O)[O-].[Na+]", "C[N+](C)(C)C", "Oc1ccccn1",
                                 "[13CH3]CCO", "CC[Pb](CC)(CC)CC", "[Na]Cl", "CCO", "c1ccccc1O"]
    smi = tmp_path / "cases.smi"
    smi.write_text("".join("%s\n" % c for c in cases))
    key = {"localModel": "local_model", "highLeverage": "high_leverage", "outsideRange": "outside_range",
           "unknownElements": "unknown_elements"}
    for standardize in (False, True):
        out = tmp_path / ("std.jsonl" if standardize else "plain.jsonl")
        orvane_cmd("use", "Ref", smi, out, *(["--standardize"] if standardize else []), home=home)
        lines = [json.loads(line) for line in out.read_text().splitlines()]
        results = [r.to_dict() for r in model.estimate(cases, standardize=standardize)]
        assert len(lines) == len(results) == len(cases)
        assert {r["status"] for r in results} >= {0, 8, 13} and any(r["database"] is not None for r in results)
        for line, r in zip(lines, results):
            want = {key.get(k, k): v for k, v in line.items() if k != "name"}
            got = {k: v for k, v in r.items() if k != "name" and (k != "refined" or "refined" in line)}
            assert got == want and [type(v) for v in got.values()] == [type(want[k]) for k in got], (got, want)


@needs_data
def test_elements_the_model_never_saw_are_named(model):
    lead, ethanol, bad = model.estimate(["CC[Pb](CC)(CC)CC", "CCO", "C1CC("])
    assert lead.unknown_elements == ["Pb"] and lead.formula == "C8H20Pb" and lead.best is not None
    assert ethanol.unknown_elements == [] and bad.unknown_elements is None
    assert lead.to_dict()["unknown_elements"] == ["Pb"]


@needs_data
def test_standardize_reads_both_pyridone_forms_and_salts_as_one(model):
    forms = ["Oc1ccccn1", "O=c1cccc[nH]1", "CC(=O)[O-].[Na+]", "CC(=O)O"]
    plain = model.estimate(forms)
    std = model.estimate(forms, standardize=True)
    assert plain[0].best != plain[1].best
    assert (std[0].best, std[0].global_, std[0].local) == (std[1].best, std[1].global_, std[1].local)
    assert "tautomer" in std[0].standardized and std[1].standardized == ""
    assert plain[2].status == 8 and "standardize" in plain[2].hint and plain[2].standardized is None
    assert std[2].status == 0 and std[2].hint is None and std[2].best == std[3].best
    assert plain[3].hint is None
    # A quaternary ammonium stays charged when standardised: no hint.
    quat = model.estimate(["C[N+](C)(C)C"])[0]
    assert quat.status == 8 and quat.hint is None, quat


@needs_data
def test_the_hint_of_rdkit_molecules_only_where_standardising_reads_them(model):
    Chem = pytest.importorskip("rdkit.Chem", reason="RDKit's Python module is not importable")
    quat, salt = model.estimate([Chem.MolFromSmiles(s) for s in ("C[N+](C)(C)C", "CC(=O)[O-].[Na+]")])
    assert quat.status == 8 and quat.hint is None, quat
    assert salt.status == 8 and "standardize" in salt.hint, salt


@needs_data
def test_explain_adds_up_to_the_estimate(model):
    for smiles in ("CCCCCCCC(=O)O", "Clc1ccc(Cl)cc1", "Oc1ccccn1"):
        x = model.explain(smiles)
        r = model.estimate([smiles])[0]
        assert (x["best"], x["global"], x["local"], x["source"]) == (r.best, r.global_, r.local, r.source)
        assert abs(x["global_intercept"] + sum(t["global"] for t in x["terms"]) - r.global_) < 0.01
        if r.local is not None:
            assert abs(x["local_intercept"] + sum(t["local"] for t in x["terms"]) - r.local) < 0.01
        shares = [abs(t["local"] if r.local is not None else t["global"]) for t in x["terms"]]
        assert shares == sorted(shares, reverse=True) and all(t["label"] for t in x["terms"])
    with pytest.raises(orvane.Error):
        model.explain("C1CC(")


@needs_data
def test_explained_terms_name_the_atoms_they_matched(model):
    """The atoms are numbered as the SMILES writes them, a hydrogen drawn
    first included; a path count has none. The API gives the same."""
    for smiles, entry, atoms in (("[H]OC(=O)CCC", "carboxylic acid", [1, 2, 3]),
                                 ("[O-][N+](=O)c1ccccc1", "aromatic nitro", [0, 1, 2])):
        terms = {t["label"]: t["atoms"] for t in model.explain(smiles)["terms"]}
        assert terms[entry] == atoms
        assert all(a == [] for label, a in terms.items() if label.startswith(("atoms ", "paths ")))
    # An RDKit Mol: its own atom numbers, its explicit hydrogen first included.
    chem = pytest.importorskip("rdkit.Chem")
    params = chem.SmilesParserParams()
    params.removeHs = False
    mol = chem.MolFromSmiles("[H]OC(=O)CCC", params)
    assert mol.GetAtomWithIdx(0).GetSymbol() == "H"
    terms = {t["label"]: t["atoms"] for t in model.explain(mol)["terms"]}
    assert terms["carboxylic acid"] == [1, 2, 3]


@needs_data
def test_neighbours_are_the_nearest_database_molecules(model):
    near = model.neighbours("CCCCCCCC(=O)O", 3)
    assert [n["smiles"] for n in near][0] == "CCCCCCCC(=O)O" and near[0]["distance"] == 0
    assert near[0]["measured"] == model.estimate(["CCCCCCCC(=O)O"])[0].database
    # The name of its training record: the title line of the record whose
    # SMILES item it is.
    records = TRAIN.read_text(errors="replace").split("$$$$\n")
    titles = [r.split("\n", 1)[0] for r in records if re.search(r"(?m)^>\s*<SMILES>[^\n]*\nCCCCCCCC\(=O\)O\n", r)]
    assert near[0]["name"] in titles and all(n["name"] for n in near)
    assert [n["distance"] for n in near] == sorted(n["distance"] for n in near) and len(near) == 3
    assert len(model.neighbours("c1ccccc1O")) == 5
    with pytest.raises(ValueError):
        model.neighbours("CCO", 0)


@needs_data
def test_rdkit_molecules_none_unwritable_explicit_hydrogens_and_measured_values(model, valid_smiles):
    """A list of RDKit molecules as notebooks make them: None for what RDKit
    could not read and a molecule RDKit cannot write get a status row, the
    others are estimated; explicit hydrogens change neither the estimate nor
    the SMILES; a LOGKOW property is the measured value, as the data item of
    the SD record is."""
    Chem = pytest.importorskip("rdkit.Chem", reason="RDKit's Python module is not importable")
    plain = [Chem.MolFromSmiles(s) for s in ("CCO", "c1ccccc1O", "OC(=O)c1ccccc1")]
    unkekulisable = Chem.MolFromSmiles("c1cccc1", sanitize=False)
    results = model.estimate([plain[0], None, unkekulisable, Chem.AddHs(plain[1]), plain[2]])
    assert [r.status for r in results] == [0, 13, 13, 0, 0]
    assert results[1].message == results[2].message == model.estimate(["C1CC("])[0].message
    assert results[3].smiles == "Oc1ccccc1" and results[3].to_dict() == dict(
        model.estimate([plain[1]])[0].to_dict(), entry=4)
    # The validation file through RDKit, with its LOGKOW properties.
    mols = list(Chem.SDMolSupplier(str(VALID)))
    rows = model.estimate_file(VALID)
    got = model.estimate(mols)
    assert [r.status == 13 for r, m in zip(got, mols) if m is None] == [True] * mols.count(None)
    pairs = [(r.measured, row.measured) for r, row, m in zip(got, rows, mols) if m is not None]
    assert all(a == b for a, b in pairs) and sum(a is not None for a, _ in pairs) > 2000


@needs_data
def test_results_compare_pickle_and_copy(model):
    import copy
    import pickle
    results = model.estimate(["CCO", "C1CC(", "c1ccccc1O"])
    assert results[0] != "CCO" and not (results[0] == None) and results[0] != results[2]  # noqa: E711
    assert (results[0] == 1) is False
    for again in (pickle.loads(pickle.dumps(results)), copy.deepcopy(results)):
        assert again == results and [r.to_dict() for r in again] == [r.to_dict() for r in results]
        assert again[0] is not results[0] and again[0].global_value == results[0].global_


@needs_data
def test_paths_as_bytes_work_as_str(home, model):
    assert orvane.Model.open(b"Ref").molecules == model.molecules
    assert model.estimate_file(os.fsencode(VALID)) == model.estimate_file(str(VALID))


@needs_data
def test_a_call_from_a_progress_function_is_refused_at_once(home, model, valid_smiles, tmp_path):
    """Inside a progress function the call holds the run lock: another call
    from there (a table, an estimate, a build) raises at once instead of
    waiting for ever or failing in the lock."""
    smi = tmp_path / "few.smi"
    smi.write_text("".join(s + "\n" for s in valid_smiles[:50]))
    calls = [
        lambda: model.estimate_file(smi, progress=lambda done: model.estimate_file(smi, results=tmp_path / "x.xls")),
        lambda: model.estimate_file(smi, progress=lambda done: model.estimate(["CCO"])),
        lambda: orvane.build_model("Inner", TRAIN, progress=lambda stage: model.estimate(["CCO"])),
    ]
    for call in calls:
        outcome = []

        def run():
            try:
                call()
                outcome.append(None)
            except Exception as e:  # noqa: BLE001 - what the call raised is the outcome
                outcome.append(e)

        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        worker.join(60)
        assert not worker.is_alive(), "the call waits for ever"
        assert isinstance(outcome[0], RuntimeError) and "progress function" in str(outcome[0]), outcome
    assert not (home / "Data" / "Inner").exists()
    assert model.estimate(["CCO"])[0].status == 0


@needs_data
def test_wrong_arguments_raise_type_and_value_errors(model):
    cases = [
        (TypeError, lambda: model.estimate("CCO")),
        (TypeError, lambda: model.estimate(42)),
        (TypeError, lambda: model.estimate(["CCO", 42])),
        (TypeError, lambda: model.estimate(["CCO", b"CCO"])),
        (TypeError, lambda: model.estimate_file(3.5)),
        (TypeError, lambda: orvane.to_records(["CCO"])),
        (ValueError, lambda: model.estimate_file(VALID, format="xls")),
        (ValueError, lambda: orvane.Model.open("Global")),
        (ValueError, lambda: orvane.Model.open("Ref", dimension="4")),
        (ValueError, lambda: orvane.validate(VALID, folds=1)),
    ]
    for error, call in cases:
        with pytest.raises(error):
            call()
    # Several SD records in one string would give only the first; a lone
    # surrogate is no text a molecule can be read from. Each names its item.
    two = "".join(sd_records(VALID)[:2])
    for items, text in [(["CCO", two], "molecule 2 holds 2 records"),
                        (["CCO", "CCO", "CC\ud800O"], "molecule 3: ")]:
        with pytest.raises(ValueError, match=text):
            model.estimate(items)


@needs_data
def test_failures_raise_orvane_error_with_code(home, model, tmp_path):
    shutil.copytree(home / "Data" / "Ref", tmp_path / "Damaged")
    loadings = next((tmp_path / "Damaged").glob("p_*"))
    loadings.write_bytes(loadings.read_bytes()[:40])
    headerless = tmp_path / "no-smiles.csv"
    headerless.write_text("name,value\na,1\n")
    cases = [
        (72, lambda: orvane.Model.open("NoSuchModel")),
        (72, lambda: orvane.Model.open(tmp_path / "NoModel")),
        (103, lambda: orvane.Model.open(tmp_path / "Damaged")),
        (71, lambda: model.estimate_file(tmp_path / "missing.sdf")),
        (71, lambda: model.estimate_file(tmp_path / "unknown.xyz")),
        (13, lambda: model.estimate_file(headerless)),
        (39, lambda: model.estimate_file(tmp_path / "empty.smi")),
    ]
    (tmp_path / "empty.smi").write_text("\n")
    for code, call in cases:
        with pytest.raises(orvane.Error) as e:
            call()
        assert e.value.code == code and e.value.message, e.value
        assert isinstance(e.value, Exception)
    with pytest.raises(orvane.Error) as e:
        orvane.Model.open("NoSuchModel")
    assert e.value.message == "no model NoSuchModel (no model in %s/)" % (home / "Data" / "NoSuchModel")


@needs_data
def test_build_model_refuses_values_no_measurement_has(home, tmp_path):
    """A table value or an SD data item beyond -100..100, or no number at all,
    stops the build with code 44 and the entry named; no model is left."""
    smiles = smiles_items(TRAIN)[:200]
    records = sd_records(TRAIN)[:200]
    name3 = records[2].split("\n", 1)[0]
    table = tmp_path / "t.csv"
    sdf = tmp_path / "t.sdf"
    for value in ["1e5", "-100.5", "nan", "inf"]:
        table.write_text("SMILES,Name,LOGKOW\n" + "".join(
            "%s,m%d,%s\n" % (s, i + 1, value if i == 2 else "1.5") for i, s in enumerate(smiles)))
        sdf.write_text("".join(re.sub(r"(<LOGKOW>[^\n]*\n)[^\n]*", r"\g<1>" + value, r, count=1) if i == 2 else r
                               for i, r in enumerate(records)))
        for path, name in [(table, "m3"), (sdf, name3)]:
            with pytest.raises(orvane.Error) as e:
                orvane.build_model("Bad", path)
            assert e.value.code == 44, (value, path.name)
            assert "entry 3 (%s)" % name in e.value.message, e.value.message
    assert not (home / "Data" / "Bad" / "t_pls_2s").exists()


@needs_data
def test_validate_equals_orvane_validate(home, tmp_path):
    """The figures equal those the command prints for the same small file."""
    small = tmp_path / "small.sdf"
    small.write_text("".join(sd_records(TRAIN)[:300]))
    out = orvane_cmd("validate", small, "--folds", "3", "--out", tmp_path / "cmd", home=home)
    figures = orvane.validate(small, folds=3, out=tmp_path / "ours")
    assert (tmp_path / "ours" / "small_cv.xls").read_bytes() == (tmp_path / "cmd" / "small_cv.xls").read_bytes()
    assert re.search(r"(?m)^Records:\s+%d$" % figures["records"], out)
    assert re.search(r"(?m)^Estimated:\s+%d " % figures["estimated"], out)
    for cls in ("all", "database", "local", "global"):
        line = re.search(r"(?m)^%s\s+(\d+)\s+\S+\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)$" % cls, out).groups()
        f = figures[cls]
        ours = (str(f["estimated"]), str(f["n"])) + tuple("-" if f[k] is None else "%.3f" % f[k]
                                                          for k in ("rmse", "mae", "r2"))
        assert line == ours, cls
    assert figures["records"] == 300 and figures["all"]["n"] > 200
    # The file gzip-compressed is split as the plain one: the same figures and table.
    packed = tmp_path / "small.sdf.gz"
    packed.write_bytes(gzip.compress(small.read_bytes()))
    assert orvane.validate(packed, folds=3, out=tmp_path / "packed") == {**figures, "table": str(
        tmp_path / "packed" / "small_cv.xls"), "plot": str(tmp_path / "packed" / "small_cv.svg")}
    assert (tmp_path / "packed" / "small_cv.xls").read_bytes() == (tmp_path / "ours" / "small_cv.xls").read_bytes()


@needs_data
def test_validate_refuses_too_few_records(tmp_path):
    """In the module's own process, a file too small for its folds fails
    before any fold is built, with the command's message and the core's code."""
    few = tmp_path / "few.sdf"
    few.write_text("".join(sd_records(TRAIN)[:40]))
    with pytest.raises(orvane.Error) as e:
        orvane.validate(few, folds=2)
    assert e.value.code == 46, e.value
    assert "with 2 folds the smallest training part has 20, at least 32 are needed" in e.value.message


@needs_data
def test_rdkit_molecules_equal_their_molfile_blocks(model):
    """An RDKit Mol goes into the record without a molfile block in between:
    every field of its result is that of its block given as text (with its
    LOGKOW), for molecules of the validation file, with hydrogens drawn as
    atoms, charged, labelled and drawn with stereo; its SMILES is RDKit's
    without the hydrogen atoms."""
    Chem = pytest.importorskip("rdkit.Chem", reason="RDKit's Python module is not importable")
    mols = [m for m in Chem.SDMolSupplier(str(VALID)) if m is not None][::9]
    mols += [Chem.AddHs(m) for m in mols[::4]]
    mols += [Chem.MolFromSmiles(s) for s in ("C[N+](=O)[O-]", "CC(=O)[O-]", "[NH4+]", "c1cc[n+]([O-])cc1",
                                              "C[S+](C)[O-]", "F[C@H](Cl)Br", "[2H]C([2H])([2H])Cl", "*C")]
    mols.append(Chem.MolFromSmiles("C1=CC=CC=C1O", sanitize=False))
    assert len(mols) > 250

    def block(m):
        item = "> <LOGKOW>\n%s\n\n" % m.GetProp("LOGKOW") if m.HasProp("LOGKOW") else ""
        return Chem.MolToMolBlock(m) + item + "$$$$\n"

    direct, detour = model.estimate(mols), model.estimate([block(m) for m in mols])
    for a, b, m in zip(direct, detour, mols):
        assert dict(a.to_dict(), smiles=None) == dict(b.to_dict(), smiles=None)
        assert a.smiles == Chem.MolToSmiles(Chem.RemoveHs(m))
    assert sum(r.status == 0 for r in direct) > 200
