// The molecule database of a model: connection-table records and their
// index, formula records and experimental values, and the Kow text file.
// Exact bytes against hand-written ones, round trips, and damaged files.
#include <cmath>
#include <cstring>

#include "store/StoreTestUtil.h"
#include "store/Files.h"

namespace {

// Takes the bit pattern, not a float, so the expected bytes do not depend on any conversion under
// test.
Bytes F32(uint32_t bits) {
  return {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
}

void Append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// Leaves symbol and hField alone. They are not stored in the file, and MakeMol has already zeroed
// them.
void SetAtom(MolAtom &a, int16_t element, int16_t valence, int16_t charge, float x, float y,
             float x3, float y3, float z3) {
  a.element = element;
  a.valence = valence;
  a.charge = charge;
  a.x = x;
  a.y = y;
  a.x3 = x3;
  a.y3 = y3;
  a.z3 = z3;
}

// A molecule record with `a` atoms and `b` bonds, all fields zero.
MolRecPtr MakeMol(int16_t a, int16_t b) {
  MolRecPtr mol(InitMolRec());
  mol->nAtoms = a;
  mol->nBonds = b;
  // Asks for at least one atom because calloc of zero elements may return null. MakeMol(0, 0) thus
  // has an array but a count of 0, which makes the count the reason a write is refused.
  mol->atoms = static_cast<MolAtom *>(calloc(a > 0 ? a : 1, sizeof(MolAtom)));
  mol->bonds = b > 0 ? static_cast<MolBond *>(calloc(b, sizeof(MolBond))) : nullptr;
  return mol;
}

// C(=O)-N-like molecule: 3 atoms, 2 bonds, a negative charge, 3D coordinates
// with a NaN payload and a negative zero that must come back bit for bit.
MolRecPtr ThreeAtoms() {
  MolRecPtr mol = MakeMol(3, 2);
  float nan;
  const uint32_t nanBits = 0x7FC01234u;
  // Copying the bits is what fixes the NaN payload; a NaN from arithmetic would not have a chosen
  // one.
  memcpy(&nan, &nanBits, sizeof nan);
  SetAtom(mol->atoms[0], 6, 4, 0, 1.0f, 2.0f, -1.0f, 0.5f, 0.0f);
  SetAtom(mol->atoms[1], 8, 2, -1, 0.5f, -1.0f, -0.0f, nan, 2.0f);
  SetAtom(mol->atoms[2], 7, 3, 1, 2.0f, 0.0f, 1.0f, 1.0f, -1.0f);
  // Two atom numbers, counted from 1, and then the bond type. In the file the type comes first:
  // {1, 3, 2} is written as type byte 2, three zero bytes, then atoms 1 and 3.
  mol->bonds[0] = {1, 2, 1};
  mol->bonds[1] = {1, 3, 2};
  return mol;
}

// The record of ThreeAtoms, written out by hand.
Bytes ThreeAtomsBytes() {
  // Atom count and bond count as 16-bit words, then four zero bytes: 8 bytes ahead of the first
  // atom.
  Bytes b = {0, 3, 0, 2, 0, 0, 0, 0};
  Append(b, {6, 4, 0, 0, 0, 0, 0, 0});
  for (uint32_t bits : {0x3F800000u, 0x40000000u, 0xBF800000u, 0x3F000000u, 0u}) Append(b, F32(bits));
  // Element, valence and charge are 16 bits wide in memory but take one signed byte each in the
  // file, so charge -1 is 0xFF. With five padding bytes and five singles an atom takes 28 bytes.
  Append(b, {8, 2, 0xFF, 0, 0, 0, 0, 0});
  for (uint32_t bits : {0x3F000000u, 0xBF800000u, 0x80000000u, 0x7FC01234u, 0x40000000u}) Append(b, F32(bits));
  Append(b, {7, 3, 1, 0, 0, 0, 0, 0});
  for (uint32_t bits : {0x40000000u, 0u, 0x3F800000u, 0x3F800000u, 0xBF800000u}) Append(b, F32(bits));
  Append(b, {1, 0, 0, 0, 0, 1, 0, 2});
  Append(b, {2, 0, 0, 0, 0, 1, 0, 3});
  return b;
}

// With == a NaN would differ from itself and -0.0 would equal 0.0, the two cases ThreeAtoms is
// built to check.
bool SameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// The counts are checked first, and a mismatch leaves the helper before the loops can run past the
// shorter arrays.
void ExpectSameMolecule(const MolRec *want, const MolRec *got) {
  ASSERT_EQ(got->nAtoms, want->nAtoms);
  ASSERT_EQ(got->nBonds, want->nBonds);
  for (int i = 0; i < want->nAtoms; ++i) {
    const MolAtom &w = want->atoms[i], &g = got->atoms[i];
    EXPECT_EQ(g.element, w.element) << "atom " << i;
    EXPECT_EQ(g.valence, w.valence) << "atom " << i;
    EXPECT_EQ(g.charge, w.charge) << "atom " << i;
    EXPECT_TRUE(SameBits(g.x, w.x) && SameBits(g.y, w.y) && SameBits(g.x3, w.x3) &&
                SameBits(g.y3, w.y3) && SameBits(g.z3, w.z3))
        << "coordinates of atom " << i;
    // The record has no bytes for these two members, so the reader has to leave them cleared.
    EXPECT_EQ(g.symbol[0], '\0');
    EXPECT_EQ(g.hField, 0);
  }
  // Without bonds the reader must return a null array, the same form MakeMol builds.
  if (want->nBonds == 0) {
    EXPECT_EQ(got->bonds, nullptr);
  }
  for (int i = 0; i < want->nBonds; ++i) {
    EXPECT_EQ(got->bonds[i].type, want->bonds[i].type);
    EXPECT_EQ(got->bonds[i].atom1, want->bonds[i].atom1);
    EXPECT_EQ(got->bonds[i].atom2, want->bonds[i].atom2);
  }
}

class DatabaseTest : public StoreTest {};

TEST_F(DatabaseTest, ThreeAtomRecordIs108BytesAsLaidOut) {
  MolRecPtr mol = ThreeAtoms();
  // 8 bytes for the counts, 3 x 28 for the atoms and 2 x 8 for the bonds make 108.
  ASSERT_EQ(CtRecordSize(3, 2), 108u);
  FILE *ct = OpenFile(Path("mol_ct").c_str(), "wb");
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(WriteMolCTData(ct, 108, mol.get()), kOk);
  // Closed before the comparison, as buffered bytes may not have reached the file yet.
  fclose(ct);
  EXPECT_EQ(ReadFileBytes(Path("mol_ct")), ThreeAtomsBytes());
}

// Each value is where a record ends; a record starts where the one before it ended, and the first
// starts at 0. 368 is 0x170.
TEST_F(DatabaseTest, IndexHoldsTheCountAndTheEndOffsets) {
  const uint32_t ends[] = {108, 168, 368};
  ASSERT_EQ(WriteCtIndex(dir.c_str(), 3, ends), kOk);
  EXPECT_EQ(ReadFileBytes(Path("mol_cti")),
            Bytes({0, 0, 0, 3, 0, 0, 0, 108, 0, 0, 0, 168, 0, 0, 1, 0x70}));

  // The reader checks the offsets against the size of the data file, so a file of matching length
  // must exist. Its contents do not matter here: zeros would not pass as records.
  WriteFileBytes(Path("mol_ct"), Bytes(368, 0));
  uint32_t n = 0;
  ErrCode err = ToErrCode(99);
  MallocPtr<uint32_t> back(ReadCtIndex(dir.c_str(), &n, &err));
  ASSERT_EQ(err, kOk);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(back.get()[0], 108u);
  EXPECT_EQ(back.get()[2], 368u);
}

// The database as the new-model run writes it and a later run reads it back:
// records on one stream, the index, then records again by the index sizes.
TEST_F(DatabaseTest, MoleculesRoundTripThroughStreamAndIndex) {
  std::vector<MolRecPtr> mols;
  mols.push_back(ThreeAtoms());
  mols.push_back(MakeMol(1, 0));  // no bonds: no bond array on reading
  SetAtom(mols.back()->atoms[0], 17, 1, 0, -3.25f, 4.0f, -999.999f, -999.999f, -999.999f);
  mols.push_back(MakeMol(2, 1));
  // 127 and -128 are the limits of the one byte the file has for them, and 1e-40f is a subnormal
  // single that must not be flushed to zero.
  SetAtom(mols.back()->atoms[0], 127, -128, -5, 1e-40f, -1e30f, 0, 0, 0);  // 8-bit extremes
  SetAtom(mols.back()->atoms[1], 1, 1, 0, 0, 0, 0, 0, 0);
  mols.back()->bonds[0] = {2, 1, 6};

  FILE *ct = OpenFile(Path("mol_ct").c_str(), "wb");
  ASSERT_NE(ct, nullptr);
  std::vector<uint32_t> ends;
  uint32_t end = 0;
  for (const MolRecPtr &m : mols) {
    const uint32_t size = CtRecordSize(m->nAtoms, m->nBonds);
    ASSERT_EQ(WriteMolCTData(ct, size, m.get()), kOk);
    // Running sums, not sizes: 108, then 108 + 36 = 144, then 144 + 72 = 216.
    ends.push_back(end += size);
  }
  fclose(ct);
  ASSERT_EQ(WriteCtIndex(dir.c_str(), uint32_t(ends.size()), ends.data()), kOk);
  ASSERT_EQ(ends[1], 108u + 36u);

  uint32_t n = 0;
  ErrCode err;
  MallocPtr<uint32_t> index(ReadCtIndex(dir.c_str(), &n, &err));
  ASSERT_EQ(err, kOk);
  ASSERT_EQ(n, mols.size());
  // The records are read one after another without a seek, so each read must consume exactly its
  // own bytes or the next one starts in the wrong place.
  ct = OpenFile(Path("mol_ct").c_str(), "rb");
  ASSERT_NE(ct, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    MolRecPtr got(InitMolRec());
    // Name and logKow are set first to show that reading a connection table fills its own fields
    // and leaves the others of the molecule as they were.
    snprintf(got->name, sizeof got->name, "kept");
    got->logKow = 1.25f;
    // The size is the distance to the previous end, for example 144 - 108 = 36 for the second
    // record; the first has no predecessor and takes its end as it is.
    const uint32_t size = index.get()[i] - (i ? index.get()[i - 1] : 0);
    ASSERT_EQ(ReadMolCTData(ct, size, got.get()), kOk);
    ExpectSameMolecule(mols[i].get(), got.get());
    EXPECT_STREQ(got->name, "kept");
    EXPECT_EQ(got->logKow, 1.25f);
  }
  fclose(ct);
}

TEST_F(DatabaseTest, DamagedConnectionTableRecords) {
  struct Case {
    const char *what;
    void (*damage)(Bytes &);
    uint32_t recSize;
    ErrCode code;
  };
  // The given size may exceed what the counts need, 120 against 108, but may not fall short of it.
  // A cut at 50 falls in the second atom, which covers bytes 36 to 63. Offset 97 is the low byte
  // of the first bond's first atom and 107 that of the second bond's second atom; atom numbers run
  // from 1 to 3 here, so both 0 and 4 are refused.
  const Case cases[] = {
      {"as written", [](Bytes &) {}, 108, kOk},
      {"larger record than the counts need", [](Bytes &b) { b.resize(120, 0); }, 120, kOk},
      {"counts need more than the record size", [](Bytes &) {}, 100, kErrReadCt},
      {"record cut in the atoms", [](Bytes &b) { b.resize(50); }, 108, kErrReadCt},
      {"record cut in the last bond", [](Bytes &b) { b.resize(107); }, 108, kErrReadCt},
      {"empty stream", [](Bytes &b) { b.clear(); }, 108, kErrReadCt},
      {"size below one atom", [](Bytes &) {}, 8, kErrReadCt},
      {"size beyond any molecule", [](Bytes &) {}, 0xFFFFFFFFu, kErrReadCt},
      {"no atoms", [](Bytes &b) { b[1] = 0; }, 108, kErrReadCt},
      {"negative atom count", [](Bytes &b) { b[0] = 0x80; }, 108, kErrReadCt},
      {"negative bond count", [](Bytes &b) { b[2] = 0xFF; }, 108, kErrReadCt},
      {"bond to atom 0", [](Bytes &b) { b[8 + 84 + 5] = 0; }, 108, kErrReadCt},
      {"bond to an atom past the last", [](Bytes &b) { b[8 + 84 + 8 + 7] = 4; }, 108, kErrReadCt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = ThreeAtomsBytes();
    c.damage(b);
    WriteFileBytes(Path("ct"), b);
    FILE *ct = OpenFile(Path("ct").c_str(), "rb");
    ASSERT_NE(ct, nullptr);
    MolRecPtr got(InitMolRec());
    EXPECT_EQ(ReadMolCTData(ct, c.recSize, got.get()), c.code);
    // After a failure the molecule must hold no arrays and a count of 0, so nothing half read is
    // left for the caller.
    if (c.code != kOk) {
      EXPECT_EQ(got->atoms, nullptr);
      EXPECT_EQ(got->bonds, nullptr);
      EXPECT_EQ(got->nAtoms, 0);
    } else {
      ExpectSameMolecule(ThreeAtoms().get(), got.get());
    }
    fclose(ct);
  }
}

TEST_F(DatabaseTest, RecordWritesThatCannotSucceedLeaveTheMoleculeAlone) {
  MolRecPtr mol = ThreeAtoms();
  const std::vector<MolAtom> atoms(mol->atoms, mol->atoms + 3);
  const auto unchanged = [&] { return memcmp(atoms.data(), mol->atoms, 3 * sizeof(MolAtom)) == 0; };

  FILE *ct = OpenFile(Path("ct").c_str(), "wb");
  ASSERT_NE(ct, nullptr);
  // Refused before anything is written: the file stays empty, where a partial record would have
  // shifted all later ones against the index.
  EXPECT_EQ(WriteMolCTData(ct, 100, mol.get()), kErrWriteCt) << "size too small for the counts";
  fclose(ct);
  EXPECT_EQ(ReadFileBytes(Path("ct")).size(), 0u);

  FILE *full = OpenFile("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Without buffering the error shows in the write itself. Otherwise 108 bytes could sit in the
  // stream's buffer and fail only at fclose. setvbuf has to come before any other use of the
  // stream.
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(WriteMolCTData(full, 108, mol.get()), kErrWriteCt);
  fclose(full);
  EXPECT_TRUE(unchanged());

  MolRecPtr none = MakeMol(0, 0);
  ct = OpenFile(Path("ct").c_str(), "wb");
  // 8 bytes is just what the two counts need, so the size is not the reason for refusing it.
  EXPECT_EQ(WriteMolCTData(ct, 8, none.get()), kErrWriteCt) << "a record without atoms";
  fclose(ct);
}

TEST_F(DatabaseTest, DamagedIndexFiles) {
  struct Case {
    const char *what;
    Bytes index;
    ErrCode code;
    uint32_t n;
  };
  // The smallest record is one atom without bonds, 8 + 28 = 36 bytes, so ends of 108 and 120 leave
  // too little for the second. 0x171 is 369, one byte past the 368-byte data file; 0x170 ends
  // exactly with it and is accepted.
  const Case cases[] = {
      {"empty database", {0, 0, 0, 0}, kOk, 0},
      {"empty file", {}, kErrReadCt, 0},
      {"count cut short", {0, 0, 0}, kErrReadCt, 0},
      {"more values announced than held", {0, 0, 0, 3, 0, 0, 0, 108, 0, 0, 0, 168}, kErrReadCt, 0},
      {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 108}, kErrReadCt, 0},
      {"offsets run backwards", {0, 0, 0, 2, 0, 0, 0, 168, 0, 0, 0, 108}, kErrReadCt, 0},
      {"two records end at the same byte", {0, 0, 0, 2, 0, 0, 0, 108, 0, 0, 0, 108}, kErrReadCt, 0},
      {"record smaller than one atom", {0, 0, 0, 2, 0, 0, 0, 108, 0, 0, 0, 120}, kErrReadCt, 0},
      {"record past the data file", {0, 0, 0, 2, 0, 0, 0, 108, 0, 0, 1, 0x71}, kErrReadCt, 0},
      {"last record ends at the end of the data file", {0, 0, 0, 2, 0, 0, 0, 108, 0, 0, 1, 0x70}, kOk, 2},
  };
  WriteFileBytes(Path("mol_ct"), Bytes(368, 0));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("mol_cti"), c.index);
    uint32_t n = 77;
    ErrCode err = ToErrCode(99);
    MallocPtr<uint32_t> got(ReadCtIndex(dir.c_str(), &n, &err));
    EXPECT_EQ(err, c.code);
    // Success returns an array even for an empty database, so here null does mean failure, unlike
    // in ReadSelection.
    EXPECT_EQ(got != nullptr, c.code == kOk);
    // n starts at 77, so a refused index must also set it to 0.
    EXPECT_EQ(n, c.n);
  }
}

TEST_F(DatabaseTest, MissingDatabaseFiles) {
  uint32_t n;
  ErrCode err;
  EXPECT_EQ(ReadCtIndex(dir.c_str(), &n, &err), nullptr);
  EXPECT_EQ(err, kErrOpenCt) << "no index";
  // A valid index with no records, which leaves the absent data file as the one thing that can
  // fail.
  WriteFileBytes(Path("mol_cti"), {0, 0, 0, 0});
  EXPECT_EQ(ReadCtIndex(dir.c_str(), &n, &err), nullptr);
  EXPECT_EQ(err, kErrOpenCt) << "index without its data file";

  EXPECT_EQ(ReadAllForms(&n, &err, dir.c_str()), nullptr);
  EXPECT_EQ(err, kErrOpenData);
  float v[2];
  EXPECT_EQ(ReadFloatData(1, nullptr, 1, v, dir.c_str()), kErrOpenResult);

  const std::string missing = dir + "gone\\";
  const uint32_t ends[] = {108};
  EXPECT_EQ(WriteCtIndex(missing.c_str(), 1, ends), kErrCreateCtIndex);
  // The literal is one full 20-byte record: four letters, the terminator and 15 filler characters.
  EXPECT_EQ(WriteAllForms(1, "C6H6\0...............", missing.c_str()), kErrOpenData);
  MatrixPtr y(InitMatrix("y", 1, 1));
  EXPECT_EQ(WriteFloatData(y.get(), missing.c_str()), kErrOpenKow);
}

TEST_F(DatabaseTest, FormulaRecordsAreTerminatedAndZeroPadded) {
  // The caller's slots may hold leftovers after the terminator.
  char forms[3 * kFormRecLen];
  memset(forms, 'x', sizeof forms);
  // The longest formula has 18 characters, 19 with its terminator, and so nearly fills a 20-byte
  // slot.
  const char *texts[] = {"C6H6", "C2H6O", "C12H22O11Cl3Br2NPS"};
  for (int i = 0; i < 3; ++i) memcpy(forms + i * kFormRecLen, texts[i], strlen(texts[i]) + 1);
  ASSERT_EQ(WriteAllForms(3, forms, dir.c_str()), kOk);

  const Bytes file = ReadFileBytes(Path("mol_form"));
  ASSERT_EQ(file.size(), 60u);
  Bytes first(20, 0);
  memcpy(first.data(), "C6H6", 4);
  // Bytes 5 to 19 hold 'x' in the caller's slot but must be zero in the file, so the writer has to
  // pad after the terminator instead of copying the slot whole.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 20), first);

  uint32_t n = 0;
  ErrCode err = ToErrCode(99);
  MallocPtr<char> back(ReadAllForms(&n, &err, dir.c_str()));
  ASSERT_EQ(err, kOk);
  ASSERT_EQ(n, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(back.get() + i * kFormRecLen, texts[i]);
}

TEST_F(DatabaseTest, FormulaFilesOfOddSizesAndDamagedRecords) {
  struct Case {
    const char *what;
    Bytes file;
    ErrCode code;
    uint32_t n;
  };
  // 45 is two records of 20 and 5 bytes over. The file stores no count, so the number of records
  // comes from its size, rounded down.
  Bytes two(45, 0);
  memcpy(two.data(), "CH4", 3);
  memcpy(two.data() + 20, "H2O", 3);
  two[44] = 'Z';
  Bytes unterminated(40, 0);
  // Fills the second record completely. Without a zero byte in its 20 bytes, reading it as a
  // string would run on past the record.
  memset(unterminated.data() + 20, 'C', 20);
  const Case cases[] = {
      {"45 bytes: two records, the tail ignored", two, kOk, 2},
      {"empty file: no records", {}, kOk, 0},
      {"a record without its terminator", unterminated, kErrReadData, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("mol_form"), c.file);
    uint32_t n = 77;
    ErrCode err = ToErrCode(99);
    MallocPtr<char> got(ReadAllForms(&n, &err, dir.c_str()));
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(got != nullptr, c.code == kOk);
  }
}

TEST_F(DatabaseTest, ThreeValuesMakeA92ByteFile) {
  MatrixPtr y(InitMatrix("y", 3, 1));
  y->data[0] = 1.5;
  y->data[1] = -0.25;
  y->data[2] = 4.0;
  ASSERT_EQ(WriteFloatData(y.get(), dir.c_str()), kOk);
  // Molecules are 40 bytes apart: 8 bytes, then eight slots of 4. The first value of each is
  // therefore at 8, 48 and 88, and the file ends right after the last value, at 92 and not at 120.
  Bytes expected(92, 0);
  // The doubles of the matrix are narrowed to singles; 1.5 is 0x3FC00000.
  const Bytes v0 = {0x3F, 0xC0, 0, 0}, v1 = {0xBE, 0x80, 0, 0}, v2 = {0x40, 0x80, 0, 0};
  std::copy(v0.begin(), v0.end(), expected.begin() + 8);
  std::copy(v1.begin(), v1.end(), expected.begin() + 48);
  std::copy(v2.begin(), v2.end(), expected.begin() + 88);
  EXPECT_EQ(ReadFileBytes(Path("mol_data")), expected);
  EXPECT_EQ(y->data[1], -0.25) << "the caller's values are not converted in place";

  float all[3] = {};
  // With no object list the molecules are taken in order from the first.
  ASSERT_EQ(ReadFloatData(3, nullptr, 1, all, dir.c_str()), kOk);
  EXPECT_EQ(all[0], 1.5f);
  EXPECT_EQ(all[1], -0.25f);
  EXPECT_EQ(all[2], 4.0f);

  // Object numbers pick molecules; 0 leaves its position as it was.
  const uint32_t objs[] = {3, 0, 1};
  float picked[3] = {7, 7, 7};
  ASSERT_EQ(ReadFloatData(3, objs, 1, picked, dir.c_str()), kOk);
  EXPECT_EQ(picked[0], 4.0f);
  EXPECT_EQ(picked[1], 7.0f);
  EXPECT_EQ(picked[2], 1.5f);

  // No molecules is a valid content: the write succeeds and replaces the earlier 92 bytes with an
  // empty file.
  MatrixPtr empty(InitMatrix("y", 0, 1));
  ASSERT_EQ(WriteFloatData(empty.get(), dir.c_str()), kOk);
  EXPECT_EQ(ReadFileBytes(Path("mol_data")).size(), 0u);
}

TEST_F(DatabaseTest, ValueReadsPastTheFileChangeNothing) {
  MatrixPtr y(InitMatrix("y", 3, 1));
  y->data[0] = 1.5;
  ASSERT_EQ(WriteFloatData(y.get(), dir.c_str()), kOk);
  struct Case {
    const char *what;
    std::vector<uint32_t> objs;
    uint32_t w;
    size_t fileSize;  // 0: as written (92 bytes)
  };
  // Two values of molecule 3 need bytes 88 to 95, but the file ends at 92. Nine values do not fit
  // the eight slots, even for molecule 1, whose ninth would lie in molecule 2's record.
  const Case cases[] = {
      {"molecule after the last", {1, 4}, 1, 0},
      {"huge molecule number", {1, 0xFFFFFFFFu}, 1, 0},
      {"two values where the file ends after one", {1, 3}, 2, 0},
      {"more values than a molecule has slots", {1, 1}, 9, 0},
      {"file cut inside the last value", {1, 3}, 1, 91},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cut file is not restored afterwards, so the case that sets a size must stay last, or
    // later cases would read the 91-byte file.
    if (c.fileSize) {
      Bytes b = ReadFileBytes(Path("mol_data"));
      b.resize(c.fileSize);
      WriteFileBytes(Path("mol_data"), b);
    }
    // Each case asks for the valid molecule 1 first. A reader that stored values as it went would
    // overwrite the first 7 before meeting the bad request.
    std::vector<float> out(c.objs.size() * c.w, 7.0f);
    EXPECT_EQ(ReadFloatData(uint32_t(c.objs.size()), c.objs.data(), c.w, out.data(), dir.c_str()),
              kErrReadKow);
    for (float v : out) EXPECT_EQ(v, 7.0f);
  }

  MatrixPtr wide(InitMatrix("y", 2, kFloatMaxValues + 1));
  EXPECT_EQ(WriteFloatData(wide.get(), dir.c_str()), kErrWriteKow)
      << "a ninth value would overwrite the next molecule";
}

TEST_F(DatabaseTest, KowTextFiles) {
  struct Case {
    const char *what;
    const char *text;
    const char *delimiter;
    uint32_t n;
    ErrCode code;
    std::vector<float> values;
  };
  // Separator names ignore case. A blank in the separator matches any run of white space, even
  // none: ", " also fits the bare comma between 2 and 3. A file with too few readable numbers
  // gives kErrKowEntries, whether it ends early, has another separator or holds text.
  const Case cases[] = {
      {"semicolons", "1.2;3.4;-0.5", ";", 3, kOk, {1.2f, 3.4f, -0.5f}},
      {"semicolons, one value short", "1.2;3.4;-0.5", ";", 4, kErrKowEntries, {}},
      {"lines", "1.2\n3.4\n-0.5\n", "NewLine", 3, kOk, {1.2f, 3.4f, -0.5f}},
      {"a fourth line is ignored", "1.2\n3.4\n-0.5\n9\n", "newline", 3, kOk, {1.2f, 3.4f, -0.5f}},
      {"Tab reads blanks as well", "1.2  3.4 \t -0.5", "Tab", 3, kOk, {1.2f, 3.4f, -0.5f}},
      {"space across lines", " 1.2\r\n3.4\r\n-0.5\r\n", "space", 3, kOk, {1.2f, 3.4f, -0.5f}},
      {"white space before a number is skipped", "1.2;\n 3.4; -0.5;", ";", 3, kOk, {1.2f, 3.4f, -0.5f}},
      {"blank in the separator matches any white space", "1,\n\n2,3", ", ", 3, kOk, {1, 2, 3}},
      {"wrong separator stops after the first value", "1.2;3.4", ",", 2, kErrKowEntries, {}},
      {"percent signs are plain characters", "1%s2%n3", "%s", 2, kOk, {1, 2}},
      {"a separator longer than 13 characters", "1<-separator->2<-separator->3", "<-separator->", 3,
       kOk, {1, 2, 3}},
      {"text where a number belongs", "1.2;abc;3", ";", 3, kErrKowEntries, {}},
      {"empty file", "", ";", 1, kErrKowEntries, {}},
      {"nothing asked of an empty file", "", ";", 0, kOk, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileText(Path("kow.txt"), c.text);
    // One slot more than asked for, as a guard checked below; it also gives data() something to
    // point to when n is 0.
    std::vector<float> out(c.n + 1, 0.0f);
    EXPECT_EQ(ReadKowTxt(c.n, Path("kow.txt").c_str(), c.delimiter, out.data()), c.code);
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(out[i], c.values[i]) << "value " << i;
    EXPECT_EQ(out[c.n], 0.0f) << "nothing stored past n";
  }
  float v;
  EXPECT_EQ(ReadKowTxt(1, Path("none.txt").c_str(), ";", &v), kErrOpenKow);
}

TEST_F(DatabaseTest, NonFiniteValuesMakeTheValueFileUnreadable) {
  struct Case {
    const char *what;
    Bytes value;  // big-endian single written over molecule 2's value
  };
  // A single with all exponent bits set is infinite or NaN. 0xFF800001 differs from -Inf in its
  // last bit alone.
  const Case cases[] = {
      {"NaN", {0x7F, 0xC0, 0, 0}},
      {"negative NaN with payload", {0xFF, 0x80, 0, 1}},
      {"+Inf", {0x7F, 0x80, 0, 0}},
      {"-Inf", {0xFF, 0x80, 0, 0}},
  };
  MatrixPtr y(InitMatrix("y", 3, 1));
  y->data[0] = 1.5;
  y->data[1] = -0.25;
  y->data[2] = 4.0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, since the lines below damage the file.
    ASSERT_EQ(WriteFloatData(y.get(), dir.c_str()), kOk);
    Bytes b = ReadFileBytes(Path("mol_data"));
    std::copy(c.value.begin(), c.value.end(), b.begin() + 48);
    WriteFileBytes(Path("mol_data"), b);
    float all[3] = {7, 7, 7};
    // Molecule 1 holds a good 1.5, yet it must not be stored either: the whole request is checked
    // before the caller's array is touched.
    EXPECT_EQ(ReadFloatData(3, nullptr, 1, all, dir.c_str()), kErrReadKow);
    for (float v : all) EXPECT_EQ(v, 7.0f) << "nothing stored";
    // The use run asks only for the molecules it found: a damaged value it
    // does not ask for is not its concern.
    const uint32_t objs[] = {3, 0, 1};
    EXPECT_EQ(ReadFloatData(3, objs, 1, all, dir.c_str()), kOk);
    EXPECT_EQ(all[0], 4.0f);
    // Object number 0 picks nothing, so the 7 from the start of the loop is still there.
    EXPECT_EQ(all[1], 7.0f);
    const uint32_t second[] = {2};
    EXPECT_EQ(ReadFloatData(1, second, 1, all, dir.c_str()), kErrReadKow);
  }
}

TEST_F(DatabaseTest, KowTextValuesThatAreNoLogKow) {
  struct Case {
    const char *what;
    const char *text;
    ErrCode code;
  };
  // The accepted range runs from -100 to 100 with both ends included, which also shuts out the
  // marker -999.999. 1e39 is a valid double but exceeds the largest single, about 3.4e38. These
  // texts do parse as numbers, so the code is kErrReadKow and not the kErrKowEntries given for
  // missing ones.
  const Case cases[] = {
      {"nan", "1.2;nan;3", kErrReadKow},
      {"NAN in capitals", "1.2;NAN;3", kErrReadKow},
      {"inf", "1.2;inf;3", kErrReadKow},
      {"+Infinity", "1.2;+Infinity;3", kErrReadKow},
      {"-inf", "-inf;1;3", kErrReadKow},
      {"beyond single precision", "1.2;1e39;3", kErrReadKow},
      {"the empty-value marker", "1.2;-999.999;3", kErrReadKow},
      {"just above the limit", "1.2;100.01;3", kErrReadKow},
      {"the limit itself", "1.2;-100;100", kOk},
      {"a bad value after the n asked for is not read", "1.2;3;4;nan", kOk},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileText(Path("kow.txt"), c.text);
    float out[3] = {};
    EXPECT_EQ(ReadKowTxt(3, Path("kow.txt").c_str(), ";", out), c.code);
  }
}

}  // namespace
