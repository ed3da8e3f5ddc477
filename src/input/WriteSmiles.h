// A molecule record written as SMILES by the chemistry toolkit: the way back
// from the connection tables a model stores to a text people and drawing
// programs read. Safe to call from many threads at once.
#ifndef ORVANE_INPUT_WRITESMILES_H
#define ORVANE_INPUT_WRITESMILES_H

#include <string>

#include "molecule/MolRec.h"

// The canonical SMILES of `mol` as the reader left it (hydrogens implicit in
// the valences, charges on the atoms) into *out. False, *out empty, when the
// record holds no atom, an element the toolkit does not know, or the
// toolkit cannot write it.
bool MolRecToSmiles(const MolRec &mol, std::string *out);

#endif
