// The one table of error codes. Every operation that can fail returns one of
// these (kOk is success); the first failure travels up unchanged until an
// entry point turns it into text with GetErrStr (Messages.cpp holds the
// messages). The codes are a typed enumeration of 8 bits, so that a code is
// never mistaken for a count or a flag; where a number is wanted (the
// message table, the JNI host, exit statuses, the files and JSON that carry
// codes) ErrValue and ToErrCode convert, and nowhere else.
#ifndef ORVANE_ERRORCODES_H
#define ORVANE_ERRORCODES_H

#include <cstdint>
#include <iosfwd>

// Every code once: X(name, value).
#define ORVANE_ERROR_CODES(X) \
  X(kOk, 0) \
  X(kErrMemory, 1) \
  X(kErrAtomBlock, 2) \
  X(kErrBondBlock, 3) \
  X(kErrUnknownElement, 4) \
  X(kErrValenceTooHigh, 5) \
  X(kErrMultipleFragments, 6) \
  X(kErrChargeIsoKeyword, 7) \
  X(kErrCharged, 8) \
  X(kErrRadical, 9) \
  X(kErrCoordinates, 10) \
  X(kErrEofEndOfMolecule, 11) \
  X(kErrEofBeginOfMolecule, 12) \
  X(kErrReadSmiles, 13) \
  X(kErrDamagedRecord, 14)       /* no counts line in place, a lost "$$$$", an overlong line */ \
  X(kErrPruneProtons, 15) \
  X(kErrFormula, 16) \
  X(kErrSortFormula, 17) \
  X(kErrNumCharges, 18) \
  X(kErrNumIsotopes, 19) \
  X(kErrVariableSizes, 20) \
  X(kErrNumArguments, 21) \
  X(kErrEmptyArguments, 22) \
  X(kErrParentDir, 24) \
  X(kErrClipboard, 25) \
  X(kErrTopoVector, 26) \
  X(kErrStruVector, 27) \
  X(kErrSubstruVector, 28) \
  X(kErrZeroColsStru, 29) \
  X(kErrZeroColsSubstru, 30) \
  X(kErrAdaptStru, 31) \
  X(kErrAdaptSubstru, 32) \
  X(kErrDimensions, 33) \
  X(kErrCluster, 34) \
  X(kErrGlobalResults, 35) \
  X(kErrExperimental, 36) \
  X(kErrLocalResults, 37) \
  X(kErrAtomTypes, 38) \
  X(kErrNoRecords, 39)           /* an input without one molecule record */ \
  X(kErrPlsQuotient, 40) \
  X(kErrPlsConvergence, 41) \
  X(kErrLinReg, 42) \
  X(kErrSingular, 43) \
  X(kErrMeasuredValue, 44) \
  X(kErrTooManyAtoms, 45) /* a SMILES of more atoms than a connection table holds */ \
  X(kErrTooFewEntries, 46) \
  X(kErrTooManyRings, 47) \
  X(kErrNoFValues, 48) \
  X(kErrStructSpectra, 49) \
  X(kErrDamagedInput, 50)        /* an input file that ends inside its compressed data, or is not what its name says */ \
  X(kErrCreateCtIndex, 56)       /* no message of its own: the generic one */ \
  X(kErrOpenSubstru, 70) \
  X(kErrOpenStructure, 71) \
  X(kErrOpenMatrix, 72) \
  X(kErrOpenResult, 73) \
  X(kErrOpenData, 74) \
  X(kErrOpenKow, 75) \
  X(kErrOpenCt, 76) \
  X(kErrNoResultFile, 77) \
  X(kErrOpenJcamp, 78) \
  X(kErrReadSubstru, 80) \
  X(kErrReadMatrix, 81) \
  X(kErrReadData, 82) \
  X(kErrReadKow, 83) \
  X(kErrReadCt, 84) \
  X(kErrKowEntries, 85) \
  X(kErrFormEntries, 86) \
  X(kErrReadJcamp, 87) \
  X(kErrWriteMatrix, 90) \
  X(kErrWriteData, 91) \
  X(kErrWriteKow, 92) \
  X(kErrWriteCt, 93) \
  X(kErrWriteSelection, 97)      /* no message of its own: the generic one */ \
  X(kErrNoEmptyDir, 100) \
  X(kErrNoInformation, 101) \
  X(kErrNoModel, 102) \
  X(kErrDamagedModel, 103) \
  X(kErrStopped, 104)

enum class ErrCode : int8_t {
#define ORVANE_ERROR_ENUMERATOR(name, value) name = value,
  ORVANE_ERROR_CODES(ORVANE_ERROR_ENUMERATOR)
#undef ORVANE_ERROR_ENUMERATOR
};

// The codes by their plain names (kOk, kErrMemory, ...), as they are used.
#define ORVANE_ERROR_CONSTANT(name, value) constexpr ErrCode name = ErrCode::name;
ORVANE_ERROR_CODES(ORVANE_ERROR_CONSTANT)
#undef ORVANE_ERROR_CONSTANT

// The number of a code, and the code of a number (-128..127; a number that is
// no code of the table stays that number and gets the generic message).
constexpr int ErrValue(ErrCode code) { return static_cast<int>(code); }
constexpr ErrCode ToErrCode(int value) { return static_cast<ErrCode>(static_cast<int8_t>(value)); }

// The name of a code ("kErrDamagedModel"), null for a number of no code.
const char *ErrCodeName(ErrCode code);

// Writes "kErrDamagedModel (103)" (or "code 57" for a number of no code): how
// test failures and diagnostics show a code.
std::ostream &operator<<(std::ostream &out, ErrCode code);

#endif
