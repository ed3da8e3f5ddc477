// What passes between a running job and its caller apart from arguments and
// result: progress messages, the activity tick that is also the stop poll,
// console prompts, message boxes, the display of result texts, and the
// console menu. Host mode goes through the JNI context of the current call.
#ifndef ORVANE_TEXTWINDOW_H
#define ORVANE_TEXTWINDOW_H

#include <cstdint>
#include <cstdio>

// The host context is declared only where the JNI headers are on the include
// path (the base library, the entry points and the tests); the rest of the
// system needs only the functions below.
#if defined(__has_include)
#if __has_include(<jni.h>)
#define ORVANE_HAVE_JNI 1
#include <jni.h>
// Host context of the current entry-point call: valid only during that call
// and on its thread. A null gJNIj means there is no host at all.
extern JNIEnv *gJNIj;
extern jobject gJNIo;
extern jmethodID gJNI_show_id;  // CallbackShow "(Ljava/lang/String;)V"
extern jmethodID gJNI_spin_id;  // CallbackSpin "(Ljava/lang/String;)V"
#endif
#endif

// A native front end's host: receives the stage messages and activity ticks
// of host-mode jobs when there is no JNI context. `context` is passed back to
// both functions unchanged; either function may be null.
struct NativeHost {
  void *context;
  void (*show)(void *context, const char *text);
  void (*spin)(void *context);
};

// Installs `host` (null removes it) for the jobs that follow. The record must
// stay valid while installed; the caller removes it before it goes away.
void SetNativeHost(const NativeHost *host);

enum { kTextBufLen = 512 };
extern char gTextBuf[kTextBufLen];  // console output is formatted here first
extern int64_t gLastTick;           // ms of the last message or tick
extern int16_t gTickInterval;       // least ms between two ticks: 64

// Milliseconds of a monotonic clock (never goes back).
int64_t TickNow(void);

// Console streams, standard input and output unless set; null restores them.
void SetConsoleStreams(FILE *in, FILE *out);

// Stage message: nothing in single-entry mode; does not restart the tick
// interval (fast stages would otherwise starve the stop poll);
// host mode: CallbackShow, or the native host's show when there is no JNI
// context; console mode: "\n<text> " on the console.
void ShowCursorStop(const char *text);

// Activity tick and stop poll. Returns false at once when no tick is due
// (less than gTickInterval ms since the last message or tick). When one is
// due: host mode calls CallbackSpin (or the native host's spin) and answers
// abortRequested (false when there is neither a JNI context nor a native
// host); console mode writes "." and answers abortRequested; single-entry
// mode does nothing. True means: release everything and return kErrStopped.
bool SpinCursorStop(void);

// CallbackShow with the text, CallbackSpin with a null string; both do
// nothing without a host context.
void JNIShow(const char *text);
void JNISpin(void);

// Console display of a run's result text between a header and a footer.
void ShowUseRes(const char *text);
void ShowNewRes(const char *text);

// Console prompt. The answer (maxLen bytes) is the line typed, cut at CR/LF
// and at maxLen - 1 characters, or the default for an empty line. Returns
// false when the user cancels with a single blank, or when standard input has
// ended for good.
bool GetStr(const char *prompt, char *answer, const char *label,
            const char *defAnswer, int16_t maxLen);

// Writes gTextBuf to the console unchanged.
void PrintIO(void);

// Console message box of the given type (160-167, 180, 181; others are
// shown as unknown). Returns 1 (OK or yes) or 2 (no).
int16_t ShowDialog(int16_t type, const char *text, const char *detail,
                   int32_t value1, int32_t value2);

// Console menu. GetMenuChoice prompts until a known letter is typed, acts on
// a, d, i, l and u, and returns the letter; an ended input gives 'q'.
char GetMenuChoice(void);
void DisplayMenu(void);
void DisplayAbout(void);
void DisplayInfo(void);
void DisplayRef(void);

#endif
