// Permission needs read from a task's own text before it spends model quota:
// quoted commands, requests to run scripts, web addresses and fresh-news
// questions, system service work and named deletions; at most one need per
// tier. Pure functions over text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vocab/perm.h"
#include "vocab/task_parts.h"

namespace vocab {

// The first entry, in list order, that occurs in the text; "" when none.
std::string FirstHit(std::string_view text, std::span<const std::string_view> list);
// The text cut at 。！？； line feeds ! ? ; (not at "."), pieces trimmed,
// empty ones dropped.
std::vector<std::string> IntentSentences(std::string_view text);
// The lower-cased sentence names a deletion.
bool HasDeletionVerb(std::string_view sentence);

// One need, as the checks below report it.
CapabilityNeed MakeNeed(std::string_view perm, std::string_view cls, std::string evidence, std::string why,
                        std::string target = {});

std::optional<CapabilityNeed> DeletionIntentFrom(std::string_view text);
std::optional<CapabilityNeed> WebNeedFromText(std::string_view text);
std::optional<CapabilityNeed> SysopsIntentFrom(std::string_view text);

// The needs of a task text, at most one per tier, in tier order.
std::vector<CapabilityNeed> RequiredCapabilities(std::string_view text);

struct MissingNeeds {
  std::vector<CapabilityNeed> grantable;
  std::vector<CapabilityNeed> never;  // danger and credential needs: no grant covers them
};
MissingNeeds MissingCapabilities(const std::vector<CapabilityNeed>& needs, const GrantedTiers& granted);
// The write need that an exec need for a build, an install or an artifact
// entails when write is neither granted nor asked for already: at most one.
std::vector<CapabilityNeed> WriteEntailedByExec(const std::vector<CapabilityNeed>& needs,
                                                const GrantedTiers& granted);
// The sentence that asks the user; "" for no needs.
std::string NeedSummary(const std::vector<CapabilityNeed>& needs);

// What a skill requires, from the skill table of the employees subsystem.
struct SkillRequirement {
  std::vector<std::string> tiers;
  std::string reason;
  bool web_optional = false;
};
using SkillRequirementLookup = std::function<std::optional<SkillRequirement>(std::string_view skill_id)>;
// The web need of an employee's skills, when one of them requires the web.
std::optional<CapabilityNeed> WebNeedFromSkills(const std::vector<std::string>& skills,
                                                const SkillRequirementLookup& lookup);

}  // namespace vocab
