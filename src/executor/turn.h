// The one interface through which the turn loop runs a turn. The turn
// itself (permissions, prompt, tool channel, the Runtime run, evidence,
// verdict and report) is made by the program with its own services; the
// loop only calls it, once per turn, with the task already claimed.
#pragma once


#include "executor/choice.h"
#include "executor/loop_context.h"
#include "executor/printer.h"
#include "front/config.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "vocab/task.h"

namespace executor {

class Scheduler;
struct LoopServices;

struct TurnEnv {
  const platform::CancelToken& ctx;  // the executor's context: cancelled when it stops
  gateway::Client& client;
  const front::Config& cfg;
  Scheduler* scheduler;  // the pass's scheduler
  LoopContext& loop;     // the loop's state; the turn reads and updates it
  const RuntimeChoice& choice;
  const vocab::CommandPayload& task;
  Printer& out;
  // The loop's services, as the program built them.
  const LoopServices& services;
};

// Runs one turn. A turn that settled the task itself (reported, released,
// filed a card) or decided to stop returns a result with `another` false;
// `another` true asks the loop for the next turn. The turn decides the next
// step with DecideNextStep near its end.
// The task's environment pre-check may still run beside a turn's opening:
// the turn calls SettleEnvPreCheck before it writes anything about the task
// to the gateway (a card, progress, a report, a hand-back) and before it
// starts a Runtime.
class TurnRunner {
 public:
  virtual ~TurnRunner() = default;
  virtual TurnResult Run(TurnEnv& env) = 0;
};

// Waits for the environment pre-check running beside the turn, if any
// (LoopContext::env_pending); at once when none runs.
void SettleEnvPreCheck(TurnEnv& env);

}  // namespace executor
