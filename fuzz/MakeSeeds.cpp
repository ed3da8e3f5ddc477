// Seed corpora of the fuzz targets: small model files made with the project's
// own writers, Kow text files, and SD records from tests/data, data/Global and
// the shared data files. Usage: MakeSeeds OUTDIR; writes OUTDIR/<Target>/*.
// The seeds built from shared data stay in the git-ignored corpus directory.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "control/Globals.h"
#include "control/Settings.h"
#include "molecule/ReadSDF.h"
#include "numerics/Matrix.h"
#include "store/Files.h"
#include "store/ModelWrites.h"
#include "structure/MolStruDesc.h"

namespace {

// Turns small hand-made models and SD records into fuzz seeds, where each seed is a short prefix
// of control bytes followed by a file body. The prefix has to match, byte for byte, what the
// target takes from the front of its input before it treats the rest as the file. Model files are
// written to the scratch directory with the project's writers, read back as bytes and passed to
// Seed, which stores them below gOut. main sets gOut and calls InitGlobals before the seed
// builders, since they use the output path and the file names in gPrefs.
typedef std::vector<uint8_t> Bytes;

std::string gOut;

// A file that cannot be opened gives an empty vector, not an error.
Bytes FileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Seed(const char *target, const std::string &name, const Bytes &prefix, const Bytes &body) {
  const std::string dir = gOut + "/" + target;
  // The result is ignored because the directory exists from the second seed of a target on; if it
  // could not be made, WriteBytes aborts.
  mkdir(dir.c_str(), 0755);
  Bytes all(prefix);
  all.insert(all.end(), body.begin(), body.end());
  fuzz::WriteBytes(dir + "/" + name, all.data(), all.size());
}

// High byte first, as fuzz::Input::U16 reads it: 300 becomes 1, 44.
void PutU16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes &b, uint32_t v) {
  PutU16(b, static_cast<uint16_t>(v >> 16));
  PutU16(b, static_cast<uint16_t>(v));
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// SD records of a file, each with its "$$$$" line.
std::vector<std::string> Records(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string rec, line;
  while (std::getline(in, line)) {
    // getline drops the newline, so it is put back. Lines after the last "$$$$" never reach the
    // result.
    rec += line + "\n";
    if (line.compare(0, 4, "$$$$") == 0) {
      out.push_back(rec);
      rec.clear();
    }
  }
  return out;
}

void MatrixSeeds() {
  const std::string path = fuzz::Scratch("m.bin");
  struct Shape {
    const char *name;
    uint32_t rows, cols;
    uint8_t objectsAreRows, rowIds;
    uint16_t clusters;
  };
  const Shape shapes[] = {{"one", 1, 1, 1, 0, 0},        {"rows-clusters-ids", 4, 3, 1, 1, 2},
                          {"cols-clusters", 2, 5, 0, 0, 3}, {"ids", 3, 2, 1, 1, 0},
                          {"column", 6, 1, 0, 0, 0}};
  for (const Shape &s : shapes) {
    Matrix *m = InitMatrix("seed", s.rows, s.cols);
    // Exact binary fractions starting at -1, so negative, zero (i = 4) and positive values all
    // occur in the larger shapes.
    for (uint32_t i = 0; i < s.rows * s.cols; ++i) m->data[i] = 0.25 * i - 1.0;
    MatrixInfPtr mi(InitMatrixInf(m, s.objectsAreRows));
    mi->hasRowIds = s.rowIds;
    mi->dataCode = 'o';
    if (s.rowIds) {
      mi->rowIds = static_cast<uint32_t *>(malloc(4 * s.rows));
      for (uint32_t r = 0; r < s.rows; ++r) mi->rowIds[r] = r + 1;
    }
    if (s.clusters) {
      const uint32_t n = s.objectsAreRows ? s.rows : s.cols;
      mi->nClusters = s.clusters;
      mi->clusterOf = static_cast<uint16_t *>(malloc(2 * n));
      mi->clusterSizes = static_cast<uint32_t *>(calloc(s.clusters, 4));
      for (uint32_t i = 0; i < n; ++i) {
        // 0 means no cluster, and cluster k is counted in clusterSizes[k - 1]. With 4 rows and 2
        // clusters the objects get 0, 1, 2, 0 and the sizes are 1, 1; the target checks that the
        // sizes add up to the number of nonzero entries.
        mi->clusterOf[i] = static_cast<uint16_t>(i % (s.clusters + 1));
        if (mi->clusterOf[i]) ++mi->clusterSizes[mi->clusterOf[i] - 1];
      }
    }
    if (WriteBinMatrix(mi.get(), path.c_str()) != kOk) abort();
    Seed("BinMatrix", s.name, {}, FileBytes(path));
  }
}

std::vector<MolRecPtr> SampleMolecules() {
  std::vector<MolRecPtr> mols;
  for (const char *file : {"ring_kekule.sdf", "desc_propane.sdf"}) {
    FILE *f = fopen((std::string(ORVANE_SOURCE_DIR) + "/tests/data/structure/" + file).c_str(), "r");
    if (!f) abort();
    for (;;) {
      MolRecPtr mol(InitMolRec());
      mol->nRecords = 1;
      uint8_t iso = 0;
      ErrCode rc = ReadSDF(f, mol.get(), &iso, true, true, true, true, true, true);
      // Only the two end-of-file codes end the loop; a record that fails otherwise is dropped and
      // reading goes on.
      if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
      if (rc == kOk) mols.push_back(std::move(mol));
    }
    fclose(f);
  }
  return mols;
}

void ModelFileSeeds() {
  const std::string dir = fuzz::ScratchDir();
  // 0, 6, 7: zero-values files of the structure descriptor (with the fixed
  // atom types recorded) and of the substructure descriptor.
  gStruElem = SetStaticAtomTypes();
  const uint32_t width = gVecnum * (gVeclen + 1);
  MatrixPtr m(InitMatrix("d", 3, width));
  // Columns 0, 3, 6 and so on are constant and get recorded as zero-variance; the others vary by
  // row, for example column 4 holds 0, 4, 8.
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < width; ++c) m->data[r * width + c] = (c % 3 == 0) ? 1.0 : r * c;
  const DescriptorLayout layout = CurrentLayout();
  if (!RemZeroVarCol(m.get(), 'd', 0, dir.c_str(), &layout)) abort();
  char path[kFileNameLen];
  BuildZeroValuesName(path, sizeof path, 'd', 0, dir.c_str());
  const Bytes zd = FileBytes(path);
  Seed("ModelFiles", "zero-d", {0}, zd);
  Seed("ModelFiles", "types-2d", {6, 0}, zd);
  Seed("ModelFiles", "types-3d", {6, 1}, zd);
  // Reader 7, kind 'd', index 0, then 2 for 1 + 2 = 3 rows; the column count follows as 16 bits.
  // It is the width before removal, because the recorded column numbers refer to that.
  Bytes head7d = {7, 0, 0, 2};
  PutU16(head7d, static_cast<uint16_t>(width));
  Seed("ModelFiles", "columns-d", head7d, zd);
  InfoHeadPtr hu(InitInfoHead('u'));
  hu->zeroCount = 3;
  hu->zeroCols = static_cast<uint32_t *>(malloc(12));
  // Strictly ascending, as the zero-values target requires of a file that reads back.
  hu->zeroCols[0] = 1, hu->zeroCols[1] = 4, hu->zeroCols[2] = 9;
  const std::string zu = fuzz::Scratch("zu");
  if (!WriteZeroValues(hu.get(), zu.c_str())) abort();
  Seed("ModelFiles", "zero-u", {0}, FileBytes(zu));
  // Kind 'u', index 1, 2 rows and 12 columns, so the listed columns 1, 4 and 9 all lie within the
  // matrix. The next seed reuses the bytes as kind 's' with 10 columns.
  Seed("ModelFiles", "columns-u", {7, 1, 1, 1, 0, 12}, FileBytes(zu));
  Seed("ModelFiles", "columns-s", {7, 2, 2, 2, 0, 10}, FileBytes(zu));

  // 1: selection files.
  const std::string sel = fuzz::Scratch("sel");
  const int16_t cols[] = {0, 2, 5};
  // The first argument is one more than the number of columns: 4 goes with three entries, and 1
  // below goes with none, hence the null pointer.
  WriteSelection(4, cols, sel.c_str());
  Seed("ModelFiles", "selection-4", {1}, FileBytes(sel));
  WriteSelection(1, nullptr, sel.c_str());
  Seed("ModelFiles", "selection-1", {1}, FileBytes(sel));

  // 2, 5: a database of the sample molecules.
  std::vector<MolRecPtr> mols = SampleMolecules();
  const std::string ctPath = dir + gPrefs.molCtName;
  FILE *ct = fopen(ctPath.c_str(), "wb");
  std::vector<uint32_t> ends;
  uint32_t at = 0, largest = 0;
  for (const MolRecPtr &mol : mols) {
    const uint32_t size = CtRecordSize(mol->nAtoms, mol->nBonds);
    largest = std::max(largest, size);
    if (WriteMolCTData(ct, size, mol.get()) != kOk) abort();
    // Running end offsets, not sizes: records of 100 and 60 bytes give 100 and 160. A reader takes
    // each start from the previous end, so the order must be that of the writes.
    ends.push_back(at += size);
  }
  fclose(ct);
  if (WriteCtIndex(dir.c_str(), static_cast<uint32_t>(ends.size()), ends.data()) != kOk) abort();
  const Bytes index = FileBytes(dir + gPrefs.molCtiName), data = FileBytes(ctPath);
  Bytes head2 = {2};
  // The target splits index from records by this 16-bit length, so the index must stay below 65536
  // bytes.
  PutU16(head2, static_cast<uint16_t>(index.size()));
  head2.insert(head2.end(), index.begin(), index.end());
  Seed("ModelFiles", "database", head2, data);
  // Reader 5 is given one size for all records, so the file is rewritten with the largest size for
  // each. The database seed already holds its own copy of the old bytes.
  ct = fopen(ctPath.c_str(), "wb");
  for (const MolRecPtr &mol : mols) WriteMolCTData(ct, largest, mol.get());
  fclose(ct);
  Bytes head5 = {5};
  PutU32(head5, largest);
  Seed("ModelFiles", "records", head5, FileBytes(ctPath));

  // 3: formulas.
  char forms[3 * kFormRecLen] = "C6H6";
  snprintf(forms + kFormRecLen, kFormRecLen, "C10H8");
  snprintf(forms + 2 * kFormRecLen, kFormRecLen, "C3H8O");
  WriteAllForms(3, forms, dir.c_str());
  Seed("ModelFiles", "formulas", {3}, FileBytes(dir + gPrefs.molFormName));

  // 4: experimental values.
  MatrixPtr v(InitMatrix("v", 3, 2));
  for (int i = 0; i < 6; ++i) v->data[i] = 0.5 * i - 1;
  WriteFloatData(v.get(), dir.c_str());
  const Bytes values = FileBytes(dir + gPrefs.molDataName);
  // Three objects, two values each, numbered flag set, then the object numbers 1, 3, 2 as 16-bit
  // values, out of order on purpose of the lookup. The next seed clears the flag and asks for one
  // value each.
  Seed("ModelFiles", "values-numbered", {4, 3, 2, 1, 0, 1, 0, 3, 0, 2}, values);
  Seed("ModelFiles", "values-all", {4, 3, 1, 0}, values);
}

