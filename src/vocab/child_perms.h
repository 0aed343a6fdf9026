// A child task's tiers are never wider than its parent's: each round of a
// task that carries a permission ceiling runs with its tiers narrowed to it.
#pragma once

#include <string>

#include "vocab/ceiling.h"
#include "vocab/task.h"

namespace vocab {

struct NarrowedPerms {
  TierGrants granted;
  std::string note;  // empty when nothing was taken away
};
// The granted tiers narrowed to the task's ceiling (unchanged without one),
// with a note naming what was taken away.
NarrowedPerms NarrowChildPerms(const TierGrants& granted, const CommandPayload& task);

}  // namespace vocab
