// Normalisation and checks of a molecule read from a file (atom indices
// 0-based).
#ifndef ORVANE_NORMALISE_H
#define ORVANE_NORMALISE_H

#include <cstdint>

#include "base/ErrorCodes.h"
#include "molecule/MolRec.h"

// 0-based index of the atom at the other end of bond b from atom `index`, or
// -1 when the bond does not touch it or names an atom outside the record.
int OtherAtom(const MolRec *mol, const MolBond &b, int index);
// Bond-order sum of atom `index`: aromatic 1.5, stereo single 1, other types
// their value; truncated towards zero.
int GetBondVal(const MolRec *mol, int16_t index);
// True when atom `index` has a double bond to an oxygen atom.
bool IsNO(const MolRec *mol, int16_t index);
// Turns every N(+)-O(-) pair into a neutral N=O double bond; both atoms get
// their default valences back (a file's valence field described the charges).
void NeutralizeNO(MolRec *mol);
// Turns an N(+)-N(-) pair, as azides, diazo compounds and aminimides are
// drawn, into its uncharged form: a terminal N(-) gets a triple bond, an
// inner one a bond order more; the N(+) becomes a pentavalent nitrogen
// without hydrogens, like an N-oxide nitrogen. Each N(+) neutralises at most
// one N(-); single and double bonds only. Runs after NeutralizeNO.
void NeutralizeNN(MolRec *mol);
// Adjusts the valences of N-oxides, P, S, As, Se and I to their bonds, and
// of every other uncharged atom that kept its element's default valence
// (ValenceForBonds); returns the number of hydrogen atoms of the record.
int16_t ModValences(MolRec *mol);
// The valence an uncharged atom of the element (other than N, P, S, As, Se
// and I, which ModValences sets by their own rules) takes with this
// bond-order sum: the smallest of its valences the bonds fit; past them the
// bond sum for metals and for the elements whose valence is not checked, the
// element's default valence for the checked ones. 0 outside 1 to 107.
int16_t ValenceForBonds(int16_t element, int bondSum);
// True when an atom of the element with that charge can have the valence:
// for the checked main-group elements one of its valences (C 4; N, P, As 3
// or 5; S, Se 2, 4 or 6; Cl, Br, I 1, 3, 5 or 7; ...) or, for a charged atom,
// one of them moved by the size of the charge; for the other elements any
// valence from 0 to 14. The reader honours a valence field only then.
bool IsAllowedValence(int16_t element, int16_t charge, int16_t valence);
// kErrValenceTooHigh for the first checked atom whose bonds exceed its
// valence; kOk otherwise. Charges are not taken into account.
ErrCode CheckValences(const MolRec *mol);
// Removes the h hydrogen atoms and their bonds, remembering on each remaining
// atom how many it carried (hField; left alone with keepHydrogenCounts, as
// single-entry mode asks). Returns
// kOk, kErrMemory, kErrAtomBlock (no atom left), kErrBondBlock (negative bond
// count) or kErrPruneProtons (a hydrogen without a bond). The record is left
// unchanged on failure. A bridging hydrogen removes two bonds; the bond count
// then counts only the bonds kept.
ErrCode PruneProtons(MolRec *mol, int16_t h, bool keepHydrogenCounts);
// kErrMultipleFragments when not every atom is reached from the first bond;
// kErrMemory; kOk. A record without bonds counts as one fragment.
ErrCode CheckFragments(const MolRec *mol);

#endif
