// The turn loop of one claimed task: runs turns until one settles the task,
// the executor stops or the task is no longer this executor's; keeps the
// loop's state between turns and posts the ledger after every turn.
#pragma once

#include <string>

#include "executor/choice.h"
#include "executor/loop_context.h"
#include "executor/printer.h"
#include "executor/scheduler.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "vocab/task.h"

namespace executor {

struct LoopServices;

LoopContext NewLoopContext(const vocab::CommandPayload& task);

// Runs the turns of the task on the calling thread. `look`, when given, is
// the workspace look started at the claim: the first turn takes it.
// `env_pending`, when given, waits for the environment pre-check running
// beside the first turn's opening (LoopContext::env_pending).
void RunMainLoop(const LoopServices& services, const platform::CancelToken& ctx, gateway::Client& c, Printer& out, Scheduler* scheduler,
                 const RuntimeChoice& choice, const vocab::CommandPayload& task,
                 std::shared_ptr<PreRunLook> look = nullptr, std::function<void()> env_pending = {});

// Updates the loop's state after a continuing turn (steps 4 to 11 of the
// loop): the ledger, the proof of execution, the plan, the context size and
// the last-turn record.
void ObserveTurn(LoopContext& lc, const TurnResult& r, const base::Time& now);

// Why the loop must not run another turn of the task; empty when it may.
std::string LoopMustYield(const platform::CancelToken& ctx, gateway::Client& c, const std::string& task_id);

}  // namespace executor
