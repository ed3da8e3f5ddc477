// Fuzz target: a model directory copied in from elsewhere, with one of its
// files replaced by the input, selected and used as the use-model jobs do
// (SetModel, then UseModel on a few validation molecules). Input: one byte
// (modulo the number of files) picks the file in name order, the rest is its
// new content. The model is built once from 200 training molecules of the
// shared data and cached in fuzz/build/model; seeds (every file as it is) are
// written when ORVANE_FUZZ_WRITE_SEEDS names a directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "control/Globals.h"
#include "control/ModelSelection.h"
#include "control/Settings.h"
#include "numerics/Matrix.h"
#include "runs/Calculate.h"
#include "structure/MolStruDesc.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct ModelFile {
  std::string name;
  Bytes bytes;
};
std::vector<ModelFile> gFiles;
const char kModel[] = "m";

Bytes ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string &path, const Bytes &b) { fuzz::WriteBytes(path, b.data(), b.size()); }

std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The first `count` records of a shared data file, from record `from` on.
std::string SharedRecords(const char *file, size_t from, size_t count) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/../shared/data/" + file);
  std::string text, line;
  size_t n = 0;
  while (n < from + count && std::getline(in, line)) {
    if (n >= from) text += line + "\n";
    if (line.compare(0, 4, "$$$$") == 0) ++n;
  }
  return text;
}

void Fail(const char *what) {
  fprintf(stderr, "UseModel target: %s (code or errno %s)\n", what, gJNIRes);
  abort();
}

// Builds the model in Data/m of the working directory, or copies it from the
// cache; the cache is filled by rename, so parallel workers never see half.
void ProvideModel() {
  const std::string cache = std::string(ORVANE_SOURCE_DIR) + "/fuzz/build/model";
  mkdir("Data/m", 0755);
  std::vector<std::string> cached = ListDir(cache);
  if (cached.empty()) {
    fuzz::WriteBytes("train.sdf", nullptr, 0);
    const std::string train = SharedRecords("logkow-train.sdf", 0, 200);
    fuzz::WriteBytes("train.sdf", reinterpret_cast<const uint8_t *>(train.data()), train.size());
    char name[256] = "m", sdf[256] = "train.sdf";
    InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
    if (NewModel(name, sdf, "", "", "") != kOk) Fail("cannot build the model");
    const std::string tmp = cache + ".tmp." + std::to_string(getpid());
    mkdir(tmp.c_str(), 0755);
    for (const std::string &f : ListDir("Data/m")) WriteAll(tmp + "/" + f, ReadAll("Data/m/" + f));
    if (rename(tmp.c_str(), cache.c_str()) != 0) {
      for (const std::string &f : ListDir(tmp)) remove((tmp + "/" + f).c_str());
      rmdir(tmp.c_str());
    }
  } else {
    for (const std::string &f : cached) WriteAll("Data/m/" + f, ReadAll(cache + "/" + f));
  }
  for (const std::string &f : ListDir("Data/m")) gFiles.push_back({f, ReadAll("Data/m/" + f)});
  if (gFiles.empty()) Fail("empty model directory");
}

bool IsLibrary(const std::string &name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".sdf") == 0;
}

// SetModel itself when a library was replaced now or in the input before;
// otherwise its other steps, in its order, keeping the libraries it loaded
// last time from the untouched files (loading them is most of its time).
ErrCode Select(const std::string &replaced) {
  static bool librariesFresh = false;
  if (!librariesFresh || IsLibrary(replaced)) {
    const ErrCode err = SetModel(kModel, false, true);
    librariesFresh = err == kOk && !IsLibrary(replaced);
    return err;
  }
  FreeMatrixInf(gScoresInf);
  gScoresInf = nullptr;
  free(gStruElem);
  gStruElem = nullptr;
  char modelDir[kFileNameLen];
  ErrCode err = GetModelPath(modelDir, kModel);
  if (err != kOk) return err;
  err = SetupGlobalMatrix(modelDir);
  if (err != kOk) return err;
  gStruElem = SetAtomTypes(&err, modelDir);
  return gStruElem ? kOk : (err != kOk ? err : kErrAtomTypes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string work = fuzz::ScratchDir();
  if (chdir(work.c_str()) != 0) abort();
  mkdir("Data", 0755);
  mkdir("Data/Global", 0755);
  for (const char *lib : {"substru.sdf", "acids.sdf", "bases.sdf"})
    WriteAll(std::string("Data/Global/") + lib, ReadAll(std::string(ORVANE_SOURCE_DIR) + "/data/Global/" + lib));
  ProvideModel();
  // New molecules, and molecules of the model's own database (found there,
  // or placed in their cluster).
  std::string query = SharedRecords("logkow-valid.sdf", 0, 6);
  for (size_t from : {3, 40, 90, 150}) query += SharedRecords("logkow-train.sdf", from, 1);
  fuzz::WriteBytes("query.sdf", reinterpret_cast<const uint8_t *>(query.data()), query.size());

  if (const char *seeds = getenv("ORVANE_FUZZ_WRITE_SEEDS")) {
    mkdir(seeds, 0755);
    for (size_t i = 0; i < gFiles.size() && i < 256; ++i) {
      Bytes b{static_cast<uint8_t>(i)};
      b.insert(b.end(), gFiles[i].bytes.begin(), gFiles[i].bytes.end());
      WriteAll(std::string(seeds) + "/" + gFiles[i].name, b);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const ModelFile &file = gFiles[data[0] % gFiles.size()];
  const std::string path = "Data/m/" + file.name;
  fuzz::WriteBytes(path, data + 1, size - 1);

  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  gJNIRes[0] = '\0';
  static const bool verbose = getenv("ORVANE_FUZZ_VERBOSE") != nullptr;
  const ErrCode selected = Select(file.name);
  if (selected == kOk) {
    // Both files, so that every estimate is made and counted.
    char sdf[256] = "query.sdf", res[256] = "res.xls";
    const ErrCode used = UseModel(kModel, sdf, res, "Tab", true, true);
    FUZZ_CHECK(memchr(gJNIRes, '\0', sizeof gJNIRes) != nullptr);
    if (verbose) fprintf(stderr, "%s: use %d\n%s\n", file.name.c_str(), ErrValue(used), gJNIRes);
  } else if (verbose) {
    fprintf(stderr, "%s: selection %d\n", file.name.c_str(), ErrValue(selected));
  }
  WriteAll(path, file.bytes);
  return 0;
}
