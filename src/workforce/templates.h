// The employee template catalogue: the roles a user can hire, with their
// skills, texts, recommended Runtimes and suggested tiers; the acceptance
// tests of each template and the domain data sources its employees lack.
// Read-only after the first use; shared by every thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace workforce {

struct TemplateSkill {
  std::string ID;
  std::string Label;
};

struct EmployeeTemplate {
  std::string ID;
  std::string Name;
  std::string Role;
  std::string Description;
  std::vector<TemplateSkill> Skills;
  std::vector<std::string> Needs;
  std::map<std::string, bool> DefaultPermissions;
  std::vector<std::string> Workflow;
  std::string Accent;
  std::vector<std::string> Runtimes;
  bool Legacy = false;
  std::string AliasOf;

  std::vector<std::string> SkillIDs() const;
};

struct AcceptanceTest {
  std::string ID;
  std::string Goal;
  std::string Artifact;
  std::string Verify;
  std::vector<std::string> NeedsPerms;
  std::vector<std::string> NeedsEnv;
  bool NeedsWeb = false;
};
base::Json ToJson(const AcceptanceTest& t);

struct DomainDataSource {
  std::string Name;
  bool Available = false;
  std::string Why;
  std::string Instead;
};
base::Json ToJson(const DomainDataSource& d);

// The eleven templates in catalogue order.
const std::vector<EmployeeTemplate>& EmployeeTemplates();
// Exact id, no folding, no alias following.
std::optional<EmployeeTemplate> TemplateByID(std::string_view id);
const EmployeeTemplate* FindTemplate(std::string_view id);
// Empty for an id that has none.
const std::vector<AcceptanceTest>& AcceptanceTestsFor(std::string_view template_id);
const std::vector<DomainDataSource>& DomainSourcesFor(std::string_view template_id);
// The tiers suggested for a new hire: all seven keys; read, write and exec
// plus what the skills and tests need, never web, push, sysops or danger.
std::map<std::string, bool> SuggestedPermissionsFor(const EmployeeTemplate& t);

}  // namespace workforce
