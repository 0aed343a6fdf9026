// What becomes of a task after a run in which the Runtime refused commands:
// a permission card for the tiers still missing, a final DENIED for tiers
// only this machine can grant, acceptance of a finished run whose refusals
// were noise, a hand-over to another Runtime, or failure. Also the
// permission needs read off the refusals.
#pragma once

#include <vector>

#include "enforce/denials.h"
#include "executor/denial_run.h"
#include "executor/printer.h"
#include "executor/scheduler.h"
#include "front/config.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "vocab/task_parts.h"

namespace enforce {

// At most one need per tier (the first met, replaced only by one with a
// strictly longer evidence), in tier order. Refusals without a command whose
// tool has no known tier make no need.
std::vector<vocab::CapabilityNeed> NeedsFromDenied(const std::vector<DeniedCommand>& denied);

// The turn's refusal records as the detectors' records.
std::vector<DeniedCommand> DeniedCommandsOf(const std::vector<executor::RuntimeDenial>& denials);

// Decides, files and reports (see the header comment). Prints to `out`;
// `scheduler` may be null (no alternative Runtime is looked for). The
// program hands it to the turn as its refusal handling.
executor::DenialOutcome HandlePermissionDenials(const platform::CancelToken& ctx, gateway::Client& client,
                                                executor::Scheduler* scheduler, const front::Config& cfg,
                                                executor::Printer& out, const executor::DenialRun& run);

}  // namespace enforce
