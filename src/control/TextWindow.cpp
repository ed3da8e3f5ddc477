// Progress messages, the activity tick with the stop poll, console prompts,
// message boxes, result display and the console menu. In host mode messages
// and ticks become calls of the host object's CallbackShow and CallbackSpin
// through the JNI context of the current call, or calls of an installed
// native host; without either they go nowhere. Console output is formatted into gTextBuf and written by PrintIO.
#include "TextWindow.h"

#include <chrono>
#include <cstring>

#include "Globals.h"
#include "Settings.h"

#ifdef ORVANE_HAVE_JNI
JNIEnv *gJNIj = nullptr;
jobject gJNIo = nullptr;
jmethodID gJNI_show_id = nullptr;
jmethodID gJNI_spin_id = nullptr;
#endif

char gTextBuf[kTextBufLen];
int64_t gLastTick = 0;
int16_t gTickInterval = 64;

namespace {

const NativeHost *sNativeHost = nullptr;

FILE *sConsoleIn = nullptr;
FILE *sConsoleOut = nullptr;

FILE *ConsoleIn() { return sConsoleIn ? sConsoleIn : stdin; }
FILE *ConsoleOut() { return sConsoleOut ? sConsoleOut : stdout; }

const char kRule[] = "----------------------------------------------------------------\n";

// Formats one piece of console output into gTextBuf and writes it.
void Put(const char *text) {
  snprintf(gTextBuf, sizeof gTextBuf, "%s", text);
  PrintIO();
}

// Writes a text of any length through gTextBuf, piece by piece.
void PutLong(const char *text) {
  size_t len = strlen(text);
  for (size_t at = 0; at < len; at += sizeof gTextBuf - 1) {
    size_t n = len - at < sizeof gTextBuf - 1 ? len - at : sizeof gTextBuf - 1;
    memcpy(gTextBuf, text + at, n);
    gTextBuf[n] = '\0';
    PrintIO();
  }
}

// Reads one line of console input into buf (cap bytes), keeping at most
// cap - 1 characters; the rest of a longer line is read and dropped so that
// it does not come back as the next answer. False when no line could be read.
bool ReadLine(char *buf, size_t cap) {
  FILE *in = ConsoleIn();
  if (cap < 2 || !fgets(buf, static_cast<int>(cap), in)) {
    if (cap > 0) buf[0] = '\0';
    return false;
  }
  if (!strchr(buf, '\n')) {
    int ch;
    while ((ch = fgetc(in)) != EOF && ch != '\n') {
    }
  }
  return true;
}

#ifdef ORVANE_HAVE_JNI
// A pending host exception must not meet the next JNI call; the callbacks'
// failures are not the job's concern.
void ClearHostException() {
  if (gJNIj->ExceptionCheck()) gJNIj->ExceptionClear();
}

bool HaveHost() { return gJNIj != nullptr; }
#else
// Built without the JNI headers there is never a host context.
bool HaveHost() { return false; }
#endif

}  // namespace

int64_t TickNow(void) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SetNativeHost(const NativeHost *host) { sNativeHost = host; }

void SetConsoleStreams(FILE *in, FILE *out) {
  sConsoleIn = in;
  sConsoleOut = out;
}

// A message does not restart the tick interval: a run whose stages or chunks
// report faster than the interval would otherwise never tick, and a stop
// request would never be seen.
void ShowCursorStop(const char *text) {
  if (gPrefs.runMode == kModeSingle) return;
  if (gPrefs.runMode == kModeHost) {
    if (HaveHost())
      JNIShow(text);
    else if (sNativeHost && sNativeHost->show)
      sNativeHost->show(sNativeHost->context, text ? text : "");
    return;
  }
  snprintf(gTextBuf, sizeof gTextBuf, "\n%s ", text ? text : "");
  PrintIO();
  fflush(ConsoleOut());
}

bool SpinCursorStop(void) {
  if (gPrefs.runMode == kModeSingle) return false;
  int64_t now = TickNow();
  if (now < gLastTick + gTickInterval) return false;
  gLastTick = now;
  if (gPrefs.runMode == kModeHost) {
    if (HaveHost()) {
      JNISpin();
    } else if (sNativeHost) {
      if (sNativeHost->spin) sNativeHost->spin(sNativeHost->context);
    } else {
      return false;  // no host: nobody can ask for a stop
    }
    return gPrefs.abortRequested.load() != 0;
  }
  Put(".");
  fflush(ConsoleOut());
  // The console program asks for a stop on Ctrl-C.
  return gPrefs.abortRequested.load() != 0;
}

