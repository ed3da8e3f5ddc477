// The names of the error codes, for test failures and diagnostics; the
// messages users read are in Messages.cpp.
#include "base/ErrorCodes.h"

#include <ostream>

const char *ErrCodeName(ErrCode code) {
  switch (code) {
#define ORVANE_ERROR_NAME(name, value) \
  case ErrCode::name:                  \
    return #name;
    ORVANE_ERROR_CODES(ORVANE_ERROR_NAME)
#undef ORVANE_ERROR_NAME
  }
  return nullptr;
}

std::ostream &operator<<(std::ostream &out, ErrCode code) {
  if (const char *name = ErrCodeName(code)) return out << name << " (" << ErrValue(code) << ")";
  return out << "code " << ErrValue(code);
}
