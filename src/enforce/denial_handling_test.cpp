/*
 * Checks which ending each kind of refusal leads to, by running the handler against a fake
 * gateway, fake memory and a scheduler that records what it is asked. A test builds a DenialRun,
 * passes it to Handle and reads the gateway's log for that task: permission_requests for cards,
 * releases for hand-overs, results for failures. The lists expected to be empty matter as much as
 * the filled one, since they show that no second ending was filed. NeedsFromDenied is also tested
 * directly, without the fixture.
 */
#include "enforce/denial_handling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "executor/test_util.h"
#include "tests/fakes/services/loop_services.h"

namespace enforce {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A scheduler that only answers the alternative question, and records it.
class AltScheduler : public executor::Scheduler {
 public:
  // Empty unless a test sets it, so by default there is no Runtime to hand over to.
  std::optional<executor::RuntimeChoice> alt;
  // Zero shows that an earlier branch ended the matter before the hand-over was considered.
  int asked = 0;
  std::string current;
  vocab::GrantedTiers tiers;

  // This and the other overrides that return empty values only make the class concrete; the
  // handler puts a single question to the scheduler, ExecCapableAlternative.
  executor::RuntimeChoice InitialChoice(const platform::CancelToken&) override { return {}; }
  executor::LocalVerdict Verdict(const platform::CancelToken&, gateway::Client&,
                                 const vocab::CommandPayload&) override {
    return {};
  }
  std::string DescribeVerdict(const std::string&, const executor::LocalVerdict&) override { return {}; }
  executor::RuntimeChoice Plan(const platform::CancelToken&, gateway::Client&, const vocab::CommandPayload&) override {
    return {};
  }
  void ForgetAvailability(const std::string&) override {}
  std::optional<executor::Employee> FindEmployee(const platform::CancelToken&, gateway::Client&,
                                                 const std::string&) override {
    return std::nullopt;
  }
  int HiredCount(const platform::CancelToken&, gateway::Client&) override { return 0; }
  executor::AutoInstallOutcome AutoInstallRuntime(const platform::CancelToken&, gateway::Client&, const std::string&,
                                                  const std::vector<std::string>&) override {
    return {};
  }
  std::optional<executor::RuntimeChoice> ExecCapableAlternative(const platform::CancelToken&, gateway::Client&,
                                                                const std::string& cur,
                                                                const vocab::GrantedTiers& t,
                                                                const vocab::CommandPayload&) override {
    // The count adds up over calls, while `current` and `tiers` keep only the last call's
    // arguments.
    ++asked;
    current = cur;
    tiers = t;
    return alt;
  }
};

// Setting `noToolServer` makes the hand-over line carry its extra warning about the Tool Server.
executor::RuntimeChoice Alternative(std::string kind, bool noToolServer = false) {
  executor::RuntimeChoice c;
  c.kind = std::move(kind);
  c.no_tool_server = noToolServer;
  return c;
}

class DenialHandlingTest : public executor::testing::ExecutorTest {
 protected:
  // Takes its id from ClaimedTask, so that what the handler files can be found again in the
  // gateway's log. The state defaults to failed; a test of acceptance has to pass "done".
  executor::DenialRun Run(const std::string& text, std::vector<executor::RuntimeDenial> denials,
                          std::map<std::string, bool> effective, std::string state = "failed") {
    executor::DenialRun r;
    r.memory = &memory;
    r.kind = "claude";
    r.task.id = ClaimedTask(text);
    r.task.text = text;
    r.perms.effective = std::move(effective);
    r.state = std::move(state);
    r.denials = std::move(denials);
    return r;
  }
  // Each run points to this object through `r.memory`, so it has to outlive them; as a fixture
  // member it does.
  fakes::FakeServices memory;
  executor::DenialOutcome Handle(const executor::DenialRun& r) {
    return HandlePermissionDenials(ctx, *client, &sched, cfg, printer, r);
  }
  // An unknown task or a missing key gives an empty array, so `empty()` reads as nothing filed.
  // The key must therefore be spelt as the gateway logs it, or a check for emptiness proves
  // nothing.
  fakes::Json Log(const executor::DenialRun& r, const char* key) {
    auto log = gw.TaskLog(executor::testing::kWs, r.task.id);
    if (!log || !log->contains(key)) return fakes::Json::array();
    return (*log)[key];
  }

