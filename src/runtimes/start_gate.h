// A hold on a Runtime's start. The launcher makes everything ready up to
// the process start (command line, environment, boundary) while the gate
// is shut, and starts the process only once it is opened: the caller can
// prepare a start beside work that must be finished before the Runtime may
// touch anything. A gate that is refused, or a run whose context ends
// while it waits, starts no process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/cancel.h"

namespace runtimes {

class StartGate {
 public:
  // Open: nothing is held (a start with no gate of its caller's).
  StartGate() = default;
  // A shut gate; copies share it.
  static StartGate Shut();

  // Lets the start go on; no effect once refused. Any thread.
  void Open() const;
  // The start is not made; `why` is what it fails with. No effect once
  // opened. Any thread.
  void Refuse(base::Error why) const;

  // Blocks until the gate is opened (no error), refused (its error) or
  // `ctx` is cancelled (the cancellation).
  base::Error Wait(const platform::CancelToken& ctx) const;

  // Whether this is a caller's gate (made by Shut), whatever its state.
  bool Held() const { return s_ != nullptr; }

  // When it was opened; none while shut or refused (and for an open gate
  // of no caller's).
  std::optional<std::chrono::steady_clock::time_point> OpenedAt() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace runtimes
