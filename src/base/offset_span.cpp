#include "base/offset_span.h"

#include <algorithm>

#include "base/timefmt.h"

namespace base {
namespace {

int32_t OffsetAt(int64_t sec) { return Time::FromUnix(sec, 0).Local().offset_sec; }

}  // namespace

OffsetSpan LocalOffsetSpan(int64_t from_sec, int64_t horizon_sec) {
  constexpr int64_t kStep = 15 * 60;
  const int64_t end = from_sec + std::max<int64_t>(horizon_sec, 1);
  OffsetSpan span{from_sec, end, OffsetAt(from_sec)};
  int64_t same = from_sec;  // the last second seen with the offset
  while (same < end - 1) {
    int64_t t = std::min(same + kStep, end - 1);
    if (OffsetAt(t) == span.offset_sec) {
      same = t;
      continue;
    }
    // The change lies in (same, t]: find its first second.
    while (t - same > 1) {
      int64_t mid = same + (t - same) / 2;
      (OffsetAt(mid) == span.offset_sec ? same : t) = mid;
    }
    span.until = t;
    break;
  }
  return span;
}

}  // namespace base