  AltScheduler sched;
};

// Five refusals shrink to two needs: the three `npm test` forms share exec, `WebFetch` gets web
// from its tool name, and `FancyNewTool` drops out. `WebFetch` is first in the input but second in
// the result, which shows the order comes from the tier.
TEST(NeedsFromDeniedTest, OneNeedPerTierInTierOrderLongestEvidence) {
  const std::vector<DeniedCommand> denied = {
      {"WebFetch", "", ""},
      {"Bash", "npm test", "blocked by rule"},
      {"Bash", "npm test -- --runInBand", ""},
      {"FancyNewTool", "", "no tier known"},
      {"Bash", "npm test", "again"},
  };
  const auto needs = NeedsFromDenied(denied);
  ASSERT_EQ(needs.size(), 2u);
  EXPECT_EQ(needs[0].perm.str(), "exec");
  EXPECT_EQ(needs[0].evidence, "npm test -- --runInBand");
  // The longest command came with an empty reason, so the default wording appears and "blocked by
  // rule" went away with the need it replaced.
  EXPECT_THAT(needs[0].why, StartsWith("执行期 Runtime 要求人工批准：`npm test -- --runInBand`，属于「"));
  EXPECT_EQ(needs[1].perm.str(), "web");
  EXPECT_EQ(needs[1].klass.str(), "unknown");
  EXPECT_EQ(needs[1].evidence, "WebFetch");
  EXPECT_THAT(needs[1].why, HasSubstr("Runtime 想用 `WebFetch` 工具"));
}

TEST_F(DenialHandlingTest, FinishedRunWithUnattributedNoiseIsAccepted) {
  // Neither refusal has a command and the task asks for a summary only, so they are noise even
  // though nothing changed. With exec and read held, no tier is missing either.
  auto r = Run("总结一下这个项目的结构", {{"Bash", "", "denied"}, {"Grep", "", ""}}, {{"exec", true}, {"read", true}},
               "done");
  EXPECT_EQ(Handle(r), executor::DenialOutcome::kAccepted);
  EXPECT_THAT(Output(), HasSubstr("历史噪音"));
  EXPECT_TRUE(Log(r, "permission_requests").empty());
  EXPECT_TRUE(Log(r, "results").empty());
  EXPECT_TRUE(Log(r, "releases").empty());
  EXPECT_EQ(sched.asked, 0);
}

TEST_F(DenialHandlingTest, FinishedRunThatChangedFilesStandsDespiteADangerRefusal) {
  auto r = Run("清理一下 build 目录然后重新生成 README.md", {{"Bash", "rm -rf build", ""}}, {{"write", true}}, "done");
  // This flag alone makes the refusal noise. Without it the named command would count, and the run
  // would end as DENIED.
  r.changed = true;
  EXPECT_EQ(Handle(r), executor::DenialOutcome::kAccepted);
  const std::string o = Output();
  const auto never = o.find("只能在这台机器上显式授予");
  const auto accepted = o.find("✓ 这一趟已经跑完，且没有缺任何权限档");
  ASSERT_NE(never, std::string::npos);
  ASSERT_NE(accepted, std::string::npos);
  // The order shows that the warning about the local-only tier is still printed before the run is
  // accepted.
  EXPECT_LT(never, accepted);
  EXPECT_TRUE(Log(r, "results").empty());
}

TEST_F(DenialHandlingTest, DangerOnAnUnfinishedRunIsDeniedWithoutCardOrSwitch) {
  // An alternative is on offer, so `asked` staying at 0 means the switch was ruled out and not
  // merely impossible.
  sched.alt = Alternative("codex");
  auto r = Run("把 /srv/data 删掉", {{"Bash", "rm -rf /srv/data", "deny rule"}}, {{"exec", true}, {"write", true}});
  EXPECT_EQ(Handle(r), executor::DenialOutcome::kHandled);
  auto results = Log(r, "results");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "failed");
  const std::string err = results[0]["error"];
  // The path lies outside the workspace as well, yet the wording is that of Denied: the scope
  // check leaves danger tiers alone.
  EXPECT_THAT(err, StartsWith("DENIED: claude 已经按边界拒绝了 `rm -rf /srv/data`（"));
  EXPECT_THAT(err, HasSubstr("\n下一步："));
  EXPECT_THAT(err, HasSubstr("`vantrel approval`"));
  EXPECT_EQ(results[0]["ran_runtime"], "claude");
  EXPECT_TRUE(Log(r, "permission_requests").empty());
  EXPECT_TRUE(Log(r, "releases").empty());
  EXPECT_EQ(sched.asked, 0);
  EXPECT_THAT(Output(), HasSubstr("⛔︎"));
}

