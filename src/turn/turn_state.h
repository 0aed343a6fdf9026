// One turn as the phases carry it: everything a later phase reads of an
// earlier one, in one struct. The phases, in order (each its own file):
//   open      the Runtime, the turn's context and watchers, the claim's
//             permission record, the needs of the task (turn_open.cpp)
//   prepare   the scope, the permission arguments, the exec gate, the OS
//             boundary, the tool channel, the session and the prompt
//             (turn_prepare.cpp)
//   run       the start, the baseline, the live activity, the run itself
//             and the walk after it (turn_run.cpp)
//   interrupt the user's control word, the executor's stop, a stall
//             (turn_interrupt.cpp)
//   settle    the final change set, a switch of Runtime, the refusals
//             (turn_settle.cpp)
//   judge     the evidence, the verdict and its acts, the web evidence,
//             the delivery gate, the next step and the report
//             (turn_judge.cpp)
//
// What runs beside what, and where it is waited for:
//   - the environment pre-check (from the claim on) runs until the turn
//     first writes about the task: SettleEnv, and `settle_env` at the end;
//   - the look at the workspace (stamps and baseline, `look`) runs from the
//     claim or the opening until the run takes it;
//   - the boundary plan (`plan_ahead`) and the gate's folder (`gate_ahead`)
//     are made while the permission record is read;
//   - the agent state "running" (`running`) goes out beside the opening and
//     is waited for before "idle" (`idle`);
//   - the command-state watcher (`watcher`) polls from the permission read
//     until the turn ends;
//   - the planning frame's question (`planning_frame`) runs beside the gate,
//     the boundary and the channel;
//   - the Runtime's start is made ready beside the baseline (`first_run`);
//     the process starts once the baseline is in hand;
//   - the live change posts and activity ticks (`live`) run while the
//     Runtime runs;
//   - after the run: the walk of the workspace (`walking_after`), the
//     comparison of the walks (`comparing`), the enforcement check
//     (`checking`), the look for build daemons (`looking_for_daemons`),
//     the task's session write (`session_saving`) and the last progress
//     post (`flushing`) run beside the final change set.
// The members end in the reverse order of their declaration: a worker ends
// before what it reads, and each guard runs where its step would have been
// undone by a local of one long function.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "turn/boundary_restart.h"
#include "turn/enforcement.h"
#include "executor/outcome.h"
#include "executor/handback.h"
#include "turn/plan_ahead.h"
#include "executor/pre_run_look.h"
#include "executor/progress_sink.h"
#include "turn/run_runtime.h"
#include "turn/scaffold.h"
#include "turn/session_store.h"
#include "executor/turn.h"
#include "executor/loop_services.h"
#include "turn/turn_services.h"
#include "turn/turn_workers.h"
#include "gateway/tasks.h"
#include "runtimes/daemon_homes.h"
#include "vocab/change_set.h"
#include "vocab/needs.h"
#include "vocab/plan_marker.h"
#include "vocab/scoped_perms.h"
#include "vocab/turn_marker.h"

namespace executor {

// The walks before and after the run held side by side once, as soon as the
// walk after it has ended. Null where either walk is missing.
struct ComparedWalks {
  std::shared_ptr<const vocab::StampComparison> full, artifacts;
};

struct TurnState {
  using Clock = std::chrono::steady_clock;

  TurnState(TurnEnv& e, const TurnServices& s);

  // The walk after the run, if it has not started: the comparison, the
  // enforcement check and the look for build daemons start with it.
  void StartWalkAfter();
  // Waits for the task's session write and the run's last progress post.
  void SessionSaved();
  void Flushed();

  // --- open ---
  TurnEnv& env;
  const TurnServices& services;  // the turn's own; the loop's are env.services
  Printer& out;
  const vocab::CommandPayload& task;
  gateway::Client& client;
  RuntimeChoice choice;
  base::ScopeExit<> settle_env;
  Clock::time_point started;
  runtimes::RuntimeAdapter* adapter = nullptr;
  std::string kind, name;
  platform::CancelToken turn_ctx;
  base::ScopeExit<> unhook;
  base::ScopeExit<> leave_overlap;
  std::shared_ptr<PreRunLook> look;
  bool home_per_task = false;
  std::string task_home;
  std::optional<BoundaryPlanAhead> plan_ahead;
  std::future<std::shared_ptr<enforce::ExecGateFolder>> gate_ahead;
  gateway::PermsResult perms;
  std::future<void> running;
  base::ScopeExit<> idle;
  ControlSlot control;
  std::optional<CommandStateWatcher> watcher;
  vocab::GrantedTiers granted;
  std::vector<vocab::CapabilityNeed> needs;
  bool text_asks_web = false, any_need_web = false;
  std::string employee_preamble, employee_role, degraded_web;
  std::future<bool> planning_frame;

  // --- prepare ---
  vocab::ScopedPerms scope;
  std::future<BoundaryPlanAhead::Plan> boundary_ahead;
  vocab::PermArgs perm_args;
  std::vector<std::string> run_args;
  bool write_granted = false;
  std::unique_ptr<TurnGate> exec_gate;
  base::ScopeExit<> close_gate;
  bool gate_on = false;
  std::string version;
  BoundaryPlanAhead::Plan boundary;
  bool confined = false;
  std::unique_ptr<TurnToolChannel> channel;
  base::ScopeExit<> close_channel;
  // Where the channel's arguments stand in run_args, and how many.
  std::size_t channel_args_at = 0, channel_args_count = 0;
  std::optional<SessionStore> store;
  std::string session, continuity, run_prompt;

