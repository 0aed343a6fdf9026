// The services of later layers that the executor loop and the turn call:
// Runtime selection, permission enforcement, the tool channel, change
// tracking, workspaces, provisioning and the workforce. The program builds
// one Hooks value in main (apps/vantrel, a wire_<library>.cpp a layer) and
// hands it to the loop, which passes it down. An empty member has the
// default written beside it, and UnwiredNotes tells the user which defaults
// stand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "executor/memory_records.h"
#include "executor/outcome.h"
#include "executor/printer.h"
#include "executor/scheduler.h"
#include "executor/service_types.h"
#include "executor/slots.h"
#include "executor/stamps.h"
#include "executor/turn.h"
#include "front/config.h"
#include "gateway/client.h"
#include "gateway/tasks.h"
#include "platform/cancel.h"
#include "vocab/change_set.h"
#include "vocab/needs.h"
#include "vocab/perm_args.h"
#include "vocab/task.h"
#include "vocab/scoped_perms.h"
#include "vocab/stamp_compare.h"
#include "vocab/task_parts.h"
#include "runtimes/adapter.h"
#include "runtimes/agent_contract.h"
#include "runtimes/launch.h"

namespace executor {

struct Hooks;

struct EmployeeTemplate {
  struct Skill {
    std::string id;
    std::string label;
  };
  std::string id;
  std::string title_en;
  std::string description;
  std::vector<Skill> skills;
};

// One of a Runtime's own login paths laid out under a home folder.
struct LoginPath {
  std::string path;
  bool is_dir = false;
};

// The developer-tool probe of this machine: every tool's status as the
// environment report carries it.
struct EnvProbe {
  std::vector<base::Json> items;
  bool all_satisfied = true;
};

struct BootstrapOutcome {
  bool installed = false;
  bool no_unattended_path = false;  // nothing can be installed unattended on this platform
  base::Error error;
  std::string message;
};

struct InstallSplit {
  std::vector<std::string> refused;        // refused for missing tiers
  std::vector<std::string> machine_level;  // need the machine's administrator
};

// What the skill delivery contract is asked about a finished run.
struct DeliveryFacts {
  std::string status;
  std::string delivered;  // "yes", "no" or "unknown"
  std::string answer;
  bool observed = false;
  std::vector<std::string> deliverables;
  std::vector<std::string> artifact_kinds;
  int verify_failed = 0, verify_ok = 0;
  std::string verify_failed_why;
  bool delivery_intent = false, delivered_earlier = false;
  bool exec_intent = false, exec_verified_earlier = false, executed = false;
  // The outcome verdict of the run, for the default contract.
  std::string outcome_kind;
};
struct DeliveryAnswer {
  std::string state;  // DELIVERED, BLOCKED, REVISING, WAITING_APPROVAL, ...
  std::vector<std::string> missing;
  std::string why;
};

// The workspace repository's executable configuration (config, hooks,
// attributes, what they name) as it was before the run: git would run what
// a Runtime plants there the next time the user runs git.
class KeptRepoConfig {
 public:
  virtual ~KeptRepoConfig() = default;
  // Puts back what the run changed, one line a path put back (or not).
  virtual std::vector<std::string> PutBack() = 0;
};

// One round's file changes as the change-tracking layer observes them: the
// baseline is taken when the object is made, before the Runtime starts.
class TurnChanges {
 public:
  virtual ~TurnChanges() = default;
  // The round's change set against the baseline (an unavailable set says
  // why none could be made). One caller at a time: while the Runtime runs
  // and once more after it has exited.
  virtual vocab::ChangeSet Changes(const platform::CancelToken& ctx) = 0;
  // The walks of the workspace around the run that the final set may use:
  // the stamps before it (artifact rules) and a wait for those after it
  // (null when that walk failed or ran over its budget, or there is none).
  struct FinalLook {
    std::shared_ptr<const Scan> before;
    std::function<std::shared_ptr<const Scan>()> after;
    // What the walk after the run left out (WorkspaceScans::left_out).
    std::function<std::shared_ptr<const std::vector<std::string>>()> after_left_out;
    // The two walks (artifact rules) held side by side once; null when
    // either is missing. Its before table is `before`.
    std::function<std::shared_ptr<const vocab::StampComparison>()> compared;
  };
  // The set once the Runtime has exited: the last word on the round, so it
  // relies on no shortcut of the live ticks.
  virtual vocab::ChangeSet FinalChanges(const platform::CancelToken& ctx, const FinalLook& look) {
    (void)look;
    return Changes(ctx);
  }
  // Stamps of the walk before the run taken at or after this time (ns since
  // the epoch) may not tell a later change; the final set reads the turn's
  // comparison of the walks only when that lists its young stamps from
  // this time on. The largest value: none.
  virtual int64_t UnsureSince() const { return std::numeric_limits<int64_t>::max(); }
  // Whether the final set reads what the activity's last look at the files
  // notes (a plain folder learns its touched paths from it). When it does
  // not, the set is made while the workspace is scanned after the run.
  virtual bool FinalNeedsLastLook() const { return true; }
  // Ends the round: snapshots and watchers are given back.
  virtual void Close() = 0;
  // The change tracking's baseline of the round; null when there is none.
  virtual const changes::TaskBaseline* Baseline() const { return nullptr; }
};

// The command gate's count of one run.
using GateTally = vocab::GateTally;

// The exec guard of one run: the gate folder whose shims the Runtime's
// commands meet, and the broker that answers their asks with permission
// cards. Made before the Runtime starts; closed when the turn ends.
class TurnGate {
 public:
  virtual ~TurnGate() = default;
  // What the launcher carries to the child; null when no gate was built.
  virtual std::shared_ptr<const enforce::ExecGate> Launch() const = 0;
  // The exec gate itself, whose journal the run's activity reads; null
  // when there is none.
  virtual std::shared_ptr<enforce::ExecGate> Gate() const { return nullptr; }
  // Every refusal of the run so far (after the Runtime has exited: all).
  virtual std::vector<GateEntry> Refusals() = 0;
  // Stops the broker and removes the gate folder.
  virtual void Close() = 0;
  // The gate's context file (gate.json) the tool server checks its tiers
  // against; empty when the gate is not active.
  virtual std::string ContextPath() const { return {}; }
  // The run's count (after the Runtime has exited: the whole run).
  virtual GateTally Tally() { return {}; }
  // Why the gate could not be installed; empty when it was.
  virtual std::string MissingWhy() const { return {}; }
};
class ProgressSink;

// What the tool channel of a run is built from.
struct TurnChannelInput {
  runtimes::RuntimeAdapter* adapter = nullptr;
  std::string kind;
  std::string bin;      // the Runtime's program
  std::string version;  // as the executor detected it
  std::string employee_id;
  vocab::ScopedPerms scope;
  std::string gate_context;  // TurnGate::ContextPath of the run's gate
  // The run starts inside an OS boundary plan, and so does the tool server
  // the Runtime starts.
  bool confined = false;
};

// The files of a run's tool channel that its OS boundary must let through.
struct RunFiles {
  std::string tool_journal;  // appended to by the tool server
  std::string mcp_config;    // read by the Runtime
  std::string run_home;      // the task's own Runtime home, read and written by the Runtime
};

// The built-in tool server of one run: the preflight verdict, the run's
// tool journal and the MCP registration the Runtime is started with.
// Made after the exec gate; closed when the turn ends.
class TurnToolChannel {
 public:
  virtual ~TurnToolChannel() = default;
  // Arguments appended to the Runtime's command line (registration and
  // native-tool denials) and the environment laid over its own.
  virtual std::vector<std::string> Args() const = 0;
  virtual std::map<std::string, std::string> Env() const = 0;
  // The Runtime can reach the tool server (its calls are journalled when
  // Files() names a journal).
  virtual bool Carried() const = 0;
  // The run's tool journal and MCP configuration; empty where none was made.
  virtual RunFiles Files() const = 0;
  // Notes for the progress list: (kind, text).
  virtual std::vector<std::pair<std::string, std::string>> Notes() const = 0;
  // Runs the clean-ups and removes the journal folder.
  virtual void Close() = 0;
  // The run's tool journal; null when the channel keeps none.
  virtual toolchannel::ToolJournal* Journal() const { return nullptr; }
};

// The live activity of one run (what the Runtime does, as it does it):
// fed with the Runtime's output lines, polled while it runs, settled with
// the final change set.
struct TurnActivityInput {
  std::string task_id;
  int attempts = 0;
  std::string dir;
  std::string kind;
  bool streams = false;               // the Runtime streams its tool calls
  TurnChanges* changes = nullptr;     // may be null
  TurnGate* gate = nullptr;           // may be null
  TurnToolChannel* channel = nullptr; // may be null
  // The workspace under the artifact rules before the run, when the turn
  // scanned it (the activity need not walk it again); may be null.
  std::shared_ptr<const Scan> artifacts_before;
  // A note for the progress list (kind, text, detail).
  std::function<void(std::string_view, std::string_view, std::string_view)> note;
};
// What the activity of a run proves it did, for the run's evidence.
struct ActivityEvidence {
  int tool_calls = 0;
  int tool_calls_failed = 0;
  std::string tool_calls_failed_why;
  int process_execs = 0;
  int verify_failed = 0;
  int verify_ok = 0;
  std::string verify_failed_why;
  bool tool_calls_observable = false;
  int commands_run = 0;  // allowed by the exec gate
  // The tool server's refusals, as gate entries.
  std::vector<GateEntry> channel_denials;
  // The refusals of the gate and the tool server, marked where the task's
  // own text asked for them.
  std::vector<vocab::BlockedAction> blocked_actions;
  // Lines of the tool journal and the gate's journal.
  int ledger_lines = 0;
  // The background services the tool server started that still run.
  struct Service {
    std::string name;
    long long pid = 0;
    std::string log;
  };
  std::vector<Service> kept_services;
  // The paths the Runtime was seen to write (absolute or workspace-relative).
  std::vector<std::string> written;
  // "write" and "exec", in this order, where the tool journal holds lines of
  // that tier: the Runtime really used the controlled channel for it.
  std::vector<std::string> channel_tiers;
};
class TurnActivity {
 public:
  virtual ~TurnActivity() = default;
  // One output line of the Runtime (the reader thread).
  virtual void ObserveLine(std::string_view line) = 0;
  // While the Runtime runs, before the change set is read: the journals and
  // the watcher. Then the set just read. Both from one thread.
  virtual void Tick() = 0;
  // The two halves of the last Tick, for a final set that does not need the
  // last look at the files: the writes the Runtime reported (before the
  // set is read), then the look itself.
  virtual void NoteWrites() = 0;
  virtual void LookAtFiles() = 0;
  virtual void NoteDiff(const vocab::ChangeSet& cs) = 0;
  // After the Runtime exited, before the last Tick: the workspace under the
  // artifact rules as the turn scanned it then, so that the last Tick and
  // Finish need not walk it again. Not called when the turn has no scan.
  // `compared`, when given, holds the scan before the run (the one the
  // activity was made with) and `after` side by side.
  virtual void NoteArtifactsAfter(std::shared_ptr<const Scan> after,
                                  std::shared_ptr<const vocab::StampComparison> compared = nullptr) = 0;
  // After the Runtime exited: the last journal lines, the final set and its
  // check against what the Runtime reported. Returns the reconciliation
  // note (empty when the two agree).
  virtual std::string Finish(vocab::ChangeSet* final_set) = 0;
  // Tool calls and commands the run was seen to make.
  virtual int64_t Actions() const = 0;
  // After Finish: the counts of the run, its verifications and the actions
  // refused, `task_text` naming what the task asked for.
  virtual ActivityEvidence Evidence(std::string_view task_text) = 0;
  // Emits what is pending and flushes the activity list.
  virtual void Close() = 0;
  // Between the two the list posts nothing (what is emitted meanwhile waits
  // in order), so that a post of the turn's progress reaches the gateway
  // first. Close ends the hold.
  virtual void HoldPosts() {}
  virtual void ReleasePosts() {}
};

// A run in which the Runtime refused commands, as the turn hands it to the
// permission layer's denial handling.
struct DenialRun {
  std::string kind;  // the run's Runtime
  vocab::CommandPayload task;
  gateway::DevicePerms perms;            // the task's grant record
  ProgressSink* sink = nullptr;          // the run's progress sink, may be null
  std::string state;                     // "done" when the run finished
  bool changed = false;                  // the run changed the workspace
  std::vector<RuntimeDenial> denials;    // at least one
  // The workspace's changes since the run began (JSON of a change set) for
  // the hand-over's checkpoint; may be empty (no changes recorded).
  std::function<std::optional<std::string>()> interrupted_changes;
  // The services of the turn (never null).
  const Hooks* hooks = nullptr;
};

// What the switch policy decides after a run that failed with a switch
// class: the same Runtime recovers in the next turn (after the backoff), or
// the task goes to another Runtime.
struct SwitchChoice {
  bool stay = false;
  std::string explanation;
  std::chrono::nanoseconds backoff{0};
};

// kHandled: a card was filed, the task reported or handed over; the turn
// ends without its own report. kAccepted: the finished run's conclusion
// stands and the turn reports it as usual.
enum class DenialOutcome { kHandled, kAccepted };

using DenialHandler = std::function<DenialOutcome(const platform::CancelToken& ctx, gateway::Client& client,
                                                  Scheduler* scheduler, const front::Config& cfg, Printer& out,
                                                  const DenialRun& run)>;

struct Hooks {
  // The turn (the turn issue). Default: a clear "not built" failure report.
  TurnFn turn;
  // The scheduler of a pass (Runtime selection). Default: the configured
  // Runtime only, no employees.
  SchedulerFactory scheduler;
  // Executor slots and human-wait parking (Runtime selection). Default:
  // slots counted in this process, no human waits.
  std::shared_ptr<SlotProvider> slots;
  // How a Runtime process starts: the boundary of a start without a plan,
  // the login moved where the boundary reads it, the managed toolchains.
  // Default: plain starts.
  std::shared_ptr<const runtimes::LaunchServices> launch;
  // The judges of the agent record's Runtime inventory: readiness (Runtime
  // selection) and whether a kind carries the tool channel. Default: none
  // (runtimes/agent_contract.h says what the record then holds).
  runtimes::ContractHooks contract;
  // Who would take a handed-back task over (the turn issue). Default: not
  // asked.
  std::function<gateway::HandoffProbe(const platform::CancelToken&, gateway::Client&, const front::Config&,
                                      const vocab::CommandPayload&)>
      handoff_probe;
  // Runtime selection: whether a kind keeps its sessions in the task's own
  // Runtime home (front::RuntimeHomeDirForTask names it); such a kind
  // loads no workspace-level session. Default: no kind does.
  std::function<bool(std::string_view kind)> runtime_home_per_task;
  // What becomes of a task after a run with refusals (permission layer).
  // Default: empty; the turn reports the refusals as a failure itself.
  DenialHandler handle_denials;

