// The refinement of a model: out-of-fold models from the model's own
// database, their errors on the molecules each of them left out, and
// gradient-boosted trees trained on those errors (the trainer's C library,
// at build time only; estimates evaluate the stored trees themselves).
#include <xgboost/c_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/FileSystem.h"
#include "base/ModelConstants.h"
#include "base/Parallel.h"
#include "model/Model.h"
#include "model/RefineFeatures.h"
#include "numerics/Matrix.h"
#include "store/Files.h"
#include "store/ModelFiles.h"
#include "store/RefineFile.h"

namespace {

enum { kPathCap = 1024 };

// snprintf returns the length the whole text needed, so n equal to cap is already a cut path: the
// terminator takes one byte. False then, so that no caller opens or removes a file under a
// shortened name.
bool Join(char *out, size_t cap, const char *a, const char *b, const char *c = "") {
  const int n = snprintf(out, cap, "%s%s%s", a, b, c);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

// Ticks before it asks, so the caller sees signs of life even from a run it is about to stop.
// Without hooks, or without stopRequested, nothing stops the run.
bool Poll(const RunHooks *h) {
  if (!h) return false;
  if (h->tick) h->tick(h->context);
  return h->stopRequested && h->stopRequested(h->context);
}

void Show(const RunHooks *h, const char *text) {
  if (h && h->show) h->show(h->context, text);
}

// A fixed stream of numbers from the seed (splitmix64), the same on every
// machine and library, for the folds and the rows kept aside.
struct Stream {
  uint64_t state;
  // The sum and the products wrap modulo 2^64 on purpose, which unsigned arithmetic defines; a
  // signed type here would not do.
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

// 0..n-1 shuffled by the stream.
std::vector<uint32_t> Shuffled(uint32_t n, uint64_t seed) {
  std::vector<uint32_t> p(n);
  for (uint32_t i = 0; i < n; i++) p[i] = i;
  Stream s{seed};
  // Fisher-Yates from the end: place i-1 takes one of the places 0..i-1, itself included, and is
  // then settled. For n of 0 or 1 the loop draws nothing.
  for (uint32_t i = n; i > 1; i--) std::swap(p[i - 1], p[s.Next() % i]);
  return p;
}

// The model's database read back: its molecules as the build took them.
struct Database {
  // mols[e] and values[e] belong to the same database entry; ReadDatabase also puts the value into
  // the record's logKow, which is where a build looks for it.
  std::vector<MolRecPtr> mols;
  std::vector<float> values;
};

// Joins three parts of the stored model by entry number: the connection tables, the formulas and
// the measured values. The index and the formulas must count the same entries, else the parts
// would be paired wrongly.
ErrCode ReadDatabase(const char *dir, Database *db) {
  ErrCode err = kOk;
  uint32_t count = 0;
  MallocPtr<uint32_t> index(ReadCtIndex(dir, &count, &err));
  if (!index) return err != kOk ? err : kErrReadCt;
  uint32_t formCount = 0;
  MallocPtr<char> forms(ReadAllForms(&formCount, &err, dir));
  if (!forms) return err != kOk ? err : kErrReadData;
  if (formCount != count) return kErrFormEntries;
  // One element at least, so that data() has memory behind it for an empty database; the resize
  // after the read restores the true length.
  db->values.assign(count ? count : 1, 0.0f);
  err = ReadFloatData(count, nullptr, 1, db->values.data(), dir);
  if (err != kOk) return err;
  db->values.resize(count);
  char path[kPathCap];
  if (!ModelFilePath(path, sizeof path, dir, kMolCtFile)) return kErrVariableSizes;
  FILE *ct = OpenFile(path, "rb");
  if (!ct) return kErrOpenCt;
  db->mols.resize(count);
  for (uint32_t e = 0; e < count && err == kOk; e++) {
    // The index holds the end of each entry, and an entry starts where the one before it ends.
    // With ends 40 and 100, entry 0 covers 0 to 40 and entry 1 covers 40 to 100, a length of 60.
    // The file is read straight through without seeking, so the entries must be taken in order.
    const uint32_t start = e > 0 ? index.get()[e - 1] : 0, end = index.get()[e];
    db->mols[e].reset(InitMolRec());
    // An end before its start must be caught here: the unsigned difference passed to the reader
    // would wrap to a huge length.
    if (!db->mols[e]) err = kErrMemory;
    else if (end < start) err = kErrReadCt;
    else err = ReadMolCTData(ct, end - start, db->mols[e].get());
    if (err != kOk) break;
    MolRec *mol = db->mols[e].get();
    mol->nRecords = 1;
    // Formulas lie one after another in fixed fields of kFormulaLen characters. The last character
    // is forced to a terminator in case a stored field fills its whole width.
    memcpy(mol->formula, forms.get() + static_cast<size_t>(e) * kFormulaLen, kFormulaLen);
    mol->formula[kFormulaLen - 1] = '\0';
    mol->logKow = db->values[e];
  }
  fclose(ct);
  return err;
}

// The molecules of the database outside one fold, as a build reads them.
struct FoldSource {
  // Both pointers are borrowed from RunFold's caller and only read, so folds running side by side
  // share one database.
  const Database *db;
  const std::vector<uint16_t> *fold;
  uint16_t left;  // the fold left out
  uint32_t at = 0;
};

// Steps through all entries of the database, one per call. An entry of the left-out fold still
// uses up a call and is reported as not usable, which is why the source announces n entries and
// not just the usable ones.
ErrCode NextOfFold(void *context, MolRec *mol, bool *usable) {
  FoldSource *s = static_cast<FoldSource *>(context);
  const uint32_t e = s->at++;
  *usable = (*s->fold)[e] != s->left;
  if (!*usable) return kOk;
  const MolRec *from = s->db->mols[e].get();
  // A copy the build may keep or change: its own atoms and bonds.
  ClearMolRec(mol);
  // At least one element is asked for, because malloc(0) may return null and a molecule without
  // bonds would then look like a lack of memory.
  MolAtom *atoms = static_cast<MolAtom *>(malloc(sizeof(MolAtom) * (from->nAtoms > 0 ? from->nAtoms : 1)));
  MolBond *bonds = static_cast<MolBond *>(malloc(sizeof(MolBond) * (from->nBonds > 0 ? from->nBonds : 1)));
  // Both arrays are secured before the record is overwritten, so a failure leaves mol cleared and
  // not half filled; free ignores the null one.
  if (!atoms || !bonds) {
    free(atoms);
    free(bonds);
    return kErrMemory;
  }
  *mol = *from;
  memcpy(atoms, from->atoms, sizeof(MolAtom) * from->nAtoms);
  memcpy(bonds, from->bonds, sizeof(MolBond) * from->nBonds);
  // The copy of the struct brought along the measured value, but also the database record's own
  // array pointers. They must be replaced, or two records would hold the same arrays and the build
  // could change or release the database's.
  mol->atoms = atoms;
  mol->bonds = bonds;
  return kOk;
}

// Removes a fold's directory and everything in it.
void RemoveFoldDir(const char *dir) {
  std::vector<std::string> names;
  if (ListFiles(dir, &names))
    for (const std::string &f : names) {
      char path[kPathCap];
      // Names are appended directly, so dir must end in a separator, as the names made in
      // RefineStages do.
      if (Join(path, sizeof path, dir, f.c_str())) RemoveFile(path);
    }
  RemoveDir(dir);
}

// What one fold gives: the estimates and feature rows of its molecules.
struct FoldResult {
  // estimates[i] belongs to database entry rows[i], and its feature row starts at features[i *
  // width]. Each result is filled by a single RunFold call, so no lock is needed.
  ErrCode err = kOk;
  std::vector<uint32_t> rows;  // database entries of the fold
  std::vector<Estimate> estimates;
  std::vector<float> features;
};

// Builds the model without fold k into `dir` and estimates the fold's
// molecules with it.
void RunFold(const Database &db, const std::vector<uint16_t> &fold, uint16_t k, const BuildOptions &options,
             const char *dir, FoldResult *r) {
  const uint32_t n = static_cast<uint32_t>(db.mols.size());
  for (uint32_t e = 0; e < n; e++)
    if (fold[e] == k) r->rows.push_back(e);
  if (MakeDir(dir) != 0) {
    // Returns before RemoveFoldDir: a directory this call did not make is not emptied.
    r->err = kErrNoEmptyDir;
    return;
  }
  FoldSource state{&db, &fold, k};
  MoleculeSource source;
  source.context = &state;
  source.entries = n;
  // The exact number the source will mark usable: of 1000 molecules with 100 in the fold, 900.
  source.withValues = n - static_cast<uint32_t>(r->rows.size());
  source.next = NextOfFold;
  BuildOptions o = options;
  // The fold's build parks its matrices in its own directory. Scratch names carry only the process
  // id, the same for every fold here, so a shared scratch directory would let parallel builds
  // overwrite each other's files.
  o.scratchDir = nullptr;
  // No hooks are passed on: this runs on worker threads, while RunHooks promises calls on the
  // calling thread only. RefineStages polls before and after the folds instead.
  r->err = BuildModel(&source, 1, o, dir, nullptr, nullptr);
  const Model *raw = nullptr;
  if (r->err == kOk)
    r->err = OpenModel(dir, options.libraryDir ? options.libraryDir : options.sharedLibraryDir, options.model, &raw);
  ModelPtr model(raw);
  if (r->err == kOk) {
    std::vector<MoleculeIn> in(r->rows.size());
    // The records come straight from the shared database, and none of them was among the molecules
    // this model was built from; that makes the errors out-of-fold.
    for (size_t i = 0; i < in.size(); i++) in[i].mol = db.mols[r->rows[i]].get();
    r->estimates.resize(in.size());
    r->err = EstimateWithFeatures(model.get(), in.data(), static_cast<uint32_t>(in.size()), r->estimates.data(),
                                  1, nullptr, &r->features);
  }
  // The model is released before its files go, and the directory is removed after a failed build
  // or estimate too.
  model.reset();
  RemoveFoldDir(dir);
}

// The trainer's handles, released on every way out.
struct Trainer {
  DMatrixHandle train = nullptr, held = nullptr;
  BoosterHandle booster = nullptr;
  // The booster goes before the matrices it was created with. Handles still null, after an early
  // failure, are skipped.
  ~Trainer() {
    if (booster) XGBoosterFree(booster);
    if (train) XGDMatrixFree(train);
    if (held) XGDMatrixFree(held);
  }
};

// The first `keep` trees of the trainer's model, read from its JSON form.
ErrCode TakeTrees(BoosterHandle booster, uint32_t keep, uint32_t features, TreeEnsemble *out) {
  bst_ulong len = 0;
  const char *text = nullptr;
  // The text belongs to the booster: it is parsed at once and not freed here.
  if (XGBoosterSaveModelToBuffer(booster, "{\"format\": \"json\"}", &len, &text) != 0) return kErrLinReg;
  try {
    // at() and get() throw when a key is absent or has another type; the handlers below turn that
    // into a code, so no exception leaves this function.
    const nlohmann::json j = nlohmann::json::parse(text, text + len);
    const nlohmann::json &learner = j.at("learner");
    const std::string base = learner.at("learner_model_param").at("base_score").get<std::string>();
    out->base = strtof(base.c_str(), nullptr);
    out->features = features;
    const nlohmann::json &trees = learner.at("gradient_booster").at("model").at("trees");
    // One tree is trained per round, so the number of rounds to keep is also the number of trees.
    if (trees.size() < keep) return kErrLinReg;
    out->starts.clear();
    out->nodes.clear();
    for (uint32_t k = 0; k < keep; k++) {
      const nlohmann::json &t = trees[k];
      const nlohmann::json &left = t.at("left_children"), &right = t.at("right_children");
      const nlohmann::json &index = t.at("split_indices"), &cond = t.at("split_conditions");
      const nlohmann::json &dflt = t.at("default_left");
      const size_t size = left.size();
      if (right.size() != size || index.size() != size || cond.size() != size || dflt.size() != size)
        return kErrLinReg;
      // All trees share one node array, and starts marks where each begins, while children keep
      // their numbers within the tree. With trees of 3 and 5 nodes the starts are 0 and 3, and
      // child 1 of the second tree is nodes[4].
      out->starts.push_back(static_cast<uint32_t>(out->nodes.size()));
      for (size_t i = 0; i < size; i++) {
        TreeNode n;
        const int l = left[i].get<int>();
        // One field serves two purposes: the threshold of a split, or the output value of a leaf.
        n.value = cond[i].get<float>();
        // A negative left child marks a leaf, whose feature and children keep TreeNode's defaults.
        if (l >= 0) {
          n.feature = index[i].get<int32_t>();
          n.left = static_cast<uint32_t>(l);
          n.right = static_cast<uint32_t>(right[i].get<int>());
          // The flag is accepted as a JSON boolean or as a number.
          n.defaultLeft = dflt[i].is_boolean() ? dflt[i].get<bool>() : dflt[i].get<int>() != 0;
        }
        out->nodes.push_back(n);
      }
    }
  } catch (const std::bad_alloc &) {
    // Must stand before the general handler, which would report a lack of memory as a trainer
    // failure.
    return kErrMemory;
  } catch (...) {
    return kErrLinReg;
  }
  return TreesWellFormed(*out) ? kOk : kErrLinReg;
}

// Finds the figure in a line such as "[12] held-rmse:0.4321", giving 0.4321; the label is the
// set's name "held" joined to the metric's. NAN for a null or different text, which the training
// loop treats as a failure.
double ParseRmse(const char *eval) {
  const char *p = eval ? strstr(eval, "held-rmse:") : nullptr;
  return p ? strtod(p + strlen("held-rmse:"), nullptr) : NAN;
}

// Gradient boosting on the rows `trainRows` of x (width columns) towards y,
// stopped by the error on `heldRows`; the trees up to the best one.
ErrCode TrainTrees(const std::vector<float> &x, const std::vector<float> &y, uint32_t width,
                   const std::vector<uint32_t> &trainRows, const std::vector<uint32_t> &heldRows,
                   const RefineSettings &s, unsigned threads, const RunHooks *hooks, TreeEnsemble *out) {
  std::vector<float> xt, yt, xh, yh;
  try {
    // Rows are copied into one block, row after row, as the trainer takes them: with width 5, row
    // 2 is the values 10 to 14.
    for (uint32_t r : trainRows) {
      xt.insert(xt.end(), x.begin() + static_cast<size_t>(r) * width, x.begin() + static_cast<size_t>(r + 1) * width);
      yt.push_back(y[r]);
    }
    for (uint32_t r : heldRows) {
      xh.insert(xh.end(), x.begin() + static_cast<size_t>(r) * width, x.begin() + static_cast<size_t>(r + 1) * width);
      yh.push_back(y[r]);
    }
  } catch (const std::bad_alloc &) {
    return kErrMemory;
  }
  // The mean error of the training rows becomes base_score, the value the first tree starts from.
  double mean = 0;
  for (float v : yt) mean += v;
  mean /= yt.empty() ? 1 : static_cast<double>(yt.size());

  Trainer t;
  // NAN is the mark for a missing value. The calls stop at the first failure, and Trainer releases
  // whatever was made by then.
  if (XGDMatrixCreateFromMat(xt.data(), yt.size(), width, NAN, &t.train) != 0 ||
      XGDMatrixCreateFromMat(xh.data(), yh.size(), width, NAN, &t.held) != 0 ||
      XGDMatrixSetFloatInfo(t.train, "label", yt.data(), yt.size()) != 0 ||
      XGDMatrixSetFloatInfo(t.held, "label", yh.data(), yh.size()) != 0)
    return kErrLinReg;
  DMatrixHandle both[2] = {t.train, t.held};
  if (XGBoosterCreate(both, 2, &t.booster) != 0) return kErrLinReg;
  // One buffer is reused for every number, so each text is copied into its own string before the
  // next is written.
  char value[64];
  struct Param {
    const char *name;
    std::string value;
  };
  // Nine significant digits are enough to read a float back unchanged.
  snprintf(value, sizeof value, "%.9g", mean);
  const std::string base = value;
  snprintf(value, sizeof value, "%u", static_cast<unsigned>(s.maxDepth));
  const std::string depth = value;
  snprintf(value, sizeof value, "%.9g", static_cast<double>(s.eta));
  const std::string eta = value;
  snprintf(value, sizeof value, "%.9g", static_cast<double>(s.subsample));
  const std::string subsample = value;
  snprintf(value, sizeof value, "%.9g", static_cast<double>(s.colsample));
  const std::string colsample = value;
  // Masked to 31 bits to fit a signed int: seeds 1 and 0x80000001 are the same to the trainer,
  // though not to Shuffled.
  snprintf(value, sizeof value, "%u", static_cast<unsigned>(s.seed & 0x7fffffffu));
  const std::string seed = value;
  // The trainer's histograms do not depend on how its rows are shared out:
  // 1, 4 and 16 threads train the same trees, byte for byte. More threads
  // than one per 2500 rows only wait for each other (the training file's
  // 8600 rows: 14.6 s for the whole build on 4 threads, 30.8 s on 16).
  const size_t useful = 1 + yt.size() / 2500;
  snprintf(value, sizeof value, "%u", static_cast<unsigned>(std::min<size_t>(threads, useful)));
  const std::string nthread = value;
  const Param params[] = {
      {"booster", "gbtree"},          {"objective", "reg:squarederror"}, {"tree_method", "hist"},
      {"max_depth", depth},           {"eta", eta},                      {"subsample", subsample},
      {"colsample_bytree", colsample}, {"base_score", base},             {"seed", seed},
      {"nthread", nthread},           {"eval_metric", "rmse"},           {"verbosity", "0"},
  };
  for (const Param &p : params)
    if (XGBoosterSetParam(t.booster, p.name, p.value.c_str()) != 0) return kErrLinReg;

  // Infinity lets the first finite error become the best, so after one round bestTrees is at least
  // 1 and the subtraction below cannot wrap.
  double bestRmse = INFINITY;
  uint32_t bestTrees = 0;
  const char *names[1] = {"held"};
  for (uint32_t it = 0; it < s.maxTrees; it++) {
    if (Poll(hooks)) return kErrStopped;
    if (XGBoosterUpdateOneIter(t.booster, static_cast<int>(it), t.train) != 0) return kErrLinReg;
    const char *eval = nullptr;
    DMatrixHandle held[1] = {t.held};
    if (XGBoosterEvalOneIter(t.booster, static_cast<int>(it), held, names, 1, &eval) != 0) return kErrLinReg;
    const double rmse = ParseRmse(eval);
    if (!std::isfinite(rmse)) return kErrLinReg;
    if (rmse < bestRmse) {
      bestRmse = rmse;
      bestTrees = it + 1;
    } else if (it + 1 - bestTrees >= s.patience) {
      // Ends after `patience` rounds without a strictly smaller error; an equal one counts as no
      // gain. With patience 50 and the best at 120 trees, training stops after round 170 and the
      // last 50 trees are dropped by TakeTrees.
      break;
    }
  }
  ErrCode err = TakeTrees(t.booster, bestTrees, width, out);
  if (err != kOk) return err;
  // The stored trees must give what the trainer gives: the rows kept aside,
  // bit for bit.
  char config[160];
  // Type 1 asks for the raw sum of the trees, and iteration_end limits it to the trees kept; the
  // booster still holds the later ones.
  snprintf(config, sizeof config,
           "{\"type\": 1, \"training\": false, \"iteration_begin\": 0, \"iteration_end\": %u, \"strict_shape\": false}",
           bestTrees);
  const bst_ulong *shape = nullptr;
  bst_ulong dim = 0;
  const float *pred = nullptr;
  if (XGBoosterPredictFromDMatrix(t.booster, t.held, config, &shape, &dim, &pred) != 0) return kErrLinReg;
  // Exact comparison is intended; a NaN from the trainer also fails it. The prediction buffer
  // stays the trainer's.
  for (size_t i = 0; i < yh.size(); i++)
    if (EvaluateTrees(*out, xh.data() + i * width) != pred[i]) return kErrLinReg;
  return kOk;
}

// Running sums, so no error needs to be kept. Errors 3 and -4 give an RMS of sqrt(25 / 2), about
// 3.54, and a mean absolute error of 3.5; without entries both are 0.
struct Errors {
  double sq = 0, abs = 0;
  uint32_t n = 0;
  void Add(double e) {
    sq += e * e;
    abs += std::fabs(e);
    n++;
  }
  double Rmse() const { return n ? std::sqrt(sq / n) : 0; }
  double Mae() const { return n ? abs / n : 0; }
};

// Runs the stages in order and returns at the first failure. The model directory gets the
// refinement's files only at the end, and taking back a partly written pair is left to
// RefineModel.
ErrCode RefineStages(const char *modelDir, const BuildOptions &options, const RefineSettings &settings,
                     unsigned threads, const RunHooks *hooks, RefineFigures *figures) {
  Show(hooks, "Reading the model's molecules for its refinement");
  Database db;
  ErrCode err = ReadDatabase(modelDir, &db);
  if (err != kOk) return err;
  const uint32_t n = static_cast<uint32_t>(db.mols.size());
  const uint16_t folds = settings.folds;
  // The test for two folds comes first and so also keeps a zero out of the division. n / folds is
  // the size of the smallest fold, and with two or more folds the molecules outside a fold are at
  // least that many.
  if (folds < 2 || n / folds < kMinModelEntries) return kErrTooFewEntries;
  std::vector<uint16_t> fold(n);
  {
    const std::vector<uint32_t> p = Shuffled(n, settings.seed);
    // Deals the shuffled molecules out in turn, so fold sizes differ by one at most: 10 molecules
    // in 3 folds give 4, 3 and 3.
    for (uint32_t i = 0; i < n; i++) fold[p[i]] = static_cast<uint16_t>(i % folds);
  }
  if (Poll(hooks)) return kErrStopped;

  Show(hooks, "Calculating out-of-fold models");
  const char *scratch = options.scratchDir && options.scratchDir[0] ? options.scratchDir : modelDir;
  std::vector<std::string> dirs(folds);
  for (uint16_t k = 0; k < folds; k++) {
    char dir[kPathCap];
    // The process id keeps concurrent runs apart and the number, from 1, the folds of this one.
    // The closing separator is needed, as file names are appended directly.
    const int len = snprintf(dir, sizeof dir, "%s.refine.%ld.%u/", scratch, static_cast<long>(getpid()),
                             static_cast<unsigned>(k + 1));
    if (len < 0 || static_cast<size_t>(len) >= sizeof dir) return kErrVariableSizes;
    dirs[k] = dir;
  }
  std::vector<FoldResult> results(folds);
  // Each call writes only its own results[k] and reads the shared database, so the outcome does
  // not depend on which thread takes which fold.
  ParallelFor(folds, threads, [&](uint32_t k, unsigned) {
    RunFold(db, fold, static_cast<uint16_t>(k), options, dirs[k].c_str(), &results[k]);
  });
  // Looked through in fold order: when several folds fail, the code of the lowest one is returned,
  // whichever finished first.
  for (const FoldResult &r : results)
    if (r.err != kOk) return r.err;
  if (Poll(hooks)) return kErrStopped;

  // Every molecule's row and the error of its out-of-fold best; molecules
  // the fold's model could not estimate stay out.
  uint32_t struCols = 0, subCols = 0;
  {
    // The full model is opened just for its column counts and released at the end of the block.
    const Model *raw = nullptr;
    err = OpenModel(modelDir, options.libraryDir ? options.libraryDir : options.sharedLibraryDir, options.model,
                    &raw);
    if (err != kOk) return err;
    ModelPtr model(raw);
    RefineColumns(model.get(), &struCols, &subCols);
  }
  const uint32_t width = struCols + subCols + kRefineExtras;
  std::vector<float> x, y;
  // Points into results, which must therefore stay unchanged until the held rows are measured
  // below.
  std::vector<const Estimate *> est;
  std::vector<float> measured;
  Errors best;
  try {
    for (const FoldResult &r : results) {
      // Every fold's model must describe molecules with as many columns as the full model;
      // otherwise the row offsets below would be wrong.
      if (r.features.size() != r.rows.size() * static_cast<size_t>(width)) return kErrDimensions;
      for (size_t i = 0; i < r.rows.size(); i++) {
        const Estimate &e = r.estimates[i];
        // Skipped before anything is appended, so x, y, est and measured keep the same row
        // numbers.
        if (e.status != kOk) continue;
        const float v = db.values[r.rows[i]];
        x.insert(x.end(), r.features.begin() + i * width, r.features.begin() + (i + 1) * width);
        // The target is what must be added to best: measured 2.5 and best 2.1 give 0.4. The sign
        // is the other way round for the figures, where it makes no difference.
        y.push_back(v - e.best);
        est.push_back(&e);
        measured.push_back(v);
        best.Add(static_cast<double>(e.best) - v);
      }
    }
  } catch (const std::bad_alloc &) {
    return kErrMemory;
  }
  const uint32_t rows = static_cast<uint32_t>(y.size());
  // Rounded to the nearest row: 1000 rows with a holdout of 0.15 keep 150 aside. Both parts must
  // have rows, one to train on and one to decide when to stop.
  const uint32_t nHeld = static_cast<uint32_t>(std::lround(rows * static_cast<double>(settings.holdout)));
  if (nHeld < 1 || nHeld >= rows) return kErrTooFewEntries;
  // The seed is altered so that this shuffle does not repeat the one that made the folds.
  std::vector<uint32_t> order = Shuffled(rows, settings.seed ^ 0x5bd1e995u);
  std::vector<uint32_t> heldRows(order.begin(), order.begin() + nHeld), trainRows(order.begin() + nHeld, order.end());
  // The shuffle only chose the members; sorting puts the rows back in their order within x.
  std::sort(heldRows.begin(), heldRows.end());
  std::sort(trainRows.begin(), trainRows.end());

  Show(hooks, "Calculating refinement trees");
  RefineData data;
  data.struCols = struCols;
  data.subCols = subCols;
  data.extras = kRefineExtras;
  data.settings = settings;
  err = TrainTrees(x, y, width, trainRows, heldRows, settings, threads, hooks, &data.trees);
  if (err != kOk) return err;

  // The range covers the whole database, including molecules left out of the training rows.
  float lo = db.values.empty() ? 0 : db.values[0], hi = lo;
  for (float v : db.values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  Errors heldBest, heldRefined;
  for (uint32_t r : heldRows) {
    const Estimate &e = *est[r];
    // Follows the rule of Estimate::refined: a database value stands as measured, and any other
    // gets its correction and is held within the range. With a maximum of 8.1, best 7.9 plus 0.4
    // becomes 8.1.
    float refined = e.found ? e.dbValue : e.best + EvaluateTrees(data.trees, x.data() + static_cast<size_t>(r) * width);
    refined = std::min(std::max(refined, lo), hi);
    heldBest.Add(static_cast<double>(e.best) - measured[r]);
    heldRefined.Add(static_cast<double>(refined) - measured[r]);
  }
  RefineFigures &f = data.figures;
  f.molecules = rows;
  f.held = nHeld;
  f.trees = static_cast<uint32_t>(data.trees.starts.size());
  f.bestRmse = best.Rmse();
  f.bestMae = best.Mae();
  f.heldBestRmse = heldBest.Rmse();
  f.heldBestMae = heldBest.Mae();
  f.heldRefinedRmse = heldRefined.Rmse();
  f.heldRefinedMae = heldRefined.Mae();

  char path[kPathCap];
  if (!ModelFilePath(path, sizeof path, modelDir, kRefineTreesFile)) return kErrVariableSizes;
  err = WriteRefineFile(path, data);
  if (err != kOk) return err;
  // The claim, which names the trees file, is written only once the trees are stored, so a failed
  // write of the trees leaves no claim behind.
  if (!ModelFilePath(path, sizeof path, modelDir, kRefineClaimFile)) return kErrVariableSizes;
  FILE *fp = OpenFile(path, "w");
  if (!fp) return kErrOpenData;
  const bool written = fprintf(fp, "%s 1\n", kRefineTreesFile) > 0;
  // fclose comes first in the test, so the file is closed even when the print failed; it also
  // reports buffered text that could not be written.
  if (fclose(fp) != 0 || !written) return kErrWriteData;
  if (figures) *figures = f;
  return kOk;
}

void RemoveRefinement(const char *modelDir) {
  char path[kPathCap];
  if (ModelFilePath(path, sizeof path, modelDir, kRefineTreesFile)) RemoveFile(path);
  if (ModelFilePath(path, sizeof path, modelDir, kRefineClaimFile)) RemoveFile(path);
}

}  // namespace

ErrCode RefineModel(const char *modelDir, const BuildOptions &options, const RefineSettings &settings,
                    unsigned threads, const RunHooks *hooks, RefineFigures *out) {
  if (!modelDir) return kErrNoInformation;
  // Settled here because the trainer's thread count is the smaller of this and the useful number,
  // and a 0 would reach it as such.
  if (threads == 0) threads = WorkerThreads();
  ErrCode err = RefineStages(modelDir, options, settings, threads, hooks, out);
  // The refinement's files join the model's checksums.
  if (err == kOk) err = WriteModelManifest(modelDir, options.libraryDir);
  // Also reached when only the manifest failed, so the two files are not left in a model reported
  // as unrefined.
  if (err != kOk) RemoveRefinement(modelDir);
  return err;
}
