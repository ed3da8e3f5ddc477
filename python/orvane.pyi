"""Estimates of log Kow for uncharged organic molecules.

    import orvane
    model = orvane.Model.open("Demo")          # a model of $ORVANE_HOME/Data
    rows = model.estimate(["CCO", "c1ccccc1O"])
    pandas.DataFrame(orvane.to_records(rows))

Models are found in $ORVANE_HOME/Data (default: ~/.local/share/orvane/Data).
"""

import os
from typing import Any, Callable, Dict, Iterable, List, Optional, Union

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A SMILES string, a molfile block (text with line feeds), an RDKit Mol, or
# None (a molecule that could not be made; its row has status 13).
Molecule = Any

# The version of the build, as `orvane --version` and /api/version give it.
__version__: str

class Error(Exception):
    """A failure of the system: .message is its text, .code its number
    (the error codes of the core)."""

    message: str
    code: int
    def __init__(self, message: str, code: int = 0) -> None: ...

class Result:
    """What the model says of one molecule: the fields of the JSON API's
    answers. The values of log Kow have the two decimals of the results
    table, leverage four significant digits; a molecule that failed has
    status != 0, its message, and None for the values. Results compare equal
    field by field, and pickle (multiprocessing, joblib, copy.deepcopy)."""

    def __eq__(self, other: object) -> bool: ...

    @property
    def entry(self) -> int:
        """Number of the molecule in the input, from 1."""
    @property
    def name(self) -> str:
        """Name of the molecule as read."""
    @property
    def smiles(self) -> str:
        """The SMILES it was given as (an SD record's data item SMILES); may be empty."""
    @property
    def status(self) -> int:
        """0, or the code that stopped this molecule."""
    @property
    def message(self) -> str:
        """The code's message; empty when status is 0."""
    @property
    def formula(self) -> str:
        """Molecular formula."""
    @property
    def best(self) -> Optional[float]:
        """The estimate: the database value, else the local, else the global one."""
    @property
    def global_(self) -> Optional[float]:
        """The global model's value."""
    @property
    def global_value(self) -> Optional[float]:
        """The global model's value (the same as global_)."""
    @property
    def local(self) -> Optional[float]:
        """The local model's value, None when no local model applies."""
    @property
    def local_model(self) -> Optional[int]:
        """Number of the local model that applies, None when none does."""
    @property
    def database(self) -> Optional[float]:
        """Measured value of the identical molecule of the model's database, or None."""
    @property
    def source(self) -> Optional[str]:
        """Where best comes from: 'database', 'local', 'global', or None on error."""
    @property
    def acids(self) -> Optional[int]:
        """Acid groups found (a warning)."""
    @property
    def bases(self) -> Optional[int]:
        """Base groups found (a warning)."""
    @property
    def isotopes(self) -> Optional[int]:
        """Isotope-labelled centres (a warning)."""
    @property
    def leverage(self) -> Optional[float]:
        """Leverage in the global regression's score space; above the model's
        leverage_limit the molecule lies outside the model's domain. None on
        error or when the model has no leverages. A database value keeps its
        leverage, yet it is the measured value."""
    @property
    def high_leverage(self) -> Optional[bool]:
        """True when leverage is above the model's leverage_limit, nothing
        more; None when leverage is None."""
    @property
    def outside_range(self) -> Optional[bool]:
        """True when best lies outside the range of the model's measured values."""
    @property
    def refined(self) -> Optional[float]:
        """The refined value of a model built with refine=True: best corrected
        by the model's trees, within the range of its measured values (a
        database value stays the measured one); None for any other model or
        on error."""
    @property
    def unknown_elements(self) -> Optional[List[str]]:
        """Symbols of the molecule's elements that none of the model's
        molecules holds (empty when none; None on error): the molecule then
        lies outside the model's domain, whatever its leverage."""
    @property
    def measured(self) -> Optional[float]:
        """The measured value the input carried (its LOGKOW data item, column
        or, for an RDKit Mol, property), or None."""
    @property
    def text(self) -> str:
        """The result text marked up for a web page, or the message on error."""
    @property
    def standardized(self) -> Optional[str]:
        """With standardize=True, what standardisation changed ('' nothing);
        None without it."""
    @property
    def hint(self) -> Optional[str]:
        """For a molecule refused as several fragments or as charged without
        standardize=True that standardisation reads (a quaternary ammonium,
        which stays charged, gets none), the word that standardisation
        handles it; else None."""
    def to_dict(self) -> Dict[str, Any]:
        """The fields as a plain dict (keys as in to_records)."""

