// A turn and a scheduler driven by the task's own text, for testing the
// executor frame without a Runtime. Each line of the task text that reads
// "key: value" is a directive:
//
//   kind: codex          the Runtime kind the scheduler plans (default claude)
//   unavailable: why     the plan finds no Runtime (reported runtime_unavailable)
//   cooldown: yes        no Runtime now, one cools down: the task is left pending
//   progress: 3          progress items pushed during the turn
//   sleep: 2s            the "run" takes this long (a stop interrupts it)
//   wait_file: /path     then it waits until this file exists
//   turns: 2             turns before the task concludes (earlier ones continue)
//   status: done         the status reported (default done)
//   answer: text         the summary reported
//   session: id          the session id the "Runtime" reports
//
// The summary also names the session the turn resumed ("resumed=<id>").
#pragma once

#include <memory>
#include <string>

#include "executor/scheduler.h"
#include "executor/turn.h"

namespace scripted {

executor::TurnResult Turn(executor::TurnEnv& env);
std::unique_ptr<executor::Scheduler> NewScheduler(const front::Config& cfg,
                                                  std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                                  const std::string& program);

}  // namespace scripted
