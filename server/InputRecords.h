// The molecules of one request, read as the use-model run reads its input:
// SD text record by record with the core's SD reader, SMILES and CSV rows
// through the input library (RecordSource, ConvertRecord). Reading only: the
// backends estimate what comes out of here.
#ifndef ORVANE_SERVER_INPUTRECORDS_H
#define ORVANE_SERVER_INPUTRECORDS_H

#include <string>
#include <vector>

#include "input/ConvertRecord.h"
#include "input/RecordSource.h"
#include "molecule/MolRec.h"
#include "server/Backend.h"

struct InputMolecules {
  std::vector<MolRecPtr> mols;      // one per record, in input order
  std::vector<ErrCode> status;      // the reader's code of each
  std::vector<uint8_t> isotopes;    // isotope-labelled centres of each
  std::vector<std::string> smiles;  // as given, or the SD data item SMILES ("" if none)
  std::vector<std::string> changes; // what standardisation changed in each ("" nothing)
  bool standardized = false;        // read with standardisation
  // Without standardisation: 1 for a record refused as several fragments or
  // as charged that standardisation reads (StandardizingReads), else 0.
  // Each refused record is tried unless the reader of the molecules shows
  // no hint (tryStandardize false: all 0).
  std::vector<uint8_t> standardizeHelps;
  bool tryStandardize = true;
  // Set before reading, for an explanation: each record's atoms numbered as
  // given (InputAtomNumbers; empty for a record that cannot be numbered so)
  // go to inputAtoms, one list per record. Nothing is numbered otherwise.
  bool numberAtoms = false;
  std::vector<std::vector<uint16_t>> inputAtoms;
};

enum class ReadOutcome { kOk, kBadInput, kFailed };

// Reads every record of `in` into *out. The run settings must hold the SD
// keyword of measured values (InitGlobals), which CSV input also takes as the
// name of its value column. kBadInput with a line for people in *message: a
// CSV text without a header naming a SMILES column. kFailed with *code:
// memory, or no temporary file for CSV text.
ReadOutcome ReadInputMolecules(const EstimateInput &in, InputMolecules *out, ErrCode *code,
                               std::string *message);

// Converts the n raw records (SMILES or SD records, as a record source reads
// them) on up to `threads` threads (0: the pool's default) and appends them to *out in order; the
// SMILES of a SD record is its data item SMILES, that of a toolkit molecule
// (kRecordMol) the one the toolkit writes for it. The run settings must hold
// the SD keyword, as above. Returns 0, or kErrMemory (*out then holds n more
// entries, some maybe without a molecule).
ErrCode ReadRawRecords(const RawRecord *raw, size_t n, const ConvertOptions &options, unsigned threads,
                       InputMolecules *out);

// True when `raw`, refused with `status` as several fragments or as charged
// when read with `options` (which do not standardise), is read when
// standardised: what --standardize, "standardize": true and standardize=True
// would have made of it, found by trying (the record converted once more,
// standardised but without the tautomer step, which changes no fragment or
// charge, into a molecule of its own). False for any other status, for
// options that standardise already, and when memory runs out.
bool StandardizingReads(const RawRecord &raw, ErrCode status, const ConvertOptions &options);

// The value of the data item SMILES in the text of one SD record ("" when
// it has none).
std::string SmilesItemOf(const std::string &record);

#endif
