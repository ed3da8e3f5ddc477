// Turning a raw record into the molecule record the runs work on. SD records
// go through the core's SD reader unchanged; a SMILES is parsed with the
// chemistry toolkit and filled into the record as that reader would fill it
// from the SMILES's V2000 connection table (SmilesToMolBlock), so both kinds
// get the same normalisation, checks and codes. Optional standardisation (largest organic fragment, neutralisation,
// canonical tautomer) applies to both. Safe to call from many threads at once.
#ifndef ORVANE_INPUT_CONVERTRECORD_H
#define ORVANE_INPUT_CONVERTRECORD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"
#include "input/RecordSource.h"
#include "molecule/MolRec.h"
#include "molecule/ReadSDF.h"

enum { kChangesLen = 128 };

struct ConvertOptions {
  // Keep the largest organic fragment, neutralise what a proton move can and
  // take the canonical tautomer.
  bool standardize = false;
  // With standardize: also take the canonical tautomer. It moves protons and
  // double bonds only, so a caller that asks no more than whether a record is
  // read when standardised leaves it out: it is most of the cost.
  bool tautomer = true;
  // The run uses 3D coordinates: a SMILES has none and is refused with
  // kErrCoordinates.
  bool threeD = false;
  // The SD reader's keyword and hydrogen counts, as the caller's run sets them.
  SdfReadOptions read;
};

// Reads record into mol (its arrays replaced; name, formula and logKow as the
// SD reader leaves them) and *isotopes (isotope-labelled centres, may be
// null). Returns kOk or the record's code: the record's own status when it is
// not kOk; kErrReadSmiles for a SMILES the toolkit cannot read;
// kErrCoordinates for a SMILES under threeD; otherwise the SD reader's codes
// (kErrCharged, kErrValenceTooHigh, kErrMultipleFragments, kErrRadical, ...)
// with the reader's flags of the use run. A table value that is empty or not
// a number leaves logKow kEmptyValue. With standardisation, changes (cap
// bytes, may be null) receives what it changed ("" when nothing).
ErrCode ConvertRecord(const RawRecord &record, const ConvertOptions &options, MolRec *mol, uint8_t *isotopes,
                      char *changes, size_t cap);
inline ErrCode ConvertRecord(const RawRecord &record, const ConvertOptions &options, MolRec *mol,
                             uint8_t *isotopes) {
  return ConvertRecord(record, options, mol, isotopes, nullptr, 0);
}

// The 0-based number, in the record as given (an SD record's atom block, a
// SMILES's atoms in the order written, drawn hydrogens counted), of each atom
// ConvertRecord keeps without standardisation: every atom but the hydrogens
// (H, and D and T in an SD record), in order. False (out empty) when the
// record is no V2000 block or SMILES that can be numbered so.
bool InputAtomNumbers(const RawRecord &record, std::vector<uint16_t> *out);

// A kRecordMol record (a toolkit molecule's pickle, its name, its measured
// value's data item line) into mol as ConvertRecord does, and into *smiles
// (may be null) the SMILES the toolkit writes for it without its hydrogen
// atoms ("" for a molecule that fails). The record is what the SD reader
// makes of the V2000 block the toolkit writes for the molecule (kekulised,
// with the name and the data item): filled in directly, without that text,
// unless the run standardises, is 3D or the molecule holds what a direct fill
// does not carry (queries, other bond orders, more than the table's atoms).
// Only the coordinates of a molecule without a conformer differ: the block's
// are drawn for it, the direct record's are zero, as a SMILES's are. A
// molecule the toolkit cannot read, kekulise or write is kErrReadSmiles.
// With standardisation, changes (cap bytes, may be null) as ConvertRecord's.
ErrCode ConvertMolRecord(const RawRecord &record, const ConvertOptions &options, MolRec *mol, uint8_t *isotopes,
                         std::string *smiles, char *changes = nullptr, size_t cap = 0);

// The V2000 connection table (no data items, "M  END" last) of a SMILES, as
// ConvertRecord gives it to the SD reader. False when the toolkit cannot read
// the SMILES. With standardize, changes as above.
bool SmilesToMolBlock(const std::string &smiles, const std::string &name, bool standardize, std::string *block,
                      char *changes, size_t cap);

#endif