TEST_F(DenialHandlingTest, BuildRefusalFilesOneCardForExecThenWrite) {
  // Holding only read, the run lacks exec, and the write that goes with it must join the same card
  // instead of a second one.
  auto r = Run("跑一下测试", {{"Bash", "npm test", ""}}, {{"read", true}});
  // Makes Card add its note on earlier grants, which the loop below expects on both needs, the
  // entailed write included.
  r.perms.task_only = {"read"};
  EXPECT_EQ(Handle(r), executor::DenialOutcome::kHandled);
  auto reqs = Log(r, "permission_requests");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& needs = reqs[0]["needs"];
  ASSERT_EQ(needs.size(), 2u);
  EXPECT_EQ(needs[0]["perm"], "exec");
  EXPECT_EQ(needs[1]["perm"], "write");
  for (const auto& n : needs) {
    const std::string why = n["why"];
    EXPECT_THAT(why, HasSubstr("npm test"));
    EXPECT_THAT(why, HasSubstr("继续有效 —— 这张是接着跑才发现还缺的档，不是重复问"));
  }
  EXPECT_TRUE(Log(r, "results").empty());
  EXPECT_TRUE(Log(r, "releases").empty());
  EXPECT_THAT(Output(), HasSubstr("已经在你的手机/Desktop 上挂了一张卡"));
}

// A refusal of a tier already granted (the Runtime's own rules refused it):
// the task goes to another Runtime when one can enforce exec, else it fails.
TEST_F(DenialHandlingTest, GrantedTierRefusalSwitchesOrFails) {
  for (bool withAlt : {true, false}) {
    SCOPED_TRACE(withAlt ? "with alternative" : "without");
    // Clears what the first pass recorded; otherwise `asked` would be 2 in the second.
    sched = AltScheduler();
    // The second argument also brings out the Tool Server warning checked below.
    if (withAlt) sched.alt = Alternative("codex", true);
    auto r = Run("跑一下测试", {{"Bash", "npm test", "rule"}}, {{"exec", true}, {"write", true}});
    EXPECT_EQ(Handle(r), executor::DenialOutcome::kHandled);
    EXPECT_EQ(sched.asked, 1);
    EXPECT_EQ(sched.current, "claude");
    // The scheduler has to be given the tiers the run holds, as it looks for a Runtime that can
    // use them.
    EXPECT_TRUE(vocab::IsGranted(sched.tiers, "exec"));
    EXPECT_TRUE(Log(r, "permission_requests").empty());
    if (withAlt) {
      auto rel = Log(r, "releases");
      ASSERT_EQ(rel.size(), 1u);
      EXPECT_EQ(rel[0]["release_kind"], "runtime_switch");
      EXPECT_EQ(rel[0]["reason"], "exec_denied_switch: claude 拒绝了 `npm test`");
      EXPECT_EQ(rel[0]["ran_runtime"], "claude");
      EXPECT_THAT(std::string(rel[0]["reason_for_model"]), HasSubstr("不要再去申请这一档权限"));
      EXPECT_TRUE(Log(r, "results").empty());
      EXPECT_THAT(Output(), HasSubstr("候选里没有一家接得上内建 Tool Server"));
    } else {
      auto res = Log(r, "results");
      ASSERT_EQ(res.size(), 1u);
      EXPECT_EQ(res[0]["error"], "claude 在执行期拒绝了以下命令，非交互模式无法授权：`npm test`");
      EXPECT_TRUE(Log(r, "releases").empty());
    }
  }
}

