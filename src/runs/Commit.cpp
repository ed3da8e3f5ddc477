// Putting a built model in place of the one in its directory (CommitModel)
// and the name of a run's build directory (StageDirFor): one exchange of
// directories where the file system can, file by file where it cannot.
#include "runs/Calculate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/FileSystem.h"
#include "control/Settings.h"
#include "runs/RunFiles.h"

namespace {

// A file of a model as the runs write it (not the libraries, not files of
// the user's own).
bool IsModelFile(const std::string &name) {
  const char *fixed[] = {gPrefs.molDataName, gPrefs.molFormName, gPrefs.molCtName, gPrefs.molCtiName,
                         gPrefs.clusterAvrName, gPrefs.clusterCoordName};
  for (const char *f : fixed)
    if (name == f) return true;
  const char *matrixPrefixes[] = {gPrefs.scoresPrefix, gPrefs.loadingsPrefix, gPrefs.weightsPrefix,
                                  gPrefs.zeroPrefix};
  for (const char *p : matrixPrefixes)
    for (const char *method : {"pls_", "pca_"})
      if (name.rfind(std::string(p) + method, 0) == 0) return true;
  for (const char *p : {gPrefs.coeffPrefix, gPrefs.selectionPrefix})
    if (name.rfind(std::string(p) + gPrefs.linregName, 0) == 0) return true;
  return false;
}

// The file-by-file move, for a file system that cannot exchange two
// directories: the files of the model built before are removed (a
// per-cluster file of the old model would otherwise be read as one of the
// new), then every file of the build directory moves in. Not atomic.
template <typename Step> ErrCode MoveModelFiles(const char *modelDir, const char *stageDir, Step step) {
  std::vector<std::string> names;
  if (!ListFiles(modelDir, &names)) return kErrWriteData;
  for (const std::string &f : names) {
    char path[kPathLen];
    if (!IsModelFile(f) || !JoinPath(path, sizeof path, modelDir, f.c_str())) continue;
    step();
    RemoveFile(path);
  }
  if (!ListFiles(stageDir, &names)) return kErrWriteData;
  for (const std::string &f : names) {
    char from[kPathLen], to[kPathLen];
    step();
    if (!JoinPath(from, sizeof from, stageDir, f.c_str()) || !JoinPath(to, sizeof to, modelDir, f.c_str()) ||
        RenameFile(from, to) != 0)
      return kErrWriteData;
  }
  RemoveDir(stageDir);
  return kOk;
}

// Exchanges two directories in one step; 1 when the file system cannot,
// -1 on any other failure, 0 when done.
int ExchangeDirs(const char *a, const char *b) {
  char na[kPathLen], nb[kPathLen];
  if (NativePath(a, na, sizeof na) != kOk || NativePath(b, nb, sizeof nb) != kOk) return -1;
  // The trailing separators name the same directories.
  for (char *p : {na, nb}) {
    size_t len = strlen(p);
    while (len > 1 && p[len - 1] == '/') p[--len] = '\0';
  }
  if (renameat2(AT_FDCWD, na, AT_FDCWD, nb, RENAME_EXCHANGE) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ? 1 : -1;
}

// Hard link, or else a copy, of `from` as `to`.
bool LinkOrCopy(const char *from, const char *to) {
  char nf[kPathLen], nt[kPathLen];
  if (NativePath(from, nf, sizeof nf) == kOk && NativePath(to, nt, sizeof nt) == kOk && link(nf, nt) == 0)
    return true;
  return CopyFile(from, to);
}

}  // namespace

bool StageDirFor(const char *modelDir, char *out, size_t cap) {
  const size_t len = strlen(modelDir);
  if (len < 2 || modelDir[len - 1] != '\\') return false;
  size_t start = len - 1;
  while (start > 0 && modelDir[start - 1] != '\\') start--;
  const std::string parent(modelDir, start), name(modelDir + start, len - 1 - start);
  int n = snprintf(out, cap, "%s.%s.build.%ld\\", parent.c_str(), name.c_str(), static_cast<long>(getpid()));
  return n >= 0 && static_cast<size_t>(n) < cap;
}

ErrCode CommitModel(const char *modelDir, const char *stageDir, const CommitHooks *hooks) {
  int k = 0;
  auto step = [&] {
    if (hooks && hooks->step) hooks->step(hooks->context, k);
    k++;
  };
  // The files of the user's own (libraries the model was built with, say)
  // go along with the new model.
  std::vector<std::string> names;
  if (!ListFiles(modelDir, &names)) return kErrWriteData;
  for (const std::string &f : names) {
    char from[kPathLen], to[kPathLen];
    if (IsModelFile(f)) continue;
    if (!JoinPath(from, sizeof from, modelDir, f.c_str()) || !JoinPath(to, sizeof to, stageDir, f.c_str()))
      return kErrWriteData;
    if (FileExists(to)) continue;
    step();
    if (!LinkOrCopy(from, to)) return kErrWriteData;
  }
  // One step: the directory holds the old model or the new one.
  step();
  const int swapped = ExchangeDirs(stageDir, modelDir);
  if (swapped < 0) return kErrWriteData;
  if (swapped > 0) return MoveModelFiles(modelDir, stageDir, step);
  // The build directory now holds the old model.
  step();
  RemoveStage(stageDir);
  return kOk;
}
