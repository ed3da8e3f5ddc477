// The Python module `orvane`: open a model once, estimate lists of SMILES,
// molfile blocks or RDKit molecules and whole files, build models and
// cross-validate them, from a notebook. A thin front end: molecules are read
// and their results made by the same code as the server's answers
// (server/InputRecords, server/Estimates, server/Api), files by the command
// line's inputs, models built by the new-model run, and tables written by
// the use-model run, so that every figure here is the one the commands give.
// The interpreter lock is let go while the core works; Ctrl-C is looked for
// between molecules and ends the call with KeyboardInterrupt.
#include <pybind11/eval.h>

#include <string>

#include "tasks/Input.h"
#include "Module.h"
#include "OrvaneVersion.h"

namespace orvanepy {

// The module's functions: to_records, build_model, validate, home.
void BindFunctions(py::module_ &mod) {
  mod.def(
      "to_records",
      [](const py::iterable &results) {
        py::list out;
        for (py::handle r : results) {
          if (!py::isinstance<Result>(r))
            throw py::type_error("to_records() takes results of estimate(), not " +
                                 py::str(py::type::handle_of(r).attr("__name__")).cast<std::string>());
          out.append(RecordOf(r.cast<const Result &>()));
        }
        return out;
      },
      py::arg("results"), "Plain dicts of results, one per result, for pandas.DataFrame.");
  mod.def("build_model", &BuildNamedModel, py::arg("name"), py::arg("path"), py::arg("keyword") = kKeyword,
          py::kw_only(), py::arg("format") = py::none(), py::arg("smiles_column") = py::none(),
          py::arg("name_column") = py::none(), py::arg("standardize") = false, py::arg("dimension") = "2",
          py::arg("method") = "l", py::arg("database") = py::none(), py::arg("refine") = false,
          py::arg("progress") = py::none(),
          "Builds the model NAME ($ORVANE_HOME/Data/NAME, or a directory path) from the molecules of PATH "
          "(any input format) whose data item or column KEYWORD holds a measured log Kow, as `orvane new`. "
          "With refine=True the model also gets its refinement (results then carry refined). "
          "progress(stage) receives the stage messages. Returns the figures of the build. One build at a "
          "time; estimates of other threads wait meanwhile.");
  mod.def("validate", &Validate, py::arg("path"), py::arg("folds") = 5, py::arg("keyword") = kKeyword,
          py::kw_only(), py::arg("format") = py::none(), py::arg("smiles_column") = py::none(),
          py::arg("name_column") = py::none(), py::arg("standardize") = false, py::arg("out") = py::none(),
          "Cross-validates the models built from PATH as `orvane validate` (record i in fold i mod folds) and "
          "returns its figures: counts, and coverage, n, RMSE, MAE and R2 overall and per class of value. "
          "out=DIR keeps the held-out table and the plot there.");
  mod.def(
      "count_records",
      [](const py::object &pathArg, const py::object &format, const py::object &smilesColumn,
         const py::object &nameColumn) {
        const std::string path = Absolute(PathArg(pathArg));
        const InputArgs args = InputArgsOf(format, smilesColumn, nameColumn, py::none(), false);
        CheckFile(path, args);
        bool damaged = false;
        long n;
        {
          py::gil_scoped_release release;
          n = CountInputRecords(path, args, &damaged);
        }
        // A compressed file cut short: its records before the cut are not its count.
        if (damaged) Fail(kErrDamagedInput, DamagedInputMessage(path));
        return n;
      },
      py::arg("path"), py::kw_only(), py::arg("format") = py::none(), py::arg("smiles_column") = py::none(),
      py::arg("name_column") = py::none(),
      "The records of a file (an SD file's records, a list's or table's rows) as estimate_file counts its "
      "entries: what first_entry of the next shard of an input follows on. A compressed file that ends "
      "inside its compressed data raises orvane.Error with code 50, as estimate_file does.");
  mod.def("home", &Home, "The working directory whose Data/ holds the models ($ORVANE_HOME).");
}

namespace {

// The module's parts written in Python (python/package, beside the module
// built here in orvane-modules/; the installed package holds them itself):
// orvane.frames (estimate_frame, with pandas) and orvane.dask (with Dask),
// each imported only when asked for.
const char kPythonParts[] = R"py(
import importlib.util as _util
import os as _os
import sys as _sys

class _PartFinder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name not in ("orvane.frames", "orvane.dask"):
            return None
        here = _os.path.dirname(_os.path.abspath(_sys.modules["orvane"].__file__))
        return _util.spec_from_file_location(
            name, _os.path.join(here, "orvane-modules", name.split(".")[1] + ".py"))

_sys.meta_path.append(_PartFinder)

def __getattr__(name):
    if name == "estimate_frame":
        from orvane.frames import estimate_frame
        return estimate_frame
    raise AttributeError("module 'orvane' has no attribute %r" % name)
)py";

}  // namespace

void BindPythonParts(py::module_ &mod) {
  mod.attr("__path__") = py::list();  // a package of the parts above
  py::exec(kPythonParts, mod.attr("__dict__"));
}

}  // namespace orvanepy

using namespace orvanepy;

PYBIND11_MODULE(orvane, mod) {
  mod.doc() =
      "Estimates of log Kow for uncharged organic molecules.\n\n"
      "    import orvane\n"
      "    model = orvane.Model.open(\"Demo\")          # a model of $ORVANE_HOME/Data\n"
      "    rows = model.estimate([\"CCO\", \"c1ccccc1O\"])\n"
      "    pandas.DataFrame(orvane.to_records(rows))\n\n"
      "Models are found in $ORVANE_HOME/Data (default: ~/.local/share/orvane/Data).";
  mod.attr("__version__") = ORVANE_VERSION;
  DefaultSettings();
  BindErrors(mod);
  BindResult(mod);
  BindModel(mod);
  BindFunctions(mod);
  BindPythonParts(mod);
}
