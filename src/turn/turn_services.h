// The services of later layers that the turn drives, each a small interface
// owned here and implemented by the layer that provides it: Runtime
// selection's verdicts on a run, the permission layer's arguments, gate,
// boundary and refusal handling, change tracking around the run, the tool
// channel and the workforce. The program builds them once, in main, and
// makes the turn (Turn) with them; the loop's own services reach the turn
// through TurnEnv.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "enforce/perm_args.h"
#include "executor/denial_run.h"
#include "executor/loop_context.h"
#include "executor/outcome.h"
#include "executor/pre_run_look.h"
#include "executor/printer.h"
#include "executor/scheduler.h"
#include "executor/service_types.h"
#include "executor/stamps.h"
#include "executor/turn.h"
#include "front/config.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "runtimes/adapter.h"
#include "runtimes/launch.h"
#include "vocab/change_set.h"
#include "vocab/gate_entry.h"
#include "vocab/needs.h"
#include "vocab/perm_args.h"
#include "vocab/scoped_perms.h"
#include "vocab/stamp_compare.h"
#include "vocab/task_parts.h"

namespace executor {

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

  // A tier the user approves while the Runtime runs, for the command that
  // asked for it. `hook` answers, for such a tier, whether the Runtime
  // restarts inside a wider boundary (the waiting command is then told so
  // instead of being let run in the old one). Set before the Runtime starts.
  virtual void OnGranted(std::function<bool(const std::string& tier, const std::string& command)> hook) = 0;
  // The run's grants written into the gate's context before a restart: the
  // shims and the tool server of the next run judge against them. The
  // guard waits for each of the `rerun` commands the next run starts and
  // journals its exit code.
  virtual base::Error RefreshGranted(const std::map<std::string, bool>& grants,
                                     const std::vector<std::string>& rerun) = 0;
  // Whether the Runtime starts inside the OS boundary made from the run's
  // grants: there a build, test, install or artifact command without write
  // is asked for write first. Written before the Runtime starts.
  virtual base::Error NoteConfined(bool confined) = 0;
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
  std::vector<std::string> mcp_dirs;  // folders the registration made, read and written by the Runtime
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
  // Before the Runtime starts again inside a wider boundary: the
  // registration made again for `scope`'s tiers, so that the tool server
  // the new run starts judges by them. Args() and Env() change with it.
  virtual base::Error Regrant(const vocab::ScopedPerms& scope) = 0;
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
  // Whether another run has worked in the same folder meanwhile: the file
  // watcher's evidence then says nothing of who wrote what. May be empty.
  std::function<bool()> overlapped;
};
// What the last look at a final change set found, besides the set itself.
struct FinalCheck {
  // The files written during the task that the set does not list; empty
  // when the two agree or nothing could be judged.
  std::string reconciliation;
  // A set without line diffs took the files of the folder comparison.
  int listed_from_walks = 0;
  // Files the folder comparison saw change that the set lacked, added.
  int merged = 0;
  // The comparison found more changed artifacts than it lists.
  bool walks_cut = false;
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
  // check against the folder as the walks around the run saw it: the files
  // written that it lacks, and the changed files it did not list (taken in;
  // a set without line diffs takes the whole comparison). Null: no set.
  virtual FinalCheck Finish(vocab::ChangeSet* final_set) = 0;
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

// What the switch policy decides after a run that failed with a switch
// class: the same Runtime recovers in the next turn (after the backoff), or
// the task goes to another Runtime.
struct SwitchChoice {
  bool stay = false;
  std::string explanation;
  std::chrono::nanoseconds backoff{0};
};


// Runtime selection, for the turn: where a kind keeps its sessions, the
// evidence of a run, the cooldown ledger and the switch policy.
class RuntimeVerdicts {
 public:
  virtual ~RuntimeVerdicts() = default;
  // Whether the kind keeps its sessions in the task's own Runtime home
  // (front::RuntimeHomeDirForTask names it); such a kind loads no
  // workspace-level session.
  virtual bool HomePerTask(std::string_view kind) = 0;
  // The failure evidence of a run.
  virtual std::string RunEvidence(std::string_view prior, std::string_view err, std::string_view out,
                                  bool stopped) = 0;
  // A quota or rate limit in the evidence noted in the cooldown ledger:
  // the terminal line saying so, empty when there was none.
  virtual std::string NoteRunLimit(const std::string& kind, const std::string& evidence) = 0;
  // A clean run clears its kind's cooldown.
  virtual void ClearCooldown(const std::string& kind) = 0;
  // The switch class of a failed run's evidence ("" for none) and the
  // decision for it, given the class's streak in the task's loop, whether
  // the task progressed and the loop.
  virtual std::string SwitchClass(std::string_view evidence) = 0;
  virtual SwitchChoice DecideSwitch(const std::string& cls, int streak, bool progressed, const LoopContext& loop) = 0;
};

// The permission layer, for the turn.
class RunEnforcement {
 public:
  virtual ~RunEnforcement() = default;
  // The Runtime's permission arguments for a scope.
  virtual base::Result<vocab::PermArgs> PermArgs(const runtimes::RuntimeAdapter& adapter,
                                                 const vocab::ScopedPerms& scope) = 0;
  // The refusals a Runtime printed in its output.
  virtual std::vector<RuntimeDenial> DetectDenials(std::string_view kind, std::string_view out,
                                                   std::string_view err) = 0;
  // A Runtime kind's own login paths under a home folder (the Runtime
  // scaffold is read off them).
  virtual std::vector<LoginPath> LoginPaths(std::string_view kind, std::string_view home) = 0;
  // The part of a run's exec gate that does not depend on its grants (the
  // gate's folder and shims), made for the workspace folder beside the
  // permission fetch; null when none is made ahead. Dropped unused, it
  // removes what it made.
  virtual std::shared_ptr<enforce::ExecGateFolder> ExecGateAhead(const std::string& workspace) = 0;
  // The exec gate of a run (prints its own lines); `ahead`, when not null,
  // is what ExecGateAhead made for the run.
  virtual std::unique_ptr<TurnGate> ExecGate(const platform::CancelToken& ctx, gateway::Client& client, Printer& out,
                                             const vocab::ScopedPerms& scope, const std::string& kind,
                                             std::chrono::nanoseconds ask_wait,
                                             std::shared_ptr<enforce::ExecGateFolder> ahead) = 0;
  // The OS boundary plan of a run for the Runtime's start, or none and why.
  // A run given a plan must start inside it or not at all. `files` are the
  // run's tool journal, which the boundary lets the tool server append to,
  // and its MCP configuration, which the Runtime reads.
  virtual std::pair<BoundaryPlan, std::string> BoundaryPlanFor(const vocab::ScopedPerms& scope,
                                                               const std::string& kind, const RunFiles& files) = 0;
  // The plan BoundaryPlanFor gave for the task's turn, letting `files`
  // through as well, without working the host's folders out again; null
  // when `plan` is null.
  virtual BoundaryPlan BoundaryPlanWithFiles(const BoundaryPlan& plan, const std::string& task_id,
                                             const RunFiles& files) = 0;
  // Whether a hard boundary of the run stops each deletion the task needs
  // (`deletions`: its danger needs); `deny_args_cover`: the Runtime's own
  // deny arguments cover the run.
  virtual enforce::DeletionCoverage DeletionBoundary(const BoundaryPlan& plan, bool deny_args_cover,
                                                     const std::vector<vocab::CapabilityNeed>& deletions) = 0;
  // What becomes of a task after a run with refusals.
  virtual DenialOutcome HandleDenials(const platform::CancelToken& ctx, gateway::Client& client, Scheduler* scheduler,
                                      const front::Config& cfg, Printer& out, const DenialRun& run) = 0;
};

// Change tracking around the run: the repository's executable
// configuration kept before the Runtime starts, and the run's live
// activity.
class RunChangeTracking {
 public:
  virtual ~RunChangeTracking() = default;
  virtual std::unique_ptr<KeptRepoConfig> KeepRepoConfig(const std::string& workspace) = 0;
  virtual std::unique_ptr<TurnActivity> Activity(const platform::CancelToken& ctx, gateway::Client& client,
                                                 const TurnActivityInput& in) = 0;
};

// The tool channel, for the turn: the built-in tool server of a run (null:
// the Runtime writes and runs commands with its native tools only), whether
// a task's tiers need it, and the verdicts a real run leaves in the tool
// channel's verdict cache: the channel proven for the tiers it carried, or
// dropped by the Runtime for the granted tiers.
class RunToolChannel {
 public:
  virtual ~RunToolChannel() = default;
  virtual std::unique_ptr<TurnToolChannel> Open(const platform::CancelToken& ctx, Printer& out,
                                                const TurnChannelInput& in) = 0;
  virtual bool TaskNeedsIt(const vocab::GrantedTiers& granted) = 0;
  virtual void NoteUsed(const std::string& kind, const std::string& version, const std::vector<std::string>& tiers,
                        const std::string& evidence) = 0;
  virtual void NoteDropped(const std::string& kind, const std::string& version, const vocab::GrantedTiers& granted,
                           const std::string& why) = 0;
};

// The workforce, for the turn: employee templates, what their skills
// require, and the skill delivery contract over a finished run.
class TurnWorkforce {
 public:
  virtual ~TurnWorkforce() = default;
  virtual std::optional<EmployeeTemplate> TemplateById(std::string_view id) = 0;
  virtual std::optional<vocab::SkillRequirement> SkillRequirement(std::string_view id) = 0;
  virtual DeliveryAnswer DeliveryContract(const DeliveryFacts& facts) = 0;
};

struct TurnServices {
  RuntimeVerdicts& verdicts;
  RunEnforcement& enforcement;
  RunChangeTracking& changes;
  RunToolChannel& tool_channel;
  TurnWorkforce& workforce;
  // How a Runtime process starts: the boundary of a start without a plan,
  // the login moved where the boundary reads it, the managed toolchains.
  const runtimes::LaunchServices& launch;
};

}  // namespace executor
