// orvane.Model: a model opened once (by name or path, or through the cache
// of the process for unpickled models), its facts, and its methods, whose
// work is done in Estimate.cpp and Files.cpp.
#include <string>

#include "Module.h"
#include "control/Settings.h"
#include "server/Backend.h"

namespace orvanepy {

namespace {

// The model as GET /api/models lists it.
Json ModelJson(const PyModel &m) {
  // The model's facts go into the server's own record and through ModelToJson, so the attributes
  // read from here get the same rounding and the same null as a served answer. One local model
  // belongs to each cluster, so the cluster count fills both fields.
  ServedModel s;
  s.name = m.name;
  s.molecules = m.info.molecules;
  s.clusters = m.info.clusters;
  s.localModels = m.info.clusters;
  s.minValue = m.info.minValue;
  s.maxValue = m.info.maxValue;
  s.leverageLimit = m.info.leverageLimit;
  return ModelToJson(s);
}

}  // namespace

// The directory of a model name: a plain name is a model of home/Data, a
// path (anything with a '/') a directory of its own.
std::string ModelDirOf(const std::string &nameOrPath, bool *isPath) {
  *isPath = nameOrPath.find('/') != std::string::npos;
  std::string dir;
  if (*isPath) {
    // Closing slashes are dropped so that "/x/m" and "/x/m/" name one directory and later give one
    // cache key. The size test in the loop keeps a lone "/" from becoming empty.
    dir = Absolute(nameOrPath);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  } else {
    // Stays null when the check gives no reason; the message then falls back to a general text.
    const char *why = nullptr;
    if (CheckModelName(nameOrPath.c_str(), &why) != kOk)
      throw py::value_error("model name '" + nameOrPath + "': " + (why ? why : "not a model name"));
    dir = Home() + "/Data/" + nameOrPath;
  }
  // Leaves room for the '/' that callers append and for a terminating zero: the longest directory
  // let through has kFileNameLen - 3 characters.
  if (dir.size() + 2 >= kFileNameLen) throw py::value_error("model directory too long: " + dir);
  return dir;
}

// Whole strings are compared, so "", "22" or "L" is refused with a ValueError before the first
// character is taken as the option.
ModelOptions OptionsOf(const std::string &dimension, const std::string &method) {
  if (dimension != "2" && dimension != "3") throw py::value_error("dimension must be '2' or '3'");
  if (method != "l" && method != "a") throw py::value_error("method must be 'l' or 'a'");
  ModelOptions o;
  o.dimension = dimension[0];
  o.method = method[0];
  return o;
}

namespace {

// Entered with the interpreter lock held. Arguments are turned into C++ strings and checked first,
// so a bad name or option raises before the core is asked to open anything.
PyModel OpenPyModel(const py::object &nameOrPath, const std::string &dimension, const std::string &method) {
  const std::string given = PathArg(nameOrPath);
  const ModelOptions options = OptionsOf(dimension, method);
  bool isPath = false;
  const std::string dir = ModelDirOf(given, &isPath) + "/";
  const std::string libraries = Home() + "/Data/Global/";
  // Declared outside the block below because the model and the code are needed after the
  // interpreter lock has been taken back.
  const Model *m = nullptr;
  ErrCode err;
  {
    // Other Python threads run during the open. Only C++ strings and the options are used inside,
    // no Python object, and the end of the block takes the lock back before an error is raised.
    py::gil_scoped_release release;
    err = OpenModel(dir.c_str(), libraries.c_str(), options, &m);
  }
  // No model there: said as `orvane describe --model` says it.
  if (err == kErrOpenMatrix) Fail(err, "no model " + given + " (no model in " + dir + ")");
  if (err != kOk) Fail(err, "model " + given + ": " + MessageOf(err));
  PyModel out;
  // Copies of a PyModel share this one Model, and the last of them to go frees it with FreeModel.
  // Ownership is taken only here, after the open has succeeded.
  out.model.reset(m, [](const Model *p) { FreeModel(p); });
  // A path's name is its last component.
  const std::string bare = dir.substr(0, dir.size() - 1);
  // For the directory "/data/m/" the bare form is "/data/m", its last '/' is at 5, and the name is
  // what follows from 6: "m".
  out.name = isPath ? bare.substr(bare.find_last_of('/') + 1) : given;
  out.dir = dir;
  // The facts are copied out once; the attributes, the pickle and the repr read this copy, not the
  // model.
  GetModelInfo(m, &out.info);
  return out;
}

// ---- Models by reference -----------------------------------------------------
//
// A model goes to other processes (the workers of a cluster) as its
// directory and options; each process opens it once and keeps it for the
// calls that follow.

struct ModelCache {
  // Guards both fields below, and is held through a whole open.
  std::mutex mutex;
  std::map<std::string, PyModel> models;  // by directory and options
  // Counts only opens made through the cache that succeeded; Model.open does not add to it.
  long opens = 0;
};

// The cache is never destroyed, so it holds a reference to each of its models until the process
// ends, even when Python has dropped its own.
ModelCache &Cache() {
  static ModelCache *cache = new ModelCache;  // kept for the life of the process
  return *cache;
}

// Looks the model up and opens it on a miss, all under the cache's mutex, so threads asking for
// the same model at once open it a single time. Requests for other models queue behind that open
// too.
PyModel CachedPyModel(const py::object &nameOrPath, const std::string &dimension, const std::string &method) {
  bool isPath = false;
  // With home "/h", the name "Demo" and the options "2" and "l" give "/h/Data/Demo/ 2l", and the
  // path "/h/Data/Demo" gives the same key. The options are not checked yet: a bad one finds no
  // entry and is refused by OpenPyModel.
  const std::string key = ModelDirOf(PathArg(nameOrPath), &isPath) + "/ " + dimension + method;
  ModelCache &cache = Cache();
  // The lock is taken with the interpreter lock let go, and an open lets it
  // go again: another thread asking meanwhile waits here, not for the open.
  py::gil_scoped_release release;
  // Waiting here with the interpreter lock held could block for ever: the thread that owns the
  // mutex needs the interpreter lock back to finish its open. The three guards are undone in
  // reverse order, so the mutex is also released without the interpreter lock.
  std::lock_guard<std::mutex> lock(cache.mutex);
  py::gil_scoped_acquire acquire;
  auto found = cache.models.find(key);
  // A copy of the entry, which shares the opened Model with it.
  if (found != cache.models.end()) return found->second;
  // A failed open throws from here before anything is counted or stored, so the next call tries
  // again.
  PyModel opened = OpenPyModel(nameOrPath, dimension, method);
  cache.opens++;
  cache.models.emplace(key, opened);
  return opened;
}

}  // namespace

// No constructor is bound, so Python gets a Model only from open, cached or unpickling. Arguments
// are paired with the C++ parameters by position, so each py::arg list must keep the order of its
// function's declaration in Module.h.
void BindModel(py::module_ &mod) {
  py::class_<PyModel> model(mod, "Model",
                            "An opened model: immutable, shared by any number of threads. "
                            "Open one with Model.open(name_or_path).");
  model.def_static("open", &OpenPyModel, py::arg("name_or_path"), py::arg("dimension") = "2",
                   py::arg("method") = "l",
                   "Opens the model NAME of $ORVANE_HOME/Data, or the model directory at a path (anything "
                   "with a '/'). dimension and method as the model was built ('2' or '3', 'l' or 'a'). "
                   "Raises orvane.Error for a missing or damaged model.");
  model.def_static("cached", &CachedPyModel, py::arg("name_or_path"), py::arg("dimension") = "2",
                   py::arg("method") = "l",
                   "The model as open() opens it, opened once per process and kept: later calls with the same "
                   "model and options return it again. Unpickled models come from here.");
  model.def_static(
      "cache_info",
      []() {
        ModelCache &cache = Cache();
        // The same order of locks as in CachedPyModel, for the same reason; a call made during a
        // cached open waits for it to end.
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(cache.mutex);
        py::gil_scoped_acquire acquire;
        // Building the dict needs the interpreter lock, and the mutex is still held so that both
        // figures are of the same moment.
        py::dict d;
        d["models"] = cache.models.size();
        d["opens"] = cache.opens;
        return d;
      },
      "The models this process keeps for cached() and how many times it opened one.");
  // Pickled by reference: the directory and the options, reopened through
  // the cache of the process that unpickles it.
  model.def(py::pickle(
      [](const PyModel &m) {
        // A model "Demo" of home "/h" becomes ("/h/Data/Demo", "2", "l"). The directory contains a
        // '/', so it is reopened as a path and not looked up under the receiving process's home;
        // it must exist there under the same path.
        return py::make_tuple(m.dir.substr(0, m.dir.size() - 1), std::string(1, m.info.options.dimension),
                              std::string(1, m.info.options.method));
      },
      [](const py::tuple &t) {
        if (t.size() != 3) throw py::value_error("not a pickled orvane.Model");
        // A model that came from Model.open is not in the cache, so unpickling it in its own
        // process opens the directory again unless cached() already holds it.
        return CachedPyModel(t[0], t[1].cast<std::string>(), t[2].cast<std::string>());
      }));
  model.def_property_readonly("name", [](const PyModel &m) { return m.name; }, "The model's name.");
  // Ends in '/'; open() and cached() take it back as it stands, since ModelDirOf drops the slash.
  model.def_property_readonly("path", [](const PyModel &m) { return m.dir; }, "The model's directory.");
  model.def_property_readonly("molecules", [](const PyModel &m) { return m.info.molecules; },
                              "Molecules of the model's database.");
  model.def_property_readonly("clusters", [](const PyModel &m) { return m.info.clusters; }, "Clusters.");
  model.def_property_readonly("local_models", [](const PyModel &m) { return m.info.clusters; },
                              "Local models (one per cluster).");
  // Goes through ModelJson for the server's rounding; the plain counts above need none and are
  // read directly.
  model.def_property_readonly("min_value", [](const PyModel &m) { return FromJson(ModelJson(m)["minValue"]); },
                              "Smallest measured value of the model's molecules (two decimals).");
  model.def_property_readonly("max_value", [](const PyModel &m) { return FromJson(ModelJson(m)["maxValue"]); },
                              "Largest measured value of the model's molecules (two decimals).");
  // A null in the answer becomes None through FromJson.
  model.def_property_readonly(
      "leverage_limit", [](const PyModel &m) { return FromJson(ModelJson(m)["leverageLimit"]); },
      "Leverage (3p/n of the global regression) above which an estimate lies outside the model's domain; None "
      "when the model has no leverages (its scores give the regression no inverse).");
  model.def_property_readonly("dimension", [](const PyModel &m) { return std::string(1, m.info.options.dimension); },
                              "'2' (descriptors from the graph) or '3' (from 3D coordinates).");
  model.def_property_readonly("method", [](const PyModel &m) { return std::string(1, m.info.options.method); },
                              "'l' or 'a', as the model was built.");
  model.def("estimate", &EstimateList, py::arg("molecules"), py::kw_only(), py::arg("threads") = 0u,
            py::arg("standardize") = false, py::arg("first_entry") = 1u,
            "Estimates each molecule of a list: SMILES strings, molfile blocks (text with line feeds) or "
            "RDKit Mol objects (their LOGKOW property the measured value). Returns one Result per molecule, "
            "in order; a molecule that cannot be read (a bad SMILES, None, a Mol the toolkit cannot write) "
            "has its status and message. ValueError for a string of several SD records (use estimate_file). "
            "threads: 0 for the default. first_entry: the entry number of the first molecule (a part of a "
            "larger input numbered through it). standardize: keep the largest organic "
            "fragment and neutralise charges. The interpreter lock is let go meanwhile.");
  model.def("explain", &Explain, py::arg("molecule"), py::kw_only(), py::arg("standardize") = false,
            "Explains the estimate of one molecule (a SMILES, a molfile block or an RDKit Mol): a dict of its "
            "best, source, global and local values, local_model, global_intercept, local_intercept (None without "
            "a local model) and terms, a list of dicts (label, column, count, global, local, atoms), one per "
            "descriptor column the molecule has, largest share of the value given first; the intercept and "
            "the shares add up to the global and the local values. atoms: the 0-based numbers of the atoms a "
            "substructure matched, as the input numbers them (the SMILES's atoms as written, the molfile's "
            "atom block, the Mol's atoms; hydrogens drawn counted), [] for a path count. orvane.Error for a "
            "molecule that cannot be estimated.");
  // k stands before the keyword-only mark, so it may be given by position, unlike standardize.
  model.def("neighbours", &Neighbours, py::arg("molecule"), py::arg("k") = 5u, py::kw_only(),
            py::arg("standardize") = false,
            "The k (1 to 50) molecules of the model's database nearest to one molecule (a SMILES, a molfile "
            "block or an RDKit Mol) in the space of its estimate, nearest first: for a local value among the "
            "cluster of its local model, in that model's scores, else in the model's global scores. A list of dicts "
            "(molecule: its number in the database from 1, smiles written from the stored structure, formula, "
            "measured value, distance, name: its training record's, None for a model built before names were "
            "kept, local_model: the local model whose scores, None for the global ones). A database molecule is at "
            "distance 0 from itself. orvane.Error for a molecule that cannot be estimated.");
  model.def("estimate_file", &EstimateFile, py::arg("path"), py::kw_only(), py::arg("format") = py::none(),
            py::arg("smiles_column") = py::none(), py::arg("name_column") = py::none(),
            py::arg("standardize") = false, py::arg("threads") = 0u, py::arg("progress") = py::none(),
            py::arg("results") = py::none(), py::arg("delimiter") = "Tab", py::arg("ranking") = false,
            py::arg("first_entry") = 1u,
            "Estimates every molecule of a file in any input format of the command line (SD, SMILES list, "
            "CSV or TSV table, each maybe .gz), read 1,000 molecules at a time; progress(done) is called after each "
            "1,000. "
            "Returns the list of Results; with results=PATH it writes the results table instead, as "
            "`orvane use` does (delimiter, ranking: also PATH.rnk; a .csv, .sdf, .json or .jsonl name, maybe .gz, "
            "the file of that format with every field of the JSON API), and returns the run's summary. "
            "first_entry: the entry number of the file's first molecule (a shard of a larger input); the table "
            "is numbered from it.");
  // A model Demo of 120 molecules in 4 clusters shows as <orvane.Model Demo: 120 molecules, 4
  // local models>.
  model.def("__repr__", [](const PyModel &m) {
    return "<orvane.Model " + m.name + ": " + std::to_string(m.info.molecules) + " molecules, " +
           std::to_string(m.info.clusters) + " local models>";
  });
}

}  // namespace orvanepy