  // Workforce: employee templates and the workspace memory store.
  // Defaults: no templates; no memory read or written; checkpoints written
  // by the executor's own writer (WriteCheckpointFile).
  std::function<std::optional<EmployeeTemplate>(std::string_view id)> template_by_id;
  // What a template skill requires (default: nothing known, so no skill
  // adds a web need).
  vocab::SkillRequirementLookup skill_requirement;
  std::function<base::Result<MemorySections>(const std::string& root)> memory_context;
  std::function<MemoryPutResult(const std::string& root, const std::vector<MemoryRecord>& records)> memory_put;
  std::function<base::Error(const std::string& root, const MemoryCheckpoint& cp)> save_checkpoint;

  // Provisioning: the environment pre-check and the hired employees'
  // automatic preparation. Default: no probe, no report, nothing installed.
  std::function<EnvProbe(const platform::CancelToken&)> env_probe;
  // `grants` null: no install gate (every install is refused).
  std::function<BootstrapOutcome(const platform::CancelToken&, const std::string& name,
                                 const gateway::DevicePerms* grants)>
      env_bootstrap;
  std::function<InstallSplit(const std::vector<std::string>& failed, const std::string& task_text)>
      split_denied_installs;
  std::function<std::string(const std::vector<std::string>& names)> machine_level_install_note;
  std::function<std::vector<vocab::CapabilityNeed>(const std::vector<std::string>& refused,
                                                   const gateway::DevicePerms& grants)>
      install_needs;
  std::function<void(const platform::CancelToken&, gateway::Client&, const front::Config&)> auto_prep_tick;

