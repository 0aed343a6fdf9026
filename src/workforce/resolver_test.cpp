/*
 * Pins down what Resolve reports for a skill contract and a snapshot of the machine: the status,
 * the blocking items in order, the ranked runtimes and the rendered output. Registry, Runtime and
 * Tool build the parts, and ReadyInput joins them into an input that resolves to READY, so a test
 * changes just the facts it is about. The fixtures are tied together by plain strings: the skill
 * id and the capability, permission, validator and tool names in ReadyInput must match those in
 * Registry, or the ready cases turn into blocked ones.
 */
#include "workforce/resolver.h"

#include <gtest/gtest.h>

#include "workforce/test_util.h"

namespace workforce {
namespace {

using provision::EnvStatus;

// One skill needing execute and diff, read and write, one validator, a
// required tool (go) and an optional one (node).
SkillRegistry Registry(bool real_device = false) {
  SkillRegistry reg;
  SkillDefinition d;
  d.SkillID = "dev.fix";
  d.Version = "1.0.0";
  d.EmployeeRoles = {"ai_developer"};
  d.Capabilities = {"execute", "diff"};
  d.PermissionRequirements = {"read", "write"};
  d.ValidatorRequirements = {"build_check"};
  // Validate refuses a contract with neither a required artifact nor human review, so Register
  // would fail without this.
  d.Delivery.RequiredArtifacts = {"diff"};
  d.Tests.RealDevice = real_device;
  // Register rejects names missing from the developer-tool registry, even for an optional tool, so
  // both must be known there.
  d.EnvironmentRequirements = {{"go", "1.22", true, "", ""}, {"node", "", false, "", ""}};
  EXPECT_TRUE(reg.Register(d).ok());
  // A "yes" needs a source, which "matrix" supplies. Without these records EvidenceOf would answer
  // "unknown" for both capabilities.
  for (const char* cap : {"execute", "diff"}) {
    EXPECT_TRUE(reg.PutEvidence({cap, "yes", "matrix", "", {}, "", "", {}, "", ""}).ok());
  }
  return reg;
}

// The extra entries raise the number of "yes" capabilities without touching what the skill asks
// for: extra_yes = 2 gives four in total. The ranking test relies on this.
RuntimeState Runtime(std::string kind, int extra_yes = 0) {
  RuntimeState rt;
  rt.Kind = kind;
  rt.Healthy = rt.Authed = true;
  rt.Capabilities = {{"execute", "yes"}, {"diff", "yes"}};
  for (int i = 0; i < extra_yes; ++i) rt.Capabilities["extra" + std::to_string(i)] = "yes";
  return rt;
}

// State follows `satisfied` alone, so a tool that is installed but too old gets the same state as
// an absent one.
EnvStatus Tool(std::string name, bool installed, bool satisfied, std::string version = "") {
  EnvStatus s;
  s.Name = std::move(name);
  s.Installed = installed;
  s.Satisfied = satisfied;
  s.Version = std::move(version);
  s.State = satisfied ? "ENV_READY" : "BLOCKED_ENVIRONMENT";
  return s;
}

ResolveInput ReadyInput() {
  ResolveInput in;
  in.SkillID = "dev.fix";
  in.EmployeeRole = "ai_developer";
  in.TaskID = "t1";
  in.Runtimes = {{"claude-code", Runtime("claude-code")}};
  in.GrantedPermissions = {{"read", true}, {"write", true}};
  in.AvailableValidators = {{"build_check", true}};
  in.Environment = {{"go", Tool("go", true, true, "1.22.1")}, {"node", Tool("node", true, true, "20")}};
  return in;
}

TEST(Resolve, StatusesAndBlockingRequirements) {
  struct Case {
    const char* name;
    std::function<void(ResolveInput&)> change;
    std::string status;
    std::vector<std::string> blocking;  // kind:what
    std::string owner_of_first;
  };
  // Blocking items are compared as a whole list, order included. "session" has no evidence and the
  // only runtime does not offer it, so that row expects two items.
  const Case cases[] = {
      {"everything present", [](ResolveInput&) {}, "READY", {}, ""},
      {"optional tool missing", [](ResolveInput& in) { in.Environment.erase("node"); }, "DEGRADED", {}, ""},
      {"required tool not installed",
       [](ResolveInput& in) { in.Environment["go"] = Tool("go", false, false); },
       "BLOCKED_ENVIRONMENT", {"environment:go"}, "bootstrap"},
      {"capability without evidence",
       [](ResolveInput& in) { in.ExtraCapabilities = {"session"}; },
       "BLOCKED_CAPABILITY", {"capability:session", "runtime:any"}, "us"},
      {"permission and runtime login: auth wins",
       [](ResolveInput& in) {
         // The permission item comes first in the list, yet the status is the auth one: the status
         // is not simply taken from the first item.
         in.GrantedPermissions.erase("write");
         in.Runtimes["claude-code"].Authed = false;
       },
       "BLOCKED_AUTH", {"permission:write", "auth:runtime_login"}, "user"},
      {"logged out but cooling down still asks for login",
       [](ResolveInput& in) {
         // Both conditions rule the runtime out, but only the login is expected as an item, with
         // no runtime:any beside it.
         in.Runtimes["claude-code"].Authed = false;
         in.Runtimes["claude-code"].CoolingDown = true;
       },
       "BLOCKED_AUTH", {"auth:runtime_login"}, "user"},
      {"all unhealthy",
       [](ResolveInput& in) { in.Runtimes["claude-code"].Healthy = false; },
       "BLOCKED_RUNTIME", {"runtime:any"}, "user"},
      {"validator missing",
       [](ResolveInput& in) { in.AvailableValidators.clear(); },
       "BLOCKED_VALIDATOR", {"validator:build_check"}, "us"},
      {"role the skill does not list is copied, not checked",
       [](ResolveInput& in) { in.EmployeeRole = "ai_lawyer"; }, "READY", {}, ""},
  };
  SkillRegistry reg = Registry();
  for (const auto& c : cases) {
    ResolveInput in = ReadyInput();
    c.change(in);
    auto plan = Resolve(reg, in);
    ASSERT_TRUE(plan.ok()) << c.name;
    EXPECT_EQ(plan->ResolutionStatus, c.status) << c.name;
    std::vector<std::string> got;
    for (const auto& b : plan->BlockingRequirements) got.push_back(b.Kind + ":" + b.What);
    EXPECT_EQ(got, c.blocking) << c.name;
    if (!c.owner_of_first.empty()) {
      EXPECT_EQ(plan->BlockingRequirements[0].NextStepOwner, c.owner_of_first) << c.name;
    }
  }
}

TEST(Resolve, EvidenceReasonsAndVersionShortfall) {
  SkillRegistry reg = Registry();
  // No evidence_ref is given here; the reason text alone satisfies the source rule.
  ASSERT_TRUE(reg.PutEvidence({"logs", "auth-required", "", "登录过期", {}, "", "", {}, "", ""}).ok());
  ResolveInput in = ReadyInput();
  in.ExtraCapabilities = {"session", "logs"};
  in.Environment["go"] = Tool("go", true, false, "1.19");
  auto plan = Resolve(reg, in);
  ASSERT_TRUE(plan.ok());
  // Sorted by name, although the contract lists execute first and the extras start with session.
  // Evidence[3] below is therefore the record for session.
  EXPECT_EQ(plan->RequiredCapabilities, (std::vector<std::string>{"diff", "execute", "logs", "session"}));
  EXPECT_EQ(plan->Evidence[3].EvidenceLevel, "unknown");
  const auto& b = plan->BlockingRequirements;
  // Guards the indexing below; the last item is read with back(), so items may lie between.
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(b[0].Kind, "auth");  // logs at auth-required, capability order
  EXPECT_EQ(b[0].Why, "登录过期");
  EXPECT_EQ(b[1].Why, "Registry 里没有这条能力的任何证据 —— 没验过，不是做不到");
  EXPECT_EQ(b.back().Why, "go 版本不够（要 ≥ 1.22，实际 1.19）");
  EXPECT_EQ(plan->ResolutionStatus, "BLOCKED_AUTH");
}

TEST(Resolve, CandidatesRankByYesCountThenKind) {
  SkillRegistry reg = Registry();
  ResolveInput in = ReadyInput();
  // The "yes" counts are gamma 4, beta and zeta 3, alpha 2; the tie is settled by name.
  in.Runtimes = {{"zeta", Runtime("zeta", 1)}, {"beta", Runtime("beta", 1)}, {"alpha", Runtime("alpha")},
                 {"gamma", Runtime("gamma", 2)}};
  // cool has seven "yes" entries and partial six, so either would lead on count. Their absence
  // from the result shows that cooling down or lacking a needed capability excludes a runtime
  // before ranking.
  in.Runtimes["cool"] = Runtime("cool", 5);
  in.Runtimes["cool"].CoolingDown = true;
  in.Runtimes["partial"] = Runtime("partial", 5);
  in.Runtimes["partial"].Capabilities["diff"] = "unknown";
  auto plan = Resolve(reg, in);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->CandidateRuntimes, (std::vector<std::string>{"gamma", "beta", "zeta", "alpha"}));
}

TEST(Resolve, UnknownSkillIsTheOnlyError) {
  SkillRegistry reg = Registry();
  ResolveInput in = ReadyInput();
  in.SkillID = "nope";
  auto plan = Resolve(reg, in);
  ASSERT_FALSE(plan.ok());
  EXPECT_TRUE(plan.error().Is(kErrNoSuchSkill));
}

TEST(Resolve, JsonAndExplain) {
  SkillRegistry reg = Registry(/*real_device=*/true);
  ResolveInput in = ReadyInput();
  // With no runtimes and no tool results the plan is blocked, but Resolve still succeeds and both
  // renderings can be compared.
  in.Runtimes.clear();
  in.Environment.clear();
  auto blocked = Resolve(reg, in);
  ASSERT_TRUE(blocked.ok());
  testing::ExpectGolden("resolve_blocked.json", base::WriteJsonIndentLine(ToJson(*blocked)));
  testing::ExpectGolden("resolve_blocked.txt", blocked->Explain());

  auto ready = Resolve(Registry(), ReadyInput());
  ASSERT_TRUE(ready.ok());
  base::Json j = ToJson(*ready);
  // An empty blocking list is written as null, not as an empty array.
  EXPECT_TRUE(j["blocking_requirements"].is_null());
  EXPECT_EQ(j["candidate_runtimes"], base::Json::array({"claude-code"}));
  std::string text = ready->Explain();
  EXPECT_NE(text.find("Environment Statuses（工具链探测结果）：\n  ✓ go (1.22.1)\n"), std::string::npos);
  EXPECT_NE(text.find("→ claude-code\n"), std::string::npos);
  EXPECT_EQ(text.find("差这几件"), std::string::npos);
}

}  // namespace
}  // namespace workforce
