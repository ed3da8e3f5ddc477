// K-fold cross-validation of the models built from one training file, as
// steps that the command line and the Python module share: the input split
// into folds in a scratch directory, each fold's home with the libraries,
// one fold's build and held-out estimation in this process, the domains of
// its estimates, the folds' tables joined and scored, the plot. Record i
// (from 0) goes to fold i mod K. Who runs the folds (processes of the
// command line side by side, or this process one after another) is the
// front end's choice; the figures and the table do not depend on it.
#ifndef ORVANE_TASKS_CROSSVALIDATION_H
#define ORVANE_TASKS_CROSSVALIDATION_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Input.h"
#include "Scores.h"
#include "base/ErrorCodes.h"
#include "model/Model.h"

// Each training part needs at least this many records with a measured value.
const long kMinTraining = 32;

// What is cross-validated, checked by the front end.
struct CrossValidation {
  std::string input;             // the training file
  long folds = 5;                // 2 to 20
  std::string keyword = "LOGKOW";
  InputArgs inputArgs;           // how the input is read (valueColumn: keyword)
  bool refine = false;           // the folds' models refined, their refined values scored
  // Set by PlanFolds:
  bool sdFolds = false;          // an SD file (maybe .gz), split by records as it stands
  const char *foldExt = ".sdf";  // the folds' files: .sdf, or .csv rows
  std::string name;              // the outputs' stem (before _cv)
};

// One fold's runs and what they gave.
struct Fold {
  // 0 not started, 1 building, 2 estimating, 3 done, -1 / -2 failed building
  // / estimating, -3 its domains could not be had
  int step = 0;
  pid_t pid = -1;                // the process of its current run, when folds run as processes
  std::vector<uint8_t> domains;  // DomainFlag bits of the fold's records
  std::vector<float> refined;    // with refine: the refined value of each record
  std::string domainError;
};

// The folds' runs: where they work and how far each got.
struct FoldRuns {
  std::string dir;       // the scratch directory
  InputArgs domainArgs;  // how the held-out records are read for their domains
  long records = 0;
  std::vector<Fold> runs;
};

// home/Data/ and its Global/ as the runs' directories (gPrefs), in the
// runs' separators: what a job run in home uses. False when they do not fit.
bool SetRunHome(const std::string &home);

// How the input is split (sdFolds, foldExt) and the outputs' stem: the
// input's name without .gz and a four-character extension.
void PlanFolds(CrossValidation *v);

// dir/WHAT_F.EXT, the files of fold f.
std::string FoldFile(const std::string &dir, const char *what, long f, const char *ext);

// Copies the libraries of `libraries` (a directory), as they are now, into
// dir/Global for every fold. False with a message.
bool CopyFoldLibraries(const std::string &libraries, const std::string &dir, std::string *error);

// Splits the input into the folds in dir (test_F and train_F, and for rows
// test_F.sdf of names and values to score against) and checks that each
// training part has kMinTraining measured values. Returns 0, or with a
// message kErrWriteData (the folds cannot be written or the input read) or
// kErrTooFewEntries.
ErrCode SplitInput(const CrossValidation &v, const std::string &dir, long *records, std::string *error);

// Makes fold f's home (dir/home_F/Data/Global with the libraries of
// dir/Global), where its model is built. False when it cannot.
bool MakeFoldHome(const std::string &dir, long f, std::string *home);

// Fold f's build and held-out estimation in this process, as `orvane new cv
// train_F` and `orvane use cv test_F test_F.xls` run in its home: the run
// settings are set for each (the caller holds the runs alone and puts its
// own settings back afterwards); hooks->stopRequested, when given, is asked
// at each run's start. Sets the fold's step (2 once built, -1 or -2 for the
// run that failed) and returns the run's code (kErrWriteData when the
// fold's home cannot be made).
ErrCode RunFoldHere(const CrossValidation &v, FoldRuns *r, long f, const RunHooks *hooks);

// Fold f's held-out estimation ended well: the domains (and with refine the
// refined values) of its records from its model, before its home goes. Step
// 3, or -3 with fold.domainError. The run settings must be those of a use
// job (InitGlobals in host mode).
void FinishFold(const CrossValidation &v, FoldRuns *r, long f);

// Joins the folds' tables into outPath: record i of the input is fold i mod
// K's entry i div K + 1, renumbered i + 1. False with a message.
bool JoinFolds(const std::string &dir, long folds, long records, const std::string &outPath, std::string *error);

// Scores the folds' tables against their records: *tally with the domains,
// and with refine *refined for the refined values (may be null otherwise).
// False with the scoring's message.
bool ScoreFolds(const CrossValidation &v, const FoldRuns &r, Tally *tally, Tally *refined, std::string *error);

// The scatter plot of the tally in dir, then the joined table and the plot
// moved to `table` and `plot`. False with a message.
bool WriteFoldOutputs(const CrossValidation &v, const FoldRuns &r, const Tally &tally, const std::string &table,
                      const std::string &plot, std::string *error);

#endif
