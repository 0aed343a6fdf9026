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

// Sends the request; the keeper gets `a` as if forked from here, in this
// process's current folder (and its umask and limits, see
// NoteProcessSettingsChanged). No answer is waited for: true means the
// request (or a part of it) went out, and its answer comes on the start's
// status pipe: the keeper's first message, the spawner's kStartFailed when
// it could not make one, or the end of input without a message when
// nothing was made (the spawner went away). False: there is no spawner to
// ask (never made, stopped, gone, or not this process's), nothing went out.
// Until the keeper is registered, call with a start counted (see
// StartsInFlight in process.cpp): nobody else may reap it.
bool SendRequest(const keeper::Args& a);

// A start heard nothing in time, or the end of its status pipe without a
// message: whether the spawner is still there (a spawner that went away is
// reaped, and the notice given once).
bool StillThere();

// The spawner took a request and gave no sign for too long: it is ended
// and later starts fork (the notice is given once).
void GiveUp(const char* why);

// The spawner's pid, -1 when there is none (for tests).
pid_t Pid();

}  // namespace platform::spawner
