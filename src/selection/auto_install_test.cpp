#include "selection/auto_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/agent_path.h"
#include "platform/process.h"

namespace selection {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Recipes as the provisioning catalogue gives them, an install log, the
// gateway's permissions and card answers.
struct Fake {
  std::map<std::string, RuntimeInstallRecipe> recipes = {
      {"claude", {"@anthropic-ai/claude-code", {"claude"}, true, "官方包。"}},
      {"codex", {"@openai/codex", {"codex"}, true, "官方包。"}},
      {"kimi", {"", {}, false, "没有 npm 包；要用它的安装脚本。第二句"}},
      {"qwen", {"@qwen-code/qwen-code", {"qwen"}, false, "装得上；但要先登录"}}};
  std::set<std::string> onPath;
  gateway::DevicePerms perms;
  bool permsFail = false;
  base::Result<bool> cardAnswer = true;
  std::vector<std::string> installed, printed, cards;
  InstallResult installResult{true, {}, "npm 装好了"};

  AutoInstallServices Services() {
    AutoInstallServices s;
    s.recipe = [this](std::string_view k) -> std::optional<RuntimeInstallRecipe> {
      auto it = recipes.find(std::string(k));
      if (it == recipes.end()) return std::nullopt;
      return it->second;
    };
    s.installNeeds = [](const std::string& kind, const vocab::GrantedTiers& eff) {
      std::vector<vocab::CapabilityNeed> out;
      for (const char* t : {"exec", "web"}) {
        if (vocab::IsGranted(eff, t)) continue;
        vocab::CapabilityNeed n;
        n.perm = t;
        n.why = "install " + kind;
        out.push_back(n);
      }
      return out;
    };
    s.install = [this](const std::string& kind, const vocab::GrantedTiers&) {
      installed.push_back(kind);
      return installResult;
    };
    s.onPath = [this](const std::string& n) { return onPath.contains(n); };
    s.npmGlobalBin = [] { return std::string(); };
    s.permissions = [this](const platform::CancelToken&, gateway::Client&, const std::string&) {
      gateway::PermsResult r;
      r.perms = perms;
      if (permsFail) r.error = base::Error::New("gateway down");
      return r;
    };
    s.requestPermissions = [this](const platform::CancelToken&, gateway::Client&, const std::string& task,
                                  const std::vector<vocab::CapabilityNeed>& needs) {
      for (const auto& n : needs) cards.push_back(task + ":" + n.perm.str());
      return cardAnswer;
    };
    s.print = [this](const std::string& l) { printed.push_back(l); };
    return s;
  }
};

struct AutoInstallTest : ::testing::Test {
  front::Config cfg;
  std::unique_ptr<gateway::Client> client;
  Fake f;
  void SetUp() override {
    cfg.api = "http://127.0.0.1:9";
    cfg.ws = "ws1";
    client = std::make_unique<gateway::Client>(cfg);
  }
};

TEST(FirstSentenceTest, Table) {
  EXPECT_EQ(FirstSentence("abc。def"), "abc。");
  EXPECT_EQ(FirstSentence(" 前半；后半 "), "前半。");
  EXPECT_EQ(FirstSentence("。only"), "。only") << "a mark at the first byte falls through to the length rule";
  EXPECT_EQ(FirstSentence(std::string(161, 'x')), std::string(160, 'x') + "…");
}

TEST_F(AutoInstallTest, CandidatesAndStances) {
  AutoInstallServices s = f.Services();
  EXPECT_THAT(RuntimeAutoInstallCandidates({"Claude", "claude", "codex", "kimi"}, s), ElementsAre("claude", "codex"));
  EXPECT_EQ(RuntimeInstallStanceLine({"kimi", "qwen", "no-such", "claude"}, s),
            "kimi：说不出装法 —— 没有 npm 包；要用它的安装脚本。；qwen：装得上但不替你自动装 —— 装得上。；no-such：这一家在安装目录里没有表态");
  auto [o, replan] = AutoInstallRuntime({}, client.get(), "t1", {"kimi"}, s);
  EXPECT_FALSE(replan);
  EXPECT_EQ(o.Kind, "");
  EXPECT_THAT(o.Note, StartsWith("（这条任务的候选里没有一家是我们说得出装法的：kimi："));
}

TEST_F(AutoInstallTest, AlreadyInstalledAsksNothing) {
  f.onPath = {"claude", "codex"};
  f.permsFail = true;  // would show in the note if it were asked
  auto [o, replan] = AutoInstallRuntime({}, client.get(), "t1", {"claude", "codex"}, f.Services());
  EXPECT_FALSE(replan);
  EXPECT_EQ(o.Note, "（候选里说得出装法的那几家（claude / codex）在这台机器上都**已经装着**了 —— 用不了的原因不是「没装」，自动安装帮不上忙）");
}

TEST_F(AutoInstallTest, MissingTiersFileACard) {
  f.perms.effective = {{"exec", true}};
  auto [o, replan] = AutoInstallRuntime({}, client.get(), "t1", {"claude"}, f.Services());
  EXPECT_FALSE(replan);
  EXPECT_EQ(o.Kind, "claude");
  EXPECT_TRUE(o.CardRaised);
  EXPECT_THAT(o.Note, StartsWith("（可以替你装 claude —— 会执行 \"npm install -g @anthropic-ai/claude-code\"。这台设备还没批 web（访问互联网））。**已经在你的手机"));
  EXPECT_THAT(f.cards, ElementsAre("t1:web"));
  EXPECT_TRUE(f.installed.empty());

  // A declined card leaves the note; no task id files no card.
  f.cardAnswer = false;
  auto [declined, r2] = AutoInstallRuntime({}, client.get(), "t1", {"claude"}, f.Services());
  EXPECT_FALSE(declined.CardRaised);
  EXPECT_THAT(declined.Note, ::testing::EndsWith("这台设备还没批 web（访问互联网））"));
  f.cards.clear();
  auto [noTask, r3] = AutoInstallRuntime({}, client.get(), "", {"claude"}, f.Services());
  EXPECT_FALSE(noTask.CardRaised);
  EXPECT_TRUE(f.cards.empty());
  f.cardAnswer = base::Error::New("503");
  auto [failed, r4] = AutoInstallRuntime({}, client.get(), "t1", {"claude"}, f.Services());
  EXPECT_THAT(failed.Note, ::testing::EndsWith("；授权卡挂失败：503"));

  f.permsFail = true;
  auto [unread, r5] = AutoInstallRuntime({}, client.get(), "t1", {"claude"}, f.Services());
  EXPECT_EQ(unread.Note, "（本来想替你装 claude（npm install -g @anthropic-ai/claude-code），但这一趟取不到权限，没敢装：gateway down）");
}

TEST_F(AutoInstallTest, GrantedInstallsAndPutsNpmFolderOnTheAgentPath) {
  platform::ResetAgentPathForTests();
  const std::string npmBin = (std::filesystem::temp_directory_path() / ("vt-npm-bin-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(npmBin);
  f.perms.effective = {{"exec", true}, {"web", true}};
  AutoInstallServices s = f.Services();
  s.npmGlobalBin = [&] { return npmBin; };
  const char* before = std::getenv("PATH");
  const std::string pathBefore = before ? before : "";
  auto [o, replan] = AutoInstallRuntime({}, client.get(), "t1", {"codex", "claude"}, s);
  EXPECT_TRUE(replan);
  EXPECT_TRUE(o.Installed);
  EXPECT_EQ(o.Kind, "codex");
  EXPECT_EQ(o.Note, "（本机一家都跑不了，已经替你装上 codex：npm 装好了）");
  EXPECT_THAT(f.printed, ElementsAre("  🔧 把 npm 全局 bin 目录补进执行体 PATH：" + npmBin + "\n",
                                     "  🔧 本机一家 Runtime 都跑不了 —— 替你装 codex：npm install -g @openai/codex\n"));
  EXPECT_EQ(std::string(std::getenv("PATH") ? std::getenv("PATH") : ""), pathBefore)
      << "the process environment is never changed";
  EXPECT_THAT(platform::AgentPathPrefixes(), ElementsAre(npmBin));
  bool seen = false;
  for (const auto& e : platform::Environ()) seen = seen || e.rfind("PATH=" + npmBin + ":", 0) == 0;
  EXPECT_TRUE(seen) << "children get the folder in front of PATH";
  EXPECT_EQ(EnsureNpmGlobalBinOnPath(s), "") << "added once";

  f.installResult = {false, {}, " "};
  f.printed.clear();
  auto [fail, r2] = AutoInstallRuntime({}, client.get(), "t1", {"codex"}, f.Services());
  EXPECT_EQ(fail.Note, "（试着替你装 codex，没成：没有可用的安装方式）");
  f.installResult = {false, base::Error::New("npm ERR! 404"), ""};
  auto [err, r3] = AutoInstallRuntime({}, client.get(), "t1", {"codex"}, f.Services());
  EXPECT_EQ(err.Note, "（试着替你装 codex，没成：npm ERR! 404）");
  platform::ResetAgentPathForTests();
  std::filesystem::remove_all(npmBin);
}

}  // namespace
}  // namespace selection
