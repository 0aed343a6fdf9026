// Cancellation shared between threads, and turning SIGINT/SIGTERM (console
// control events on Windows) into it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// Copies share one state. Cancelling is one-way and wakes every waiter and
// runs every callback once.
class CancelToken {
 public:
  CancelToken();

  // The first call wins; its reason is kept ("interrupt", "terminated", ...).
  void Cancel(std::string reason = "canceled") const;
  bool Cancelled() const;
  std::string Reason() const;  // empty while not cancelled
  // An error of kind "canceled" carrying the reason; no error while not
  // cancelled.
  base::Error Err() const;

  // Sleeps up to `d`; ends at once when cancelled. True when cancelled.
  bool WaitFor(std::chrono::milliseconds d) const;
  void Wait() const;

  // Runs `fn` on cancellation (at once, on this thread, when already
  // cancelled). Returns an id for RemoveCallback.
  int OnCancel(std::function<void()> fn) const;
  void RemoveCallback(int id) const;

  // A token cancelled with this one (not the other way round).
  CancelToken Child() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// From now on the first SIGINT or SIGTERM cancels `token` (reason
// "interrupt" or "terminated"); a second one ends the process the default
// way. Only one token can be bound at a time; binding again replaces it.
base::Error CancelOnSignals(const CancelToken& token);

// Sends this process the interrupt (or, with `terminate`, the request to
// end) that CancelOnSignals watches for, as a user's Ctrl+C or the system
// would. POSIX: SIGINT or SIGTERM to itself. Windows: a Ctrl+C or
// Ctrl+Break event to the console it is attached to (every process of that
// console gets it).
base::Error SendStopToSelf(bool terminate);

}  // namespace platform
