// The workers that run beside a turn: the watcher of the task's record at
// the gateway, the live posts of the round's changes, and the first run
// started ahead of the opening's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "turn/turn_services.h"
#include "turn/run_runtime.h"
#include "front/config.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "runtimes/start_gate.h"
#include "vocab/task.h"

namespace turn {

// The word the command-state watcher saw, handed to the turn once.
class ControlSlot {
 public:
  void Put(std::string word);
  std::optional<std::string> Take();

 private:
  std::mutex mu_;
  std::optional<std::string> word_;
};

// Every interval: when the task's record at the gateway stops being this
// executor's claim, its control word goes to the slot and the turn is
// cancelled (once).
class CommandStateWatcher {
 public:
  CommandStateWatcher(gateway::Client& client, const front::Config& cfg, const vocab::CommandPayload& task,
                      std::chrono::milliseconds every, ControlSlot& slot, platform::CancelToken turn);
  ~CommandStateWatcher();
  CommandStateWatcher(const CommandStateWatcher&) = delete;
  CommandStateWatcher& operator=(const CommandStateWatcher&) = delete;

 private:
  platform::CancelToken stop_;
  std::thread thread_;
};

// Posts the round's change set while the Runtime runs, whenever it differs
// from the one posted last, so the files show on the phone as they change
// (a set that says why it has no line diffs too); the live activity reads
// its journals and watcher on the same beat. Outside git it first says
// what baseline the live diff works from. A failed post is said once,
// until a post gets through again. The baseline is read by one thread at a
// time: Stop joins before the turn reads the final set.
class LiveChanges {
 public:
  LiveChanges(executor::TurnChanges* changes, TurnActivity* activity, gateway::Client& client, executor::Printer& out,
              std::string task_id, std::chrono::milliseconds every);
  ~LiveChanges();
  LiveChanges(const LiveChanges&) = delete;
  LiveChanges& operator=(const LiveChanges&) = delete;
  void Stop();

 private:
  void Loop();

  executor::TurnChanges* changes_;
  TurnActivity* activity_;
  gateway::Client& client_;
  executor::Printer& out_;
  const std::string task_id_;
  const std::chrono::milliseconds every_;
  platform::CancelToken stop_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

// The turn's first run, started on a worker while the turn finishes its
// opening: the run waits at its start gate until Release opens it. Ended
// any other way (the turn returns or throws first), the gate is refused
// and the worker waited for, so no Runtime starts after the turn.
class RunAhead {
 public:
  RunAhead(std::function<TurnRunResult()> run, runtimes::StartGate gate);
  ~RunAhead();
  RunAhead(const RunAhead&) = delete;
  RunAhead& operator=(const RunAhead&) = delete;
  // Lets the start go and waits for the run.
  TurnRunResult Release();

 private:
  runtimes::StartGate gate_;
  std::future<TurnRunResult> result_;
};

}  // namespace turn
