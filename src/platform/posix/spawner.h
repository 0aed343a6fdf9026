// The start's side of the spawner (platform/spawner.h): asking it for a
// keeper.
#pragma once

#include <sys/types.h>

#include "platform/posix/keeper.h"

namespace platform::spawner {

// Whether the spawner can make the keeper of these arguments: every child
// step must be system calls the spawner may make on the start's behalf
// (numbers and descriptors only), within the limits of one request.
bool CanCarry(const keeper::Args& a);

enum class Outcome {
  kMade,     // `keeper` is the new keeper, a child of this process
  kFailed,   // no keeper was made; `err` says why
  kNone,     // no spawner (never made, stopped or gone before the request)
  kUnknown,  // the spawner went away after taking the request: a keeper
             // may have been made, and then it reports on the status pipe
};

struct Reply {
  Outcome outcome = Outcome::kNone;
  pid_t keeper = -1;
  int err = 0;
};

// Sends the request; the keeper gets `a` as if forked from here, in this
// process's current folder, umask and limits. Call with the lock that
// registers keepers held, so that the new keeper is registered before
// anyone reaps children.
Reply MakeKeeper(const keeper::Args& a);

// The spawner's pid, -1 when there is none (for tests).
pid_t Pid();

}  // namespace platform::spawner
