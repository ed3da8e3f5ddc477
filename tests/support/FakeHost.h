// A stand-in host for the stop poll of long runs: a JNI function table of the
// tests' own whose only working calls are those of the activity tick. It
// counts the ticks and asks for a stop at a chosen one. Built without the
// host interface it does nothing and counts no tick.
#ifndef ORVANE_TESTS_SUPPORT_FAKEHOST_H
#define ORVANE_TESTS_SUPPORT_FAKEHOST_H

#include <cstdarg>
#include <cstdint>

#include "base/Stop.h"
#include "control/Settings.h"
#include "control/TextWindow.h"

// The stop check a run hands to the numerics: the host's activity tick.
inline const StopCheck *HostStop() {
  static StopCheck stop;
  stop.requested = [](void *) { return SpinCursorStop(); };
  return &stop;
}

#ifdef ORVANE_HAVE_JNI
namespace fakehost {
inline int sTicks = 0;
inline int sStopAt = 0;  // 0: never
inline void JNICALL CallVoidMethodV(JNIEnv *, jobject, jmethodID, va_list) {
  ++sTicks;
  if (sStopAt > 0 && sTicks >= sStopAt) gPrefs.abortRequested = 1;
}
inline jboolean JNICALL ExceptionCheck(JNIEnv *) { return JNI_FALSE; }
inline void JNICALL ExceptionClear(JNIEnv *) {}
}  // namespace fakehost
#endif

// While it lives: host mode, a tick at every poll (gTickInterval 0) and this
// host's table in the host context. Its end restores the run mode and the
// interval, clears the context and withdraws a stop request.
class FakeHost {
 public:
  // The stop request comes with tick `stopAt` (1 = the first poll; 0: never).
  explicit FakeHost(int stopAt = 0) {
#ifdef ORVANE_HAVE_JNI
    table_ = JNINativeInterface_{};
    table_.CallVoidMethodV = fakehost::CallVoidMethodV;
    table_.ExceptionCheck = fakehost::ExceptionCheck;
    table_.ExceptionClear = fakehost::ExceptionClear;
    env_.functions = &table_;
    savedInterval_ = gTickInterval;
    gTickInterval = 0;
    savedMode_ = gPrefs.runMode;
    gPrefs.runMode = kModeHost;
    gJNIj = &env_;
    gJNIo = reinterpret_cast<jobject>(&table_);
    gJNI_spin_id = reinterpret_cast<jmethodID>(&table_);
#endif
    StopAtTick(stopAt);
  }
  ~FakeHost() {
#ifdef ORVANE_HAVE_JNI
    gJNIj = nullptr;
    gJNIo = nullptr;
    gJNI_spin_id = nullptr;
    gTickInterval = savedInterval_;
    gPrefs.runMode = savedMode_;
    gPrefs.abortRequested = 0;
#endif
  }
  FakeHost(const FakeHost &) = delete;
  FakeHost &operator=(const FakeHost &) = delete;

  // Counts from zero again; the stop request comes with tick n (0: never).
  void StopAtTick(int n) {
#ifdef ORVANE_HAVE_JNI
    fakehost::sTicks = 0;
    fakehost::sStopAt = n;
    gPrefs.abortRequested = 0;
#else
    (void)n;
#endif
  }

  // Ticks since the count began.
  int Ticks() const {
#ifdef ORVANE_HAVE_JNI
    return fakehost::sTicks;
#else
    return 0;
#endif
  }

#ifdef ORVANE_HAVE_JNI
 private:
  JNINativeInterface_ table_;
  JNIEnv env_;
  int16_t savedInterval_ = 64;
  int16_t savedMode_ = kModeSingle;
#endif
};

#endif
