// Which developer tools a machine should get for the AI employees hired in
// a workspace, and which it must not install by itself. Pure: installs,
// probes and asks nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "provision/records.h"

namespace workforce {

struct RegisteredEmployee {
  std::string TemplateID;
  std::string DisplayName;
  std::string WorkspaceUUID;
  bool Enabled = false;
};

inline constexpr char kActionAutoFix[] = "auto_fix";
inline constexpr char kActionNeedsUser[] = "needs_user";
inline constexpr char kActionBlocked[] = "blocked";
inline constexpr char kActionSkipped[] = "skipped";

struct ProvisionItem {
  std::string Tool;
  std::string Category;
  std::string Action;
  std::string State;
  std::vector<std::string> NeededBy;
  bool Required = false;
  std::string Why;
  bool Base = false;
  std::vector<std::string> Skills;
};

struct ProvisionPlan {
  std::string WorkspaceUUID;
  bool EnvProbed = false;
  std::vector<ProvisionItem> AutoFix;
  std::vector<ProvisionItem> NeedsUser;
  std::vector<ProvisionItem> Blocked;
  std::vector<ProvisionItem> Excluded;
  std::string Why;

  std::vector<std::string> AutoFixTools() const;
  // One required install request per auto_fix item, in plan order.
  std::vector<provision::EnvironmentRequirement> Requirements() const;
};

base::Json ToJson(const ProvisionItem& i);
base::Json ToJson(const ProvisionPlan& p);

struct EnvDemands {
  std::vector<ProvisionItem> demands;  // by tool name
  std::vector<ProvisionItem> skipped;  // in the order they arose
};
EnvDemands RequiredEnvDemands(const std::string& workspace, const std::vector<RegisteredEmployee>& employees);

ProvisionPlan BuildProvisionPlan(const std::string& workspace, const std::vector<RegisteredEmployee>& employees,
                                 bool probed, const std::map<std::string, provision::EnvStatus>& statuses);

// Fingerprint of an install run: sorted tool names, then exec and web.
std::string ProvisionPlanKey(std::vector<std::string> tools, const std::map<std::string, bool>& granted);

}  // namespace workforce
