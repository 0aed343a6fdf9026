/*
 * Runs the `env` words through RunEnv with replaced services: tool states come from a map,
 * installs are recorded instead of made, and employee lists and reports go to a scripted gateway.
 * A test sets the states, the configuration switch and the gateway's answers, calls Run, and then
 * checks the output, the recorded installs or the requests. The plan is built by the real planning
 * code, so the expected tools also depend on its base demands.
 */
#include "envcmd/env_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "provision/machine.h"
#include "provision/test_util.h"
#include "envcmd/test_gateway.h"

namespace envcmd {
namespace {

using ::testing::HasSubstr;
using provision::EnvStatus;

// Satisfied is true for the ready state alone; any other state, an available one included, gives
// an unsatisfied status.
EnvStatus Status(const std::string& name, const std::string& state, const std::string& why = "") {
  EnvStatus s;
  s.Name = name;
  s.State = state;
  s.Why = why;
  s.Satisfied = state == provision::kEnvReady;
  return s;
}

struct Env : ::testing::Test, testing::GatewayWorkspace {
  std::ostringstream out, err;
  front::Io io{out, err};
  EnvServices s;
  // Switches between a loaded configuration and a load error.
  bool configured = true;
  std::map<std::string, std::string> states;  // tool -> state; absent: ready
  // One inner list for each call of the installer, holding the tool names it was asked for. An
  // empty outer list proves that no install was requested.
  std::vector<std::vector<std::string>> installs;
  // Returned by the fake installer whatever it was asked for, so a test sets it to fit the names
  // it passes.
  std::vector<provision::BootstrapResult> results;
  provision::testing::TempDir tmp;
  // Declared after `tmp` because it is built from paths inside it; members are destroyed in
  // reverse order, so the fake machine goes before its directory.
  provision::ScopedMachine machine{provision::testing::FakeMachine(tmp / "bin", tmp / "home", tmp / "log")};

  void SetUp() override {
    ASSERT_FALSE(StartGateway());
    // The lambdas hold `this` and read the members when called, so a test can change `configured`,
    // `cfg` or `states` after SetUp and see the effect in its next Run.
    s.loadConfig = [this](front::Io&) -> base::Result<front::Config> {
      if (!configured) return base::Error::New("no config.json");
      return cfg;
    };
    s.probe = [this](std::string_view t) {
      auto it = states.find(std::string(t));
      return Status(std::string(t), it == states.end() ? provision::kEnvReady : it->second);
    };
    s.probeAll = [this] {
      std::vector<EnvStatus> all;
      // These five tools are the whole fake machine, so the counts in the tests add up to 5.
      for (const char* t : {"docker", "git", "go", "node", "python"}) all.push_back(s.probe(t));
      return all;
    };
    s.bootstrapAll = [this](const std::vector<provision::EnvironmentRequirement>& reqs, const provision::InstallGate&) {
      std::vector<std::string> names;
      for (const auto& r : reqs) names.push_back(r.Name);
      installs.push_back(names);
      return results;
    };
    s.platform = "linux";
  }
  void Employees(const base::Json& list, int times = 1) {
    std::vector<fakes::Answer> answers;
    for (int i = 0; i < times; ++i) answers.push_back(fakes::Answer::WithJson(200, base::Json{{"employees", list}}));
    gw.Script("GET", "/api/workspaces/ws1/employees", answers);
  }
  base::Error Run(std::vector<std::string> words) {
    // Clears both streams, so checks for empty output speak of the latest command alone.
    out.str("");
    err.str("");
    return RunEnv(words, io, s);
  }
};

TEST_F(Env, WordsAndUsage) {
  // The bare word list and `list` have to work without a configuration and print the same table.
  configured = false;
  ASSERT_FALSE(Run({}));
  const std::string plain = out.str();
  ASSERT_FALSE(Run({"list"}));
  EXPECT_EQ(out.str(), plain);
  ASSERT_FALSE(Run({"help"}));
  EXPECT_THAT(out.str(), HasSubstr(" env —— 开发环境探测与自举\n"));
  for (std::string w : {"statu", " "}) {
    base::Error e = Run({w});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "env: 未知子命令 \"" + w + "\"（可用：probe / bootstrap）");
  }
  // plan, report and a plain bootstrap need the workspace.
  for (std::vector<std::string> w : {std::vector<std::string>{"plan"}, {"report"}, {"bootstrap", "--json"}}) {
    // The --json beside bootstrap is a flag and not a tool name, so that form still needs the
    // workspace.
    base::Error e = Run(w);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), HasSubstr("读不到本机配置（no config.json）—— 这条命令要先知道这个工作区雇了谁。"));
  }
  // The configuration now loads but has no token, which reaches the second refusal, the one about
  // credentials.
  cfg.token.clear();
  configured = true;
  base::Error e = Run({"plan"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("本机还没有可用的工作区凭据"));
}

