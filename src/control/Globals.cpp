// Definitions of the process-wide globals declared in Globals.h, and the
// functions of the older callers that set and use the descriptor settings
// and libraries held in them.
#include "Globals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/FileSystem.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "store/Files.h"

// Holds the descriptor settings and libraries of the running job as plain globals, with no lock
// around them. SetStaticAtomTypes and SetAtomTypes fill the three layout numbers and return the
// matching codes, which the caller must store in gStruElem before CurrentLayout can combine them
// for CreateStruDesc. SetSubArrays loads the three libraries along with their search needs, and
// the assigning and counting functions then read them, so it has to run first.
MatrixInf *gScoresInf = nullptr;
SubRec *gSubArray = nullptr;
SubRec *gAcidArray = nullptr;
SubRec *gBaseArray = nullptr;

namespace {
// What the search needs of each library loaded by SetSubArrays, worked out
// once when it is loaded, and the array each was worked out for: an array
// put in place otherwise gets none (its needs are then worked out per call).
struct LoadedNeeds {
  const SubRec *library = nullptr;
  LibraryNeedsPtr needs;
};
LoadedNeeds sSubNeeds, sAcidNeeds, sBaseNeeds;

// Comparing addresses ties the needs to one array: if a library pointer was replaced elsewhere,
// the result is null rather than the needs of another library.
const LibraryNeeds *NeedsOf(const LoadedNeeds &n, const SubRec *library) {
  return library && n.library == library ? n.needs.get() : nullptr;
}
}  // namespace

int16_t gAtomtypes = 0;
int16_t gVeclen = 0;
int16_t gVecnum = 0;
int8_t *gStruElem = nullptr;

char gJNIRes[kJNIResLen];

const char gVersionName[] = "Orvane 1.0";
const char gVersionDate[] = "December 1999";

int8_t *SetStaticAtomTypes(void) {
  DescriptorLayout l;
  StaticLayout('2', &l);
  int8_t *codes = static_cast<int8_t *>(malloc(static_cast<size_t>(l.atomTypes)));
  // Returns before any global is written, so the previous layout numbers survive a failed
  // allocation.
  if (!codes) return nullptr;
  memcpy(codes, l.codes, static_cast<size_t>(l.atomTypes));
  gAtomtypes = l.atomTypes;
  gVeclen = l.vecLen;
  gVecnum = l.vecNum;
  return codes;
}

int8_t *SetAtomTypes(ErrCode *err, const char *modelDir) {
  *err = kOk;
  char path[kFileNameLen];
  // With model directory Data\Demo\, method prefix pca_ and dimension '2' the path is
  // Data\Demo\z_pca_2d. snprintf returns the full length needed, so a cut path is refused below
  // instead of naming some other file.
  int len = snprintf(path, sizeof path, "%s%s%s%s", modelDir, gPrefs.zeroPrefix,
                     gPrefs.methodPrefix, gPrefs.strucTag);
  if (len < 0 || static_cast<size_t>(len) >= sizeof path || !FileExists(path)) {
    *err = kErrAtomTypes;
    return nullptr;
  }
  InfoHeadPtr head(ReadZeroValues(path, err));
  if (!head) {
    if (*err == kOk) *err = kErrReadData;
    return nullptr;
  }
  DescriptorLayout l;
  *err = LayoutFromZeroValues(head.get(), gPrefs.dimension, &l);
  if (*err != kOk) return nullptr;
  int8_t *codes = static_cast<int8_t *>(malloc(static_cast<size_t>(l.atomTypes)));
  if (!codes) {
    *err = kErrMemory;
    return nullptr;
  }
  memcpy(codes, l.codes, static_cast<size_t>(l.atomTypes));
  // The globals change only here, after the last step that can fail.
  gAtomtypes = l.atomTypes;
  gVeclen = l.vecLen;
  gVecnum = l.vecNum;
  return codes;
}