void JNIShow(const char *text) {
#ifdef ORVANE_HAVE_JNI
  if (!gJNIj || !gJNIo || !gJNI_show_id) return;
  jstring message = gJNIj->NewStringUTF(text ? text : "");
  if (!message) {
    ClearHostException();
    return;
  }
  gJNIj->CallVoidMethod(gJNIo, gJNI_show_id, message);
  ClearHostException();
  // Long runs send many messages; the host's local reference table is small.
  gJNIj->DeleteLocalRef(message);
#else
  (void)text;
#endif
}

void JNISpin(void) {
#ifdef ORVANE_HAVE_JNI
  if (!gJNIj || !gJNIo || !gJNI_spin_id) return;
  gJNIj->CallVoidMethod(gJNIo, gJNI_spin_id, static_cast<jstring>(nullptr));
  ClearHostException();
#endif
}

void ShowUseRes(const char *text) {
  Put("\n\n--------------------| Calculation Results |---------------------\n\n");
  PutLong(text ? text : "");
  Put("\n\n----------------------------------------------------------------\n");
}

void ShowNewRes(const char *text) {
  Put("\n\n----------------------| Modeling Results |----------------------\n\n");
  PutLong(text ? text : "");
  Put("\n\n----------------------------------------------------------------\n");
}

bool GetStr(const char *prompt, char *answer, const char *label,
            const char *defAnswer, int16_t maxLen) {
  if (maxLen < 1) return false;
  const char *def = defAnswer ? defAnswer : "";
  int n = snprintf(gTextBuf, sizeof gTextBuf, "\n%s\n", prompt ? prompt : "");
  size_t at = n < 0 ? 0 : static_cast<size_t>(n);
  if (at < sizeof gTextBuf && def[0] != '\0') {
    n = snprintf(gTextBuf + at, sizeof gTextBuf - at, "%s %s   ", label ? label : "", def);
    at += n < 0 ? 0 : static_cast<size_t>(n);
  }
  if (at < sizeof gTextBuf) snprintf(gTextBuf + at, sizeof gTextBuf - at, "> ");
  PrintIO();
  fflush(ConsoleOut());

  size_t cap = static_cast<size_t>(maxLen);
  // A read error may pass; an input that has ended never comes back.
  for (int tries = 0; !ReadLine(answer, cap); ++tries) {
    if (feof(ConsoleIn()) || tries >= 3) {
      answer[0] = '\0';
      return false;
    }
    clearerr(ConsoleIn());
    Put("\nPlease try again:   > ");
    fflush(ConsoleOut());
  }
  answer[strcspn(answer, "\r\n")] = '\0';
  if (answer[0] == '\0' && def[0] != '\0') {
    size_t len = strlen(def);
    if (len > cap - 1) len = cap - 1;
    memcpy(answer, def, len);
    answer[len] = '\0';
  }
  return strcmp(answer, " ") != 0;
}

void PrintIO(void) {
  fputs(gTextBuf, ConsoleOut());
}

int16_t ShowDialog(int16_t type, const char *text, const char *detail,
                   int32_t value1, int32_t value2) {
  // What each box type adds: a text or a value after the text, a value after
  // the detail, the bell, the yes/no question.
  enum After { kNothing, kValue1, kValue2, kReport };
  struct Kind {
    int16_t type;
    After afterText, afterDetail;
    bool bell, question;
  };
  static const Kind kKinds[] = {
      {160, kNothing, kNothing, true, false}, {161, kValue1, kValue2, true, false},
      {163, kReport, kValue1, false, false},  {164, kNothing, kNothing, false, false},
      {165, kValue1, kNothing, false, false}, {166, kValue1, kValue2, false, false},
      {167, kNothing, kNothing, true, false}, {180, kNothing, kNothing, false, true},
      {181, kNothing, kNothing, true, true},
  };
  const char *t = text ? text : "";
  const char *d = detail ? detail : "";
  const Kind *kind = nullptr;
  for (const Kind &k : kKinds)
    if (k.type == type) kind = &k;
  if (!kind) {
    Put("Unknown dialog type: \n\a");
    Put(t);
    Put("\n");
    Put(d);
    Put("\n\n\a");
    fflush(ConsoleOut());
    return 1;
  }
  Put("\n");
  Put(t);
  if (kind->afterText == kReport) {
    Put(" reports and error !");
  } else if (kind->afterText == kValue1) {
    snprintf(gTextBuf, sizeof gTextBuf, "%6ld", static_cast<long>(value1));
    PrintIO();
  }
  if (d[0] != '\0') {
    Put("\n");
    Put(d);
  }
  if (kind->afterDetail == kValue1) {  // only the report box: a narrower field
    snprintf(gTextBuf, sizeof gTextBuf, "%5ld", static_cast<long>(value1));
    PrintIO();
  } else if (kind->afterDetail == kValue2) {
    snprintf(gTextBuf, sizeof gTextBuf, "%6ld", static_cast<long>(value2));
    PrintIO();
  }
  if (kind->bell) Put("\a");
  if (kind->question) {
    Put("   Enter 'y' or 'n'\nDefault is: y   > ");
    fflush(ConsoleOut());
    char line[kTextBufLen];
    ReadLine(line, sizeof line);  // an ended input counts as the default
    char first = line[0];
    if (first != '\r' && first != '\n' && first != '\0' && first != 'y') return 2;
  }
  Put("\n\n");
  fflush(ConsoleOut());
  return 1;
}

