// The stop request a long computation polls: a function of the caller's and
// its context. Lower layers take it as a value and know nothing of who asks
// (a host, a console, a server) or how.
#ifndef ORVANE_STOP_H
#define ORVANE_STOP_H

struct StopCheck {
  bool (*requested)(void *context) = nullptr;  // null: never stop
  void *context = nullptr;
};

// True when `stop` is given and its function asks to stop.
inline bool StopRequested(const StopCheck *stop) {
  return stop && stop->requested && stop->requested(stop->context);
}

#endif
