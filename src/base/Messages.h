// The message text of every error code (the code table itself is in
// ErrorCodes.h).
#ifndef ORVANE_MESSAGES_H
#define ORVANE_MESSAGES_H

#include <cstddef>

#include "base/ErrorCodes.h"

enum {
  kMessageLen = 1024,    // the longest message buffer the callers keep
  kErrStrLen = 1024,     // message buffers (the host result text gJNIRes)
  kResultTextLen = 512   // the result texts of the runs
};

// Writes the message of the code over msg (cap bytes); never fails.
void GetErrStr(ErrCode code, char *msg, size_t cap = kMessageLen);
void GetSDFErrStr(ErrCode code, char *msg, size_t cap = kMessageLen);       // codes below 20
void GetMultivarErrStr(ErrCode code, char *msg, size_t cap = kMessageLen);  // codes of 20 and more

#endif
