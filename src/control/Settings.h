// Run settings of one job (gPrefs), model paths and default file names.
// Nothing here computes chemistry or statistics; every other file builds its
// file names from the gPrefs fields declared here. Names that do not fit
// their buffers are refused with kErrVariableSizes, never cut: a cut path
// names another file.
#ifndef ORVANE_SETTINGS_H
#define ORVANE_SETTINGS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"
#include "base/FileSystem.h"
#include "base/Messages.h"
#include "molecule/ReadSDF.h"

enum : int16_t { kModeConsole = 0, kModeSingle = 1, kModeHost = 2 };

// File names (kFileNameLen) are base/FileSystem's; message and result text
// buffers (kErrStrLen, kResultTextLen) base/Messages'.
enum {
  kModelNameLen = 32,   // model names, including the terminator
  kDataDirLen = 512,
  kPrefsTextLen = 32
};

struct Prefs {
  char dataDir[kDataDirLen];
  char globalDir[kFileNameLen];
  char keyword[kPrefsTextLen];
  char molDataName[kPrefsTextLen];
  char molFormName[kPrefsTextLen];
  char molCtName[kPrefsTextLen];
  char molCtiName[kPrefsTextLen];
  char linregName[kPrefsTextLen];
  char scoresPrefix[kPrefsTextLen];
  char loadingsPrefix[kPrefsTextLen];
  char weightsPrefix[kPrefsTextLen];
  char coeffPrefix[kPrefsTextLen];
  char zeroPrefix[kPrefsTextLen];
  char selectionPrefix[kPrefsTextLen];
  char methodPrefix[kPrefsTextLen];
  char subTag[kPrefsTextLen];
  char strucTag[kPrefsTextLen];
  char scoresTag[kPrefsTextLen];
  char clusterAvrName[kPrefsTextLen];
  char clusterCoordName[kPrefsTextLen];
  char dimension;
  int16_t runMode;
  // Set by an abort entry point on another thread, read by the activity tick.
  std::atomic<uint8_t> abortRequested;
};

extern Prefs gPrefs;
extern int16_t gResNum;  // counter of default results-file names

// Rewrites every field of gPrefs for a new job and clears abortRequested.
// basePath is read only in single-entry mode (its directory part comes before
// "Data\"). Returns true; false only when the base path's directory part or
// the keyword does not fit its field (the caller reports kErrVariableSizes);
// gPrefs is then still fully set, with an empty keyword or "Data\" as dataDir.
bool InitGlobals(int16_t runMode, const char *basePath, const char *keyword,
                 char dimension, char method);

// What the SD reader takes from the run settings: the keyword (pointing into
// gPrefs) and, in single-entry mode, the hydrogen counts kept as given.
SdfReadOptions ReadOptionsOfSettings();

// kOk when modelName can name a model: an absolute path (beginning with
// '/'), or a plain name of a directory inside the data directory, which holds
// no separator ('/' or backslash) and is not "." or "..", nor "Global" (the
// shared libraries) in any case. Empty names and names with a control
// character are refused too. Otherwise kErrVariableSizes, and *why (when
// given) says in a few words what is wrong with the name.
ErrCode CheckModelName(const char *modelName, const char **why = nullptr);

// Model directory of a model name that passes CheckModelName: an absolute
// path in the runs' separators (backslashes, one at the end), a plain name
// a subdirectory of gPrefs.dataDir. kErrVariableSizes (modelDir empty) for a
// name that does not pass, or when the directory does not fit kFileNameLen
// bytes.
ErrCode GetModelPath(char *modelDir /* kFileNameLen */, const char *modelName);

// Everything of path up to and including its last backslash; empty text when
// it has none. kErrVariableSizes (dirPart empty) when that does not fit cap.
ErrCode GetAbsPath(char *dirPart, const char *path, size_t cap = kFileNameLen);

// Turns every '/' into a backslash, in place.
void ConvertDelimiters(char *text);

// Console mode: asks for a new keyword. True when one was accepted; a cancel
// or an empty answer keeps the old keyword and gives false.
bool GetKeyWord(void);

// Default results-file name: the SD-file name without a three-letter
// extension, "_res_", the next gResNum and ".xls". kErrVariableSizes (resName
// empty, gResNum unchanged) when the name does not fit kFileNameLen bytes.
ErrCode CreateDefName(const char *sdfName, char *resName /* kFileNameLen */);

// Appends "\n\nDetails saved in file:\n" and the file name to resText (of cap
// bytes). kErrVariableSizes, text unchanged, when the whole would not fit.
ErrCode AddFileName(char *resText, const char *fileName, size_t cap = kResultTextLen);

#endif
