// A claim whose answer was lost. The transport sends a claim once more when
// the kept-alive connection it used broke before the answer came; if the
// gateway had taken the first copy, it refuses the second (409) naming this
// very device. A claim that failed on the network may have been taken all
// the same. In both cases the task's record tells: a task claimed by this
// device that no executor of this device runs is the claim of this one,
// and it is run here with the execution the gateway recorded for it.
#pragma once

#include <string>

#include "executor/claims.h"
#include "executor/printer.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "vocab/task.h"

namespace executor {

enum class LostClaim {
  kNotOurs,  // not claimed, or claimed by another device or another executor here
  kOurs,     // claimed by this device, and no executor here runs it: ours
  kUnsure,   // claimed by this device while another executor of it runs too
};

// Judges a task record read after a claim that was refused or failed.
// `claimer` is what the claim records of this device say of the task;
// `other_executor` whether another executor of this device and workspace
// runs.
LostClaim JudgeLostClaim(const vocab::CommandPayload& rec, const std::string& device, Claimer claimer,
                         bool other_executor);

// After a claim that was refused or failed: reads the task and, when the
// claim is this executor's, takes it over (its execution id is remembered
// and a line says so). True when the task is now held here.
bool AdoptLostClaim(const platform::CancelToken& ctx, gateway::Client& client, Printer& out,
                    const ClaimRegistry& claims, const std::string& task_id);

}  // namespace executor
