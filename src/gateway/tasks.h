// The task endpoints of the gateway: list, fetch, claim, permission and
// boundary requests, progress, live changes, the loop ledger, the result
// and the release. Every task id is checked before it enters an address.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "gateway/client.h"
#include "vocab/ceiling.h"
#include "vocab/change_set.h"
#include "vocab/checkpoint.h"
#include "vocab/loop_state.h"
#include "vocab/progress_item.h"
#include "vocab/task.h"
#include "vocab/task_parts.h"
#include "vocab/turn_marker.h"

namespace gateway {

// Answer of the permissions read.
struct DevicePerms {
  std::map<std::string, bool> effective;
  std::vector<std::string> pending;
  std::map<std::string, bool> task_effective;  // omitted when empty
  // The answer carried task_effective (an empty map included): for a task
  // read it replaces `effective`, so an empty one grants nothing.
  bool task_effective_present = false;
  std::vector<std::string> task_only;          // omitted when empty
  std::vector<std::string> awaiting_approval;  // omitted when empty
  bool boundary_ack = false;                   // omitted when false
};
nlohmann::ordered_json ToJson(const DevicePerms& p);
base::Error FromJson(const nlohmann::ordered_json& j, DevicePerms* out);
// The record with its grants (effective, task_effective) narrowed to a
// child task's permission ceiling; unchanged without one. The gateway
// answers a child task's tiers without its parent's ceiling.
DevicePerms NarrowedToCeiling(DevicePerms p, const vocab::Ceiling& ceiling);

// Token counts and cost of one run as a Runtime reports them.
struct UsageCounts {
  int64_t in = 0;
  int64_t out = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  double cost_usd = 0;
};

// Usage of one run on the wire; no key is ever omitted.
struct UsageWire {
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  int64_t tokens_cache_read = 0;
  int64_t tokens_cache_write = 0;
  double cost_usd = 0;
  int64_t duration_ms = 0;
  bool usage_observable = false;
};
UsageWire UsageWireOf(const UsageCounts& usage, std::chrono::nanoseconds duration,
                      std::optional<bool> observable = std::nullopt);
nlohmann::ordered_json ToJson(const UsageWire& u);

// The executor's evidence of one run, as a result carries it.
struct RunEvidence {
  int tool_calls = 0;
  int tool_calls_failed = 0;
  int commands_run = 0;
  int process_execs = 0;
  int verify_failed = 0;
  int verify_ok = 0;
  bool files_changed = false;
  bool artifacts_changed = false;
  UsageWire usage;
  std::vector<vocab::BlockedAction> blocked_actions;
  bool delivered_earlier_turn = false;
};
// The "evidence" object of a result: counts, flags and the usage keys at
// the same level.
nlohmann::ordered_json EvidenceWireJson(const RunEvidence& ev);

// What a task's result reports besides its status and summary.
struct ResultReport {
  std::string error;
  std::string ran_runtime;
  std::string verdict;
  std::optional<bool> files_touched;
  std::optional<vocab::ChangeSet> changes;
  std::optional<RunEvidence> evidence;
  vocab::TurnIntent turn_intent;
};

// Who would take a task handed back: the kind ready next and the pool the
// ranking holds. Sent only when `asked`; `why_not` says why nobody could be
// asked and stays on this side.
struct HandoffProbe {
  bool asked = false;
  std::string ready;
  std::vector<std::string> pool;
  std::string why_not;
};

struct ReleaseRequest {
  std::string release_kind;  // "task_failure", "runtime_switch", "user_action"
  std::string reason;
  std::string model_reason;
  std::string ran_runtime;
  std::optional<std::string> changes_raw;  // raw JSON; null when absent
  HandoffProbe handoff;
  std::optional<UsageWire> usage;
};

struct ClaimOutcome {
  bool claimed = false;
  std::string reason;  // the gateway's words when it refused
};

struct ChangesAnswer {
  std::optional<vocab::ChangeSet> changes;
};

struct TaskListResult {
  std::vector<vocab::CommandPayload> tasks;
  base::Error error;
};

// The workspace's tasks. The run loop reads them within the read budget; a
// command showing them to the user passes ReadBound::kProgress, so that a
// long list on a slow link is read to its end.
TaskListResult AllCommands(Client& c, const platform::CancelToken& ctx, ReadBound bound = ReadBound::kBudget);
// The pending tasks: a poll of the run loop, within the read budget.
TaskListResult PendingCommands(Client& c, const platform::CancelToken& ctx);
base::Result<vocab::CommandPayload> CommandState(Client& c, const platform::CancelToken& ctx, const std::string& id);
base::Result<vocab::Checkpoint> GetCheckpoint(Client& c, const platform::CancelToken& ctx, const std::string& id);
base::Result<ChangesAnswer> GetChanges(Client& c, const platform::CancelToken& ctx, const std::string& id);

struct PermsResult {
  DevicePerms perms;
  base::Error error;
};
// The device's tiers; with a task, the task's effective tiers replace them
// when the answer has them. A missing "effective" map reads as empty.
PermsResult PermissionsFor(Client& c, const platform::CancelToken& ctx, const std::string& task = "");

base::Result<ClaimOutcome> Claim(Client& c, const platform::CancelToken& ctx, const std::string& id);
// The console text for a refused claim.
std::string ClaimSkipReason(std::string_view reason);

// Accepted (true) or turned down with 409 (false, no error).
base::Result<bool> RequestTaskPermissions(Client& c, const platform::CancelToken& ctx, const std::string& id,
                                          const std::vector<vocab::CapabilityNeed>& needs);
// Takes back the cards of `needs` filed for the task while nobody waits for
// their answer any more (the command that asked has ended).
base::Error WithdrawTaskPermissions(Client& c, const platform::CancelToken& ctx, const std::string& id,
                                    const std::vector<vocab::CapabilityNeed>& needs);
base::Result<bool> RequestBoundaryAck(Client& c, const platform::CancelToken& ctx, const std::string& id,
                                      const std::string& runtime, const std::vector<vocab::CapabilityNeed>& needs,
                                      const vocab::HardBoundaryFact& boundary);

base::Error PostProgress(Client& c, const platform::CancelToken& ctx, const std::string& id, int64_t seq,
                         const std::vector<vocab::ProgressItem>& lines);
base::Error PostChanges(Client& c, const platform::CancelToken& ctx, const std::string& id,
                        const vocab::ChangeSet* changes);
base::Error PostLoopState(Client& c, const platform::CancelToken& ctx, const std::string& id,
                          const vocab::LoopState& loop);
// PostLoopState; a failure is printed as a warning and swallowed.
void SaveLoopState(Client& c, const platform::CancelToken& ctx, const std::string& id, vocab::LoopState loop);

nlohmann::ordered_json ResultBody(const Client& c, const std::string& id, std::string_view status,
                                  std::string_view summary, const ResultReport& report, bool unattended);
// Whether the task record already carries this result of this device's
// execution: the same status, summary and verdict where the record shows
// them, from this device (and this execution, when both are known).
bool CarriesResult(const vocab::CommandPayload& rec, const Client& c, const std::string& id, std::string_view status,
                   std::string_view summary, std::string_view verdict);
// Posts a result body (ResultBody, or one kept from an earlier run, whose
// execution id the client then takes as its own). A 409 whose task already
// carries this result is a delivery (the answer of a copy of this post),
// not an error.
base::Error PostResultBody(Client& c, const platform::CancelToken& ctx, const std::string& id,
                           const nlohmann::ordered_json& body);
// PostResultBody of the ResultBody.
base::Error ReportWithEvidence(Client& c, const platform::CancelToken& ctx, const std::string& id,
                               std::string_view status, std::string_view summary, const ResultReport& report,
                               bool unattended = false);

// Fails when changes_raw is not valid JSON.
base::Result<nlohmann::ordered_json> ReleaseBody(const Client& c, const std::string& id, const ReleaseRequest& r);
base::Error ReleaseWithModelReason(Client& c, const platform::CancelToken& ctx, const std::string& id,
                                   const ReleaseRequest& r);
base::Error Release(Client& c, const platform::CancelToken& ctx, const std::string& id, std::string release_kind,
                    std::string reason, std::string ran_runtime, std::optional<std::string> changes_raw);

// The trimmed text when it names exactly one Runtime (non-empty, no ","),
// else empty.
std::string SingleRuntimeKind(std::string_view text);

}  // namespace gateway
