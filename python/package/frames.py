"""Estimates as pandas DataFrames with fixed column types, for any engine
that hands out pandas partitions (Dask, Spark's mapInPandas, Ray Data's
map_batches): orvane.estimate_frame."""

import math

import numpy as np
import pandas as pd

import orvane

# The fields of the API in their order, with the type each column has in
# every frame: floats with NaN, integer status and entry, nullable integers
# and booleans where a value may be missing, strings with <NA> for none.
COLUMNS = (
    ("entry", "int64"),
    ("name", "string"),
    ("smiles", "string"),
    ("status", "int64"),
    ("message", "string"),
    ("formula", "string"),
    ("best", "float64"),
    ("global", "float64"),
    ("local", "float64"),
    ("local_model", "Int64"),
    ("database", "float64"),
    ("source", "string"),
    ("acids", "Int64"),
    ("bases", "Int64"),
    ("isotopes", "Int64"),
    ("leverage", "float64"),
    ("high_leverage", "boolean"),
    ("outside_range", "boolean"),
    ("refined", "float64"),
    ("unknown_elements", "object"),
    ("measured", "float64"),
    ("text", "string"),
    ("standardized", "string"),
    ("hint", "string"),
)


def model_of(model):
    """An opened model, or the model of a name or path opened once per process."""
    if isinstance(model, orvane.Model):
        return model
    if isinstance(model, (str, bytes)) or hasattr(model, "__fspath__"):
        return orvane.Model.cached(model)
    raise TypeError("model must be an orvane.Model, a model name or a path, not %s" % type(model).__name__)


def _column(values, dtype):
    if dtype == "float64":
        return np.array([math.nan if v is None else v for v in values], dtype="float64")
    if dtype == "int64":
        return np.array(values, dtype="int64")
    if dtype == "object":  # lists, one per row
        out = np.empty(len(values), dtype=object)
        for i, v in enumerate(values):
            out[i] = v
        return out
    return pd.array(values, dtype=dtype)


def frame_of(results, index=None):
    """The Results of estimate() or estimate_file() as a frame of COLUMNS."""
    records = orvane.to_records(results)
    data = {name: _column([r.get(name) for r in records], dtype) for name, dtype in COLUMNS}
    return pd.DataFrame(data, index=index, columns=[name for name, _ in COLUMNS])


def empty_frame(index=None):
    """A frame of COLUMNS without rows (the meta of lazy engines)."""
    return frame_of([], index=index if index is not None else pd.RangeIndex(0))


def _molecule(value):
    if value is None or (isinstance(value, float) and math.isnan(value)) or value is pd.NA:
        return None
    return value


def estimate_frame(df, model, smiles_column="smiles", name_column=None, standardize=False, threads=1,
                   first_entry=1):
    """Estimates the molecules of df[smiles_column] (SMILES strings, molfile
    blocks or RDKit Mols; None, NaN or <NA> is a molecule that cannot be
    read, with its status) and returns a frame with df's index and the
    fields of the API as columns of fixed types (see COLUMNS). name_column
    gives the names; entries are numbered from first_entry, so that
    partitions of one input are numbered through it. model: an
    orvane.Model, or a name or path opened once per process."""
    model = model_of(model)
    if smiles_column not in df.columns:
        raise KeyError("no column %r among %s" % (smiles_column, list(df.columns)))
    molecules = [_molecule(v) for v in df[smiles_column].tolist()]
    results = model.estimate(molecules, threads=threads, standardize=standardize, first_entry=first_entry)
    out = frame_of(results, index=df.index)
    if name_column is not None:
        names = df[name_column]
        out["name"] = pd.array(["" if _molecule(v) is None else str(v) for v in names.tolist()], dtype="string")
    return out
