// What each template skill needs of the permission layer (tiers, native
// Runtime tools, whether the web is optional) and of the machine (developer
// tools, required or optional, with a reason), and the folds of both over a
// list of skill ids. Read-only tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace workforce {

struct SkillRequirement {
  std::vector<std::string> Perms;
  std::vector<std::string> Tools;
  std::string Why;
  bool WebOptional = false;
};

struct SkillEnvNeed {
  std::string Tool;
  std::string Category;
  bool Required = false;
  std::string MinVersion;
  std::string Why;
};
base::Json ToJson(const SkillEnvNeed& n);

std::optional<SkillRequirement> RequirementFor(std::string_view skill_id);
// Every skill id of the requirement table, in table order.
std::vector<std::string> RequirementSkillIDs();
std::vector<SkillEnvNeed> EnvNeedsForSkill(std::string_view skill_id);
// Tiers any of the skills needs, once each, in tier order.
std::vector<std::string> RequiredPermsForSkills(const std::vector<std::string>& ids);
// Native tools any of the skills needs, once each, sorted.
std::vector<std::string> RequiredToolsForSkills(const std::vector<std::string>& ids);
// "required", "optional" or "none".
std::string WebModeForSkills(const std::vector<std::string>& ids);
// The needs merged per tool (required wins, the highest minimum version
// wins, reasons joined), sorted by tool.
std::vector<SkillEnvNeed> EnvNeedsForSkills(const std::vector<std::string>& ids);

}  // namespace workforce