class Model:
    """An opened model: immutable, shared by any number of threads."""

    @staticmethod
    def open(name_or_path: PathLike, dimension: str = "2", method: str = "l") -> "Model":
        """Opens the model NAME of $ORVANE_HOME/Data, or the model directory at
        a path (anything with a '/'). dimension and method as the model was
        built. Raises Error for a missing or damaged model, ValueError for a
        name that cannot name a model."""
    @staticmethod
    def cached(name_or_path: PathLike, dimension: str = "2", method: str = "l") -> "Model":
        """The model as open() opens it, opened once per process and kept;
        a pickled Model (its directory and options) comes back through it,
        so a model can be sent to the workers of any engine."""
    @staticmethod
    def cache_info() -> Dict[str, int]:
        """models: the models this process keeps; opens: how often it opened one."""
    @property
    def name(self) -> str: ...
    @property
    def path(self) -> str:
        """The model's directory."""
    @property
    def molecules(self) -> int:
        """Molecules of the model's database."""
    @property
    def clusters(self) -> int: ...
    @property
    def local_models(self) -> int:
        """Local models (one per cluster)."""
    @property
    def min_value(self) -> float:
        """Smallest measured value of the model's molecules."""
    @property
    def max_value(self) -> float:
        """Largest measured value of the model's molecules."""
    @property
    def leverage_limit(self) -> Optional[float]:
        """Leverage (3p/n of the global regression) above which an estimate
        lies outside the model's domain; None when the model has no
        leverages."""
    @property
    def dimension(self) -> str: ...
    @property
    def method(self) -> str: ...
    def estimate(self, molecules: Iterable[Molecule], *, threads: int = 0,
                 standardize: bool = False, first_entry: int = 1) -> List[Result]:
        """Estimates each molecule of a list of SMILES strings, molfile blocks
        or RDKit Mol objects; one Result per molecule, in order. A molecule
        that cannot be read (a bad SMILES, None, an RDKit Mol the toolkit
        cannot write) has its status and message; the others are estimated.
        An RDKit Mol's LOGKOW property is its measured value. TypeError for
        an item of another type, ValueError for a string of several SD
        records or one that is no valid Unicode. The interpreter lock is let
        go meanwhile; Ctrl-C stops the call. A call from inside a progress
        function of another call raises RuntimeError."""
    def explain(self, molecule: Any, *, standardize: bool = False) -> Dict[str, Any]:
        """The estimate of one molecule (a SMILES, a molfile block or an RDKit
        Mol) taken apart: a dict of best, source, global, local, local_model,
        global_intercept, local_intercept (None without a local model) and
        terms, one dict per descriptor column of the molecule (label, column,
        count, global, local), largest share of the value given first; the
        intercept and the shares add up to the global and the local values.
        Raises Error for a molecule that cannot be estimated."""
    def neighbours(self, molecule: Any, k: int = 5, *, standardize: bool = False) -> List[Dict[str, Any]]:
        """The k (1 to 50) molecules of the model's database nearest to one
        molecule in the space of its estimate, nearest first: for a local
        value among the cluster of its local model, in that model's scores
        (fewer than k when it holds fewer), else in the model's global scores. Dicts
        of molecule (its number in the database, from 1), smiles (written from
        the stored structure), formula, measured, distance, name (its training
        record's; None for a model built before names were kept) and
        local_model (None: the global scores). A database molecule is at
        distance 0 from itself. Raises Error for a
        molecule that cannot be estimated."""
    def estimate_file(self, path: PathLike, *, format: Optional[str] = None,
                      smiles_column: Optional[str] = None, name_column: Optional[str] = None,
                      standardize: bool = False, threads: int = 0,
                      progress: Optional[Callable[[int], Any]] = None,
                      results: Optional[PathLike] = None, delimiter: str = "Tab",
                      ranking: bool = False, first_entry: int = 1) -> Union[List[Result], str]:
        """Estimates every molecule of a file (SD, SMILES list, CSV or TSV
        table, each maybe .gz; format overrides the file name), read 1,000
        molecules at a time; progress(done) after each 1,000. Returns the Results, or with
        results=PATH writes the results file as `orvane use` does (by its
        name the table, or .csv, .sdf, .json, .jsonl, each maybe .gz, with
        every field of the JSON API) and returns the run's summary."""

