// The scheduler as the executor reaches it: per pass it answers whether this
// machine should claim a task, which Runtime runs it, and what the
// workspace's employees are. The program hands the loop the Runtime
// selection layer's scheduler; the plain one knows only the Runtime
// configured for this executor and no employees (NewConfiguredOnlyScheduler).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executor/choice.h"
#include "front/config.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "runtimes/adapter.h"
#include "vocab/perm.h"
#include "vocab/task.h"

namespace executor {

struct Employee {
  std::string id;
  std::string name;
  std::string template_id;
};

struct AutoInstallOutcome {
  std::string kind;  // the kind installed, when any
  std::string note;  // for the user; may be empty
  bool installed = false;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // The choice shown at start-up.
  virtual RuntimeChoice InitialChoice(const platform::CancelToken& ctx) = 0;
  virtual LocalVerdict Verdict(const platform::CancelToken& ctx, gateway::Client& client,
                               const vocab::CommandPayload& task) = 0;
  // The line that explains why the task is left pending; may be empty.
  virtual std::string DescribeVerdict(const std::string& task_id, const LocalVerdict& v) = 0;
  virtual RuntimeChoice Plan(const platform::CancelToken& ctx, gateway::Client& client,
                             const vocab::CommandPayload& task) = 0;
  virtual void ForgetAvailability(const std::string& kind) = 0;
  virtual std::optional<Employee> FindEmployee(const platform::CancelToken& ctx, gateway::Client& client,
                                               const std::string& id) = 0;
  virtual int HiredCount(const platform::CancelToken& ctx, gateway::Client& client) = 0;
  // Installs one of the candidate kinds behind the task's granted tiers.
  virtual AutoInstallOutcome AutoInstallRuntime(const platform::CancelToken& ctx, gateway::Client& client,
                                                const std::string& task_id,
                                                const std::vector<std::string>& kinds) = 0;
  // Another Runtime than `current` that can take the task now and can
  // enforce the exec tier under `tiers`; none by default.
  virtual std::optional<RuntimeChoice> ExecCapableAlternative(const platform::CancelToken& ctx,
                                                              gateway::Client& client, const std::string& current,
                                                              const vocab::GrantedTiers& tiers,
                                                              const vocab::CommandPayload& task) {
    (void)ctx, (void)client, (void)current, (void)tiers, (void)task;
    return std::nullopt;
  }
};

// Makes the scheduler of one pass (or of the start-up) from the settings,
// the configured adapter and the configured Runtime program.
class SchedulerMaker {
 public:
  virtual ~SchedulerMaker() = default;
  virtual std::unique_ptr<Scheduler> Make(const front::Config& cfg,
                                          std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                          const std::string& program) = 0;
};

// The default: the configured Runtime only. Its program is looked up on
// PATH; every task is claimable when it is found; a task with no Runtime
// here is claimed and then reported runtime_unavailable by its turn.
std::unique_ptr<Scheduler> NewConfiguredOnlyScheduler(const front::Config& cfg,
                                                      std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                                      const std::string& program);

// The canonical kind of an adapter and program: the configured kind when it
// names a registry row, else the row found for the program, else the
// trimmed, lower-cased configured kind, else the adapter's name.
std::string CanonicalKindOf(const std::string& configured_kind, const std::string& program,
                            const runtimes::RuntimeAdapter* adapter);

}  // namespace executor
