// The library's exported native methods: four run methods that each carry out
// one whole job on the calling host thread and return its text, and three
// abort methods that only raise the stop flag. Run state is process-wide, so
// a run method refuses to start while another job is running.
#include <jni.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "control/Globals.h"
#include "control/ModelSelection.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "runs/Calculate.h"
#include "store/Files.h"

namespace {

// Held for the whole of a job; a second run method (another thread, or a
// callback re-entering the library) is refused instead of overwriting the
// running job's settings and model.
std::atomic<bool> gRunActive{false};

const char kBusyText[] = "Error: Another calculation is running (can't start calculation)";

struct RunLock {
  bool held;
  RunLock() {
    bool expected = false;
    held = gRunActive.compare_exchange_strong(expected, true);
  }
  ~RunLock() {
    if (held) gRunActive.store(false);
  }
};

// Copies a host string into a buffer of `cap` bytes. A null string or a
// string that does not fit is refused with a code; nothing is cut.
ErrCode CopyArg(JNIEnv *env, jstring s, char *buf, size_t cap) {
  buf[0] = '\0';
  if (!s) return kErrEmptyArguments;
  const char *chars = env->GetStringUTFChars(s, nullptr);
  if (!chars) {
    env->ExceptionClear();  // the pending OutOfMemoryError would forbid the next JNI call
    return kErrMemory;
  }
  size_t len = strlen(chars);
  ErrCode err = kOk;
  if (len >= cap)
    err = kErrVariableSizes;
  else
    memcpy(buf, chars, len + 1);
  env->ReleaseStringUTFChars(s, chars);
  return err;
}

jstring Result(JNIEnv *env) { return env->NewStringUTF(gJNIRes); }

// Steps 1 to 3 of every run method: the host context and the two callbacks.
bool SetHostContext(JNIEnv *env, jobject obj) {
  gJNIj = env;
  gJNIo = obj;
  jclass cls = env->GetObjectClass(obj);
  gJNI_show_id = env->GetMethodID(cls, "CallbackShow", "(Ljava/lang/String;)V");
  if (!gJNI_show_id) {
    env->ExceptionClear();
    snprintf(gJNIRes, sizeof gJNIRes, "%s", "Error: Can't get java CallbackShow method ID!");
    return false;
  }
  gJNI_spin_id = env->GetMethodID(cls, "CallbackSpin", "(Ljava/lang/String;)V");
  if (!gJNI_spin_id) {
    env->ExceptionClear();
    snprintf(gJNIRes, sizeof gJNIRes, "%s", "Error: Can't get java CallbackSpin method ID!");
    return false;
  }
  return true;
}

// The context is valid only during the call: forget it before returning so
// that nothing can call back into a finished call.
void ClearHostContext() {
  gJNIj = nullptr;
  gJNIo = nullptr;
}

// The frame of every run method: refuse a second job, record the host
// context, run the job, turn its code into its message and return the text.
template <typename Job>
jstring RunMethod(JNIEnv *env, jobject obj, Job job) {
  RunLock lock;
  if (!lock.held) return env->NewStringUTF(kBusyText);
  gJNIRes[0] = '\0';
  ClearErrDetail();
  if (SetHostContext(env, obj)) {
    ErrCode err = job();
    // A failure for one entry says which; others give their code's message.
    if (err != kOk && !GetErrDetail(gJNIRes, kJNIResLen)) GetErrStr(err, gJNIRes);
  }
  ClearHostContext();
  return Result(env);
}

enum UseVariant { kCalculation, kTest, kRanking };

ErrCode UseModelJob(JNIEnv *env, jstring jModel, jstring jSdf, jstring jRes, jstring jDelim, jchar dim,
                    jchar method, UseVariant variant) {
  char model[kModelNameLen], sdf[kFileNameLen], res[kFileNameLen] = "", delim[kPrefsTextLen] = "";
  ErrCode err = CopyArg(env, jModel, model, sizeof model);
  if (err == kOk) err = CopyArg(env, jSdf, sdf, sizeof sdf);
  if (err == kOk && variant != kTest) err = CopyArg(env, jRes, res, sizeof res);
  if (err == kOk && variant != kTest) err = CopyArg(env, jDelim, delim, sizeof delim);
  if (err == kOk) {
    ConvertDelimiters(sdf);
    ConvertDelimiters(res);
    char d = static_cast<char>(dim & 0xff);
    char m = static_cast<char>(method & 0xff);
    bool ranking = false;
    if (variant == kCalculation && m == 'L') {
      ranking = true;
      m = 'l';
    }
    InitGlobals(kModeHost, "", "LOGKOW", d, m);
    err = SetModel(model, false, true);
    if (err == kOk) {
      switch (variant) {
        case kCalculation:
          err = UseModel(model, sdf, res, delim, true, ranking);
          break;
        case kTest:
          res[0] = '\0';
          err = UseModel(model, sdf, res, "", true, false);
          break;
        case kRanking:
          err = UseModel(model, sdf, res, delim, false, true);
          break;
      }
    }
  }
  return err;
}

jstring RunUseModel(JNIEnv *env, jobject obj, jstring jModel, jstring jSdf, jstring jRes, jstring jDelim,
                    jchar dim, jchar method, UseVariant variant) {
  return RunMethod(env, obj, [&] { return UseModelJob(env, jModel, jSdf, jRes, jDelim, dim, method, variant); });
}

ErrCode NewModelJob(JNIEnv *env, jstring jModel, jstring jSdf, jstring jKeyword, jstring jKow, jstring jDb,
                    jstring jDelim, jchar dim, jchar method) {
  // The model name is a caller buffer of 256 bytes for the run, but the host
  // hands at most a model name's 32.
  char model[kFileNameLen] = "", sdf[kFileNameLen], keyword[kPrefsTextLen], kow[kFileNameLen], db[kFileNameLen],
       delim[kPrefsTextLen];
  ErrCode err = CopyArg(env, jModel, model, kModelNameLen);
  if (err == kOk) err = CopyArg(env, jSdf, sdf, sizeof sdf);
  if (err == kOk) err = CopyArg(env, jKeyword, keyword, sizeof keyword);
  if (err == kOk) err = CopyArg(env, jKow, kow, sizeof kow);
  if (err == kOk) err = CopyArg(env, jDb, db, sizeof db);
  if (err == kOk) err = CopyArg(env, jDelim, delim, sizeof delim);
  if (err != kOk) return err;
  ConvertDelimiters(sdf);
  ConvertDelimiters(kow);
  InitGlobals(kModeHost, "", keyword, static_cast<char>(dim & 0xff), static_cast<char>(method & 0xff));
  return NewModel(model, sdf, kow, delim, db);
}

void Abort() { gPrefs.abortRequested.store(1); }

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_Brisold_ORVANE_NewModelThread_JNINewModel(
    JNIEnv *env, jobject obj, jstring jModel, jstring jSdf, jstring jKeyword, jstring jKow, jstring jDb,
    jstring jDelim, jchar dim, jchar method) {
  return RunMethod(env, obj, [&] { return NewModelJob(env, jModel, jSdf, jKeyword, jKow, jDb, jDelim, dim, method); });
}

JNIEXPORT void JNICALL Java_Brisold_ORVANE_NewModelThread_JNIAbortKernel(JNIEnv *, jobject) { Abort(); }

JNIEXPORT jstring JNICALL Java_Brisold_ORVANE_UseModelThread_JNIUseModel(JNIEnv *env, jobject obj, jstring jModel,
                                                                         jstring jSdf, jstring jRes, jstring jDelim,
                                                                         jchar dim, jchar method) {
  return RunUseModel(env, obj, jModel, jSdf, jRes, jDelim, dim, method, kCalculation);
}

JNIEXPORT void JNICALL Java_Brisold_ORVANE_UseModelThread_JNIAbortKernel(JNIEnv *, jobject) { Abort(); }

JNIEXPORT jstring JNICALL Java_Brisold_ORVANE_TestModelThread_JNIUseModel(JNIEnv *env, jobject obj, jstring jModel,
                                                                          jstring jSdf, jstring jRes, jstring jDelim,
                                                                          jchar dim, jchar method) {
  return RunUseModel(env, obj, jModel, jSdf, jRes, jDelim, dim, method, kTest);
}

JNIEXPORT jstring JNICALL Java_Brisold_Ranking_RankingThread_JNIUseModel(JNIEnv *env, jobject obj, jstring jModel,
                                                                         jstring jSdf, jstring jRes, jstring jDelim,
                                                                         jchar dim, jchar method) {
  return RunUseModel(env, obj, jModel, jSdf, jRes, jDelim, dim, method, kRanking);
}

JNIEXPORT void JNICALL Java_Brisold_Ranking_RankingThread_JNIAbortKernel(JNIEnv *, jobject) { Abort(); }

}  // extern "C"