def to_records(results: Iterable[Result]) -> List[Dict[str, Any]]:
    """Plain dicts of results (keys entry, name, smiles, status, message,
    formula, best, global, local, local_model, database, source, acids,
    bases, isotopes, leverage, high_leverage, outside_range, unknown_elements,
    measured, text),
    for pandas.DataFrame."""

def build_model(name: PathLike, path: PathLike, keyword: str = "LOGKOW", *,
                format: Optional[str] = None, smiles_column: Optional[str] = None,
                name_column: Optional[str] = None, standardize: bool = False,
                dimension: str = "2", method: str = "l", database: Optional[str] = None,
                refine: bool = False,
                progress: Optional[Callable[[str], Any]] = None) -> Dict[str, Any]:
    """Builds the model NAME ($ORVANE_HOME/Data/NAME, or a directory path)
    from the molecules of PATH whose data item or column KEYWORD holds a
    measured log Kow, as `orvane new`; progress(stage) gets the stage
    messages. Returns the figures: model, path, entries, with_values, used,
    local_models, global_rms, global_max, local_rms, local_max, text; with
    refine=True the model also gets its refinement (results then carry
    refined) and the figures its 'refinement': trees, molecules, best_rmse,
    best_mae (out of fold), held, held_best_rmse, held_refined_rmse."""

def validate(path: PathLike, folds: int = 5, keyword: str = "LOGKOW", *,
             format: Optional[str] = None, smiles_column: Optional[str] = None,
             name_column: Optional[str] = None, standardize: bool = False,
             out: Optional[PathLike] = None) -> Dict[str, Any]:
    """Cross-validates as `orvane validate` (record i in fold i mod folds).
    Returns folds, records, estimated, not_estimated, unmeasured, and for
    'all', 'database', 'local' and 'global' a dict of estimated, coverage,
    n, rmse, mae and r2 (None where undefined); with out=DIR also the paths
    of the held-out table and the plot kept there."""

def count_records(path: PathLike, *, format: Optional[str] = None,
                  smiles_column: Optional[str] = None, name_column: Optional[str] = None) -> int:
    """The records of a file as estimate_file counts its entries; a compressed
    file cut short raises orvane.Error (code 50), as estimate_file does."""

def estimate_frame(df: Any, model: Union["Model", PathLike], smiles_column: str = "smiles",
                   name_column: Optional[str] = None, standardize: bool = False, threads: int = 1,
                   first_entry: int = 1) -> Any:
    """A pandas DataFrame of the estimates of df[smiles_column], with df's
    index and the fields of to_records as columns of fixed types: int64
    entry and status, float64 values with NaN, nullable Int64 local_model,
    acids, bases, isotopes, nullable boolean high_leverage and
    outside_range, string texts. Entries numbered from first_entry. model:
    a Model, or a name or path opened once per process (Model.cached).
    Imports pandas (orvane.frames) when first used; orvane.dask holds
    estimate(ddf, model, ...) and estimate_files(client, paths, model,
    out_dir, ...)."""

def home() -> str:
    """The working directory whose Data/ holds the models ($ORVANE_HOME)."""
