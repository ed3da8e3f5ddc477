// Process-wide state of the selected model and of the descriptor settings,
// and the version texts. Everything here stays between jobs; it belongs to
// the one job that is running.
#ifndef ORVANE_GLOBALS_H
#define ORVANE_GLOBALS_H

#include <cstdint>

#include "base/ErrorCodes.h"
#include "molecule/MolRec.h"
#include "numerics/Matrix.h"
#include "structure/MolStruDesc.h"
#include "structure/StruAssign.h"


// Global combined scores of the selected model's database molecules, with
// their cluster numbers; null when no model is selected.
extern MatrixInf *gScoresInf;

// Substructure, acid and base libraries of the selected model (arrays whose
// first record carries the length); null when not loaded.
extern SubRec *gSubArray;
extern SubRec *gAcidArray;
extern SubRec *gBaseArray;

// Layout of the topological structure descriptor.
extern int16_t gAtomtypes;
extern int16_t gVeclen;
extern int16_t gVecnum;
extern int8_t *gStruElem;  // gAtomtypes codes; owned, released before replaced

// The host result text (1024 bytes including the terminator).
enum { kJNIResLen = 1024 };
extern char gJNIRes[kJNIResLen];

extern const char gVersionName[];
extern const char gVersionDate[];

// The process-wide descriptor settings and libraries of the older callers
// (the new-model run, the console tools, the fuzzers, the tests); an opened
// model holds its own instead.

// Sets gAtomtypes = 8, gVeclen = 5, gVecnum = 36 and returns the codes 95,
// 122, 123, 7, 8, 96, 15, 16 in a new array (malloc; the caller stores it in
// gStruElem and releases it with free); null when memory is exhausted.
int8_t *SetStaticAtomTypes(void);
// Restores the settings of the model in `modelDir` (a directory path ending
// in a backslash) from its structure zero-values file and returns the codes
// in a new array (malloc, caller frees). On failure null, the globals
// unchanged and *err: 38 (no such file, or a record whose flags do not match
// its atom-type count or whose path length is outside 0..kMaxVecLen), 1, or
// the reader's 74/82.
int8_t *SetAtomTypes(ErrCode *err, const char *modelDir);

// The layout the process-wide settings hold (gAtomtypes, gVeclen, gVecnum,
// gStruElem and the run's dimension letter); atomTypes 0 when they hold none
// that a layout can.
DescriptorLayout CurrentLayout();

// New 1-row matrix "struVector" of gVecnum*(gVeclen+1) columns: the
// descriptor of the molecule with the current settings and the run's
// dimension letter. Null (code 27 in the runs) when the settings are not set,
// memory is exhausted, or the dimension letter is '3' and an atom has no 3D
// coordinates.
Matrix *CreateStruDesc(MolT *mol, bool showDialogs);

// Loads gSubArray, gAcidArray and gBaseArray (in that order) from modelDir
// (a directory ending in a backslash) or, where a file is missing there, from
// gPrefs.globalDir. Returns 0, kErrMemory, kErrOpenSubstru (file in neither
// place), or the code of CreateSubStruArray; the array of the failing file is
// then absent, the ones loaded before it stay loaded.
ErrCode SetSubArrays(const char *modelDir, bool rejectIsotopes, bool checkValences);

// The libraries SetSubArrays loaded (gSubArray, gAcidArray, gBaseArray).
Libraries LoadedLibraries();

// Substructure vector of one molecule against gSubArray: a new 1 x nEntries
// matrix, or null with *err set (kErrMemory, kErrSubstruVector,
// kErrTooManyRings; kErrSubstruVector also when no library is loaded).
// Dialogs are raised only when showDialogs is set.
Matrix *AssignSubMatrix(const MolRec *mol, bool showDialogs, ErrCode *err);

// AssignSubMatrix, CountAcids and CountBases in one, with the molecule
// prepared for the search once: *subRow gets the substructure vector (null
// when it fails, with the code returned); then *acids and *bases get the
// group counts in turn, the first failure returning its code with that count
// 0 and the later one left as it was. Returns 0 when all three succeed.
ErrCode AssignAllLibraries(const MolRec *mol, Matrix **subRow, int8_t *acids, int8_t *bases);

// Number of acidic (basic) group occurrences over all entries of gAcidArray
// (gBaseArray), in 8 bits; 0 with *err set on failure (kErrSubstruVector also
// when the library is not loaded).
int8_t CountAcids(const MolRec *mol, ErrCode *err);
int8_t CountBases(const MolRec *mol, ErrCode *err);

#endif