  // --- prepare: the Runtime's probes and the deletion boundary ---
  // Notes gathered before the run, posted as progress once there is a
  // progress list: kind, action, text.
  struct PreRunNote {
    std::string kind, action, text;
  };
  std::vector<PreRunNote> pre_run_notes;

  // --- run ---
  std::optional<ProgressSink> sink;
  // The activity the run's output lines reach, once there is one.
  std::atomic<TurnActivity*> observer{nullptr};
  RunRequest req;
  platform::CancelToken run_ctx;
  std::optional<RunAhead> first_run;
  std::unique_ptr<TurnChanges> changes;
  base::ScopeExit<> close_changes;
  WorkspaceScan full_before, art_before;
  std::unique_ptr<TurnActivity> activity;
  base::ScopeExit<> close_activity;
  std::optional<LiveChanges> live;
  std::unique_ptr<KeptRepoConfig> repo_config;
  TurnRunResult run;
  std::vector<std::string> repo_put_back;
  std::optional<WorkspaceScans> after_scans;
  std::shared_future<WorkspaceScans> scanning_after;
  std::shared_future<ComparedWalks> comparing;
  std::future<runtimes::ForeignDaemons> looking_for_daemons;
  std::future<EnforcementVerdict> checking;
  // The walk's thread, waited for before what it reads goes.
  std::future<void> walking_after;
  int64_t recent_since = 0;
  vocab::TurnSplit signal;
  vocab::PlanSplit plan;
  std::string answer;
  gateway::UsageWire usage;
  std::future<void> session_saving;
  std::future<void> flushing;

  // --- run: restarts inside a wider boundary ---
  // Shared with the exec gate's broker, which may outlive the turn's other
  // members by the time the gate closes.
  std::shared_ptr<BoundaryRestart> restart = std::make_shared<BoundaryRestart>();
  int reruns = 0;
  // Why a restart an approval asked for did not happen; empty when none was
  // missed.
  std::string restart_missed;
  // The commands whose approval restarted the Runtime, in this turn or an
  // earlier one of the task, each with the tier it asked for: the runs
  // after the approval run them again, and their exits are kept.
  std::vector<ApprovedCommand> rerun;

  // --- settle ---
  std::optional<vocab::ChangeSet> change_set;
  bool changes_known = false, files_changed = false;
  // Whether the run changed the workspace (the walks around it, else the
  // final set); none when that cannot be told, as after a run that
  // overlapped another in the same folder. A change set is kept only when
  // it did.
  std::optional<bool> observed;
  bool overlapped = false;
  FinalCheck final_check;
  // The change set's files split for the delivery gate: the Runtime's own
  // scaffold apart, the artifact kinds of the deliverables.
  std::vector<std::string> deliverables, scaffold_files, artifact_kinds;

  // --- judge ---
  OutcomeInput in;
  ActivityEvidence ae;
  WorkspaceScan full_after;
  std::optional<EnforcementVerdict> enforcement;
  RuntimeOutcome outcome;
  std::string status, failure;
  bool keep_session = false;
};

// The phases. One that returns false has settled the task itself (a
// report, a hand-back, a card) and the turn ends there.
bool OpenRuntime(TurnState& t);
void OpenTurnContext(TurnState& t);
bool ReadPermissions(TurnState& t);
bool ReadNeeds(TurnState& t);
bool BuildPermArgs(TurnState& t);
bool ProbeRuntime(TurnState& t);
void MakeGateAndBoundary(TurnState& t);
bool AskDeletionBoundary(TurnState& t);
void MakeToolChannel(TurnState& t);
void ComposeSessionAndPrompt(TurnState& t);
void StartRun(TurnState& t);
void TakeBaselineAndActivity(TurnState& t);
void RunToEnd(TurnState& t);
void ReadRunEnd(TurnState& t);
bool Interrupted(TurnState& t);
void MakeFinalChanges(TurnState& t);
bool SwitchedRuntime(TurnState& t);
// The final changes told, their artifacts uploaded and the read-only
// promise checked: false when a broken promise ended the turn.
bool SettleFinalChanges(TurnState& t);
// The change set's deliverables and artifact kinds for the delivery gate,
// with the line naming the Runtime's own scaffold files among them.
void SplitDeliverables(TurnState& t);
// Whether the run delivered: "yes" when it changed files beyond the
// Runtime's own scaffold, "no", or "unknown" when the change cannot be told.
std::string DeliveredOf(const TurnState& t);
// The Runtime kind whose scaffold folders are set apart: the turn's, or
// none when the file the task names lies in one of them.
std::string ScaffoldKindOf(const TurnState& t);
// The Runtime's own login paths, which its scaffold folders are read off.
LoginPathsFn LoginPathsOf(const TurnState& t);
bool HandedToDenials(TurnState& t);
void GatherEvidence(TurnState& t);
bool ActOnVerdict(TurnState& t);
void JudgeWebEvidence(TurnState& t);
TurnResult JudgeDeliveryAndReport(TurnState& t);

// Shared by the phases.
void SettleEnv(TurnEnv& env);
void ReportFailed(TurnEnv& env, const std::string& error, const std::string& ran);

}  // namespace executor
