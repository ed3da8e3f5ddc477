// What the refinement's trees see of a molecule, for the model itself and
// for the training of its refinement, so that both take the same features
// from the same code: the raw structure and substructure descriptor columns,
// then the estimate's values below.
#ifndef ORVANE_REFINEFEATURES_H
#define ORVANE_REFINEFEATURES_H

#include <cstdint>
#include <vector>

#include "model/Model.h"

// The values of the estimate after the descriptor columns: best, global,
// local (the global value when no local model applies), whether a local
// model applies, leverage (0 when the model has none), heavy atoms, acid
// groups, base groups.
enum { kRefineExtras = 8 };

// The descriptor columns of a row: structure, then substructure.
void RefineColumns(const Model *model, uint32_t *struCols, uint32_t *subCols);

// EstimateMolecules without the refinement, giving also the feature rows of
// the n molecules in *features (n rows of struCols + subCols + kRefineExtras
// values; a molecule that failed has a row of zeros), and with
// `descriptions` the descriptions as EstimateMolecules keeps them.
ErrCode EstimateWithFeatures(const Model *model, const MoleculeIn *in, uint32_t n, Estimate *out,
                             unsigned threads, const RunHooks *hooks, std::vector<float> *features,
                             std::vector<Description> *descriptions = nullptr);

#endif