void KowSeeds() {
  // The prefix is an index into the target's kDelimiters and a 16-bit count: 0 is "NewLine", 2
  // "Space", 6 a comma, 14 " ; " and 10 a percent sign.
  Seed("KowTxt", "newline", {0, 0, 3}, Text("1.5\n2.25\n-0.5\n"));
  Seed("KowTxt", "space", {2, 0, 4}, Text("1 2.5  -3e1\t4\n"));
  Seed("KowTxt", "comma", {6, 0, 3}, Text("1.0,2.0,3.0,"));
  Seed("KowTxt", "semicolon", {14, 0, 2}, Text("1.0 ; 2.0 ; "));
  Seed("KowTxt", "percent", {10, 0, 2}, Text("0.1%0.2%"));
  // From 0xC0 on, a length and the separator's own bytes come before the count: 3 bytes "|| ",
  // then 3 values.
  Seed("KowTxt", "literal", {0xC0, 3, '|', '|', ' ', 0, 3}, Text("5||  6|| 7"));
  // Asks for five values where the text has two, to seed the case of too few entries.
  Seed("KowTxt", "short", {0, 0, 5}, Text("1\n2\n"));
}

void SdfSeeds(const char *target, const std::vector<std::string> &recs, size_t every,
              const std::string &tag, uint8_t flags) {
  // The record's index goes into the name, which keeps names apart within one tag.
  for (size_t i = 0; i < recs.size(); i += every)
    Seed(target, tag + "-" + std::to_string(i), {flags}, Text(recs[i]));
}

