// Run settings (gPrefs), model directories and default file names, the small
// file utilities of the runs, and the message of every error code. Also the
// one place where a logical path (backslash separators) becomes a path of
// this platform: OpenFile, RemoveFile, RenameFile and the directory helpers
// are the only calls into the file system.
#include "Settings.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TextWindow.h"

Prefs gPrefs;
int16_t gResNum = 0;

namespace {

// Limits named in two of the messages; the runs and the ring search keep
// their own constants of the same value.
const int kMinUsableEntries = 32;
const int kMaxSearchRings = 128;

// Copies src into dst of cap bytes. Refuses (dst empty) when it does not fit.
bool CopyText(char *dst, size_t cap, const char *src) {
  if (cap == 0) return false;
  size_t len = src ? strlen(src) : 0;
  if (len >= cap) {
    dst[0] = '\0';
    return false;
  }
  if (len > 0) memcpy(dst, src, len);
  dst[len] = '\0';
  return true;
}

// Writes the concatenation of up to three texts into dst of cap bytes.
// Refuses (dst empty) when the whole does not fit.
bool JoinText(char *dst, size_t cap, const char *a, const char *b,
              const char *c = "") {
  int n = snprintf(dst, cap, "%s%s%s", a, b, c);
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    if (cap > 0) dst[0] = '\0';
    return false;
  }
  return true;
}

struct CodeText {
  ErrCode code;
  const char *text;
};

const CodeText kSDFTexts[] = {
    {kErrMemory, "Error: Not enough memory"},
    {kErrAtomBlock, "Error: Atom block incomplete or empty"},
    {kErrBondBlock, "Error: Bond block incomplete or empty"},
    {kErrUnknownElement, "Error: Unknown atomic element(s)"},
    {kErrValenceTooHigh, "Error: Atomic valence(s) too high"},
    {kErrMultipleFragments, "Error: Multiple fragments"},
    {kErrChargeIsoKeyword, "Error: Can't read charge, isotopes, or keyword"},
    {kErrCharged, "Error: Can't handle charged molecules"},
    {kErrRadical, "Error: Can't handle radical(s) in molecule"},
    {kErrCoordinates, "Error: Can't read atom coordinate(s) of molecule"},
    {kErrEofEndOfMolecule, "Error: Unexpected eof at end of molecule"},
    {kErrEofBeginOfMolecule, "Error: Unexpected eof at begin of molecule"},
    {kErrPruneProtons, "Error: Can't prune protons of molecule"},
    {kErrFormula, "Error: Can't get molecular formula of molecule"},
    {kErrSortFormula, "Error: Can't sort molecular fromula of molecule"},
    {kErrNumCharges, "Error: Can't read number of charges"},
    {kErrNumIsotopes, "Error: Can't read number of isotopes"},
};

