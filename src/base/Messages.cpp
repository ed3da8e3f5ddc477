// The message of every error code: the one table behind GetErrStr. Codes
// below 20 are the reader's, the others those of the numerics, the files and
// the runs.
#include "base/Messages.h"

#include <cstdio>

#include "base/ModelConstants.h"

namespace {

// Limits named in two of the messages; the ring search keeps its own
// constant of the same value.
const int kMinUsableEntries = kMinModelEntries;
// Only the text of kErrTooManyRings uses this value. Changing it here alters the number the user
// reads, not the limit that is enforced, so both constants have to change together.
const int kMaxSearchRings = 128;

// One row of a message table. The text points to a string literal, which lives as long as the
// program, so lookups can hand the pointer out without copying it and nobody frees it.
struct CodeText {
  ErrCode code;
  const char *text;
};

// Rows are found by their code and not by their position, so their order is free and gaps do no
// harm. If a code had two rows, the first would win. The texts are printed as data, so a percent
// sign in one would appear as it is.
const CodeText kSDFTexts[] = {
    {kErrMemory, "Error: Not enough memory"},
    {kErrAtomBlock, "Error: Atom block incomplete or empty"},
    {kErrBondBlock, "Error: Bond block incomplete or empty"},
    {kErrUnknownElement, "Error: Unknown atomic element(s)"},
    {kErrValenceTooHigh, "Error: Atomic valence(s) too high"},
    {kErrMultipleFragments, "Error: Multiple fragments"},
    {kErrChargeIsoKeyword, "Error: Can't read charge, isotopes, or keyword"},
    {kErrCharged, "Error: Can't handle charged molecules"},
    {kErrRadical, "Error: Can't handle radical(s) in molecule"},
    {kErrCoordinates, "Error: Can't read atom coordinate(s) of molecule"},
    {kErrEofEndOfMolecule, "Error: Unexpected eof at end of molecule"},
    {kErrEofBeginOfMolecule, "Error: Unexpected eof at begin of molecule"},
    {kErrReadSmiles, "Error: Can't read SMILES"},
    {kErrTooManyAtoms, "Error: The molecule has more than 999 atoms"},
    {kErrDamagedRecord, "Error: Damaged SD record (no counts line as its fourth line, a lost $$$$ line or an overlong line)"},
    {kErrPruneProtons, "Error: Can't prune protons of molecule"},
    {kErrFormula, "Error: Can't get molecular formula of molecule"},
    {kErrSortFormula, "Error: Can't sort molecular fromula of molecule"},
    {kErrNumCharges, "Error: Can't read number of charges"},
    {kErrNumIsotopes, "Error: Can't read number of isotopes"},
};

// Codes 46 and 47 are formatted with their limits in GetMultivarErrStr.
const CodeText kMultivarTexts[] = {
    {kErrVariableSizes, "Error: Can't initialize main program (variable sizes)"},
    {kErrNumArguments, "Error: Can't initialize main program (number of arguments)"},
    {kErrEmptyArguments, "Error: Can't initialize main program (empty arguments)"},
    {kErrParentDir, "Error: Can't initialize parent directory"},
    {kErrClipboard, "Error: Can't get molecule from clipboard"},
    {kErrTopoVector, "Error: Can't calculate topological vector"},
    {kErrStruVector, "Error: Can't calculate structure vector"},
    {kErrSubstruVector, "Error: Can't calculate substructure vector"},
    {kErrZeroColsStru, "Error: Can't remove zero columns of structure vectors"},
    {kErrZeroColsSubstru, "Error: Can't remove zero columns of substructure vectors"},
    {kErrAdaptStru, "Error: Can't adapt structure vector"},
    {kErrAdaptSubstru, "Error: Can't adapt substructure vector"},
    {kErrDimensions, "Error: Can't manipulate matrices with wrong dimensions"},
    {kErrCluster, "Error: Can't cluster topological matrix"},
    {kErrGlobalResults, "Error: Can't calculate global results"},
    {kErrExperimental, "Error: Can't read experimental results"},
    {kErrLocalResults, "Error: Can't calculate local results"},
    {kErrAtomTypes, "Error: Can't set atom types"},
    {kErrNoRecords, "Error: No molecule records in the input file"},
    {kErrPlsQuotient, "Error: Can't calculate PLSn (quotient < 0)"},
    {kErrPlsConvergence, "Error: Can't calculate PLSn (no convergence)"},
    {kErrLinReg, "Error: Can't calculate linear regression"},
    {kErrSingular, "Error: Can't calculate Gauss elimination (singular matrix)"},
    {kErrMeasuredValue, "Error: A measured value is not a number between -100 and 100"},
    {kErrNoFValues, "Error: No F-values for n <= 0"},
    {kErrStructSpectra, "Error: Number of structures and spectra does not match"},
    {kErrDamagedInput, "Error: The input file is damaged or cut short (its compressed data end early, or a .gz file is not gzip)"},
    {kErrOpenSubstru, "Error: Can't open substructure file"},
    {kErrOpenStructure, "Error: Can't open structure file"},
    {kErrOpenMatrix, "Error: Can't open matrix file"},
    {kErrOpenResult, "Error: Can't open result file"},
    {kErrOpenData, "Error: Can't open data file"},
    {kErrOpenKow, "Error: Can't open kow file"},
    {kErrOpenCt, "Error: Can't open ct file"},
    {kErrNoResultFile, "Error: Result file is not specified"},
    {kErrOpenJcamp, "Error: Can't open jcamp file"},
    {kErrReadSubstru, "Error: Can't read substructure file"},
    {kErrReadMatrix, "Error: Can't read matrix file"},
    {kErrReadData, "Error: Can't read data file"},
    {kErrReadKow, "Error: Can't read kow file"},
    {kErrReadCt, "Error: Can't read ct file"},
    {kErrKowEntries, "Error: Not enough entries in kow file"},
    {kErrFormEntries, "Error: Not enough entries in form file"},
    {kErrReadJcamp, "Error: Can't read jcamp file"},
    {kErrWriteMatrix, "Error: Can't write matrix file"},
    {kErrWriteData, "Error: Can't write data file"},
    {kErrWriteKow, "Error: Can't write kow file"},
    {kErrWriteCt, "Error: Can't write ct file"},
    {kErrNoEmptyDir, "No empty directory (can't start calculation)"},
    {kErrNoInformation, "No information to start calculation"},
    {kErrNoModel, "No model has been set (can't start calculation)"},
    {kErrDamagedModel, "Error: The model is damaged (a file is missing or unreadable); build it again"},
    {kErrStopped, "Calculation stopped by user"},
};

// Taking the table by reference lets the compiler deduce N, so tables of different lengths share
// this search and no row count can go stale when a row is added. A plain pointer would not compile
// here.
template <size_t N>
const char *FindText(const CodeText (&table)[N], ErrCode code) {
  for (const CodeText &entry : table)
    if (entry.code == code) return entry.text;
  // Null tells the caller to print the bare number instead. kErrCreateCtIndex (56) has no row and
  // ends here, as does a number outside the code table, such as 57.
  return nullptr;
}

}  // namespace