  // Tool channel: lasting tool-server registrations at start, and the brief
  // of finished child tasks (all tasks, parent id, ids already told).
  // Defaults: nothing registered, no brief.
  std::function<void(Printer&)> ensure_persistent_registrations;
  std::function<std::string(const std::vector<vocab::CommandPayload>& all, const std::string& parent,
                            std::set<std::string>& seen)>
      children_brief;
  // The background services kept for tasks of this workspace folder that
  // still run (an earlier executor may have started them), listed at start.
  // Default: none listed.
  struct KeptService {
    std::string task_id, name, log, kill_hint;
    long long pid = 0;
  };
  std::function<std::vector<KeptService>(const std::string& workspace)> kept_services;

  // Workspaces: the project folder check (may move cfg.path) and the LAN
  // announcement (returns its stop function). Defaults: a blank path is an
  // error, nothing is announced.
  std::function<base::Error(front::Config& cfg, bool quiet, Printer& out)> ensure_workspace_path;
  std::function<std::function<void()>(const platform::CancelToken&, const front::Config&)> start_heartbeat;

  // Permission layer: a Runtime kind's own login paths under a home folder
  // (the Runtime scaffold is read off them). Default: none known.
  std::function<std::vector<LoginPath>(std::string_view kind, std::string_view home)> login_paths;