// Codes 46 and 47 are formatted with their limits in GetMultivarErrStr.
const CodeText kMultivarTexts[] = {
    {kErrVariableSizes, "Error: Can't initialize main program (variable sizes)"},
    {kErrNumArguments, "Error: Can't initialize main program (number of arguments)"},
    {kErrEmptyArguments, "Error: Can't initialize main program (empty arguments)"},
    {kErrParentDir, "Error: Can't initialize parent directory"},
    {kErrClipboard, "Error: Can't get molecule from clipboard"},
    {kErrTopoVector, "Error: Can't calculate topological vector"},
    {kErrStruVector, "Error: Can't calculate structure vector"},
    {kErrSubstruVector, "Error: Can't calculate substructure vector"},
    {kErrZeroColsStru, "Error: Can't remove zero columns of structure vectors"},
    {kErrZeroColsSubstru, "Error: Can't remove zero columns of substructure vectors"},
    {kErrAdaptStru, "Error: Can't adapt structure vector"},
    {kErrAdaptSubstru, "Error: Can't adapt substructure vector"},
    {kErrDimensions, "Error: Can't manipulate matrices with wrong dimensions"},
    {kErrCluster, "Error: Can't cluster topological matrix"},
    {kErrGlobalResults, "Error: Can't calculate global results"},
    {kErrExperimental, "Error: Can't read experimental results"},
    {kErrLocalResults, "Error: Can't calculate local results"},
    {kErrAtomTypes, "Error: Can't set atom types"},
    {kErrPlsQuotient, "Error: Can't calculate PLSn (quotient < 0)"},
    {kErrPlsConvergence, "Error: Can't calculate PLSn (no convergence)"},
    {kErrLinReg, "Error: Can't calculate linear regression"},
    {kErrSingular, "Error: Can't calculate Gauss elimination (singular matrix)"},
    {kErrNoFValues, "Error: No F-values for n <= 0"},
    {kErrStructSpectra, "Error: Number of structures and spectra does not match"},
    {kErrOpenSubstru, "Error: Can't open substructure file"},
    {kErrOpenStructure, "Error: Can't open structure file"},
    {kErrOpenMatrix, "Error: Can't open matrix file"},
    {kErrOpenResult, "Error: Can't open result file"},
    {kErrOpenData, "Error: Can't open data file"},
    {kErrOpenKow, "Error: Can't open kow file"},
    {kErrOpenCt, "Error: Can't open ct file"},
    {kErrNoResultFile, "Error: Result file is not specified"},
    {kErrOpenJcamp, "Error: Can't open jcamp file"},
    {kErrReadSubstru, "Error: Can't read substructure file"},
    {kErrReadMatrix, "Error: Can't read matrix file"},
    {kErrReadData, "Error: Can't read data file"},
    {kErrReadKow, "Error: Can't read kow file"},
    {kErrReadCt, "Error: Can't read ct file"},
    {kErrKowEntries, "Error: Not enough entries in kow file"},
    {kErrFormEntries, "Error: Not enough entries in form file"},
    {kErrReadJcamp, "Error: Can't read jcamp file"},
    {kErrWriteMatrix, "Error: Can't write matrix file"},
    {kErrWriteData, "Error: Can't write data file"},
    {kErrWriteKow, "Error: Can't write kow file"},
    {kErrWriteCt, "Error: Can't write ct file"},
    {kErrNoEmptyDir, "No empty directory (can't start calculation)"},
    {kErrNoInformation, "No information to start calculation"},
    {kErrNoModel, "No model has been set (can't start calculation)"},
    {kErrStopped, "Calculation stopped by user"},
};

template <size_t N>
const char *FindText(const CodeText (&table)[N], ErrCode code) {
  for (const CodeText &entry : table)
    if (entry.code == code) return entry.text;
  return nullptr;
}

}  // namespace

bool InitGlobals(int16_t runMode, const char *basePath, const char *keyword,
                 char dimension, char method) {
  bool fits = true;
  gPrefs.runMode = runMode;
  gPrefs.abortRequested.store(0);

  char baseDir[kDataDirLen] = "";
  if (runMode == kModeSingle && basePath &&
      GetAbsPath(baseDir, basePath, sizeof baseDir) != kOk)
    fits = false;
  if (!JoinText(gPrefs.dataDir, sizeof gPrefs.dataDir, baseDir, "Data\\")) {
    fits = false;
    CopyText(gPrefs.dataDir, sizeof gPrefs.dataDir, "Data\\");
  }
  if (!JoinText(gPrefs.globalDir, sizeof gPrefs.globalDir, gPrefs.dataDir,
                "Global\\"))
    fits = false;
  if (!CopyText(gPrefs.keyword, sizeof gPrefs.keyword, keyword)) fits = false;

  CopyText(gPrefs.molDataName, kPrefsTextLen, "mol_data");
  CopyText(gPrefs.molFormName, kPrefsTextLen, "mol_form");
  CopyText(gPrefs.molCtName, kPrefsTextLen, "mol_ct");
  CopyText(gPrefs.molCtiName, kPrefsTextLen, "mol_cti");
  CopyText(gPrefs.linregName, kPrefsTextLen, "linreg");
  CopyText(gPrefs.scoresPrefix, kPrefsTextLen, "t_");
  CopyText(gPrefs.loadingsPrefix, kPrefsTextLen, "p_");
  CopyText(gPrefs.weightsPrefix, kPrefsTextLen, "w_");
  CopyText(gPrefs.coeffPrefix, kPrefsTextLen, "b_");
  CopyText(gPrefs.zeroPrefix, kPrefsTextLen, "z_");
  CopyText(gPrefs.selectionPrefix, kPrefsTextLen, "z_");
  CopyText(gPrefs.subTag, kPrefsTextLen, "su");
  CopyText(gPrefs.clusterAvrName, kPrefsTextLen, "c_avr_pd");
  CopyText(gPrefs.clusterCoordName, kPrefsTextLen, "c_coord");
  CopyText(gPrefs.strucTag, kPrefsTextLen, dimension == '2' ? "2d" : "3d");
  CopyText(gPrefs.scoresTag, kPrefsTextLen, dimension == '2' ? "2s" : "3s");
  CopyText(gPrefs.methodPrefix, kPrefsTextLen, method == 'l' ? "pls_" : "pca_");
  gPrefs.dimension = dimension;
  return fits;
}

