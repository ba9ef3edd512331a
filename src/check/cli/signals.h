#pragma once
// The signals that end a run: SIGHUP (the terminal or SSH session closed), SIGINT (Ctrl-C) and
// SIGTERM. Each stops the run from a thread that waits for them (sigwait), so no work is done
// inside a signal handler; the run then writes nothing more, its temporary files are removed by
// their owners as it unwinds, and it ends with 128 + the signal.

#include "check/run/runner.h"

namespace check::cli {

// Blocks the signals in the calling thread (call before any other thread starts, so that every
// thread inherits the mask) and starts the thread that takes them. A signal ignored when the
// program started (nohup, a background job) stays ignored.
void stop_on_signals();

// The first signal that arrived, 0 while none has.
int received_signal();

// While alive, a signal stops runner (at once when one has already arrived).
class StopsOnSignal {
 public:
  explicit StopsOnSignal(check::Runner& runner);
  ~StopsOnSignal();
  StopsOnSignal(const StopsOnSignal&) = delete;
  StopsOnSignal& operator=(const StopsOnSignal&) = delete;
};

}  // namespace check::cli
