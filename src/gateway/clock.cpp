/*
 * Implements real and manual time behind one interface. Both Wait methods cut the pause at the
 * deadline and report why they woke, so callers behave alike under either. The manual clock moves
 * its own time instead of sleeping, under a mutex that guards its state.
 */
#include "gateway/clock.h"

namespace gateway {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  Woke Wait(const platform::CancelToken& ctx, Duration d, std::optional<TimePoint> until) override {
    TimePoint now = Now();
    TimePoint end = now + d;
    bool budget_first = until && *until <= end;
    if (budget_first) end = *until;
    // Rounds up so that a short wait is not cut to nothing: 400 µs becomes 1 ms, not 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (ctx.WaitFor(left)) return Woke::kCancelled;
    return budget_first ? Woke::kDeadline : Woke::kElapsed;
  }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

ManualClock::ManualClock() : start_(std::chrono::steady_clock::now()), now_(start_) {}

TimePoint ManualClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

Clock::Woke ManualClock::Wait(const platform::CancelToken& ctx, Duration d, std::optional<TimePoint> until) {
  if (ctx.Cancelled()) return Woke::kCancelled;
  std::lock_guard<std::mutex> l(mu_);
  // Records the pause asked for, even when the deadline then cuts it short.
  pauses_.push_back(d);
  TimePoint end = now_ + d;
  if (until && *until <= end) {
    if (*until > now_) now_ = *until;
    return Woke::kDeadline;
  }
  now_ = end;
  return Woke::kElapsed;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  now_ += d;
}

Duration ManualClock::Elapsed() {
  std::lock_guard<std::mutex> l(mu_);
  return now_ - start_;
}

std::vector<Duration> ManualClock::Pauses() {
  std::lock_guard<std::mutex> l(mu_);
  return pauses_;
}

}  // namespace gateway