ErrCode GetModelPath(char *modelDir, const char *modelName) {
  const char *name = modelName ? modelName : "";
  bool isPath = strchr(name, '\\') != nullptr || name[0] == '/';
  bool fits = isPath ? JoinText(modelDir, kFileNameLen, name, "\\")
                     : JoinText(modelDir, kFileNameLen, gPrefs.dataDir, name, "\\");
  return fits ? kOk : kErrVariableSizes;
}

ErrCode GetAbsPath(char *dirPart, const char *path, size_t cap) {
  if (cap == 0) return kErrVariableSizes;
  dirPart[0] = '\0';
  const char *last = path ? strrchr(path, '\\') : nullptr;
  if (!last) return kOk;
  size_t len = static_cast<size_t>(last - path) + 1;
  if (len >= cap) return kErrVariableSizes;
  memcpy(dirPart, path, len);
  dirPart[len] = '\0';
  return kOk;
}

void ConvertDelimiters(char *text) {
  for (char *p = text; p && *p; ++p)
    if (*p == '/') *p = '\\';
}

bool GetKeyWord(void) {
  char prompt[96];
  snprintf(prompt, sizeof prompt, "Set a new keyword for logKow - current: %s",
           gPrefs.keyword);
  char answer[kPrefsTextLen];
  if (!GetStr(prompt, answer, "", "", kPrefsTextLen)) return false;
  // An empty keyword would match no data item of any SD file.
  if (answer[0] == '\0') return false;
  CopyText(gPrefs.keyword, sizeof gPrefs.keyword, answer);
  return true;
}

bool FileExists(const char *path) {
  FILE *f = OpenFile(path, "rb");
  if (!f) return false;
  fclose(f);
  return true;
}

bool DirExists(const char *dirPath) {
  if (!dirPath) return false;
  // The probe file is created under a fresh name, so that a file of the user
  // that happens to be called "test" is neither truncated nor deleted.
  std::string probe = std::string(dirPath) + "testXXXXXX";
  for (char &ch : probe)
    if (ch == '\\') ch = '/';
  int fd = mkstemp(&probe[0]);
  if (fd < 0) return false;
  close(fd);
  return remove(probe.c_str()) == 0;
}

ErrCode CreateDefName(const char *sdfName, char *resName) {
  std::string stem = sdfName ? sdfName : "";
  if (stem.size() > 4 && stem[stem.size() - 4] == '.') stem.resize(stem.size() - 4);
  int16_t next = static_cast<int16_t>(gResNum + 1);
  int n = snprintf(resName, kFileNameLen, "%s_res_%hd.xls", stem.c_str(), next);
  if (n < 0 || n >= kFileNameLen) {
    resName[0] = '\0';
    return kErrVariableSizes;
  }
  gResNum = next;
  return kOk;
}

ErrCode AddFileName(char *resText, const char *fileName, size_t cap) {
  static const char kDetails[] = "\n\nDetails saved in file:\n";
  size_t have = strnlen(resText, cap);
  size_t add = sizeof kDetails - 1 + (fileName ? strlen(fileName) : 0);
  if (have >= cap || add >= cap - have) return kErrVariableSizes;
  snprintf(resText + have, cap - have, "%s%s", kDetails, fileName ? fileName : "");
  return kOk;
}

