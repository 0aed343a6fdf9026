// The retry loop of gateway reads: transport failures are retried after
// 1 s, 3 s and 7 s within an overall budget, with a "↻" line each time.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <string_view>

#include "base/error.h"
#include "gateway/clock.h"

namespace gateway {

inline constexpr std::array<std::chrono::seconds, 3> kTransportRetryDelays = {
    std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(7)};
inline constexpr std::chrono::seconds kTransportReadBudget{15};

using AttemptFn = std::function<base::Error(const Ctx&)>;

// How the attempts of a read with retry are bounded in time. Either way a
// retry starts only within the budget.
enum class ReadBound {
  // Every attempt ends when the budget does, however the answer flows: the
  // reads of the run loop, which a slow gateway must not hold.
  kBudget,
  // An attempt ends once no byte arrived for the length of the budget (and
  // at the client's document limit at the latest): large documents, whose
  // transfer on a slow link may take longer than the budget while bytes
  // keep arriving.
  kProgress,
};

// Runs `attempt` until it succeeds or fails with an error that is not
// transient, at most four times. A budget of zero or less means no overall
// limit; otherwise the attempts are bounded as `bound` says, and no retry
// starts once `budget` from now has passed. When the command is cancelled
// its own error is returned; when the budget ends during a pause the last
// attempt's error is returned.
base::Error RetryTransport(const platform::CancelToken& ctx, std::string_view label, Duration budget,
                           const AttemptFn& attempt, Clock& clock, std::ostream& out,
                           ReadBound bound = ReadBound::kBudget);

}  // namespace gateway
