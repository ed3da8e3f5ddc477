// The model's binary files: the matrix file (one MatrixInf per file), the
// molecule database (connection tables and their index, formulas,
// experimental values), the zero-values and selection files, and the Kow text
// file of experimental values. Files come back from disk cut short, damaged or
// written elsewhere, so every reader checks what a file announces against what
// it holds before it allocates or indexes.
#ifndef ORVANE_FILES_H
#define ORVANE_FILES_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/ErrorCodes.h"
#include "molecule/MolRec.h"
#include "numerics/Matrix.h"

// Fixed sizes of the formats.
enum : uint32_t {
  kBinHeaderLen = 104,    // matrix file header
  kCtHeadLen = 8,         // connection-table record: counts and reserved word
  kCtAtomLen = 28,        // one atom entry
  kCtBondLen = 8,         // one bond entry
  kFormRecLen = 20,       // one formula record (kFormulaLen)
  kFloatRecLen = 40,      // one molecule's slot group in the value file
  kFloatValueOffset = 8,  // byte of slot 2 inside a group
  kFloatMaxValues = 8,    // slots 2 to 9
  kZeroHeadLen = 102      // zero-values file header
};

// Size of the connection-table record of a molecule with a >= 0 atoms and
// b >= 0 bonds (at most 1 179 620 bytes, so it cannot overflow).
inline uint32_t CtRecordSize(int16_t a, int16_t b) {
  return kCtHeadLen + kCtAtomLen * static_cast<uint32_t>(a) +
         kCtBondLen * static_cast<uint32_t>(b);
}

// Arrays handed out by the readers below are allocated with malloc; release
// them with free(), or hold them in a MallocPtr (numerics/Matrix.h).

// ---- Binary matrix file ---------------------------------------------------

// Stores `mi` under `path`, replacing any file of that name. Returns 0, or
// kErrOpenMatrix (cannot create), kErrWriteMatrix (a block written short; also
// an empty matrix, after its header, and a record whose arrays are missing or
// disagree with its matrix). `mi` is never changed.
ErrCode WriteBinMatrix(const MatrixInf *mi, const char *path);

// Builds a new record from the file at `path`; its matrix is named "rMatrix".
// With `loadData` false the data block is skipped and the matrix stays zero.
// Returns the record (caller releases it with FreeMatrixInf) and *err 0, or
// null and *err kErrOpenMatrix, kErrMemory or kErrReadMatrix (cut, empty or
// inconsistent file: no elements, blocks larger than the file, cluster
// numbers above nClusters, cluster sizes that disagree with the members; with
// `loadData`, a NaN or infinite value).
MatrixInf *ReadBinMatrix(const char *path, bool loadData, ErrCode *err);

// ---- Molecule database ------------------------------------------------------

// Appends the connection-table record of `mol` (atoms and bonds, see
// CtRecordSize) at the stream's position. `recSize` must be at least the
// record's size (extra bytes are written as zeros). Returns 0, kErrMemory or
// kErrWriteCt (short write, counts below 1 atom / 0 bonds, missing arrays, or
// `recSize` too small).
ErrCode WriteMolCTData(FILE *ct, uint32_t recSize, const MolRec *mol);

// Reads the next record of `recSize` bytes from the stream into `mol`: new
// atom and bond arrays (any old ones are released), counts and `reserved`;
// name, formula and logKow are left alone. Returns 0, kErrMemory or kErrReadCt
// (short read, counts that need more bytes than `recSize`, bond atoms outside
// 1..nAtoms). On failure `mol` keeps no arrays from this call.
ErrCode ReadMolCTData(FILE *ct, uint32_t recSize, MolRec *mol);

// Writes modelDir + gPrefs.molCtiName: the count and `n` end offsets.
// Returns 0, kErrCreateCtIndex or kErrWriteCt.
ErrCode WriteCtIndex(const char *modelDir, uint32_t n, const uint32_t *endOffsets);

// Reads the index of the database in `modelDir`. Returns the *n end offsets
// (caller frees; never null on success) and *err 0, or null and *err
// kErrOpenCt (index or data file missing), kErrMemory or kErrReadCt (cut
// file, offsets not increasing by at least one atom's record, records larger
// than any molecule, or ending past the end of the data file).
uint32_t *ReadCtIndex(const char *modelDir, uint32_t *n, ErrCode *err);

