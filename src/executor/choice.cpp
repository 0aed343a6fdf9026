#include "executor/choice.h"

namespace executor {

std::string DescribeChoice(const RuntimeChoice& c) {
  if (c.unavailable) return "  ✗ runtime_unavailable：" + c.detail;
  return "  ↳ Runtime " + c.kind + "（" + c.why + "）";
}

bool LocalVerdict::SelfHealing() const {
  for (const auto& s : skipped) {
    if (s.retry_after) return true;
  }
  return false;
}

bool ShouldClaim(const LocalVerdict& v) { return v.Claimable() || !v.SelfHealing(); }

}  // namespace executor
