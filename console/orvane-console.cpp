// The console program. Without arguments it is the one-letter menu: build a
// model, select one, estimate an SD file with it, in console mode with
// console progress; --home DIR takes the models from DIR/Data instead of
// Data in the working directory, so that file names typed at the prompts stay
// relative to where the user is. With --single FILE it estimates one
// molecule in single-entry mode and prints only its result, marked up for a
// web page. Ctrl-C during a run of the menu stops the run, which removes
// its temporary files; a second one, or one outside a run, ends the program.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Input.h"
#include "control/Globals.h"
#include "control/ModelSelection.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "runs/Calculate.h"

namespace {

void PrintError(ErrCode code) {
  char msg[kJNIResLen];
  GetErrStr(code, msg);
  snprintf(gTextBuf, sizeof gTextBuf, "\n%.500s\n", msg);
  PrintIO();
}

// The error of a job on `model`; a name that names no model is told as such
// rather than by the bare code.
void PrintModelError(ErrCode code, const char *model) {
  const char *why = nullptr;
  if (code == kErrVariableSizes && CheckModelName(model, &why) != kOk && why) {
    snprintf(gTextBuf, sizeof gTextBuf, "\nError: %s\n", why);
    PrintIO();
    return;
  }
  PrintError(code);
}

// The keyword is kept across runs: InitGlobals rewrites every setting, so the
// one the user chose is handed to it again.
char gUserKeyword[kPrefsTextLen] = "LOGKOW";
char gModelName[kFileNameLen] = "";
// The data directory given with --home (logical path, ending in '\'), or empty.
char gHomeData[kFileNameLen - 8] = "";

// Ctrl-C. During a run of the menu the first one asks the run to stop: it
// sees the request at its next activity tick, releases what it holds,
// removes its temporary files and returns kErrStopped, and the menu goes on.
// A second one during the same run, or one while the menu waits for a
// letter, ends the program at once with status 130.
volatile sig_atomic_t gInRun = 0;
volatile sig_atomic_t gInterrupts = 0;
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the stop flag is set from a signal handler");

void OnInterrupt(int) {
  if (gInRun && gInterrupts++ == 0) {
    gPrefs.abortRequested.store(1);
    static const char kStopping[] = "\nStopping ...\n";
    ssize_t ignored = write(STDOUT_FILENO, kStopping, sizeof kStopping - 1);
    (void)ignored;
    return;
  }
  _exit(130);
}

void CatchInterrupts(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  // A prompt inside a run goes on reading; the run stops after it.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

// Marks the span of one run for the handler. The stop flag is cleared by
// the run's InitGlobals (StartRun) before the span begins.
struct RunSpan {
  RunSpan() {
    gInterrupts = 0;
    gInRun = 1;
  }
  ~RunSpan() { gInRun = 0; }
};

void StartRun(void) {
  InitGlobals(kModeConsole, "", gUserKeyword, '2', 'l');
  if (gHomeData[0]) {
    snprintf(gPrefs.dataDir, sizeof gPrefs.dataDir, "%s", gHomeData);
    snprintf(gPrefs.globalDir, sizeof gPrefs.globalDir, "%sGlobal\\", gHomeData);
  }
}

// Takes the models from `home`/Data; false when the path does not fit.
bool SetHome(const char *home) {
  size_t n = strlen(home);
  const char *sep = n && home[n - 1] != '/' ? "/" : "";
  int len = snprintf(gHomeData, sizeof gHomeData, "%s%sData\\", home, sep);
  if (!n || len < 0 || static_cast<size_t>(len) >= sizeof gHomeData) {
    gHomeData[0] = '\0';
    return false;
  }
  ConvertDelimiters(gHomeData);
  return true;
}

int RunMenu(void) {
  CatchInterrupts();
  StartRun();
  DisplayMenu();
  for (;;) {
    char choice = GetMenuChoice();
    snprintf(gUserKeyword, sizeof gUserKeyword, "%s", gPrefs.keyword);
    switch (choice) {
      case 'q':
        return 0;
      case 'n': {
        StartRun();
        char model[kFileNameLen] = "", sdf[kFileNameLen] = "";
        ErrCode err;
        {
          RunSpan span;
          err = NewModel(model, sdf, "", "", "");
        }
        if (err != kOk) PrintModelError(err, model);
        // The new model is the selected one when it was built.
        if (err == kOk) snprintf(gModelName, sizeof gModelName, "%s", model);
        break;
      }
      case 'm': {
        StartRun();
        char model[kFileNameLen];
        if (!GetStr("Enter the name of the model to use", model, "Default is:", "Demo", kModelNameLen)) {
          PrintError(kErrNoInformation);
          break;
        }
        ErrCode err;
        {
          RunSpan span;
          err = SetModel(model, false, true);
        }
        if (err != kOk) {
          gModelName[0] = '\0';
          PrintModelError(err, model);
        } else {
          snprintf(gModelName, sizeof gModelName, "%s", model);
          snprintf(gTextBuf, sizeof gTextBuf, "\nModel %s is set\n", model);
          PrintIO();
        }
        break;
      }
      case 'r': {
        if (!gModelName[0]) {
          PrintError(kErrNoModel);
          break;
        }
        StartRun();
        // Select the model afresh: its directory may have changed on disk.
        RunSpan span;
        ErrCode err = SetModel(gModelName, false, true);
        if (err == kOk) {
          char sdf[kFileNameLen] = "", res[kFileNameLen] = "";
          err = UseModel(gModelName, sdf, res, "Tab", true, false);
        }
        if (err != kOk) PrintError(err);
        break;
      }
      default:
        break;
    }
  }
}

// One molecule of a file in any input format (InputArgs), estimated in
// single-entry mode; its result printed marked up.
const char kSingleUsage[] =
    "usage: orvane-console [--home DIR | --single FILE [--model NAME] [--format F] [--standardize]]";

int RunSingle(const char *program, const char *sdfName, const char *model, const InputArgs &input) {
  char base[kFileNameLen], sdf[kFileNameLen], res[kFileNameLen] = "";
  if (snprintf(base, sizeof base, "%s", program) >= static_cast<int>(sizeof base) ||
      snprintf(sdf, sizeof sdf, "%s", sdfName) >= static_cast<int>(sizeof sdf) ||
      strlen(model) >= kModelNameLen) {
    PrintError(kErrVariableSizes);
    return 1;
  }
  ConvertDelimiters(base);
  ConvertDelimiters(sdf);
  InitGlobals(kModeSingle, base, "LOGKOW", '2', 'l');
  ErrCode err = SetModel(model, false, true);
  OpenedInputPtr opened;
  if (err == kOk) err = OpenInput(sdf, input, &opened);
  if (err == kOk) err = UseModelWith(model, ReaderOf(opened.get()), sdf, res, "", true, false);
  if (err != kOk) {
    char msg[kJNIResLen];
    GetErrStr(err, msg);
    const char *why = nullptr;
    if (err == kErrVariableSizes && CheckModelName(model, &why) != kOk && why)
      printf("Error: %s\n", why);
    else
      printf("%s\n", msg);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1) return RunMenu();
  if (argc == 3 && strcmp(argv[1], "--home") == 0) {
    if (!SetHome(argv[2])) {
      fprintf(stderr, "orvane-console: the directory name is too long: %s\n", argv[2]);
      return 2;
    }
    return RunMenu();
  }
  if (argc >= 3 && strcmp(argv[1], "--single") == 0) {
    const char *model = "Demo";
    InputArgs input;
    for (int i = 3; i < argc; i++) {
      const bool valued = i + 1 < argc;
      if (strcmp(argv[i], "--model") == 0 && valued) {
        model = argv[++i];
      } else if (strcmp(argv[i], "--format") == 0 && valued) {
        input.format = argv[++i];
      } else if (strcmp(argv[i], "--standardize") == 0) {
        input.standardize = true;
      } else {
        fprintf(stderr, "%s\n", kSingleUsage);
        return 2;
      }
    }
    return RunSingle(argv[0], argv[2], model, input);
  }
  fprintf(stderr, "%s\n", kSingleUsage);
  return 2;
}
