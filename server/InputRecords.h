// The molecules of one request, read as the use-model run reads its input:
// SD text record by record with the core's SD reader, SMILES and CSV rows
// through the input library (RecordSource, ConvertRecord). Reading only: the
// backends estimate what comes out of here.
#ifndef ORVANE_SERVER_INPUTRECORDS_H
#define ORVANE_SERVER_INPUTRECORDS_H

#include <string>
#include <vector>

#include "molecule/MolRec.h"
#include "server/Backend.h"

struct InputMolecules {
  std::vector<MolRecPtr> mols;      // one per record, in input order
  std::vector<ErrCode> status;      // the reader's code of each
  std::vector<uint8_t> isotopes;    // isotope-labelled centres of each
  std::vector<std::string> smiles;  // as given, or the SD data item SMILES ("" if none)
};

enum class ReadOutcome { kOk, kBadInput, kFailed };

// Reads every record of `in` into *out. The run settings must hold the SD
// keyword of measured values (InitGlobals), which CSV input also takes as the
// name of its value column. kBadInput with a line for people in *message: a
// CSV text without a header naming a SMILES column. kFailed with *code:
// memory, or no temporary file for CSV text.
ReadOutcome ReadInputMolecules(const EstimateInput &in, InputMolecules *out, ErrCode *code,
                               std::string *message);

#endif
