// Ranking of the Runtimes that may take one execution: records of what a
// Runtime declares and what was measured about it on a device, what the
// execution needs, and Rank, which drops stale candidates, scores the rest
// under a profile chosen from the task type, and explains every score and
// every left-out Runtime. Pure functions; no input or output, no state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace selection {

// The fourteen task capabilities, in order.
const std::vector<std::string>& KnownCapabilityKeys();
// yes, no, unenforceable, auth-required, unknown.
const std::vector<std::string>& CapLevels();
// The sixteen failure classes, in order.
const std::vector<std::string>& KnownFailureClasses();
// "", low, normal, high.
const std::vector<std::string>& RiskLevels();

inline constexpr std::string_view kRankPolicy = "rank/v1-2026-08-17";

using LevelMap = std::map<std::string, std::string>;  // capability -> level
using TierModeMap = std::map<std::string, std::string>;  // tier -> enforcement mode

struct PlatformCapability {
  LevelMap Operational;
  LevelMap Task;
  TierModeMap PermissionEnforcement;
  std::string Why;
};

struct RuntimeCapability {
  std::string RuntimeID;
  std::string Provider;
  std::string ModelFamily;
  std::vector<std::string> Platforms;
  std::vector<std::string> Architectures;
  int Coding = 0;
  int Reasoning = 0;
  int Research = 0;
  LevelMap Operational;
  LevelMap Task;
  TierModeMap PermissionEnforcement;
  std::map<std::string, PlatformCapability> PlatformOverrides;
  long long ContextWindow = 0;
  std::map<std::string, std::string> Why;

  // The level stored for the key when it is one of the five valid levels;
  // "unknown" otherwise.
  std::string TaskLevel(std::string_view key) const;
};

struct RuntimeState {
  std::string RuntimeID;
  std::string DeviceID;
  std::string WorkspaceUUID;
  std::string Status;  // READY, AUTH_REQUIRED, COOLDOWN
  bool Installed = false;
  bool Enabled = false;
  bool Authenticated = false;
  std::string Version;
  std::string ExecutablePath;
  std::string Health;
  base::Duration LatencyP50{0};
  double ErrorRate = 0;
  double QuotaHeadroom = -1;  // -1: unknown
  std::optional<base::Time> CooldownUntil;
  std::string CircuitState = "CLOSED";
  int Concurrency = 0;
  int MaxConcurrency = 0;
  base::Time GeneratedAt;

  bool Fresh(const base::Time& now, base::Duration ttl) const;
  // Empty when fresh; otherwise why the state cannot be used.
  std::string StaleReason(const base::Time& now, base::Duration ttl) const;
};

// A need of one execution (this record belongs to the ranking; the task
// vocabulary has its own record of the same name).
struct RouteNeed {
  std::string Capability;
  std::string Perm;
  bool Mandatory = false;
  std::string Source;  // "task_text"
  std::string Origin;
  std::string Why;
};

struct ExecutionRequirements {
  std::string TaskID;
  std::string ExecutionID;
  std::string TaskType;
  std::string Platform;
  std::string OS;
  std::string Arch;
  std::map<std::string, bool> Permissions;
  std::map<std::string, bool> Capabilities;
  std::vector<RouteNeed> Needs;
  std::string Language;
  std::string Framework;
  bool WorkspaceTrust = false;
  std::string RiskLevel;
  long long EstimatedContext = 0;
  base::Duration EstimatedDuration{0};
  base::Time CreatedAt;

  // Appends the need; a mandatory one also sets its capability and tier.
  void AddNeed(const RouteNeed& need);
};

struct RouteSkip {
  std::string RuntimeID;
  std::string Stage;  // eligibility, capability
  std::string FailureClass;
  std::string Detail;
  std::optional<base::Time> RetryAfter;
  std::string RecoveryCondition;
};

struct RoutingCandidate {
  std::string RuntimeID;
  std::string DeviceID;
  std::string Role;  // primary, backup
  double Score = 0;
  std::vector<std::string> Reasons;
};

struct Candidate {
  const RuntimeCapability* Capability = nullptr;
  const RuntimeState* State = nullptr;
  bool HoldsSession = false;
  bool Preferred = false;
  double SuccessRate = -1;  // below 0: no history
};

struct RoutingDecision {
  std::string TaskID;
  std::string ExecutionID;
  std::vector<RoutingCandidate> Candidates;
  std::vector<RouteSkip> Skipped;
  base::Time DecidedAt;
  std::string Policy;
  const ExecutionRequirements* Requirements = nullptr;

  const RoutingCandidate* Primary() const;
  std::vector<RoutingCandidate> Backups() const;
};

struct RankWeights {
  double Capability = 0, Session = 0, SuccessRate = 0, Research = 0, Office = 0, Health = 0, Quota = 0,
         ErrorRate = 0, Cooldown = 0, Concurrency = 0;
};

// coding, office, ops, device, research or default.
std::string ProfileFor(std::string_view taskType);
// The profile's weights; an unknown profile gets the default column.
RankWeights WeightsFor(std::string_view profile);

struct Scored {
  std::vector<std::string> reasons;
  double score = 0;
};
Scored Score(const ExecutionRequirements* req, const RuntimeCapability& cap, const RuntimeState& state,
             bool holdsSession, bool preferred, std::string_view profile, double successRate, const RankWeights& w,
             const base::Time& now);

// `now` zero: the current time in UTC; ttl <= 0: 90 s; maxBackups <= 0: 2.
RoutingDecision Rank(const ExecutionRequirements* req, const std::vector<Candidate>& candidates,
                     const std::vector<RouteSkip>& skips, base::Time now, int maxBackups, base::Duration ttl);

// x*100 + 0.5, truncated toward zero, divided by 100.
double Round2(double x);
// A duration rounded to whole seconds (halves away from zero), in the
// compact form ("6s", "1m30s").
std::string RoundedSeconds(base::Duration d);

// JSON forms (keys and omissions as the files and the desktop expect).
base::Json ToJson(const PlatformCapability& p);
base::Json ToJson(const RuntimeCapability& c);
base::Json ToJson(const RuntimeState& s);
base::Json ToJson(const RouteNeed& n);
base::Json ToJson(const ExecutionRequirements& r);
base::Json ToJson(const RouteSkip& s);
base::Json ToJson(const RoutingCandidate& c);
// Reads a state written by ToJson (unknown keys ignored); an error names
// the first field that does not fit.
base::Result<RuntimeState> RuntimeStateFromJson(const base::Json& j);

}  // namespace selection
