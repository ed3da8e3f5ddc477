// Small SD texts built in the tests themselves: a molfile from a list of atoms
// and bonds, a record around it, and a temporary file holding the text.
#ifndef ORVANE_TESTS_SDFFIXTURE_H
#define ORVANE_TESTS_SDFFIXTURE_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "molecule/MolRec.h"
#include "molecule/ReadSDF.h"

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

// A temporary file holding text, positioned at its start.
inline FilePtr TempFileWith(const std::string &text) {
  FILE *f = tmpfile();
  if (!f) return FilePtr();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  return FilePtr(f);
}

inline std::string ToCRLF(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One atom line: symbol, mass difference, charge code, hydrogen field,
// valence field.
struct TA {
  const char *sym;
  int mass = 0;
  int charge = 0;
  int hField = 0;
  int valence = 0;
};

struct TB {
  int a1, a2, type;
  int stereo = 0;
};

inline std::string AtomLine(const TA &a, int i) {
  char buf[160];
  snprintf(buf, sizeof buf, "%10.4f%10.4f%10.4f %-3s%2d%3d  0%3d  0%3d  0  0  0  0  0  0\n",
           1.5 * i, -0.5 * i, 0.25 * i, a.sym, a.mass, a.charge, a.hField, a.valence);
  return buf;
}

inline std::string CountsLine(int atoms, int bonds) {
  char buf[80];
  snprintf(buf, sizeof buf, "%3d%3d  0  0  0  0  0  0  0  0999 V2000\n", atoms, bonds);
  return buf;
}

inline std::string BondLine(const TB &b) {
  char buf[40];
  snprintf(buf, sizeof buf, "%3d%3d%3d%3d\n", b.a1, b.a2, b.type, b.stereo);
  return buf;
}

// Header, counts line, atom and bond block, the property lines props and
// "M  END".
inline std::string Molfile(const std::string &name, const std::vector<TA> &atoms,
                           const std::vector<TB> &bonds, const std::string &props = "",
                           const std::string &program = "  Orvane            2D") {
  std::string s = name + "\n" + program + "\n\n" +
                  CountsLine(static_cast<int>(atoms.size()), static_cast<int>(bonds.size()));
  for (size_t i = 0; i < atoms.size(); i++) s += AtomLine(atoms[i], static_cast<int>(i));
  for (const TB &b : bonds) s += BondLine(b);
  return s + props + "M  END\n";
}

// A data item "key" with one value line, and its blank line.
inline std::string Item(const std::string &key, const std::string &value) {
  return ">  <" + key + ">\n" + value + "\n\n";
}

inline std::string Record(const std::string &molfile, const std::string &items = "") {
  return molfile + items + "$$$$\n";
}

// Ethanol, heavy atoms only.
inline std::string Ethanol(const std::string &name) {
  return Record(Molfile(name, {{"C"}, {"C"}, {"O"}}, {{1, 2, 1}, {2, 3, 1}}));
}

// A record built in memory: atoms with their default valences, bonds.
inline MolRecPtr MakeMol(const std::vector<int> &elements, const std::vector<TB> &bonds) {
  MolRecPtr mol(InitMolRec());
  mol->nAtoms = static_cast<int16_t>(elements.size());
  mol->nBonds = static_cast<int16_t>(bonds.size());
  mol->atoms = static_cast<MolAtom *>(calloc(elements.size(), sizeof(MolAtom)));
  mol->bonds = bonds.empty() ? nullptr : static_cast<MolBond *>(calloc(bonds.size(), sizeof(MolBond)));
  for (size_t i = 0; i < elements.size(); i++) {
    mol->atoms[i].element = static_cast<int16_t>(elements[i]);
    GetElementValence(&mol->atoms[i]);
  }
  for (size_t i = 0; i < bonds.size(); i++) {
    mol->bonds[i].atom1 = static_cast<int16_t>(bonds[i].a1);
    mol->bonds[i].atom2 = static_cast<int16_t>(bonds[i].a2);
    mol->bonds[i].type = static_cast<int16_t>(bonds[i].type);
  }
  return mol;
}

#endif
