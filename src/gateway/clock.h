// Time as the gateway client sees it: a clock that can be replaced in tests
// so that retry pauses and budgets run without waiting, and the context of
// one request (cancellation plus an optional deadline).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/cancel.h"

namespace gateway {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  enum class Woke { kElapsed, kCancelled, kDeadline };
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits `d`; returns early when `ctx` is cancelled or `until` (when set)
  // comes first.
  virtual Woke Wait(const platform::CancelToken& ctx, Duration d, std::optional<TimePoint> until) = 0;
};

// The steady clock; waits end at once on cancellation.
Clock& RealClock();

// A clock that only moves when told to: Wait advances it at once by the
// pause (or to the deadline) and records the pause. For tests.
class ManualClock : public Clock {
 public:
  ManualClock();
  TimePoint Now() override;
  Woke Wait(const platform::CancelToken& ctx, Duration d, std::optional<TimePoint> until) override;
  void Advance(Duration d);
  // Time since construction.
  Duration Elapsed();
  std::vector<Duration> Pauses();

 private:
  std::mutex mu_;
  TimePoint start_;
  TimePoint now_;
  std::vector<Duration> pauses_;
};

// Whether the transport may send a request a second time by itself (see
// HttpRequest::fresh_connection). Every POST says which: kAllowed where a
// second copy changes nothing or its answer is understood, kNever where a
// copy would act twice.
enum class Resend { kAllowed, kNever };

// What one request runs under: the command's cancellation, inside a budget
// the moment the budget ends (in the client's clock), and whether the
// transport may repeat it. A request with a stall limit fails once no byte
// arrives for that long, and is then held to the client's document limit
// rather than to its request limit.
struct Ctx {
  platform::CancelToken cancel;
  std::optional<TimePoint> deadline;
  Resend resend = Resend::kAllowed;
  std::optional<Duration> stall{};
};

}  // namespace gateway
