/*
 * Turns the scheduler's answers into a printed line and a claim decision.
 */
#include "executor/choice.h"

#include "executor/printer.h"

namespace executor {

std::string DescribeChoice(const RuntimeChoice& c) {
  // The detail may quote a Runtime's own output.
  if (c.unavailable) return "  ✗ runtime_unavailable：" + Safe(c.detail);
  return "  ↳ Runtime " + Safe(c.kind) + "（" + Safe(c.why) + "）";
}

bool LocalVerdict::SelfHealing() const {
  for (const auto& s : skipped) {
    if (s.retry_after) return true;
  }
  return false;
}

// With no candidate and no retry time, claiming goes ahead: false || !false is true.
bool ShouldClaim(const LocalVerdict& v) { return v.Claimable() || !v.SelfHealing(); }

}  // namespace executor