TEST_F(Env, ProbeDocument) {
  // Gives one system change, one fixable and one unrecognised state; git and python stay ready,
  // hence the counts 1, 1, 1 and 2.
  states = {{"docker", provision::kEnvRequiresSystemChange}, {"go", provision::kEnvBootstrappableUserspace},
            {"node", "ENV_SOMETHING_NEW"}};
  Employees(base::Json::array());
  // The unrecognised --verbose is ignored and does not spoil the document.
  ASSERT_FALSE(Run({"probe", "--json", "--verbose"}));
  auto doc = base::ParseJson(out.str());
  ASSERT_TRUE(doc.ok()) << out.str();
  EXPECT_EQ((*doc)["counts"], base::ParseJson(R"({"available":0,"blocked":0,"fixable":1,"ready":2,"system_change":1,"unknown":1})").value());
  std::map<std::string, base::Json> byName;
  for (const auto& t : (*doc)["tools"]) byName[t["name"]] = t;
  // go and python are the base tools every workspace demands; git is in no list.
  EXPECT_EQ(byName["go"]["required"], true);
  EXPECT_EQ(byName["python"]["required"], true);
  EXPECT_THAT(byName["python"]["required_why"].get<std::string>(), HasSubstr("已经能用了（ENV_READY）"));
  EXPECT_EQ(byName["docker"]["install_command"], SystemInstallCommand("docker"));
  EXPECT_FALSE(SystemInstallCommand("docker").empty());
  EXPECT_EQ(SystemInstallCommand("docker").find("| sh"), std::string::npos);
  // Without a workspace: no required members, the install command stays.
  configured = false;
  ASSERT_FALSE(Run({"probe", "--json"}));
  doc = base::ParseJson(out.str());
  ASSERT_TRUE(doc.ok());
  for (const auto& t : (*doc)["tools"]) EXPECT_FALSE(t.contains("required")) << t;
  // Index 0 is docker, because the fake probe lists it first.
  EXPECT_TRUE((*doc)["tools"][0].contains("install_command"));
  // The person's form.
  ASSERT_FALSE(Run({"probe"}));
  EXPECT_THAT(out.str(), HasSubstr("汇总：2 就绪 · 0 已有（自管/容器/远端）· 1 可自动装 · 1 需确认 · 0 不可用 · 1 档位认不出来"));
  EXPECT_THAT(out.str(), HasSubstr("env bootstrap` 自动补齐可装的那几项。\n"));
  // "docker" has 6 characters and is padded to 14, and one more blank separates the columns, which
  // makes the nine blanks here.
  EXPECT_THAT(out.str(), HasSubstr("  · docker         " + SystemInstallCommand("docker") + "\n"));
}