char GetMenuChoice(void) {
  Put("\nOrvane (enter 'd' to display the menu)   > ");
  fflush(ConsoleOut());
  char line[kTextBufLen];
  for (;;) {
    if (!ReadLine(line, sizeof line)) return 'q';  // ended input: quit
    if (line[0] != '\0' && strchr("ailnmurqd", line[0])) break;
    Put("\nUnknown menu option, please try again:   > ");
    fflush(ConsoleOut());
  }
  char choice = line[0];
  switch (choice) {
    case 'a': DisplayAbout(); break;
    case 'd': DisplayMenu(); break;
    case 'i': DisplayInfo(); break;
    case 'l': DisplayRef(); break;
    case 'u': GetKeyWord(); break;
    default: break;
  }
  fflush(ConsoleOut());
  return choice;
}

void DisplayMenu(void) {
  static const char *const kLines[] = {
      "\n----------------------------| Menu |----------------------------\n\n",
      "   a -- about Orvane\n",
      "   i -- information\n",
      "   l -- list of references\n\n",
      "   n -- calculate a new model\n\n",
      "   r -- run log Kow calculation\n",
      "   m -- set model for calculations\n",
      "   u -- set user keyword for log Kow\n\n",
      "   q -- quit the program\n\n",
      kRule,
  };
  for (const char *line : kLines) Put(line);
}

void DisplayAbout(void) {
  Put("\n------------------------| About Orvane |-------------------------\n\n");
  snprintf(gTextBuf, sizeof gTextBuf, "      %s", gVersionName);
  PrintIO();
  Put("    for Windows95/NT");
  snprintf(gTextBuf, sizeof gTextBuf, "    %s\n\n", gVersionDate);
  PrintIO();
  static const char *const kContact[] = {
      "      Orvane team\n",
      "      Molecular Property Estimation\n",
      "      1 Example Road\n",
      "      Example City, EX 00000\n",
      "      E-mail: orvane@example.org\n",
      "      WWW:    https://www.example.org/orvane\n\n",
  };
  for (const char *line : kContact) Put(line);
  Put(kRule);
}

void DisplayInfo(void) {
  static const char *const kLines[] = {
      "\n-------------------------| Information |------------------------\n\n",
      " Orvane is a program, which estimates logarithmic Octanol/Water\n",
      " partition-coefficients (log Kow) of organic compounds.\n",
      " Calculations can be based on the default model, which was built,\n",
      " using the experimental values of 2801 different molecules from\n",
      " C2H4 to C43H67N7O13 with log Kow values between -3.7 and 9.9.\n",
      " Other models can be build based on any uncharged organic mole-\n",
      " cules stored in an SD-file. An empty directory with the name of\n",
      " the model has to be created before the calculation is started!\n",
      " 3D atom coordinates are not calculated or used so far but \n",
      " might be considered in one of the following versions.\n\n",
      kRule,
  };
  for (const char *line : kLines) Put(line);
}

void DisplayRef(void) {
  static const char *const kLines[] = {
      "\n--------------------------| References |------------------------\n\n",
      " W. M. Meylan, P. H. Howard:\n",
      " Atom/fragment contribution method for estimating\n",
      " octanol-water partition coefficients.\n",
      " J. Pharm. Sci. 84 (1995) 83-92.\n\n",
      " S. Wold, M. Sjostrom, L. Eriksson:\n",
      " PLS-regression: a basic tool\n",
      " of chemometrics.\n",
      " Chemom. Intell. Lab. Syst. 58 (2001) 109-130.\n\n",
      kRule,
  };
  for (const char *line : kLines) Put(line);
}