DescriptorLayout CurrentLayout() {
  DescriptorLayout l;
  const int16_t n = gAtomtypes;
  l.dimension = gPrefs.dimension;
  // SetModel frees gStruElem but leaves gAtomtypes as it was, so the count alone does not prove
  // that codes exist. The upper limit also bounds the copy below.
  if (!gStruElem || n < 1 || n > kMaxAtomTypes) return l;
  l.atomTypes = n;
  l.vecLen = gVeclen;
  l.vecNum = gVecnum;
  memcpy(l.codes, gStruElem, static_cast<size_t>(n));
  return l;
}

// The static layout, for example, gives 36 * (5 + 1) = 216 columns.
Matrix *CreateStruDesc(MolT *mol, bool showDialogs) {
  // Settings that a layout cannot hold are refused as before.
  return CreateStruDescWith(mol, CurrentLayout(), showDialogs ? ShowDialog : nullptr);
}

ErrCode SetSubArrays(const char *modelDir, bool rejectIsotopes, bool checkValences) {
  struct Library {
    const char *fileName;
    SubRec **array;
    LoadedNeeds *needs;
  };
  const Library libs[] = {{kSubstruFileName, &gSubArray, &sSubNeeds},
                          {kAcidsFileName, &gAcidArray, &sAcidNeeds},
                          {kBasesFileName, &gBaseArray, &sBaseNeeds}};
  for (const Library &lib : libs) {
    // Forgotten before the array is freed: a new array may land on the same address, and NeedsOf
    // would then pair it with the old needs.
    lib.needs->library = nullptr;
    lib.needs->needs.reset();
    FreeSubRec(*lib.array);
    *lib.array = nullptr;
    ErrCode err = kOk;
    *lib.array = LoadLibrary(modelDir, gPrefs.globalDir, lib.fileName, rejectIsotopes, checkValences,
                             gPrefs.runMode == kModeSingle, &err);
    if (!*lib.array) return err;
    lib.needs->needs.reset(ComputeLibraryNeeds(*lib.array));
    if (!lib.needs->needs) return kErrMemory;
    // Set last, so that when the needs cannot be computed the array stays loaded but NeedsOf
    // returns null for it.
    lib.needs->library = *lib.array;
  }
  return kOk;
}

// The pointers are borrowed from the globals and hold only until the next SetSubArrays call, which
// frees the arrays and their needs.
Libraries LoadedLibraries() {
  Libraries libs;
  libs.sub = gSubArray;
  libs.acids = gAcidArray;
  libs.bases = gBaseArray;
  libs.subNeeds = NeedsOf(sSubNeeds, gSubArray);
  libs.acidNeeds = NeedsOf(sAcidNeeds, gAcidArray);
  libs.baseNeeds = NeedsOf(sBaseNeeds, gBaseArray);
  return libs;
}

Matrix *AssignSubMatrix(const MolRec *mol, bool showDialogs, ErrCode *err) {
  *err = kOk;
  if (!gSubArray || gSubArray[0].nEntries < 1) {
    *err = kErrSubstruVector;
    return nullptr;
  }
  const int16_t nEntries = gSubArray[0].nEntries;
  SubCountsPtr counts =
      AssignSubChrMatrix(mol, gSubArray, 1, showDialogs ? ShowDialog : nullptr, err, NeedsOf(sSubNeeds, gSubArray));
  if (!counts) return nullptr;
  // The counts are released on return; the caller owns the converted matrix.
  Matrix *m = CtoDmatrix(counts.get(), 1, static_cast<uint32_t>(nEntries));
  if (!m) {
    *err = kErrMemory;
    if (showDialogs) ShowDialog(160, "Can't transform substructure matrix!", "", 0, 0);
  }
  return m;
}

ErrCode AssignAllLibraries(const MolRec *mol, Matrix **subRow, int8_t *acids, int8_t *bases) {
  return AssignLibraries(mol, LoadedLibraries(), subRow, acids, bases);
}

int8_t CountAcids(const MolRec *mol, ErrCode *err) { return CountLibraryGroups(mol, gAcidArray, err); }

int8_t CountBases(const MolRec *mol, ErrCode *err) { return CountLibraryGroups(mol, gBaseArray, err); }
