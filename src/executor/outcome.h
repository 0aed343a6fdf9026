// The outcome verdict of a run: did the Runtime really do the work, was it
// stopped by a permission layer, did it refuse our arguments, or did it only
// claim success. Pure: reads its input, prints nothing.
//
// The phrase tables (refused permission arguments, start failures, login
// and configuration errors) are matched only against the run's error
// channel (standard error, the run's error, the JSON error lines), never
// against the model's answer: an answer that mentions "permission denied"
// or "usage:" is judged by its evidence.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "gateway/tasks.h"
#include "vocab/gate_entry.h"
#include "vocab/task_parts.h"
#include "vocab/turn_marker.h"

namespace executor {

// What a run can prove it did: what its result reports, and what the
// verdict reads besides.
struct ExecutionEvidence : gateway::RunEvidence {
  std::string tool_calls_failed_why;
  std::string verify_failed_why;
  bool has_conclusion = false;
  bool unaccounted = false;  // set by the classification
  bool tool_calls_observable = false;

  bool Strong() const;
  bool Sufficient() const;
  bool DeliveryEvidence() const;
  std::string Describe() const;
};

// A refusal the Runtime printed itself.
struct RuntimeDenial {
  std::string tool;
  std::string command;
  std::string reason;
};

// One line of the command gate's journal (or a tool-channel refusal as one).
using GateEntry = vocab::GateEntry;

struct OutcomeInput {
  std::string answer;         // the Runtime's answer text
  std::string error_channel;  // standard error, the run's error, the JSON error lines
  // The Runtime wrote to its standard output: it started, so nothing it or
  // the system said is a start failure.
  bool runtime_answered = false;
  // Lines in which the system refused the Runtime an operation (a write the
  // OS boundary does not allow, say) while it ran.
  std::vector<std::string> system_refusals;
  vocab::TurnIntent turn_intent;
  std::vector<RuntimeDenial> runtime_denials;
  int gate_denial_count = 0;
  std::vector<vocab::BlockedAction> blocked_actions;
  std::vector<GateEntry> gate_denials;
  std::vector<std::string> scope_why;
  int scope_violations = 0;
  bool enforcement_violation = false;
  std::string enforcement_text;
  ExecutionEvidence evidence;
  bool write_granted = false;
  bool delivery_intent = false;
  std::string delivery_intent_why;
  bool delivery_checkable = false;
  bool delivered_earlier = false;
  bool exec_verified_earlier = false;
  bool exec_intent = false;
  bool needs_tool_channel = false;
  std::string exec_intent_why;
  bool tool_server_wired = false;
  int ledger_lines = 0;
  bool perm_gate_missing = false;
  std::string perm_gate_missing_why;
  std::vector<std::string> plan_files;

  bool SettledByEarlierTurn() const;
};

struct RuntimeOutcome {
  std::string kind;  // SUCCESS, EXECUTION_FAILED, DENIED, PERMISSION_CONFIG_ERROR, ...
  std::string why;
  std::string next_step;
  std::string rule;
  ExecutionEvidence evidence;
  std::vector<std::string> notes;

  bool IsFailure() const { return kind != "SUCCESS"; }
};

RuntimeOutcome ClassifyRuntimeOutcome(const OutcomeInput& in);

// The invalid-argument phrases of the permission grammar table, in row order.
const std::vector<std::string>& RuntimePrivateInvalidNeedles();

std::string ZeroDeliveryNextStep(const ExecutionEvidence& ev);
struct GateSplit {
  int own_probes = 0;
  int real = 0;
};
GateSplit SplitGateDenials(const std::vector<GateEntry>& entries);
struct GateDenied {
  std::string why;
  std::string next_step;
};
GateDenied GateDeniedNextStep(int count, const std::vector<GateEntry>& entries);
std::string SummarizeGateCommands(const std::vector<GateEntry>& entries);
std::string ScopeWhySuffix(const std::vector<std::string>& explanations);
std::string SummarizeDenied(const std::vector<RuntimeDenial>& denials);
// The lines of a started Runtime's standard error in which the system
// refused it an operation ("Permission denied", "Operation not permitted",
// "Read-only file system"), trimmed, each once, in order.
std::vector<std::string> SystemRefusalsIn(std::string_view error_text);
// "这一趟有 N 处操作被系统拒绝…" with the first lines.
std::string SystemRefusalsLine(const std::vector<std::string>& refusals);
// Plan files the Runtime wrote: a parent folder named "plans" that lies
// outside the work folder or in a dot-folder of it. Sorted.
std::vector<std::string> PlanArtifactsAmong(const std::set<std::string>& written, const std::string& work_folder);

}  // namespace executor