void StructureSeeds() {
  const std::string root = ORVANE_SOURCE_DIR;
  for (const char *file : {"ring_kekule.sdf", "desc_propane.sdf"}) {
    const Bytes whole = FileBytes(root + "/tests/data/structure/" + file);
    Seed("SdfPipeline", std::string("fixture-") + file, {0x3F}, whole);
    Seed("SdfPipeline", std::string("fixture-3d-") + file, {0x7F}, whole);
  }
  for (const char *lib : {"substru.sdf", "acids.sdf", "bases.sdf"}) {
    const std::vector<std::string> recs = Records(root + "/data/Global/" + lib);
    SdfSeeds("SdfPipeline", recs, 7, std::string("lib-") + lib, 0x3F);
    // Chosen by the first letter: substru 0, acids 1, bases 2. The whole-file seeds also set bit
    // 3, giving 8, 9 and 10.
    const uint8_t pick = lib[0] == 's' ? 0 : lib[0] == 'a' ? 1 : 2;
    Seed("SubLibrary", std::string("whole-") + lib, {static_cast<uint8_t>(pick | 8)},
         FileBytes(root + "/data/Global/" + lib));
    std::string part;
    for (size_t i = 0; i < recs.size() && i < 12; ++i) part += recs[i];
    Seed("SubLibrary", std::string("part-") + lib, {pick}, Text(part));
  }
  // Shared data: a spread of records (every variant of the run's flags on a
  // few), and a few files of several records.
  for (const char *file : {"logkow-train.sdf", "logkow-valid.sdf"}) {
    const std::vector<std::string> recs = Records(root + "/../shared/data/" + file);
    // Records returns nothing for a file that is absent, so the seeds from shared data are simply
    // left out then.
    if (recs.empty()) continue;
    // Character 7 is the first after "logkow-": 't' takes every 40th record, otherwise every 20th.
    SdfSeeds("SdfPipeline", recs, file[7] == 't' ? 40 : 20, file, 0x3F);
    SdfSeeds("SdfPipeline", recs, 500, std::string("noflags-") + file, 0x00);
    SdfSeeds("SdfPipeline", recs, 500, std::string("noprune-") + file, 0x3E);
    std::string several;
    for (size_t i = 0; i < 5 && i < recs.size(); ++i) several += recs[i];
    Seed("SdfPipeline", std::string("several-") + file, {0x3F}, Text(several));
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  gOut = argv[1];
  // Makes one level only, so the parent of OUTDIR must exist; a directory already there is reused.
  mkdir(gOut.c_str(), 0755);
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  MatrixSeeds();
  ModelFileSeeds();
  KowSeeds();
  StructureSeeds();
  return 0;
}
