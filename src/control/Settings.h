// Run settings of one job (gPrefs), model paths and file names, small file
// utilities and the message table behind GetErrStr. Nothing here computes
// chemistry or statistics; every other file builds its file names from the
// gPrefs fields declared here.
#ifndef ORVANE_SETTINGS_H
#define ORVANE_SETTINGS_H

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "ErrorCodes.h"

enum : int16_t { kModeConsole = 0, kModeSingle = 1, kModeHost = 2 };

enum {
  kModelNameLen = 32,   // model names, including the terminator
  kFileNameLen = 256,   // file names and model directories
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
extern int16_t gResNum;

bool InitGlobals(int16_t runMode, const char *basePath, const char *keyword,
                 char dimension, char method);
void GetModelPath(char *modelDir /* kFileNameLen */, const char *modelName);
void GetAbsPath(char *dirPart /* kFileNameLen */, const char *path);
void ConvertDelimiters(char *text);
bool GetKeyWord(void);
bool FileExists(const char *path);
bool DirExists(const char *dirPath);
void CreateDefName(const char *sdfName, char *resName /* kFileNameLen */);
void AddFileName(char *resText /* 512 */, const char *fileName);
void CloseFiles(FILE *a, FILE *b, FILE *c);
void GetErrStr(ErrCode code, char *msg /* 1024 */);
void GetSDFErrStr(ErrCode code, char *msg);
void GetMultivarErrStr(ErrCode code, char *msg);

// The file-system boundary: every open, create and delete of the system goes
// through these, which turn the logical backslash separator into '/'.
void NativePath(const char *logical, char *native, size_t cap);
FILE *OpenFile(const char *logicalPath, const char *mode);
int RemoveFile(const char *logicalPath);

#endif
