// How long the host's offset from UTC holds from a given instant on.
#pragma once

#include <cstdint>

namespace base {

// The host's offset from UTC at `from_sec` and how long it holds: `until`
// is the first second after `from_sec` (at most `horizon_sec` later) whose
// offset differs, as far as a walk in steps of a quarter hour finds one. A
// process that stamps many instants between the two can take the offset
// from here instead of asking the time-zone data each time.
struct OffsetSpan {
  int64_t from = 0;
  int64_t until = 0;  // exclusive
  int32_t offset_sec = 0;
};
OffsetSpan LocalOffsetSpan(int64_t from_sec, int64_t horizon_sec);

}  // namespace base
