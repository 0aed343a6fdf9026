// Before a claimed task's first turn: the machine's developer tools are
// reported to the gateway as evidence, and the gateway's install
// instructions are carried out behind a gate that allows only what the
// task's granted tiers cover. Also the install retry of a turn whose Runtime
// choice found no Runtime.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <utility>

#include "executor/choice.h"
#include "executor/hooks.h"
#include "executor/printer.h"
#include "executor/scheduler.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "vocab/task.h"

namespace executor {

// The developer-tool probe of a claimed task, started on a thread of its
// own: it only looks at this machine, so it runs while the Runtime is
// chosen. Not valid while no environment probe is registered.
std::future<EnvProbe> StartEnvProbe(const Hooks& hooks, const platform::CancelToken& ctx);

// Everything is printed and passed over. Does nothing while no environment
// probe is registered. `probe`, when valid, is the answer of StartEnvProbe;
// otherwise the machine is probed here. `before_installs`, when given, is
// waited for before the first install instruction is carried out (a
// pre-check started while the Runtime is chosen installs nothing before the
// choice is made).
void EnvPreCheck(const Hooks& hooks, const platform::CancelToken& ctx, gateway::Client& c, Printer& out, const std::string& task_id,
                 const std::string& task_text, std::future<EnvProbe> probe = {},
                 const std::function<void()>& before_installs = {});

struct InstallRetry {
  RuntimeChoice choice;
  bool changed = false;  // anything was tried or learnt
};
InstallRetry RetryAfterRuntimeInstall(const platform::CancelToken& ctx, gateway::Client& c, Printer& out,
                                      Scheduler& scheduler, const vocab::CommandPayload& task, RuntimeChoice choice);

}  // namespace executor
