// The skill contracts the program ships, and the role keys that tie
// employees (template ids and titles) to skills.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workforce/skill.h"

namespace workforce {

// The twelve built-in contracts, freshly built on each call.
std::vector<SkillDefinition> BuiltinSkills();

// The role key of a template id, a current or older English title, or a
// role key itself (trimmed, any letter case); empty when unknown.
std::string RoleKeyOf(std::string_view text);
// The trimmed, lower-cased text with merged roles folded onto the role that
// carries them now; other texts come back trimmed and lower-cased.
std::string CanonicalRoleKey(std::string_view text);

}  // namespace workforce
