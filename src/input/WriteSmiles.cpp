// Molecule record to SMILES through the toolkit. Each atom keeps the
// hydrogens the reader gave it (its valence less its bonds), so that the
// toolkit neither adds nor takes away any; aromatic bonds stay aromatic.
// The toolkit's exceptions stop in this file.
#include "input/WriteSmiles.h"

#include <GraphMol/MolOps.h>
#include <GraphMol/RWMol.h>
#include <GraphMol/SmilesParse/SmilesWrite.h>

#include <memory>

#include "molecule/Normalise.h"

bool MolRecToSmiles(const MolRec &mol, std::string *out) {
  out->clear();
  if (mol.nAtoms < 1 || !mol.atoms || (mol.nBonds > 0 && !mol.bonds)) return false;
  try {
    RDKit::RWMol m;
    for (int16_t i = 0; i < mol.nAtoms; i++) {
      const MolAtom &a = mol.atoms[i];
      if (a.element < 1 || a.element > 94) return false;
      std::unique_ptr<RDKit::Atom> atom(new RDKit::Atom(a.element));
      atom->setFormalCharge(a.charge);
      const int h = a.valence - GetBondVal(&mol, i);
      atom->setNoImplicit(true);
      atom->setNumExplicitHs(h > 0 ? static_cast<unsigned>(h) : 0u);
      m.addAtom(atom.release(), false, true);
    }
    for (int16_t b = 0; b < mol.nBonds; b++) {
      const MolBond &bond = mol.bonds[b];
      if (bond.atom1 < 1 || bond.atom1 > mol.nAtoms || bond.atom2 < 1 || bond.atom2 > mol.nAtoms ||
          bond.atom1 == bond.atom2)
        return false;
      RDKit::Bond::BondType type = RDKit::Bond::SINGLE;
      switch (bond.type) {
        case 2: type = RDKit::Bond::DOUBLE; break;
        case 3: type = RDKit::Bond::TRIPLE; break;
        case 4: type = RDKit::Bond::AROMATIC; break;
        default: type = RDKit::Bond::SINGLE; break;
      }
      const unsigned a1 = static_cast<unsigned>(bond.atom1 - 1), a2 = static_cast<unsigned>(bond.atom2 - 1);
      if (m.getBondBetweenAtoms(a1, a2)) continue;
      m.addBond(a1, a2, type);
      if (type == RDKit::Bond::AROMATIC) {
        m.getBondBetweenAtoms(a1, a2)->setIsAromatic(true);
        m.getAtomWithIdx(a1)->setIsAromatic(true);
        m.getAtomWithIdx(a2)->setIsAromatic(true);
      }
    }
    // The toolkit's checks where they pass (aromaticity as it perceives
    // it); a valence it refuses (a nitro group drawn uncharged) is written
    // as it stands.
    // Only what writing needs: valences, the charge-separated forms the
    // toolkit writes (nitro groups), rings, aromaticity (kekulising first
    // where the table has aromatic bonds).
    m.updatePropertyCache(false);
    try {
      unsigned failed = 0;
      unsigned ops = RDKit::MolOps::SANITIZE_CLEANUP | RDKit::MolOps::SANITIZE_SYMMRINGS |
                     RDKit::MolOps::SANITIZE_SETAROMATICITY;
      for (int16_t b = 0; b < mol.nBonds; b++)
        if (mol.bonds[b].type == 4) ops |= RDKit::MolOps::SANITIZE_KEKULIZE;
      RDKit::MolOps::sanitizeMol(m, failed, ops);
    } catch (...) {
      m.updatePropertyCache(false);
    }
    *out = RDKit::MolToSmiles(m);
    return !out->empty();
  } catch (...) {
    out->clear();
    return false;
  }
}