  // Permission layer, for the turn: the Runtime's permission arguments for a
  // scope (default: none can be built, the turn refuses to run), and the
  // refusals a Runtime printed in its output (default: none recognised).
  std::function<base::Result<vocab::PermArgs>(const runtimes::RuntimeAdapter&, const vocab::ScopedPerms&)> perm_args;
  std::function<std::vector<RuntimeDenial>(std::string_view kind, std::string_view out, std::string_view err)>
      detect_denials;

  // Runtime selection, for the turn: the failure evidence of a run (default:
  // the error and standard error), a quota or rate limit noted in the
  // cooldown ledger (returns the terminal line; default: nothing noted), a
  // clean run clearing its kind, and the switch class of a failed run's
  // evidence (default: none, the run is judged where it ran).
  std::function<std::string(std::string_view prior, std::string_view err, std::string_view out, bool stopped)>
      run_evidence;
  std::function<std::string(const std::string& kind, const std::string& evidence)> note_run_limit;
  std::function<void(const std::string& kind)> clear_cooldown;
  // The switch class of a failed run's evidence ("" for none) and the
  // decision for it, given the class's streak in the task's loop, whether
  // the task progressed and the loop. Default: no class.
  std::function<std::string(std::string_view evidence)> switch_class;
  std::function<SwitchChoice(const std::string& cls, int streak, bool progressed, const LoopContext& loop)>
      decide_switch;

