// The Runtime scheduler: which local Runtime carries out a task, and why
// every other one sits out. One scheduler serves one pass over the pending
// tasks (its caches live as long as it does) and is shared by the task
// threads of that pass. It starts no Runtime and spends no model quota.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "front/config.h"
#include "gateway/client.h"
#include "gateway/tasks.h"
#include "platform/cancel.h"
#include "runtimes/adapter.h"
#include "runtimes/enforcement_class.h"
#include "selection/capability_contract.h"
#include "selection/rank.h"
#include "selection/availability.h"
#include "selection/scheduler_services.h"
#include "selection/verdict.h"
#include "vocab/task.h"

namespace selection {

// The scheduler's answer for one task.
struct RuntimeChoice {
  std::shared_ptr<runtimes::RuntimeAdapter> Adapter;  // absent when blocked
  std::string Bin;
  std::string Kind;  // when blocked: the verdict's candidates joined with ","
  std::string Why;
  bool Blocked = false;
  std::string BlockedWhy;
  bool PermIncompatible = false;  // no candidate can express the task's tiers
  bool NoToolServer = false;      // alternatives only: it cannot carry the tool server
};

// "  ✗ runtime_unavailable：<detail>" or "  ↳ Runtime <kind>（<why>）".
std::string DescribeChoice(const RuntimeChoice& c);

// The preferred kind first when it is eligible, then the eligible kinds
// once each; all trimmed and lower-cased.
std::vector<std::string> CandidateRuntimes(std::string_view preferred, const std::vector<std::string>& eligible);
// Entries trimmed and lower-cased, empty ones dropped.
std::vector<std::string> NonEmptyLower(const std::vector<std::string>& list);
// The tiers the task's text and follow-ups show, each once, in order.
std::vector<vocab::PermKey> RequiredPerms(const vocab::CommandPayload& task);
// "research", "office" or "".
std::string TaskTypeOf(const vocab::CommandPayload& task);

class RuntimeScheduler {
 public:
  // `def` is the adapter of the configured Runtime command (may be null),
  // `defBin` its first word. Empty members of `services` take the
  // program-wide ones.
  RuntimeScheduler(const front::Config& cfg, std::shared_ptr<runtimes::RuntimeAdapter> def, std::string defBin,
                   SchedulerServices services = {});

  const std::string& DefaultKind() const { return defKind_; }

  RuntimeChoice InitialChoice(const platform::CancelToken& ctx);
  std::optional<Employee> FindEmployee(const platform::CancelToken& ctx, gateway::Client* client,
                                       const std::string& id);
  int HiredCount(const platform::CancelToken& ctx, gateway::Client* client);

  // Cached availability of the kind (cooldowns answered first, never
  // cached). Probes run outside the scheduler's lock; a second asker of a
  // kind being probed waits for that probe instead of starting another.
  Availability AvailabilityOf(const platform::CancelToken& ctx, const std::string& kind);
  void ForgetAvailability(std::string_view kind);
  std::optional<CooldownRow> Cooling(std::string_view kind, const base::Time& now) const;

  // `client` may be null: no gateway to ask.
  LocalVerdict Verdict(const platform::CancelToken& ctx, gateway::Client* client, const vocab::CommandPayload& task);
  RuntimeChoice Plan(const platform::CancelToken& ctx, gateway::Client* client, const vocab::CommandPayload& task);
  RuntimeChoice ChoiceOf(const platform::CancelToken& ctx, const LocalVerdict& v);

  struct Candidates {
    std::vector<std::string> kinds;
    bool pinned = false;
  };
  Candidates CandidatesFor(const platform::CancelToken& ctx, gateway::Client* client,
                           const vocab::CommandPayload& task);

  struct TaskPerms {
    gateway::DevicePerms perms;
    bool ok = false;
    std::string why;
  };
  TaskPerms TaskPermissions(const platform::CancelToken& ctx, gateway::Client* client, const std::string& taskID);

  // Another Runtime that can take the task now; `filter` may be empty.
  struct Alternative {
    Availability avail;
    bool noToolServer = false;
  };
  std::optional<Alternative> ScanAlternative(
      const platform::CancelToken& ctx, gateway::Client* client, std::string_view current,
      const vocab::GrantedTiers& tiers,
      const std::function<bool(const std::string& kind, const Availability&)>& filter,
      const vocab::CommandPayload& task);
  // An alternative whose adapter can enforce the exec tier.
  std::optional<RuntimeChoice> ExecCapableAlternative(const platform::CancelToken& ctx, gateway::Client* client,
                                                      std::string_view current, const vocab::GrantedTiers& tiers,
                                                      const vocab::CommandPayload& task);