// Chooses the half of the messages by the value of the code and leaves the writing, including the
// check for a buffer of size zero, to the function it calls.
void GetErrStr(ErrCode code, char *msg, size_t cap) {
  // Scoped enumerators compare by their values, so 19 goes to the reader's messages and 20 to the
  // others. kOk and negative values also take the first branch. kOk has no row and would come out
  // as "Error: Reading SD-file. Code: 0", so test for success before asking for a text.
  if (code < kErrVariableSizes)
    GetSDFErrStr(code, msg, cap);
  else
    GetMultivarErrStr(code, msg, cap);
}

// The message is cut to fit and still ends in a null character: with a cap of 10, kErrMemory gives
// "Error: No", nine characters and the terminator.
void GetSDFErrStr(ErrCode code, char *msg, size_t cap) {
  // With no room even for the terminator, msg is left untouched.
  if (cap == 0) return;
  // The text is passed through "%s" and never as the format itself. The fallback needs ErrValue
  // because a scoped enumeration does not turn into the int that %d expects.
  if (const char *text = FindText(kSDFTexts, code))
    snprintf(msg, cap, "%s", text);
  else
    snprintf(msg, cap, "Error: Reading SD-file. Code: %d", ErrValue(code));
}

// Works like GetSDFErrStr on the other table, with the same cutting to cap. A reader's code passed
// here directly is not redirected: 5 gives "Error: Code: 5".
void GetMultivarErrStr(ErrCode code, char *msg, size_t cap) {
  if (cap == 0) return;
  // The two codes whose texts contain a limit are handled before the lookup, since they have no
  // row in kMultivarTexts. Without this branch, 46 would fall through to "Error: Code: 46".
  // Building the text from the constant keeps the printed limit in step with it.
  if (code == kErrTooFewEntries)
    snprintf(msg, cap, "Error: Less than %d usable entries for calculation",
             kMinUsableEntries);
  else if (code == kErrTooManyRings)
    snprintf(msg, cap, "Error: More than %d rings in substructure search",
             kMaxSearchRings);
  else if (const char *text = FindText(kMultivarTexts, code))
    snprintf(msg, cap, "%s", text);
  else
    snprintf(msg, cap, "Error: Code: %d", ErrValue(code));
}
