/*
 * Repeats a caller's read after transient transport failures, following a fixed table of pauses.
 * The budget becomes one end time up front, which limits the retries and, depending on the bound,
 * the attempts too. Success and other errors, HTTP statuses included, return at once.
 */
#include "gateway/retry.h"

#include <mutex>
#include <ostream>
#include <string>

#include "base/duration.h"
#include "gateway/http_error.h"
#include "vocab/text_clip.h"

namespace gateway {
namespace {

// Reads of one client may run on several threads at once (a restore
// fetches contents ahead of itself): their retry lines reach the stream
// one whole line at a time.
void PrintRetryLine(std::ostream& out, const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  out << line;
  out.flush();
}

}  // namespace

base::Error RetryTransport(const platform::CancelToken& ctx, std::string_view label, Duration budget,
                           const AttemptFn& attempt, Clock& clock, std::ostream& out, ReadBound bound) {
  Ctx actx{ctx, std::nullopt};
  std::optional<TimePoint> retry_until;
  if (budget > Duration::zero()) {
    retry_until = clock.Now() + budget;
    if (bound == ReadBound::kBudget) {
      actx.deadline = retry_until;
    } else {
      actx.stall = budget;
    }
  }
  std::size_t n = 0;
  while (true) {
    base::Error err = attempt(actx);
    if (!err || !IsTransientTransportErr(err)) return err;
    // Checked before the retry line is printed, so a cancelled command announces no retry.
    if (ctx.Cancelled()) return ctx.Err();
    bool budget_spent = retry_until && clock.Now() >= *retry_until;
    // `n` counts finished pauses: with three delays, the fourth failure is returned.
    if (n >= kTransportRetryDelays.size() || budget_spent) return err;
    Duration pause = kTransportRetryDelays[n];
    PrintRetryLine(out, std::string("  ↻ ") + std::string(label) + "第 " + std::to_string(n + 1) + " 次失败（" +
                            vocab::OneLine(err.message(), 300) + "），" + base::FormatDuration(pause) + " 后重试\n");
    // The pause is cut at the budget's end: a failure at 13 s with a 7 s pause wakes at 15 s.
    switch (clock.Wait(ctx, pause, retry_until)) {
      case Clock::Woke::kElapsed:
        ++n;
        break;
      case Clock::Woke::kCancelled:
        return ctx.Err();
      case Clock::Woke::kDeadline:
        // Cancellation wins when both fall together.
        if (ctx.Cancelled()) return ctx.Err();
        return err;
    }
  }
}

}  // namespace gateway
