// Run settings (gPrefs), model directories and default file names of the
// runs. The file-system calls are in base/FileSystem, the messages of the
// codes in base/Messages.
#include "Settings.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "TextWindow.h"

Prefs gPrefs;
int16_t gResNum = 0;

namespace {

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

SdfReadOptions ReadOptionsOfSettings() {
  SdfReadOptions o;
  o.keyword = gPrefs.keyword;
  o.keepHydrogenCounts = gPrefs.runMode == kModeSingle;
  return o;
}

ErrCode CheckModelName(const char *modelName, const char **why) {
  const char *problem = nullptr;
  const char *name = modelName ? modelName : "";
  if (name[0] == '\0') problem = "the model name is empty";
  for (const char *p = name; !problem && *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch == 0x7F) problem = "the model name holds a control character";
  }
  if (!problem && name[0] != '/') {
    // A plain name is one directory inside the data directory, and no other.
    if (strchr(name, '/') || strchr(name, '\\'))
      problem = "a model name holds no '/' or '\\' (a model elsewhere is an absolute path)";
    else if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      problem = "\".\" and \"..\" are no model names";
    else if (strcasecmp(name, "Global") == 0)
      problem = "\"Global\" holds the shared libraries and is no model";
  }
  if (why) *why = problem;
  return problem ? kErrVariableSizes : kOk;
}

ErrCode GetModelPath(char *modelDir, const char *modelName) {
  modelDir[0] = '\0';
  if (CheckModelName(modelName) != kOk) return kErrVariableSizes;
  if (modelName[0] != '/')
    return JoinText(modelDir, kFileNameLen, gPrefs.dataDir, modelName, "\\") ? kOk : kErrVariableSizes;
  // A directory path in the runs' separators, as the data directory is, so
  // that what lies beside it (the build directory) is found from it; the
  // trailing separators of "/models/Demo/" name the same directory.
  size_t len = strlen(modelName);
  while (len > 1 && modelName[len - 1] == '/') len--;
  if (len + 1 >= kFileNameLen) return kErrVariableSizes;
  for (size_t i = 0; i < len; i++) modelDir[i] = modelName[i] == '/' ? '\\' : modelName[i];
  modelDir[len] = '\\';
  modelDir[len + 1] = '\0';
  return kOk;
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