TEST_F(DenialHandlingTest, CardTurnedDownWith409FallsThroughToHandOver) {
  sched.alt = Alternative("codex");
  // The run is done, but the missing exec tier rules out acceptance, so it still gets as far as
  // the card.
  auto r = Run("跑一下测试", {{"Bash", "npm test", ""}}, {{"read", true}}, "done");
  // The 409 means that no card was filed. Card returns false for it, and the offered alternative
  // then takes the task.
  gw.Script("POST", WsPath("/commands/" + r.task.id + "/permissions/request"),
            {fakes::Answer::Error(409, "already carded")});
  EXPECT_EQ(Handle(r), executor::DenialOutcome::kHandled);
  EXPECT_EQ(Log(r, "releases").size(), 1u);
  EXPECT_TRUE(Log(r, "results").empty());
}

// A refusal of a write that leaves the workspace asks for no tier: with
// every tier granted it still would not run. Beside an ordinary refusal the
// card asks only for what the ordinary one needs.
TEST_F(DenialHandlingTest, ARefusalOutsideTheWorkspaceAsksForNoTier) {
  sched.alt = Alternative("codex");
  // Another project, and the folder beside a workspace that lies in a
  // temporary tree (as this one does).
  for (const std::string outside : {"echo x > /opt/another-project/outside.txt", "echo x > ../outside.txt"}) {
    SCOPED_TRACE(outside);
    // Holding only read, the run lacks the tier for this write too. Still no card may appear,
    // because an outside command does not enter the needs.
    auto r = Run("看看这个项目", {{"Bash", outside, "plan mode"}}, {{"read", true}});
    EXPECT_EQ(Handle(r), executor::DenialOutcome::kHandled);
    EXPECT_TRUE(Log(r, "permission_requests").empty()) << Output();
    EXPECT_TRUE(Log(r, "releases").empty());
    EXPECT_EQ(sched.asked, 0);
    auto results = Log(r, "results");
    ASSERT_EQ(results.size(), 1u) << Output();
    const std::string err = results[0]["error"];
    // This wording belongs to OutOfScope and tells the ending apart from the DENIED of a tier that
    // is never granted remotely.
    EXPECT_THAT(err, StartsWith("DENIED: claude 拒绝的 `" + outside + "` 指向本任务工作区之外"));
    EXPECT_THAT(Output(), HasSubstr("⛔︎ 被拒的命令指向本工作区之外（`" + outside + "`）"));
  }
  const std::string outside = "echo x > /opt/another-project/outside.txt";

  // Here the outside refusal must not end the task, since the other one can still be helped by a
  // card.
  auto mixed = Run("跑一下测试", {{"Bash", outside, ""}, {"Bash", "npm test", ""}}, {{"read", true}});
  EXPECT_EQ(Handle(mixed), executor::DenialOutcome::kHandled);
  auto reqs = Log(mixed, "permission_requests");
  ASSERT_EQ(reqs.size(), 1u) << Output();
  for (const auto& n : reqs[0]["needs"]) {
    // Holds for every need on the card, the entailed write included. Had the outside command
    // entered the needs, it would show up here as evidence.
    EXPECT_EQ(std::string(n["evidence"]), "npm test") << reqs.dump();
  }
}

}  // namespace
}  // namespace enforce
