// The result texts of the runs (new-model summary, one molecule's result,
// use-model summary) and the two files of the use-model run, the results
// table and the ranking file, both appended chunk by chunk. Formatting only:
// every value arrives computed.
#ifndef ORVANE_RESULTS_H
#define ORVANE_RESULTS_H

#include <cstddef>
#include <cstdint>

#include "base/FileSystem.h"
#include "base/Messages.h"
#include "molecule/MolRec.h"

struct MatrixInf;

// Summary of a new-model run, written over text (cap bytes).
void CreateNewResStr(char *text, int32_t sdfEntries, int32_t kowEntries,
                     int32_t usedEntries, int16_t localModels, double globalRms,
                     double globalMax, double localRms, double localMax,
                     size_t cap = kResultTextLen);

// Result of one molecule, written over text (cap bytes); with `markup` (as
// single-entry mode shows it) in HTML for a web page. The value is the experimental one when found is not 0,
// else the local one when localModel is not 0, else the global one.
// isotopes is the reader's count of labelled centres, 0 to 255.
void CreateOneResStr(char *text, int8_t acids, int8_t bases, uint8_t isotopes,
                     int16_t localModel, int32_t found, float globalValue,
                     float localValue, float dbValue, bool markup, size_t cap = kResultTextLen);

// Summary of a use-model run, written over text (cap bytes).
void CreateUseResStr(char *text, const char *resultsFile, int32_t sdfEntries,
                     int32_t globalCount, int32_t localCount, int32_t foundCount,
                     size_t cap = kResultTextLen);

// Appends the n entries of one chunk to the results table (created afresh for
// the first chunk, with its header). Entries are numbered from
// processedCount + 1; the counters are updated for every entry without
// error. scores->rowIds (database match, 0: none) and scores->clusterOf
// (local model, 0: none) are read per entry when present. Returns 0, or
// kErrOpenResult when the file cannot be opened (nothing written then) or
// when writing it failed.
ErrCode SaveUseRes(const char *path, const char *delimiter, uint32_t n,
                   const char (*entryName)[kMolNameLen],
                   const char (*entryFormula)[kFormulaLen],
                   const ErrCode *entryStatus, const uint8_t *acidCount,
                   const uint8_t *baseCount, const uint8_t *isotopeCount,
                   const float *globalValue, const float *localValue,
                   const float *dbValue, const MatrixInf *scores, bool firstChunk,
                   int32_t processedCount, int32_t *globalCount,
                   int32_t *localCount, int32_t *foundCount);

// Appends one ranking line per entry of the chunk: class (0 database,
// 1 local, 2 global, 44 error), delimiter, value or message. Returns 0, or
// kErrOpenResult when the file cannot be opened or writing it failed.
ErrCode SaveRankRes(const char *path, const char *delimiter, uint32_t n,
                    const ErrCode *entryStatus, const float *globalValue,
                    const float *localValue, const float *dbValue,
                    const MatrixInf *scores, bool firstChunk);

// ---- Result files written whole ---------------------------------------------
//
// A run writes the results table and the ranking file to a temporary file
// beside the final one: MakeTempName, then every chunk to the temporary name
// (SaveUseRes / SaveRankRes), then CommitResultFile when the run succeeded
// and DiscardResultFile on every other way out. Two runs writing one name
// then never mix their lines, and a stopped or failed run leaves the file
// that was there before as it was.

// Creates a new, empty file in the directory of `path` (a logical path) and
// puts its name into temp (cap bytes): the directory, '.', the file name of
// `path`, '.', the process id, '.' and six characters that no other file
// there has; the temporaries a killed run left beside `path` (those of
// processes that no longer exist) are removed first. Returns 0,
// kErrVariableSizes (temp empty) when the name does not fit cap bytes, or
// kErrOpenResult (temp empty) when no file can be created there.
ErrCode MakeTempName(const char *path, char *temp, size_t cap = kFileNameLen);

// Puts temp in the place of path in one step (replacing any file there).
// Returns 0, or kErrOpenResult when it cannot; temp is removed either way.
ErrCode CommitResultFile(const char *temp, const char *path);

// Removes temp; nothing for a null or empty name.
void DiscardResultFile(const char *temp);

// One cell of the results table (a name or a formula) from the first
// maxLen bytes of text into cell (cap bytes, at least maxLen + 2): tabs,
// carriage returns, line feeds and the one-character delimiter (0: none)
// become blanks, and a cell a spreadsheet would take for a formula (starting
// with '=', '@', or '+' or '-' other than a plain number such as "-1.23")
// gets a leading apostrophe, which makes it text.
void FormatCell(const char *text, size_t maxLen, char delimiter, char *cell, size_t cap);

// The column delimiter of both files: "Tab"/"tab" a tab, "Space"/"space" a
// blank, any other text as it stands (at most 99 characters).
void ResolveDelimiter(const char *given, char *delimiter /* 100 */);

#endif
