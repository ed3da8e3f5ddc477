// The one table of error codes. Every operation that can fail returns one of
// these (0 is success); the first failure travels up unchanged until an entry
// point turns it into text with GetErrStr (Settings.cpp holds the messages).
#ifndef ORVANE_ERRORCODES_H
#define ORVANE_ERRORCODES_H

#include <cstdint>

typedef int8_t ErrCode;

enum : ErrCode {
  kOk = 0,
  kErrMemory = 1,
  kErrAtomBlock = 2,
  kErrBondBlock = 3,
  kErrUnknownElement = 4,
  kErrValenceTooHigh = 5,
  kErrMultipleFragments = 6,
  kErrChargeIsoKeyword = 7,
  kErrCharged = 8,
  kErrRadical = 9,
  kErrCoordinates = 10,
  kErrEofEndOfMolecule = 11,
  kErrEofBeginOfMolecule = 12,
  kErrReadSmiles = 13,
  kErrDamagedRecord = 14,  // no counts line in place, a lost "$$$$", an overlong line
  kErrPruneProtons = 15,
  kErrFormula = 16,
  kErrSortFormula = 17,
  kErrNumCharges = 18,
  kErrNumIsotopes = 19,
  kErrVariableSizes = 20,
  kErrNumArguments = 21,
  kErrEmptyArguments = 22,
  kErrParentDir = 24,
  kErrClipboard = 25,
  kErrTopoVector = 26,
  kErrStruVector = 27,
  kErrSubstruVector = 28,
  kErrZeroColsStru = 29,
  kErrZeroColsSubstru = 30,
  kErrAdaptStru = 31,
  kErrAdaptSubstru = 32,
  kErrDimensions = 33,            // '!'
  kErrCluster = 34,
  kErrGlobalResults = 35,         // '#'
  kErrExperimental = 36,          // '$'
  kErrLocalResults = 37,          // '%'
  kErrAtomTypes = 38,
  kErrNoRecords = 39,             // an input without one molecule record
  kErrPlsQuotient = 40,
  kErrPlsConvergence = 41,
  kErrLinReg = 42,
  kErrSingular = 43,
  kErrMeasuredValue = 44,
  kErrTooFewEntries = 46,
  kErrTooManyRings = 47,
  kErrNoFValues = 48,
  kErrStructSpectra = 49,
  kErrOpenSubstru = 70,
  kErrOpenStructure = 71,         // 'G'
  kErrOpenMatrix = 72,            // 'H'
  kErrOpenResult = 73,
  kErrOpenData = 74,
  kErrOpenKow = 75,
  kErrOpenCt = 76,
  kErrNoResultFile = 77,          // 'M'
  kErrOpenJcamp = 78,
  kErrReadSubstru = 80,
  kErrReadMatrix = 81,            // 'Q'
  kErrReadData = 82,
  kErrReadKow = 83,
  kErrReadCt = 84,
  kErrKowEntries = 85,
  kErrFormEntries = 86,
  kErrReadJcamp = 87,
  kErrWriteMatrix = 90,
  kErrWriteData = 91,
  kErrWriteKow = 92,
  kErrWriteCt = 93,
  kErrNoEmptyDir = 100,
  kErrNoInformation = 101,        // 'e'
  kErrNoModel = 102,
  kErrDamagedModel = 103,
  kErrStopped = 104               // 'h'
};

#endif
