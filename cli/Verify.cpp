// orvane verify: a short driver over the manifest check, the model's open
// (every check of its files beyond the checksums) and the manifest's writer.
#include "Verify.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Args.h"
#include "base/Messages.h"
#include "control/Globals.h"
#include "control/ModelSelection.h"
#include "control/Settings.h"
#include "model/Model.h"
#include "store/Files.h"
#include "store/Manifest.h"

namespace {

const char kUsage[] = "usage: orvane verify MODEL [--dimension 2|3] [--method l|a]";
const char kHelp[] =
    "usage: orvane verify MODEL [--dimension 2|3] [--method l|a]\n"
    "\n"
    "Checks every file of the model MODEL against the checksums the model was\n"
    "built with. A model built before models had checksums is opened instead,\n"
    "which checks what its files allow (sizes, counts, numbers), and then gets\n"
    "its checksums, so that any later change of a file is found when it is\n"
    "opened. --dimension and --method as the model was built (default 2 and l).\n"
    "Exit status 0 when the model is whole, 1 when it is damaged or missing, 2\n"
    "for a wrong argument.\n";

// Returns the exit status so that a caller can print and leave in one statement. The text is used
// only during the call, so the c_str() of a temporary string will do.
int Usage(const char *why) {
  fprintf(stderr, "orvane: %s\n", why);
  return kExitUsage;
}

// The message of a failed open: the detail naming the file, else the code's.
void PrintOpenError(ErrCode err) {
  char text[kErrDetailLen];
  if (!GetErrDetail(text, sizeof text)) GetErrStr(err, text, sizeof text);
  fprintf(stderr, "%s\n", text);
}

}  // namespace

// The steps run from cheap to final: arguments, directory and settings, the checksums, the
// opening, and only then, for a model without a manifest, the writing of one.
int VerifyCommand(const std::vector<std::string> &args) {
  std::string model;
  char dimension = '2', method = 'l';
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    if (a == "-h" || a == "--help") {
      fputs(kHelp, stdout);
      return kExitOk;
    }
    if (a == "--dimension" || a == "--method") {
      if (i + 1 >= args.size()) return Usage((a + " needs a value").c_str());
      const std::string &v = args[++i];
      if (a == "--dimension" && (v == "2" || v == "3")) dimension = v[0];
      else if (a == "--method" && (v == "l" || v == "a")) method = v[0];
      else return Usage((a + " must be " + (a == "--method" ? "l or a" : "2 or 3")).c_str());
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(("unknown option " + a).c_str());
    } else if (model.empty()) {
      // A lone "-" also lands here, since an option needs at least two characters.
      model = a;
    } else {
      return Usage(kUsage);
    }
  }
  if (model.empty()) return Usage(kUsage);
  const char *home = getenv("ORVANE_HOME");
  // Done before any model path is used, so that relative paths start from the home. With
  // ORVANE_HOME unset or empty the current directory stays.
  if (home && home[0] && chdir(home) != 0) {
    fprintf(stderr, "orvane: can't enter the working directory %s\n", home);
    return kExitFailed;
  }
  // The path lookup and OptionsOfSettings below are not handed the dimension or the method, so the
  // settings must be in place before them.
  InitGlobals(kModeHost, "", "LOGKOW", dimension, method);
  char name[kFileNameLen], dir[kFileNameLen];
  snprintf(name, sizeof name, "%s", model.c_str());
  // snprintf cuts a name that is too long, and the cut name could be that of another model; the
  // length test refuses it first.
  if (model.size() >= sizeof name || GetModelPath(dir, name) != kOk) return Usage("no such model name");

  bool present = false;
  char file[96], what[96];
  size_t files = 0;
  // A model without a manifest also comes back as kOk, with `present` false; that flag decides
  // below whether checksums get written.
  ErrCode err = CheckManifest(dir, &present, file, what, sizeof file, &files);
  if (err != kOk) {
    fprintf(stderr, "Error: The model is damaged (%s %s); build it again\n", file, what);
    return kExitFailed;
  }
  const ModelOptions options = OptionsOfSettings();
  const Model *opened = nullptr;
  // Drops any detail set earlier, so that PrintOpenError can't show it as the cause of this
  // failure.
  ClearErrDetail();
  err = OpenModel(dir, gPrefs.globalDir, options, &opened);
  if (err != kOk) {
    PrintOpenError(err);
    return kExitFailed;
  }
  // The model was opened only for the checks that opening makes; nothing below uses it.
  FreeModel(opened);
  if (present) {
    printf("%s: the %zu files of the model match their checksums\n", model.c_str(), files);
    return kExitOk;
  }
  // Reached only after the model opened. Written any earlier, the checksums could record damaged
  // files as the right ones.
  err = WriteManifest(dir);
  if (err != kOk) {
    char text[kErrDetailLen];
    GetErrStr(err, text, sizeof text);
    fprintf(stderr, "%s (the checksums could not be written)\n", text);
    return kExitFailed;
  }
  // Checks the files against the manifest just written, which also sets `files` to the number
  // printed below.
  err = CheckManifest(dir, &present, file, what, sizeof file, &files);
  if (err != kOk) {
    fprintf(stderr, "Error: The model is damaged (%s %s); build it again\n", file, what);
    return kExitFailed;
  }
  printf("%s: the model had no checksums; it opens whole, and the checksums of its %zu files are written\n",
         model.c_str(), files);
  return kExitOk;
}