  // Workforce: the skill delivery contract over a finished run. Default:
  // the outcome verdict decides (SUCCESS is delivered, anything else is not
  // proven).
  std::function<DeliveryAnswer(const DeliveryFacts&)> delivery_contract;

  // Permission layer: the exec guard of a run (prints its own lines).
  // Default: none, the Runtime's commands are judged by its own permission
  // modes only. `ahead`, when not null, is what exec_gate_ahead made for
  // the run.
  std::function<std::unique_ptr<TurnGate>(const platform::CancelToken& ctx, gateway::Client& client, Printer& out,
                                          const vocab::ScopedPerms& scope, const std::string& kind,
                                          std::chrono::nanoseconds ask_wait, std::shared_ptr<void> ahead)>
      exec_gate;
  // Permission layer: the part of a run's exec guard that does not depend
  // on its grants (the gate's folder and shims), made for the workspace
  // folder beside the permission fetch and handed to exec_gate. Dropped
  // unused, it removes what it made. Default: none, exec_gate makes it all.
  std::function<std::shared_ptr<void>(const std::string& workspace)> exec_gate_ahead;
  // Permission layer: the OS boundary plan of a run for the Runtime's start
  // (what the launcher carries in RunSpec::Sandbox), or none and why. A run
  // given a plan must start inside it or not at all. Default: none, the
  // Runtime starts unconfined.
  // `files` are the run's tool journal, which the boundary lets the tool
  // server append to, and its MCP configuration, which the Runtime reads.
  std::function<std::pair<BoundaryPlan, std::string>(const vocab::ScopedPerms& scope, const std::string& kind,
                                                     const RunFiles& files)>
      boundary_plan;
  // The plan boundary_plan gave for the task's turn, letting `files` through
  // as well: the same plan as boundary_plan with those files, without
  // working the host's folders out again. Empty when `plan` is not one of
  // its plans. Default: none, and boundary_plan is asked again.
  std::function<BoundaryPlan(const BoundaryPlan& plan, const std::string& task_id, const RunFiles& files)>
      boundary_plan_files;