// Writes modelDir + gPrefs.molFormName: `n` records of kFormRecLen bytes taken
// from `forms`, each stored up to its terminator and zero-padded. Returns 0,
// kErrOpenData or kErrWriteData.
ErrCode WriteAllForms(uint32_t n, const char *forms, const char *modelDir);

// Reads the formula records of `modelDir`: returns *n x kFormRecLen bytes
// (caller frees; never null on success) and *err 0, or null and *err
// kErrOpenData, kErrMemory or kErrReadData (also a record without its
// terminator). A trailing partial record is ignored.
char *ReadAllForms(uint32_t *n, ErrCode *err, const char *modelDir);

// Writes modelDir + gPrefs.molDataName: row r of `values` in the slots of
// molecule r, as big-endian singles. Returns 0, kErrOpenKow or kErrWriteKow
// (also when a row has more values than a molecule has slots).
ErrCode WriteFloatData(const Matrix *values, const char *modelDir);

// Reads `w` values for each of `n` positions from modelDir +
// gPrefs.molDataName into values[i*w .. i*w+w-1]. Position i takes molecule
// objNums[i] (1-based; 0 skips the position and leaves its outputs alone), or
// molecule i+1 when `objNums` is null. Every requested value is checked
// against the file before anything is stored. Returns 0, kErrOpenResult,
// kErrMemory or kErrReadKow (also w above kFloatMaxValues, a molecule past
// the file, or a NaN or infinite value; the outputs are then untouched).
ErrCode ReadFloatData(uint32_t n, const uint32_t *objNums, uint32_t w,
                      float *values, const char *modelDir);

// ---- Zero-values and selection files ----------------------------------------

// Stores `h` under `path`. True on success, false on any failure.
bool WriteZeroValues(const InfoHead *h, const char *path);

// Reads a zero-values file. Returns a new record (caller releases it with
// FreeInfoHead) and *err 0, or null and *err kErrOpenData, kErrMemory or
// kErrReadData (cut file, flags that are not 19 of '0'/'1' and a terminator,
// column indices not strictly ascending, or for kind 'd' settings or indices
// outside the structure descriptor they describe).
InfoHead *ReadZeroValues(const char *path, ErrCode *err);

// Stores the term count `t` and, when t > 1, the t-1 column indices `cols`.
// True on success, false on any failure.
bool WriteSelection(int16_t t, const int16_t *cols, const char *path);

// Reads a selection file. Returns the *t - 1 column indices (caller frees),
// or null with *t <= 1 and *err 0 when there are none; on failure null with
// *err kErrOpenData, kErrMemory or kErrReadData (cut file, negative count or
// negative index). The caller checks the indices against its score matrix.
int16_t *ReadSelection(int16_t *t, const char *path, ErrCode *err);

// ---- Kow text file ------------------------------------------------------------

// Reads `n` numbers from the text file `path` into `values`. `delimiter` is
// one of "NewLine", "newline", "Space", "space", "Tab", "tab" (white space
// of any kind and amount) or a literal separator that follows each number
// (any length; '%' is matched as itself). Returns 0, kErrOpenKow,
// kErrReadKow for a value that is not finite or of a magnitude above
// kKowTextLimit, or kErrKowEntries when fewer than `n` numbers are found.
// Either failure leaves a detail (SetErrDetail) naming the entry or the count.
constexpr float kKowTextLimit = 100.0f;
ErrCode ReadKowTxt(uint32_t n, const char *path, const char *delimiter, float *values);

// True for a value a measured log Kow can have: finite and of a magnitude
// of at most kKowTextLimit. The one test of every training value, whatever
// file it came from.
inline bool IsMeasuredValue(float v) { return std::isfinite(v) && std::fabs(v) <= kKowTextLimit; }

// ---- Failure detail -------------------------------------------------------------

// A run that fails for one entry leaves a message naming it here, for the
// front ends to show in place of its code's message. One text for the
// process (runs are one at a time), guarded for the threads of a run; text is
// cut to kErrDetailLen - 1 bytes. GetErrDetail copies it into out (cap bytes)
// and returns false, out empty, when none was left since the last
// ClearErrDetail.
enum { kErrDetailLen = 256 };
void SetErrDetail(const char *text);
void ClearErrDetail();
bool GetErrDetail(char *out, size_t cap);

#endif
