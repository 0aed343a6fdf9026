#include "selection/executor_scheduler.h"

#include <map>
#include <mutex>

#include "executor/printer.h"
#include "selection/auto_install.h"
#include "selection/explain.h"

namespace selection {
namespace {

class ExecutorScheduler : public executor::Scheduler {
 public:
  ExecutorScheduler(const front::Config& cfg, std::shared_ptr<runtimes::RuntimeAdapter> configured,
                    const std::string& program, SchedulerServices services, AutoInstallServices install)
      : s_(cfg, std::move(configured), program, std::move(services)), install_(std::move(install)) {}

  executor::RuntimeChoice InitialChoice(const platform::CancelToken& ctx) override {
    return ToExecutorChoice(s_.InitialChoice(ctx));
  }

  executor::LocalVerdict Verdict(const platform::CancelToken& ctx, gateway::Client& client,
                                 const vocab::CommandPayload& task) override {
    LocalVerdict v = s_.Verdict(ctx, &client, task);
    executor::LocalVerdict out = ToExecutorVerdict(v);
    std::lock_guard<std::mutex> lock(mu_);
    // The texts of a verdict are written from the scheduler's own record;
    // the last one per task is kept for DescribeVerdict.
    last_[task.id] = std::move(v);
    return out;
  }

  std::string DescribeVerdict(const std::string& task_id, const executor::LocalVerdict&) override {
    LocalVerdict v;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = last_.find(task_id);
      if (it == last_.end()) return {};
      v = it->second;
    }
    // The line carries the task id and Runtime words: made safe here.
    return executor::Safe(selection::DescribeVerdict(task_id, v));
  }

  executor::RuntimeChoice Plan(const platform::CancelToken& ctx, gateway::Client& client,
                               const vocab::CommandPayload& task) override {
    return ToExecutorChoice(s_.Plan(ctx, &client, task));
  }

  void ForgetAvailability(const std::string& kind) override { s_.ForgetAvailability(kind); }

  std::optional<executor::Employee> FindEmployee(const platform::CancelToken& ctx, gateway::Client& client,
                                                 const std::string& id) override {
    auto e = s_.FindEmployee(ctx, &client, id);
    if (!e) return std::nullopt;
    return executor::Employee{e->id, e->name, e->template_id};
  }

  int HiredCount(const platform::CancelToken& ctx, gateway::Client& client) override {
    return s_.HiredCount(ctx, &client);
  }

  executor::AutoInstallOutcome AutoInstallRuntime(const platform::CancelToken& ctx, gateway::Client& client,
                                                  const std::string& task_id,
                                                  const std::vector<std::string>& kinds) override {
    auto [got, replan] = selection::AutoInstallRuntime(ctx, &client, task_id, kinds, install_);
    executor::AutoInstallOutcome out;
    out.kind = got.Kind;
    out.note = got.Note;
    out.installed = got.Installed && replan;
    return out;
  }

  std::optional<executor::RuntimeChoice> ExecCapableAlternative(const platform::CancelToken& ctx,
                                                                gateway::Client& client, const std::string& current,
                                                                const vocab::GrantedTiers& tiers,
                                                                const vocab::CommandPayload& task) override {
    auto alt = s_.ExecCapableAlternative(ctx, &client, current, tiers, task);
    if (!alt) return std::nullopt;
    return ToExecutorChoice(*alt);
  }

 private:
  RuntimeScheduler s_;
  AutoInstallServices install_;
  std::mutex mu_;
  std::map<std::string, LocalVerdict> last_;
};

}  // namespace

executor::LocalVerdict ToExecutorVerdict(const LocalVerdict& v) {
  executor::LocalVerdict out;
  out.now_kind = v.pick;
  out.fallback_kind = v.authBlocked;
  out.restricted = v.pinnedOnly;
  for (const auto& s : v.skips) {
    out.skipped.push_back(executor::SkipReason{s.Kind, s.Stage, s.Class, s.Detail, s.RetryAfter, s.Recovery});
  }
  out.candidate_kinds = v.candidates;
  if (!v.Claimable()) out.blocked_detail = BlockedDetail(v);
  for (const auto& c : v.ranking.Candidates) out.ranked.push_back(executor::RankedKind{c.RuntimeID, c.Role});
  return out;
}

executor::RuntimeChoice ToExecutorChoice(const RuntimeChoice& c) {
  executor::RuntimeChoice out;
  out.adapter = c.Adapter;
  out.program = c.Bin;
  out.kind = c.Kind;
  out.why = c.Why;
  out.unavailable = c.Blocked;
  out.detail = c.BlockedWhy;
  out.permission_incompatible = c.PermIncompatible;
  out.no_tool_server = c.NoToolServer;
  return out;
}

std::unique_ptr<executor::Scheduler> NewExecutorScheduler(const front::Config& cfg,
                                                          std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                                          const std::string& program, SchedulerServices services,
                                                          AutoInstallServices install) {
  return std::make_unique<ExecutorScheduler>(cfg, std::move(configured), program, std::move(services),
                                             std::move(install));
}

}  // namespace selection
