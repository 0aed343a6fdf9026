#include "gateway/retry.h"

#include <ostream>

#include "base/duration.h"
#include "gateway/http_error.h"
#include "vocab/text_clip.h"

namespace gateway {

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
    if (ctx.Cancelled()) return ctx.Err();
    bool budget_spent = retry_until && clock.Now() >= *retry_until;
    if (n >= kTransportRetryDelays.size() || budget_spent) return err;
    Duration pause = kTransportRetryDelays[n];
    out << "  ↻ " << label << "第 " << (n + 1) << " 次失败（" << vocab::OneLine(err.message(), 300) << "），"
        << base::FormatDuration(pause) << " 后重试\n";
    out.flush();
    switch (clock.Wait(ctx, pause, retry_until)) {
      case Clock::Woke::kElapsed:
        ++n;
        break;
      case Clock::Woke::kCancelled:
        return ctx.Err();
      case Clock::Woke::kDeadline:
        if (ctx.Cancelled()) return ctx.Err();
        return err;
    }
  }
}

}  // namespace gateway
