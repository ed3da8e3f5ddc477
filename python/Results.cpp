// orvane.Result: the fields of one molecule of the JSON API's answers, as
// attributes, a dict (to_records) and a pickle.
#include <cmath>
#include <string>
#include <utility>

#include "Module.h"

namespace orvanepy {

namespace {

// ---- Results -----------------------------------------------------------------
//
// A result holds the fields of one molecule of the JSON API, in this order,
// each under the name of its record key (the JSON name in snake case). A
// field added to the answers is one line here.
struct Field {
  const char *json, *key, *doc;
};
const Field kFields[] = {
    {"entry", "entry", "Number of the molecule in the input, from 1."},
    {"name", "name", "Name of the molecule as read."},
    {"smiles", "smiles", "The SMILES it was given as (an SD record's data item SMILES); may be empty."},
    {"status", "status", "0, or the code that stopped this molecule."},
    {"message", "message", "The code's message; empty when status is 0."},
    {"formula", "formula", "Molecular formula."},
    {"best", "best", "The estimate: the database value, else the local, else the global one; None on error."},
    {"global", "global", "The global model's value (None on error)."},
    {"local", "local", "The local model's value, None when no local model applies."},
    {"localModel", "local_model", "Number of the local model that applies, None when none does."},
    {"database", "database", "Measured value of the identical molecule of the model's database, or None."},
    {"source", "source", "Where best comes from: 'database', 'local', 'global', or None on error."},
    {"acids", "acids", "Acid groups found (a warning), None on error."},
    {"bases", "bases", "Base groups found (a warning), None on error."},
    {"isotopes", "isotopes", "Isotope-labelled centres (a warning), None on error."},
    {"leverage", "leverage",
     "Leverage in the global regression's score space; above the model's leverage_limit the molecule lies "
     "outside the model's domain (None on error, or when the model has no leverages). A database value keeps "
     "its leverage, yet it is the measured value."},
    {"highLeverage", "high_leverage",
     "True when leverage is above the model's leverage_limit, nothing more (None when leverage is None)."},
    {"outsideRange", "outside_range",
     "True when best lies outside the range of the model's measured values (None on error)."},
    {"refined", "refined",
     "The refined value of a model built with refine=True: best corrected by the model's trees, within the "
     "range of its measured values (a database value stays the measured one); None for any other model or on "
     "error."},
    {"unknownElements", "unknown_elements",
     "Symbols of the molecule's elements that none of the model's molecules holds (a list, empty when none; "
     "None on error): the molecule then lies outside the model's domain, whatever its leverage."},
    {"measured", "measured", "The measured value the input carried (LOGKOW), or None."},
    {"text", "text", "The result text marked up for a web page, or the message on error."},
    {"standardized", "standardized",
     "With standardize=True, what standardisation changed ('' nothing; for example 'kept the largest of 2 "
     "fragments' or 'canonical tautomer'); None without it."},
    {"hint", "hint",
     "For a molecule refused as several fragments or as charged without standardize=True that "
     "standardisation reads (tried on the molecule: a quaternary ammonium, which stays charged, gets none), "
     "the word that standardisation handles it; None otherwise."},
};
const size_t kFieldCount = sizeof kFields / sizeof kFields[0];

}  // namespace

py::object FromJson(const Json &v) {
  if (v.is_null()) return py::none();
  if (v.is_boolean()) return py::bool_(v.get<bool>());
  if (v.is_number_unsigned()) return py::int_(v.get<uint64_t>());
  if (v.is_number_integer()) return py::int_(v.get<int64_t>());
  if (v.is_number_float()) return py::float_(v.get<double>());
  if (v.is_string()) return py::str(v.get<std::string>());
  if (v.is_array()) {
    py::list items;
    for (const Json &item : v) items.append(FromJson(item));
    return std::move(items);
  }
  return py::str(v.dump());
}

// The answers' JSON of each result; made while the run lock is held (the
// result text reads the run mode), without the interpreter lock.
std::vector<Json> JsonOf(const std::vector<MoleculeResult> &results) {
  std::vector<Json> out;
  out.reserve(results.size());
  for (const MoleculeResult &r : results) out.push_back(ResultToJson(r));
  return out;
}

std::vector<ResultTexts> ResultTextsOf(const std::vector<MoleculeResult> &results) {
  std::vector<ResultTexts> out(results.size());
  for (size_t i = 0; i < results.size(); i++) {
    const MoleculeResult &r = results[i];
    out[i].text = MarkupResultText(r);
    if (r.status != kOk) {
      char msg[kMessageLen] = "";
      GetErrStr(r.status, msg, sizeof msg);
      out[i].message = msg;
    }
  }
  return out;
}

namespace {

// AnswerRound2(v) without its text: v times 100 is exact for a float,
// rounding that to a whole number (half to even) is what the two-decimal
// text rounds, and the quotient by 100 is the nearest double to that text's
// value, as the text read back is. The text itself for what is not finite
// or too large for the whole numbers of a double.
double Round2Of(float v) {
  const double x = static_cast<double>(v) * 100.0;
  if (!(std::fabs(x) < 1e15)) return AnswerRound2(v);
  return std::nearbyint(x) / 100.0;
}

// A value of log Kow with two decimals, rounded only when it is given.
py::object Round2Or(bool given, float v) { return given ? py::object(py::float_(Round2Of(v))) : py::none(); }
py::object IntOr(bool given, long long v) { return given ? py::object(py::int_(v)) : py::none(); }
py::object BoolOr(bool given, bool v) { return given ? py::object(py::bool_(v)) : py::none(); }

// One result's values in the order of kFields, each as FromJson makes it of
// ResultToJson's member (a member that answer leaves out is None).
Result ResultOf(const MoleculeResult &r, const ResultTexts &t) {
  const bool ok = r.status == kOk;
  const bool leverage = ok && r.hasLeverage;
  const bool measured = r.hasMeasured && std::isfinite(r.measured) && std::fabs(r.measured) <= 100;
  py::object unknown = py::none();
  if (ok) {
    py::list symbols;
    for (const std::string &e : r.unknownElements) symbols.append(py::str(e));
    unknown = std::move(symbols);
  }
  Result out;
  out.values = {
      py::int_(r.entry),
      py::str(r.name),
      py::str(r.smiles),
      py::int_(ErrValue(r.status)),
      py::str(t.message),
      py::str(r.formula),
      Round2Or(ok, r.best),
      Round2Or(ok, r.global),
      Round2Or(ok && r.localModel, r.local),
      IntOr(ok && r.localModel, r.localModel),
      Round2Or(ok && r.found, r.dbValue),
      !ok ? py::object(py::none())
          : py::object(py::str(r.found != 0 ? "database" : (r.localModel != 0 ? "local" : "global"))),
      IntOr(ok, r.acids),
      IntOr(ok, r.bases),
      IntOr(ok, r.isotopes),
      leverage ? py::object(py::float_(AnswerRound4Digits(r.leverage))) : py::none(),
      BoolOr(leverage, r.highLeverage),
      BoolOr(ok, r.outsideRange),
      Round2Or(ok && r.hasRefined, r.refined),
      unknown,
      Round2Or(measured, r.measured),
      py::str(t.text),
      r.standardize ? py::object(py::str(r.standardized)) : py::object(py::none()),
      !r.standardize && r.standardizeHelps ? py::object(py::str(kStandardizeHint)) : py::object(py::none()),
  };
  return out;
}

}  // namespace

py::list ResultsOf(const std::vector<MoleculeResult> &results, const std::vector<ResultTexts> &texts) {
  static_assert(kFieldCount == 24, "ResultOf gives every field of kFields, in its order");
  py::list out(results.size());
  for (size_t i = 0; i < results.size(); i++) out[i] = py::cast(ResultOf(results[i], texts[i]));
  return out;
}

py::dict RecordOf(const Result &r) {
  py::dict d;
  for (size_t i = 0; i < kFieldCount; i++) d[kFields[i].key] = r.values[i];
  return d;
}

void BindResult(py::module_ &mod) {
  py::class_<Result> result(mod, "Result",
                            "What the model says of one molecule: the fields of the JSON API's answers. "
                            "The values of log Kow have the two decimals of the results table, leverage "
                            "four significant digits.");
  for (size_t i = 0; i < kFieldCount; i++) {
    const std::string key = kFields[i].key;
    const std::string attr = key == "global" ? "global_" : key;
    result.def_property_readonly(attr.c_str(), [i](const Result &r) { return r.values[i]; }, kFields[i].doc);
  }
  size_t globalAt = 0;
  while (std::string(kFields[globalAt].key) != "global") globalAt++;
  result.def_property_readonly("global_value", [globalAt](const Result &r) { return r.values[globalAt]; },
                               "The global model's value (the same as global_).");
  result.def("to_dict", &RecordOf, "The fields as a plain dict (keys as in to_records).");
  result.def("__eq__", [](const Result &a, const py::object &other) -> py::object {
    if (!py::isinstance<Result>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const Result &b = other.cast<const Result &>();
    for (size_t i = 0; i < kFieldCount; i++)
      if (!a.values[i].equal(b.values[i])) return py::bool_(false);
    return py::bool_(true);
  });
  // Pickled as its dict, so that results come back from other processes
  // (multiprocessing, joblib) and copy.deepcopy copies them.
  result.def(py::pickle([](const Result &r) { return RecordOf(r); },
                        [](const py::dict &d) {
                          Result r;
                          r.values.reserve(kFieldCount);
                          for (const Field &f : kFields)
                            r.values.push_back(d.contains(f.key) ? py::object(d[f.key]) : py::none());
                          return r;
                        }));
  result.def("__repr__", [](const Result &r) {
    std::string s = "Result(";
    for (size_t i = 0; i < kFieldCount; i++) {
      const std::string key = kFields[i].key;
      if (key == "text") continue;
      s += (i ? ", " : "") + key + "=" + py::repr(r.values[i]).cast<std::string>();
    }
    return s + ")";
  });
}

}  // namespace orvanepy