  // Ranking bridge.
  RoutingDecision RankLocally(const base::Time& now, const vocab::CommandPayload& task, const LocalVerdict& v);
  std::optional<RuntimeState> RuntimeStateOf(const std::string& kind, const base::Time& now);
  bool HoldsSessionFor(std::string_view kind, const vocab::CommandPayload& task);

  const SchedulerServices& Services() const { return svc_; }

 private:
  struct Gap {
    std::string klass;
    std::string detail;
  };
  std::optional<Gap> CapabilityMiss(const std::string& kind, const std::vector<vocab::PermKey>& tiers);
  std::optional<SkipReason> UnavailableSkip(const platform::CancelToken& ctx, const std::string& kind,
                                            const base::Time& now);
  void LoadEmployees(const platform::CancelToken& ctx, gateway::Client* client);
  RuntimeChoice ChoiceFor(const std::string& kind, const Availability& a, std::string why);
  // The user's own program was configured (--runtime with no registered
  // kind, or with the kind generic): it is the choice for every task, never
  // ranked against the registry's kinds. Null otherwise.
  std::optional<RuntimeChoice> OwnProgramChoice(const platform::CancelToken& ctx, std::string_view why_tail);
  bool ToolChannelExclusionOverturned(std::string_view kind, const vocab::CommandPayload& task);

  // The steps of Verdict, in their order.
  void ProbeUnknownKinds(const platform::CancelToken& ctx, const std::vector<std::string>& kinds);
  void PlanCandidates(const vocab::CommandPayload& task, const std::vector<std::string>& kinds, LocalVerdict& v);
  void SetPreferred(const platform::CancelToken& ctx, gateway::Client* client, const vocab::CommandPayload& task,
                    LocalVerdict& v);
  void NoteCapabilityGaps(const platform::CancelToken& ctx, const base::Time& now, LocalVerdict& v);
  void PreferDenyListHolders(const platform::CancelToken& ctx, const vocab::CommandPayload& task,
                             const base::Time& now, LocalVerdict& v);
  void SkipIneligible(const platform::CancelToken& ctx, const vocab::CommandPayload& task, const base::Time& now,
                      LocalVerdict& v);
  void PreferExecHolders(const platform::CancelToken& ctx, gateway::Client* client,
                         const vocab::CommandPayload& task, LocalVerdict& v);
  void PreferToolChannel(const platform::CancelToken& ctx, gateway::Client* client,
                         const vocab::CommandPayload& task, LocalVerdict& v);
  void KeepPreferredWithoutBoundary(std::vector<std::string>& without, std::vector<std::string>& reach,
                                    LocalVerdict& v);
  void SkipWithoutToolChannel(const std::vector<std::string>& without, LocalVerdict& v);
  void DropToolChannelIncompatible(const vocab::GrantedTiers& eff, std::vector<std::string>& reach, LocalVerdict& v);

  // What a kind's adapter declares, which no verdict changes: its permission
  // wire per tier, its capability contract and its ranking row. Made once per
  // kind and kept while the registry's generation stays the same; a kind's
  // entry is dropped with its availability (a new install may bring another
  // adapter). The boundary answer in the contract is the one of the moment
  // the entry was made: a scheduler lives for one pass.
  struct KindFacts {
    std::vector<runtimes::PermissionEnforcement> enforcement;  // by vocab::PermRank
    CapabilityContract contract;
    std::optional<RuntimeCapability> capability;
  };
  std::shared_ptr<const KindFacts> FactsOf(const std::string& kind);
  // RequiredPerms, kept per request text (a task is judged more than once a pass).
  std::vector<vocab::PermKey> RequiredPermsOf(const vocab::CommandPayload& task);
  const runtimes::PermissionEnforcement& EnforcementOf(const KindFacts& f, std::string_view tier);

  front::Config cfg_;
  std::shared_ptr<runtimes::RuntimeAdapter> def_;
  std::string defBin_;
  std::string defKind_;
  SchedulerServices svc_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Employees: filled once per scheduler (a failed fetch is not retried).
  std::map<std::string, Employee> employees_;
  bool loaded_ = false;
  bool loading_ = false;
  struct Cached {
    Availability avail;
    base::Time at;
  };
  std::map<std::string, Cached> avail_;
  std::set<std::string> probing_;
  std::map<std::string, TaskPerms> taskPerms_;
  std::set<std::string> permsLoading_;
  // Kept rows of the parity hook and of the adapters' contracts.
  std::map<std::string, std::optional<ParityRow>> parity_;
  std::map<std::string, std::shared_ptr<const KindFacts>, std::less<>> facts_;
  uint64_t factsGeneration_ = 0;
  std::map<std::string, std::vector<vocab::PermKey>, std::less<>> required_;
};

}  // namespace selection
