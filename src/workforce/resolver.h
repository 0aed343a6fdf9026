// Resolving a task against a skill and a snapshot of the machine: can it
// start here and now, and if not, what is missing and whose move it is.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provision/records.h"
#include "workforce/skill.h"

namespace workforce {

// One installed Runtime kind as the resolver sees it.
struct RuntimeState {
  std::string Kind;
  bool Healthy = false;
  bool Authed = false;
  std::map<std::string, std::string> Capabilities;  // capability -> evidence level
  bool CoolingDown = false;
  std::string Why;
};

struct ResolveInput {
  std::string SkillID;
  std::string Version;  // empty: the greatest registered
  std::string EmployeeRole;
  std::string TaskID;
  std::vector<std::string> ExtraCapabilities;
  std::map<std::string, RuntimeState> Runtimes;
  std::map<std::string, bool> GrantedPermissions;
  std::map<std::string, bool> AvailableValidators;
  bool RealDeviceConnected = false;
  std::map<std::string, provision::EnvStatus> Environment;
};

// Resolution statuses. Everything but READY counts as blocked.
inline constexpr char kReady[] = "READY";
inline constexpr char kDegraded[] = "DEGRADED";
inline constexpr char kBlockedAuth[] = "BLOCKED_AUTH";
inline constexpr char kBlockedPermission[] = "BLOCKED_PERMISSION";
inline constexpr char kBlockedDevice[] = "BLOCKED_DEVICE";
inline constexpr char kBlockedValidator[] = "BLOCKED_VALIDATOR";
inline constexpr char kBlockedCapability[] = "BLOCKED_CAPABILITY";
inline constexpr char kBlockedEnvironment[] = "BLOCKED_ENVIRONMENT";
inline constexpr char kBlockedRuntime[] = "BLOCKED_RUNTIME";
bool ResolutionBlocked(std::string_view status);

struct BlockingRequirement {
  std::string Kind;
  std::string What;
  std::string Why;
  std::string NextStepOwner;  // user, us, bootstrap
  std::string Status;
};

struct ResolvedSkillPlan {
  std::string ResolvedSkill;
  std::string Version;
  std::string EmployeeRole;
  std::string TaskID;
  std::vector<std::string> RequiredCapabilities;
  std::vector<CapabilityEvidence> Evidence;
  std::vector<std::string> ContextRequirements;
  std::vector<std::string> PermissionRequirements;
  std::vector<std::string> RequiredValidators;
  std::vector<std::string> CandidateRuntimes;
  std::vector<provision::EnvStatus> EnvironmentStatuses;  // by tool name
  std::vector<BlockingRequirement> BlockingRequirements;
  std::string ResolutionStatus;

  // The plan as text for people.
  std::string Explain() const;
};

base::Json ToJson(const BlockingRequirement& b);
base::Json ToJson(const ResolvedSkillPlan& p);

// Fails only when the skill (or the version) is not registered.
base::Result<ResolvedSkillPlan> Resolve(const SkillRegistry& reg, const ResolveInput& in);

}  // namespace workforce