void CloseFiles(FILE *a, FILE *b, FILE *c) {
  if (a) fclose(a);
  if (b) fclose(b);
  if (c) fclose(c);
}

void GetErrStr(ErrCode code, char *msg, size_t cap) {
  if (code < kErrVariableSizes)
    GetSDFErrStr(code, msg, cap);
  else
    GetMultivarErrStr(code, msg, cap);
}

void GetSDFErrStr(ErrCode code, char *msg, size_t cap) {
  if (cap == 0) return;
  if (const char *text = FindText(kSDFTexts, code))
    snprintf(msg, cap, "%s", text);
  else
    snprintf(msg, cap, "Error: Reading SD-file. Code: %hd", static_cast<short>(code));
}

void GetMultivarErrStr(ErrCode code, char *msg, size_t cap) {
  if (cap == 0) return;
  if (code == kErrTooFewEntries)
    snprintf(msg, cap, "Error: Less than %d usable entries for calculation",
             kMinUsableEntries);
  else if (code == kErrTooManyRings)
    snprintf(msg, cap, "Error: More than %d rings in substructure search",
             kMaxSearchRings);
  else if (const char *text = FindText(kMultivarTexts, code))
    snprintf(msg, cap, "%s", text);
  else
    snprintf(msg, cap, "Error: Code: %hd", static_cast<short>(code));
}

ErrCode NativePath(const char *logical, char *native, size_t cap) {
  if (cap == 0) return kErrVariableSizes;
  size_t len = logical ? strlen(logical) : 0;
  if (len >= cap) {
    native[0] = '\0';
    return kErrVariableSizes;
  }
  for (size_t i = 0; i < len; ++i) native[i] = logical[i] == '\\' ? '/' : logical[i];
  native[len] = '\0';
  return kOk;
}

FILE *OpenFile(const char *logicalPath, const char *mode) {
  if (!logicalPath || !mode) return nullptr;
  std::string native(logicalPath);
  for (char &ch : native)
    if (ch == '\\') ch = '/';
  FILE *f = fopen(native.c_str(), mode);
  // A directory opens for reading here but is no file: refuse it like a
  // missing one, so that its name gives the code of a file that can't be
  // opened rather than that of an empty one.
  struct stat st;
  if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    return nullptr;
  }
  return f;
}

int RemoveFile(const char *logicalPath) {
  if (!logicalPath) return -1;
  std::string native(logicalPath);
  for (char &ch : native)
    if (ch == '\\') ch = '/';
  return remove(native.c_str());
}

namespace {
std::string Native(const char *logical) {
  std::string native(logical);
  for (char &ch : native)
    if (ch == '\\') ch = '/';
  return native;
}
}  // namespace

int MakeDir(const char *logicalDir) {
  if (!logicalDir) return -1;
  return mkdir(Native(logicalDir).c_str(), 0777);
}

int RemoveDir(const char *logicalDir) {
  if (!logicalDir) return -1;
  return rmdir(Native(logicalDir).c_str());
}

bool ListFiles(const char *logicalDir, std::vector<std::string> *names, bool directories) {
  names->clear();
  if (!logicalDir) return false;
  DIR *d = opendir(Native(logicalDir).c_str());
  if (!d) return false;
  std::string base = Native(logicalDir);
  while (struct dirent *e = readdir(d)) {
    struct stat st;
    std::string path = base + "/" + e->d_name;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (lstat(path.c_str(), &st) == 0 && (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
      names->push_back(e->d_name);
  }
  closedir(d);
  return true;
}

bool SameFile(const char *logicalA, const char *logicalB) {
  struct stat a, b;
  if (!logicalA || !logicalB) return false;
  if (stat(Native(logicalA).c_str(), &a) != 0 || stat(Native(logicalB).c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int RenameFile(const char *fromLogical, const char *toLogical) {
  if (!fromLogical || !toLogical) return -1;
  std::string from(fromLogical), to(toLogical);
  for (char &ch : from)
    if (ch == '\\') ch = '/';
  for (char &ch : to)
    if (ch == '\\') ch = '/';
  return rename(from.c_str(), to.c_str());
}
