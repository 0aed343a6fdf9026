/*
 * Pins the behaviour of skill contracts, the skill registry, capability evidence, the built-in
 * skills and the role key mapping. Most refusals are compared by their full message, so a change
 * of wording fails here as well as a change of rule. The tests that need a registry build their
 * own and run as a sequence of steps on it, where later expectations rest on what earlier steps
 * registered. The built-in contracts are also compared as JSON with a golden file.
 */
#include "workforce/skill.h"

#include <gtest/gtest.h>

#include "workforce/builtin_skills.h"
#include "workforce/test_util.h"

namespace workforce {
namespace {

// Gives a contract that passes validation when id and version are not blank: one role and one
// required artifact. A test then changes a single field to break a single rule.
SkillDefinition Skill(std::string id, std::string version, std::string role = "ai_developer") {
  SkillDefinition d;
  d.SkillID = std::move(id);
  d.Version = std::move(version);
  d.EmployeeRoles = {std::move(role)};
  d.Delivery.RequiredArtifacts = {"diff"};
  return d;
}

TEST(SkillDefinition, ValidateStopsAtTheFirstRuleBroken) {
  struct Case {
    const char* name;
    SkillDefinition def;
    std::string want;  // empty: valid
  };
  // Breaks two rules at once; the expected message names the id, which shows that the id is
  // checked before the version.
  SkillDefinition blank_both = Skill(" ", "");
  SkillDefinition no_roles = Skill("x", "1");
  no_roles.EmployeeRoles.clear();
  SkillDefinition no_delivery = Skill("x", "1");
  no_delivery.Delivery.RequiredArtifacts.clear();
  // Copied from the contract without artifacts, so human review is the one thing that separates a
  // valid case from a refused one.
  SkillDefinition review_only = no_delivery;
  review_only.Delivery.HumanReview = true;
  const Case cases[] = {
      {"blank id before blank version", blank_both, "zovadu1: skill_id 不能为空"},
      {"blank version", Skill("x", "  "), "zovadu1: skill 必须有版本号: x"},
      {"no roles", no_roles, "zovadu1: x 没有声明 employee_roles —— 技能必须属于某个角色"},
      {"nothing to judge", no_delivery,
       "zovadu1: x 的 delivery_contract 既没有必需产物也不要求人工过目 —— 无法判定交付"},
      {"human review alone is enough", review_only, ""},
  };
  for (const auto& c : cases) {
    base::Error err = c.def.Validate();
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  // The table above compares text; this line checks the error kind, which callers can test without
  // parsing the message.
  EXPECT_TRUE(Skill("x", "  ").Validate().Is(kErrSkillVersionMissing));
}

TEST(SkillRegistry, RegisterLookupAndList) {
  SkillRegistry reg;
  ASSERT_TRUE(reg.Register(Skill("x", "1.9.0")).ok());
  SkillDefinition second = Skill("x", "1.10.0");
  second.Name = "later";
  ASSERT_TRUE(reg.Register(second).ok());
  SkillDefinition again = Skill("x", "1.9.0");
  again.Name = "again";
  // Same id and version as the first registration but another name, so the lookup below can tell
  // which of the two was kept.
  base::Error dup = reg.Register(again);
  EXPECT_TRUE(dup.Is(kErrSkillAlreadyRegistered));
  EXPECT_EQ(dup.message(), "zovadu1: 同一个 skill_id@version 已经注册过了: x@1.9.0");
  EXPECT_EQ(reg.Lookup("x", "1.9.0")->Name, "");  // the first registration stays
  EXPECT_EQ(reg.Lookup("x", "1.9.0")->Status, "ACTIVE");

  // Versions are plain byte strings: 1.9.0 sorts after 1.10.0.
  EXPECT_EQ(reg.Lookup("x", "")->Version, "1.9.0");
  auto missing = reg.Lookup("x", "2.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrNoSuchSkill));
  EXPECT_EQ(missing.error().message(), "zovadu1: 没有这个 skill: x@2.0");
  EXPECT_EQ(reg.Lookup("y", "").error().message(), "zovadu1: 没有这个 skill: y");

  // A contract naming a tool nobody can probe or install is refused; the
  // registry keeps what it had.
  SkillDefinition odd = Skill("z.odd", "1");
  // The known tool comes first, so the refusal has to come from the second entry, and the message
  // names that one alone.
  odd.EnvironmentRequirements = {{"go", "", true, "", ""}, {"cobol85", "", true, "", ""}};
  base::Error unknown = reg.Register(odd);
  EXPECT_TRUE(unknown.Is(kErrUnknownTool));
  EXPECT_EQ(unknown.message(),
            "zovadu1: 技能的 environment_requirements 点名了工具登记表里没有的工具: z.odd@1 → \"cobol85\"（探测不了，也装不了）");
  EXPECT_FALSE(reg.Lookup("z.odd", "").ok());
  ASSERT_TRUE(reg.Register(Skill("a.first", "1", "ai_lawyer")).ok());
  // Three contracts are held by now, but the list has one entry per id, sorted by id: a.first,
  // registered last, comes first, and x appears once with 1.9.0, its highest version in string
  // order.
  auto list = reg.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].SkillID, "a.first");
  EXPECT_EQ(list[1].Ref(), "x@1.9.0");
  // The role was registered in lower case, so this match ignores case.
  EXPECT_EQ(reg.ForEmployee("AI_LAWYER").size(), 1u);
  EXPECT_TRUE(reg.ForEmployee("ai_nobody").empty());
}

TEST(CapabilityEvidence, VocabularySourcesAndReplacement) {
  struct Case {
    CapabilityEvidence ev;
    std::string want;
  };
  // The fields are capability, level, reference and reason first. Levels are case-sensitive,
  // blanks count as missing, "unknown" needs no source, and for "no" a reason alone is enough.
  const Case cases[] = {
      {{" ", "yes", "ref", "", {}, "", "", {}, "", ""}, "zovadu1: 能力证据缺 capability"},
      {{"diff", "Yes", "ref", "", {}, "", "", {}, "", ""}, "zovadu1: evidence_level 不在五档词表里: \"Yes\""},
      {{"diff", "no", " ", " ", {}, "", "", {}, "", ""}, "zovadu1: 能力证据必须带出处（evidence_ref 或 why）: diff=no"},
      {{"diff", "unknown", "", "", {}, "", "", {}, "", ""}, ""},
      {{"diff", "no", "", "only a reason", {}, "", "", {}, "", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ev.Validate().message(), c.want) << c.ev.EvidenceLevel;

  SkillRegistry reg;
  EXPECT_FALSE(reg.PutEvidence(cases[1].ev).ok());
  ASSERT_TRUE(reg.PutEvidence({"diff", "no", "", "first", {}, "", "", {}, "", ""}).ok());
  // The second record for the same capability replaces the first instead of being refused, unlike
  // a second registration of a skill.
  ASSERT_TRUE(reg.PutEvidence({"diff", "yes", "second", "", {}, "", "", {}, "", ""}).ok());
  EXPECT_EQ(reg.EvidenceOf("diff").EvidenceRef, "second");
  EXPECT_EQ(reg.EvidenceOf("diff").Status, "ACTIVE");
  // A capability without a record yields a filled-in "unknown" with a reason, not an error, so
  // callers need no separate branch for it.
  CapabilityEvidence none = reg.EvidenceOf("session");
  EXPECT_EQ(none.EvidenceLevel, "unknown");
  EXPECT_EQ(none.Why, "Registry 里没有这条能力的任何证据 —— 没验过，不是做不到");
  EXPECT_TRUE(EvidenceSufficient("yes"));
  EXPECT_FALSE(EvidenceSufficient("auth-required"));
}

TEST(BuiltinSkills, AllRegisterAndServeTheirRoles) {
  SkillRegistry reg;
  auto all = BuiltinSkills();
  ASSERT_EQ(all.size(), 12u);
  for (auto& d : all) ASSERT_TRUE(reg.Register(d).ok()) << d.SkillID;
  auto dev = reg.ForEmployee("ai_developer");
  ASSERT_EQ(dev.size(), 2u);
  // The primary skill comes second here: position in the result does not mark the primary one, the
  // flag does.
  EXPECT_EQ(dev[0].SkillID, "developer.android");
  EXPECT_FALSE(dev[0].Primary);
  EXPECT_EQ(dev[1].SkillID, "developer.fullstack");
  EXPECT_TRUE(dev[1].Primary);

  base::Json arr = base::Json::array();
  for (const auto& d : BuiltinSkills()) arr.push_back(ToJson(d));
  testing::ExpectGolden("builtin_skills.json", base::WriteJsonIndentLine(arr));
}

TEST(RoleKeys, TitlesIdsAndMergedRoles) {
  // RoleKeyOf accepts a title or an id, trims it and ignores case; an unknown or blank input gives
  // an empty key. Two nearly equal titles, Engineer and Developer, lead to different keys.
  const std::pair<const char*, const char*> role_key_of[] = {
      {"  Developer ", "ai_developer"},
      {"AI FULL-STACK ENGINEER", "ai_developer"},
      {"AI Full-Stack Developer", "ai_fullstack_developer"},
      {"ai sre / devops", "ai_sre"},
      {"ai_sre", "ai_sre"},
      {"AI DevOps & Security Engineer", "ai_security_officer"},
      {"plumber", ""},
      {"  ", ""},
  };
  for (const auto& [in, want] : role_key_of) EXPECT_EQ(RoleKeyOf(in), want) << in;
  // CanonicalRoleKey folds merged roles into the one that took them over, such as ai_sre into
  // ai_security_officer. It does not resolve titles: " Developer" is just trimmed and lower-cased.
  const std::pair<const char*, const char*> canonical[] = {
      {"AI_SRE", "ai_security_officer"},
      {"ai_finance_analyst", "ai_investment_analyst"},
      {"ai_fullstack_developer", "ai_developer"},
      {"ai_lawyer", "ai_lawyer"},
      {" Developer", "developer"},
  };
  for (const auto& [in, want] : canonical) EXPECT_EQ(CanonicalRoleKey(in), want) << in;
}

}  // namespace
}  // namespace workforce
