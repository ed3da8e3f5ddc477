// The formula the reader gives every element of its table, through the SD
// and the SMILES paths, against the toolkit's own count of the same atoms and
// their hydrogens; and the elements an estimate flags as unseen by a model.
#include <gtest/gtest.h>

#include <GraphMol/FileParsers/FileParsers.h>
#include <GraphMol/RWMol.h>
#include <GraphMol/SmilesParse/SmilesParse.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "input/ConvertRecord.h"
#include "model/Model.h"
#include "molecule/Elements.h"
#include "molecule/Formula.h"
#include "runs/RunFixture.h"

namespace {

// The toolkit's formula of a parsed molecule in the reader's canonical form
// (C, H, then the other symbols in ASCII order): atoms and their total
// hydrogen counts, explicit ones folded in.
std::string ToolkitFormula(const RDKit::ROMol &m) {
  std::map<std::string, unsigned> counts;
  unsigned h = 0;
  for (const RDKit::Atom *a : m.atoms()) {
    if (a->getAtomicNum() == 1) {
      h++;
      continue;
    }
    counts[a->getSymbol()]++;
    h += a->getTotalNumHs();
  }
  std::string f;
  auto put = [&f](const std::string &sym, unsigned n) {
    if (n == 0) return;
    f += sym;
    if (n > 1) f += std::to_string(n);
  };
  put("C", counts["C"]);
  put("H", h);
  counts.erase("C");
  for (const auto &c : counts) put(c.first, c.second);
  return f;
}

// An SD record of element `sym` bound to n methyl carbons, no hydrogens
// drawn and no valence fields: every hydrogen is implicit.
std::string MethylBlock(const std::string &sym, int n) {
  std::string b = "x\n  test\n\n";
  char line[96];
  snprintf(line, sizeof line, "%3d%3d  0  0  0  0  0  0  0  0999 V2000\n", n + 1, n);
  b += line;
  snprintf(line, sizeof line, "    0.0000    0.0000    0.0000 %-3s 0  0  0  0  0  0  0  0  0  0  0  0\n",
           sym.c_str());
  b += line;
  for (int i = 0; i < n; i++)
    b += "    1.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n";
  for (int i = 0; i < n; i++) {
    snprintf(line, sizeof line, "  1%3d  1  0\n", i + 2);
    b += line;
  }
  b += "M  END\n$$$$\n";
  return b;
}

// The reader's formula of a record; empty when it refuses the record.
std::string ReaderFormula(RecordKind kind, const std::string &text) {
  RawRecord r;
  r.kind = kind;
  r.text = text;
  MolRecPtr mol(InitMolRec());
  ConvertOptions options;
  if (ConvertRecord(r, options, mol.get(), nullptr) != kOk) return std::string();
  return mol->formula;
}

// Every chemical element of the table with one to four methyls, drawn as an
// SD record and as a SMILES: where both the reader and the toolkit take the
// molecule, their formulas agree.
TEST(ElementFormula, EveryElementAgreesWithTheToolkit) {
  std::string differ;
  int compared = 0;
  for (int16_t e = 1; e <= 94; e++) {
    const std::string sym = GetElementStr(e);
    for (int n = 1; n <= 4; n++) {
      const std::string block = MethylBlock(sym, n);
      std::unique_ptr<RDKit::RWMol> sd;
      try {
        sd.reset(RDKit::MolBlockToMol(block, true, false));
      } catch (...) {
        sd.reset();
      }
      std::string smiles = "[" + sym + "]";
      for (int i = 0; i < n; i++) smiles += i + 1 < n ? "(C)" : "C";
      std::unique_ptr<RDKit::RWMol> smi;
      try {
        smi.reset(RDKit::SmilesToMol(smiles));
      } catch (...) {
        smi.reset();
      }
      const std::string fromSd = ReaderFormula(kRecordSD, block);
      const std::string fromSmiles = ReaderFormula(kRecordSmiles, smiles);
      if (sd && !fromSd.empty()) {
        compared++;
        if (fromSd != ToolkitFormula(*sd)) differ += " SD " + smiles + ": " + fromSd + " vs " + ToolkitFormula(*sd) + ";";
      }
      if (smi && !fromSmiles.empty()) {
        compared++;
        if (fromSmiles != ToolkitFormula(*smi))
          differ += " SMILES " + smiles + ": " + fromSmiles + " vs " + ToolkitFormula(*smi) + ";";
      }
    }
  }
  EXPECT_GT(compared, 300);
  EXPECT_EQ(differ, "");
}

// Molecules of elements the training slice lacks, estimated with a model
// built from it: each keeps its value, reads with the toolkit's formula and
// names what the model has never seen, in element order; one made of known
// elements names none.
TEST(ElementFormula, UnseenElementsAreNamed) {
  if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
  WorkDir dir;
  dir.Enter("/tmp/orvane-elements-XXXXXX");
  WriteText("train.sdf", Join(Train(), 0, 400));
  ASSERT_EQ(RunNewModel("Elem", "train.sdf", "", "", ""), kOk) << gJNIRes;
  char modelDir[1024];
  ASSERT_EQ(GetModelPath(modelDir, "Elem"), kOk);
  const Model *opened = nullptr;
  ASSERT_EQ(OpenModel(modelDir, gPrefs.globalDir, ModelOptions(), &opened), kOk);
  ModelPtr model(opened);

  struct Case {
    const char *smiles, *formula, *unknown;
  } cases[] = {
      {"CC[Sn](CC)(CC)CC", "C8H20Sn", "Sn"},
      {"CC[Pb](CC)(CC)CC", "C8H20Pb", "Pb"},
      {"CC[Si](CC)(CC)CC", "C8H20Si", "Si"},
      {"CC[Ge](CC)(CC)CC", "C8H20Ge", "Ge"},
      {"C[Hg]C", "C2H6Hg", "Hg"},
      {"C[Se]C", "C2H6Se", "Se"},
      {"C[As](C)C", "C3H9As", "As"},
      {"OB(O)c1ccccc1", "C6H7BO2", "B"},
      {"[U]c1ccccc1", "C6H5U", "U"},
      {"C[Hg][Se]C", "C2H6HgSe", "Se Hg"},
      {"C[Sn](C)(C)OCC", "C5H14OSn", "Sn"},
      {"CCCCO", "C4H10O", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.smiles);
    std::unique_ptr<RDKit::RWMol> toolkit(RDKit::SmilesToMol(c.smiles));
    ASSERT_NE(toolkit, nullptr);
    EXPECT_EQ(ToolkitFormula(*toolkit), c.formula);
    RawRecord r;
    r.kind = kRecordSmiles;
    r.text = c.smiles;
    MolRecPtr mol(InitMolRec());
    MoleculeIn in;
    in.mol = mol.get();
    in.status = ConvertRecord(r, ConvertOptions(), mol.get(), &in.isotopes);
    ASSERT_EQ(in.status, kOk);
    EXPECT_STREQ(mol->formula, c.formula);
    Estimate e;
    ASSERT_EQ(EstimateMolecules(model.get(), &in, 1, &e, 1, nullptr), kOk);
    ASSERT_EQ(e.status, kOk);
    EXPECT_TRUE(std::isfinite(e.best));
    EXPECT_STREQ(e.unknownElements, c.unknown);
  }
  model.reset();
  dir.Leave();
}

}  // namespace
