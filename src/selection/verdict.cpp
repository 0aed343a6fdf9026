/*
 * Scans a verdict's skips for a retry time; an empty list gives false.
 */
#include "selection/verdict.h"

namespace selection {

bool LocalVerdict::SelfHealing() const {
  for (const auto& s : skips) {
    if (s.RetryAfter) return true;
  }
  return false;
}

}  // namespace selection