  // Change tracking: a scan of the workspace folder under both rule sets,
  // given up after `budget`. Default: none, so the turn makes no
  // enforcement check and judges its files by the change set alone.
  std::function<WorkspaceScans(const std::string& dir, std::chrono::milliseconds budget)> scan_workspace;
  // Keeps the repository's executable configuration before the Runtime
  // starts. Default: none, nothing is kept.
  std::function<std::unique_ptr<KeptRepoConfig>(const std::string& workspace)> keep_repo_config;

  // Change tracking: the baseline of a round in the workspace folder, made
  // before the Runtime starts. Default: none, so the turn cannot tell which
  // files a run changed (files_touched unknown, no change set reported).
  // `scans` waits for the scans of the same folder taken beside it.
  std::function<std::unique_ptr<TurnChanges>(const platform::CancelToken& ctx, const std::string& dir,
                                             const ScansWait& scans)>
      task_changes;

  // Tool channel: the built-in tool server of a run, or none. Default: none,
  // the Runtime writes and runs commands with its native tools only.
  std::function<std::unique_ptr<TurnToolChannel>(const platform::CancelToken& ctx, Printer& out,
                                                 const TurnChannelInput& in)>
      tool_channel;
  // Tool channel: whether a task with these tiers must write and run its
  // commands through the tool server (default: never), and the verdicts a
  // real run leaves in the tool channel's verdict cache: the channel proven
  // for the tiers it carried, or dropped by the Runtime for the granted
  // tiers (defaults: nothing recorded).
  std::function<bool(const vocab::GrantedTiers& granted)> task_needs_tool_channel;
  std::function<void(const std::string& kind, const std::string& version, const std::vector<std::string>& tiers,
                     const std::string& evidence)>
      note_tool_channel_used;
  std::function<void(const std::string& kind, const std::string& version, const vocab::GrantedTiers& granted,
                     const std::string& why)>
      note_tool_channel_dropped;
  // Change tracking: the live activity of a run. Default: none, only the
  // change set is posted while the Runtime runs.
  std::function<std::unique_ptr<TurnActivity>(const platform::CancelToken& ctx, gateway::Client& client,
                                               const TurnActivityInput& in)>
      activity;

  // Test seam: the command-state watcher's interval (default 10 s).
  std::chrono::milliseconds command_watch_every{0};
  // How often the change set is posted while a Runtime runs (default 5 s).
  std::chrono::milliseconds live_changes_every{0};
};

// The hooks a program built, with the defaults filled in where a member is
// empty. The program builds its hooks once, in main, and hands them down.
std::shared_ptr<const Hooks> WithDefaults(Hooks wired);

// The defaults, as WithDefaults fills them in.
TurnFn NotBuiltTurn();
DeliveryAnswer DefaultDeliveryContract(const DeliveryFacts& f);
base::Error DefaultEnsureWorkspacePath(front::Config& cfg, bool quiet, Printer& out);

// One line per provider the program left empty, saying which default runs.
std::vector<std::string> UnwiredNotes(const Hooks& wired);

}  // namespace executor