TEST_F(Env, PlanFromTheEmployeeList) {
  states = {{"go", provision::kEnvBootstrappableUserspace}};
  // The two template ids differ on purpose, to show which one is used. Two answers are queued
  // because the plan is made twice below.
  Employees(base::Json::array({base::Json{{"id", "e1"}, {"name", "小王"}, {"template", {{"id", "no-such-template"}}},
                                          {"template_id", "other"}}}),
            2);
  ASSERT_FALSE(Run({"plan", "--json"}));
  auto plan = base::ParseJson(out.str());
  ASSERT_TRUE(plan.ok()) << out.str();
  ASSERT_EQ((*plan)["auto_fix"].size(), 1u);
  EXPECT_EQ((*plan)["auto_fix"][0]["tool"], "go");
  // A section without tools is null in the plan's JSON, unlike the empty arrays of the report.
  EXPECT_TRUE((*plan)["needs_user"].is_null());
  bool unknownTemplate = false;
  // A template id that is not known appears among the excluded items in parentheses, which makes
  // the chosen id visible.
  for (const auto& x : (*plan)["excluded"]) unknownTemplate |= x["tool"] == "(no-such-template)";
  EXPECT_TRUE(unknownTemplate) << "template.id wins over template_id";
  ASSERT_FALSE(Run({"plan"}));
  EXPECT_THAT(out.str(), HasSubstr("── 会装（用户级，不需要管理员）（1）──\n  · go             [A_BASE] "));
  EXPECT_THAT(out.str(), HasSubstr("── 补不了（0）──\n  （没有）\n"));
  // The line appears when more than eight tools are excluded, so this also checks that the list is
  // cut.
  EXPECT_THAT(out.str(), ::testing::ContainsRegex("  …还有 [0-9]+ 条\n"));
  // An unreadable list is never an empty workspace.
  gw.Script("GET", "/api/workspaces/ws1/employees", {fakes::Answer::Error(403, "nope")});
  base::Error e = Run({"plan", "--json"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("读不到这个工作区雇了谁（"));
  // The failure leaves standard output empty, so a program does not take half a document for a
  // plan.
  EXPECT_EQ(out.str(), "");
}

TEST_F(Env, ReportPostsTheEvidence) {
  ASSERT_FALSE(Run({"report", "--json"}));
  auto doc = base::ParseJson(out.str());
  ASSERT_TRUE(doc.ok()) << out.str();
  EXPECT_EQ((*doc)["device_id"], "dev-1");
  EXPECT_EQ((*doc)["items"].size(), 5u);
  bool posted = false;
  for (const auto& r : gw.Requests()) {
    if (r.method == "POST" && r.path == "/api/workspaces/ws1/env/report") {
      posted = true;
      // Equal times show that the printed document and the posted one are the same report, not two
      // built one after the other.
      EXPECT_EQ(base::ParseJson(r.body).value()["reported_at"], (*doc)["reported_at"]);
    }
  }
  EXPECT_TRUE(posted);
  ASSERT_FALSE(Run({"report"}));
  EXPECT_THAT(out.str(), HasSubstr("已上报 5 条环境证据（设备 dev-1 · linux · "));
  // No states are set, so all five tools are ready and count as usable.
  EXPECT_THAT(out.str(), HasSubstr("  5 条现在就能用 · 0 条可用户级自动补齐 · 0 条其它\n"));
  gw.Script("POST", "/api/workspaces/ws1/env/report", {fakes::Answer::Error(500, "down")});
  base::Error e = Run({"report", "--json"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("上报环境证据失败："));
  EXPECT_EQ(out.str(), "");
}

TEST_F(Env, Bootstrap) {
  // An unknown name stops everything before any install.
  base::Error e = Run({"bootstrap", "git", "nosuch"});
  // git is a known name, yet it is not installed either: the names are all checked before the
  // installer is called.
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("注册表里没有 \"nosuch\"（工具链："));
  EXPECT_TRUE(installs.empty());
  // Named tools without a workspace; a failed install fails the command.
  configured = false;
  // One success and one failure together show that a single failed install fails the command and
  // that the message names just that tool.
  provision::BootstrapResult ok, bad;
  ok.Name = "git";
  ok.Success = true;
  bad.Name = "go";
  bad.Err = base::Error::New("下载失败");
  results = {ok, bad};
  e = Run({"install", "git", "go"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "有 1 条没装上：go");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0], (std::vector<std::string>{"git", "go"}));
  EXPECT_THAT(out.str(), ::testing::ContainsRegex("go +✗ 失败 +下载失败"));
  // The second probe is printed although the command fails.
  EXPECT_THAT(out.str(), HasSubstr("\n安装后重新探测：\n"));
  // The plan has nothing to fix at user level.
  configured = true;
  // Cleared so that the check below speaks of this run and not of the named install above.
  installs.clear();
  Employees(base::Json::array());
  ASSERT_FALSE(Run({"fix"}));
  EXPECT_THAT(out.str(), HasSubstr("没有需要自动补齐的东西。\n（已注册员工要的那几条都齐了；刻意不装的 "));
  EXPECT_TRUE(installs.empty());
  // The plan's auto_fix tools are installed.
  states = {{"go", provision::kEnvBootstrappableUserspace}};
  // With no results the command reports that everything is ready, while `installs` still records
  // what the plan asked for.
  results = {};
  Employees(base::Json::array());
  ASSERT_FALSE(Run({"bootstrap"}));
  EXPECT_THAT(out.str(), HasSubstr("   · go             [A_BASE] 需要它的是 [MarrowBay Base（机器级，与雇了谁无关）]\n"));
  EXPECT_THAT(out.str(), HasSubstr("所有工具链已就绪，无需安装。\n"));
  ASSERT_EQ(installs.size(), 1u);
  // Just go is requested: python is demanded as well but is ready, so it is not among the tools to
  // fix.
  EXPECT_EQ(installs[0], std::vector<std::string>{"go"});
}

}  // namespace
}  // namespace envcmd
