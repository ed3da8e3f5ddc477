// The input files of the command line in every format the input library
// reads (SD, SMILES lists, CSV and TSV tables, each maybe gzip-compressed),
// as the record reader of the use-model run and as the molecule source of
// the new-model run. Conversion to molecule records happens here, in the
// front end; the runs see only the callback records of runs/Calculate.h.
#ifndef ORVANE_TASKS_INPUT_H
#define ORVANE_TASKS_INPUT_H

#include <memory>
#include <string>

#include "base/ErrorCodes.h"
#include "input/RecordSource.h"
#include "runs/Calculate.h"

// How the command line was told to read its input.
struct InputArgs {
  std::string format;        // "", "sdf", "smi", "csv" or "tsv" ("": from the file name)
  std::string smilesColumn;  // tables: the SMILES column ("": the first named "smiles")
  std::string nameColumn;    // tables: the name column ("": the first named "name" or "id")
  std::string valueColumn;   // tables: the measured values ("": LOGKOW)
  bool standardize = false;  // largest organic fragment, neutralised
  bool threeD = false;       // the model uses 3D coordinates
};

// The format that `args` and the file name give (kFormatAuto: neither does).
InputFormat InputFormatOf(const std::string &path, const InputArgs &args);

// True when the format of `path` is SMILES (a list or a table).
bool InputIsSmiles(const std::string &path, const InputArgs &args);

// Checks at once what makes an input unusable before any run: the file can
// be opened and read as its format, a table has its SMILES (and any named)
// column, and SMILES input is not given to a 3D model. Returns 0, or a code
// with one line for people in *message: kErrOpenStructure (unreadable file,
// unknown format), kErrReadSmiles (a table without its header or column,
// SMILES for a 3D model), kErrNoRecords (no record but "$$$$" lines, or a
// table without rows), kErrMemory.
ErrCode CheckInput(const std::string &path, const InputArgs &args, std::string *message);

// Records of the input counted as the use-model run counts them (a table's
// rows, an SD file's records); 0 when it cannot be read.
long CountInputRecords(const std::string &path, const InputArgs &args, bool *damaged = nullptr);

// The line for people when `path` ends inside its compressed data (a run
// over it gives kErrDamagedInput), the same from every command and the module.
std::string DamagedInputMessage(const std::string &path);

// Records refused as several fragments or as charged when read without
// standardisation, which --standardize would have read (StandardizingReads
// of server/InputRecords.h, true for the record): counted on every thread of
// the run since the last reset, for the word at its end.
void ResetStandardizeHelps();
void CountStandardizeHelp(bool helps);
uint32_t StandardizeHelps();

struct OpenedInput;
struct OpenedInputDeleter {
  void operator()(OpenedInput *in) const;
};
typedef std::unique_ptr<OpenedInput, OpenedInputDeleter> OpenedInputPtr;

// Opens `path` (a logical path, backslashes as separators) for a run.
// Returns 0 and *out, or kErrOpenStructure, kErrReadSmiles, kErrMemory.
ErrCode OpenInput(const char *path, const InputArgs &args, OpenedInputPtr *out);

// The use-model run's reader over an opened input (valid while it is open):
// records read serially, converted on the worker threads. A first chunk of
// SD records that are only "$$$$" lines counts as no records.
RecordReader ReaderOf(OpenedInput *in);

// The new-model run's source over an opened input: every record is an entry
// (counted by a first pass over the file); an entry is usable when it was
// read, has at most one isotope-labelled centre and a measured value (the
// value column of a table, the keyword's data item of an SD record).
// `keyword` is the SD data item. Returns 0, or kErrOpenStructure, kErrMemory.
ErrCode SourceOf(OpenedInput *in, const char *keyword, MoleculeSource *out);

// The new-model run over `sdf` (a logical path) as `orvane new` makes it:
// through the core's SD reader when `coreReader` (a plain SD file, with the
// Kow text file `kow` and its delimiter when given), else over the input
// library's source (OpenInput, SourceOf with `keyword`). The run settings
// must be set (InitGlobals). Returns the run's code, or OpenInput's and
// SourceOf's; `figures` and `refine` as NewModel takes them.
ErrCode NewModelOfInput(char *model, char *sdf, const InputArgs &args, const char *keyword, bool coreReader,
                        const char *kow, const char *delimiter, const char *database, NewModelFigures *figures,
                        NewModelRefine *refine);

#endif
