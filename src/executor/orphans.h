// Tasks left behind: at start-up, tasks the gateway shows as claimed by this
// device whose executor is gone go back to the queue (or, when that fails,
// are concluded as failed).
#pragma once

#include <set>
#include <string>

#include "executor/claims.h"
#include "executor/printer.h"
#include "gateway/client.h"
#include "platform/cancel.h"

namespace executor {

// `results_kept`: tasks whose conclusion is kept here to be sent again; they
// stay claimed (their result, not a new run, concludes them).
void ReportOrphans(const platform::CancelToken& ctx, gateway::Client& c, Printer& out, const ClaimRegistry& claims,
                   const std::set<std::string>& results_kept = {});

// The failure text of an orphan whose requeue failed.
std::string OrphanReason(const std::string& workdir);

// The path or one of its parents (64 folders at most) holds a `.git` folder
// or file.
bool IsGitRepo(const std::string& path);

}  // namespace executor
