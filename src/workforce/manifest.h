// The employee manifest: everything an employee of one template needs in
// order to work, derived on demand from the catalogue and the skill tables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "workforce/skill_needs.h"
#include "workforce/templates.h"

namespace workforce {

struct EmployeeIdentity {
  std::string TemplateID;
  std::string RoleKey;
  std::string DisplayName;
  std::string Role;
  std::string Description;
};

struct EmployeeSkillDecl {
  std::string ID;
  std::string Label;
  std::vector<std::string> Perms;
  std::vector<std::string> Tools;
  std::vector<SkillEnvNeed> Env;
  std::string Why;
  bool Registered = false;
};

struct RuntimeRequirement {
  std::vector<std::string> Actions;
  int MinEligible = 0;
  std::vector<std::string> Recommended;
  std::string Pinned;
  std::string Why;
};

struct WorkspaceScopeSpec {
  std::string Mode;
  bool CrossWorkspace = false;
  bool BoundAtRegistration = false;
  std::string Why;
};

struct EmployeeManifest {
  EmployeeIdentity Identity;
  std::vector<EmployeeSkillDecl> Skills;
  std::vector<std::string> RequiredCapabilities;
  std::vector<SkillEnvNeed> RequiredEnvironment;
  std::vector<std::string> RequiredPermissions;
  std::string WebMode;
  std::vector<std::string> RequiredTools;
  RuntimeRequirement RuntimeRequirements;
  WorkspaceScopeSpec WorkspaceScope;
  std::vector<AcceptanceTest> AcceptanceTests;
  std::vector<DomainDataSource> DomainSources;
  std::map<std::string, bool> DefaultPermissions;

  // Tool names of the required (optional) environment needs, sorted.
  std::vector<std::string> RequiredToolNames() const;
  std::vector<std::string> OptionalToolNames() const;
};

base::Json ToJson(const EmployeeManifest& m);

EmployeeManifest BuildEmployeeManifest(const EmployeeTemplate& t);
// Exact template id; none when it is not in the catalogue.
std::optional<EmployeeManifest> EmployeeManifestByTemplate(std::string_view id);
// The Runtime action words a template needs.
std::vector<std::string> EmployeeRuntimeActions(std::string_view template_id);
WorkspaceScopeSpec DefaultWorkspaceScope();

}  // namespace workforce
