/*
 * Checks the login verdicts of the built-in kinds against a made-up machine: a temporary home
 * folder, a map in place of the environment and small shell scripts as the Runtime programs. Most
 * cases set up evidence, call the fixture's Probe and compare the state, and often the exact
 * Source sentence, so a changed wording fails here as well. The cases on scrubbing and shared runs
 * call ProbeAuthState with their own ProbeEnv. The helpers for JSON keys, quoting and home paths
 * are tested on their own at the end.
 */
#include "runtimes/login_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "runtimes/probe_fixture.h"

namespace runtimes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the real user's variables and home folder out of the verdicts; a test changes `vars` or
// the home files and then probes.
class LoginStateTest : public ::testing::Test {
 protected:
  testing::ProbeFixture fx;
  std::map<std::string, EnvLookupResult> vars;

  ProbeEnv Env() {
    ProbeEnv e;
    e.home = fx.home();
    // Captures the fixture, so later changes to `vars` are seen, and the ProbeEnv must not outlive
    // the test.
    e.lookup = [this](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? EnvLookupResult{} : it->second;
    };
    e.childEnv = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    e.wrap = ProbeWrap::Unconfined();
    return e;
  }
  // With `bin` left empty the status command is skipped, so the verdict comes from variables,
  // files or the fallback alone.
  AuthReport Probe(std::string_view kind, const std::string& bin = {}, bool installed = true) {
    return ProbeAuth(platform::CancelToken(), bin, installed, BuiltinAuthProbe(kind), Env());
  }
};

TEST_F(LoginStateTest, StatusCommandVerdicts) {
  // The fake answers only the declared subcommand; anything else would be
  // read as unrecognised output.
  vars["OPENAI_API_KEY"] = {"   ", "process"};  // blank counts as absent
  std::string codex = fx.Program(
      "codex", "if [ \"$1 $2\" = \"login status\" ]; then echo 'Error: Not logged in'; else echo usage; fi");
  // The blank variable must not end the search as "ok"; only then is the command run and its "Not
  // logged in" found.
  AuthReport r = Probe("codex", codex);
  EXPECT_EQ(r.State, "login_required");
  EXPECT_EQ(r.Probe, "codex login status");
  EXPECT_EQ(r.Source, "实跑 `codex login status`，输出里出现 「Not logged in」");
  EXPECT_EQ(r.Login, (std::vector<std::string>{"codex", "login"}));

  struct Case {
    std::string output;
    std::string state;
  } cases[] = {
      {"0 credentials", "credentials_required"},
      {"anthropic  api\nopenai  api\ngroq  api\n3 credentials", "ok"},
      {"something else entirely", "unknown"},
  };
  // Each round writes the program anew under the same name and expects its own answer, so a run
  // kept from the round before must not be reused.
  for (const auto& c : cases) {
    std::string opencode =
        fx.Program("opencode", "[ \"$1 $2\" = \"auth list\" ] && printf '%s\\n' '" + c.output + "'");
    AuthReport o = Probe("opencode", opencode);
    EXPECT_EQ(o.State, c.state) << c.output;
    EXPECT_EQ(o.Probe, "opencode auth list");
    if (c.state == "ok") {
      EXPECT_TRUE(o.Login.empty());
    } else {
      EXPECT_EQ(o.Login, (std::vector<std::string>{"opencode", "auth", "login"}));
    }
  }
}

TEST_F(LoginStateTest, StatusCommandSeesNoAgentSecrets) {
  std::string out = fx.dir() + "/env.txt";
  // The script dumps the environment it was given, which shows what the child really received; its
  // printed answer does not matter here.
  std::string opencode = fx.Program("opencode", "env > '" + out + "'; echo '0 credentials'");
  ProbeEnv e = Env();
  e.childEnv = std::vector<std::string>{"PATH=/usr/bin:/bin", "MARROWBAY_TOKEN=secret-token",
                                        "MARROWBAY_WS=ws-123", "marrowbay_api=http://gw",
                                        "MARROWBAY_TOOL_TASK=t1", "OTHER=1"};
  ProbeAuthState(platform::CancelToken(), opencode, true, BuiltinAuthProbe("opencode"), e);
  std::string env = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Looks for the values, so a renamed variable would be caught too. The lower-case name must go
  // as well, while the task variable and unrelated ones must stay.
  EXPECT_THAT(env, Not(HasSubstr("secret-token")));
  EXPECT_THAT(env, Not(HasSubstr("ws-123")));
  EXPECT_THAT(env, Not(HasSubstr("http://gw")));
  EXPECT_THAT(env, HasSubstr("MARROWBAY_TOOL_TASK=t1"));
  EXPECT_THAT(env, HasSubstr("OTHER=1"));
}

TEST_F(LoginStateTest, TheStatusRunIsSharedByTheCallersOfAShortWhile) {
  // Each start of the script adds one line here, so the line count is the number of real runs.
  const std::string count = fx.dir() + "/runs.txt";
  std::string opencode = fx.Program("opencode", "echo run >> '" + count + "'; echo '0 credentials'");
  auto age = [&](const std::string& path) {  // a program installed a while ago
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  };
  auto runs = [&] {
    std::ifstream in(count);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  age(opencode);
  ProbeEnv e = Env();
  EXPECT_EQ(ProbeAuthState(platform::CancelToken(), opencode, true, BuiltinAuthProbe("opencode"), e).State,
            "credentials_required");
  EXPECT_EQ(ProbeAuthState(platform::CancelToken(), opencode, true, BuiltinAuthProbe("opencode"), e).State,
            "credentials_required");
  // Two equal questions, one start: the second answer came from the kept run.
  EXPECT_EQ(runs(), 1);

  // Another child environment is another question.
  e.childEnv->push_back("OPENCODE_CONFIG=/elsewhere");
  ProbeAuthState(platform::CancelToken(), opencode, true, BuiltinAuthProbe("opencode"), e);
  EXPECT_EQ(runs(), 2);

  // A program replaced meanwhile is asked again, and its new answer counts.
  fx.Program("opencode", "echo run >> '" + count + "'; echo '12 credentials'");
  // The new file is made to look old as well, so the change must be noticed without a fresh
  // modification time.
  age(opencode);
  EXPECT_EQ(ProbeAuthState(platform::CancelToken(), opencode, true, BuiltinAuthProbe("opencode"), e).State, "ok");
  EXPECT_EQ(runs(), 3);
}

TEST_F(LoginStateTest, EnvironmentEvidenceNamesWhereItWasFound) {
  vars["KIMI_API_KEY"] = {"sk-x", "user_env"};
  // The program does not exist, yet the verdict is "ok": the variable settles it before any
  // command would start.
  AuthReport r = Probe("kimi", "/nonexistent/kimi");
  EXPECT_EQ(r.State, "ok");
  EXPECT_EQ(r.Source, "环境变量 KIMI_API_KEY 非空（user_env，只看有没有，不读值）");
  // The report may name the variable but must never carry its value.
  EXPECT_THAT(r.Source, Not(HasSubstr("sk-x")));
}

// What a Runtime's own folders say is its word: it can write them from
// inside its boundary.
const std::string kRuntimeWrote =
    "——这份依据在 Runtime 自己写得动的地方（它在边界里也改得动），只说明它这么写着，不证明真登录了";

TEST_F(LoginStateTest, ClaudeTopLevelKeyOnly) {
  // The null value is deliberate: the key alone counts, unlike in the settings folder scan, where
  // null is passed over.
  fx.HomeFile(".claude.json", R"({"numStartups": 3, "oauthAccount": null})");
  AuthReport r = Probe("claude");
  EXPECT_EQ(r.State, "ok");
  EXPECT_EQ(r.Source, "配置文件 " + fx.home() + "/.claude.json 里有顶层键 oauthAccount（只看键是否存在，不读值）" +
                          kRuntimeWrote);
  EXPECT_TRUE(r.RuntimeWritable);

  // The same key one level deeper must not count, and with no program to ask the search ends
  // without a hit.
  fx.HomeFile(".claude.json", R"({"projects": {"oauthAccount": {"x": 1}}})");
  r = Probe("claude");
  EXPECT_EQ(r.State, "unknown");
  EXPECT_EQ(r.Source, "声明了探测手段但一条都没命中，状态问不出来（不猜）");
  EXPECT_EQ(r.Login, (std::vector<std::string>{"claude"}));
}

TEST_F(LoginStateTest, PastLoginFileAndFallback) {
  // No file and no program, so state and sentence both come from the declared fallback.
  AuthReport r = Probe("gemini");
  EXPECT_EQ(r.State, "login_required");
  EXPECT_EQ(r.Source, "~/.gemini/google_accounts.json 不在，这台机器上没登过 Google 账号。");
  EXPECT_EQ(r.LoginNote, "进去之后敲 /auth 换账号（这一版没有 auth 子命令，只能在 TUI 里换）");

  // The file now outranks the fallback, but it only proves a past login, so the state becomes
  // "unknown" and not "ok".
  fx.HomeFile(".gemini/google_accounts.json", R"({"active":"a@b"})");
  r = Probe("gemini");
  EXPECT_EQ(r.State, "unknown");
  EXPECT_EQ(r.Source, "凭据文件存在：" + fx.home() +
                          "/.gemini/google_accounts.json（说明登过；但这一版还接不接受这个账号，不花额度问不出来）");

  r = Probe("codebuddy");
  EXPECT_EQ(r.State, "unknown");
  EXPECT_EQ(r.Login, (std::vector<std::string>{"codebuddy"}));
  EXPECT_EQ(r.LoginNote, "进去之后敲 /login");
}

TEST_F(LoginStateTest, PlainFilesMustHaveContentOrBeFolders) {
  // A zero-byte file is not enough, while the folder made next counts although it is empty.
  fx.HomeFile(".gemini/antigravity/installation_id", "");
  EXPECT_NE(Probe("agy").State, "ok");
  std::filesystem::create_directories(fx.home() + "/.gemini/antigravity/brain");
  AuthReport r = Probe("agy");
  EXPECT_EQ(r.State, "ok");
  EXPECT_EQ(r.Source, "凭据文件存在：" + fx.home() + "/.gemini/antigravity/brain（只看存在，不读内容）" + kRuntimeWrote);
}

TEST_F(LoginStateTest, SettingsFolderScan) {
  fx.HomeFile(".qwen/a.json", R"({"theme": "dark", "model": ""})");
  fx.HomeFile(".qwen/b.txt", R"({"apiKey": "x"})");
  fx.HomeFile(".qwen/c.json", "not json");
  // No file gives a hit: "theme" is no hint, "model" is empty, b.txt has the wrong ending and
  // c.json does not parse. The state is then the declared fallback.
  EXPECT_EQ(Probe("qwen").State, "credentials_required");

  // The upper-case ending and the mixed-case key both have to match, and the sentence must show
  // them as they are written on disk.
  fx.HomeFile(".qwen/d.JSON", R"({"theme": "dark", "selectedAuthType": "openai"})");
  AuthReport r = Probe("qwen");
  EXPECT_EQ(r.State, "ok");
  EXPECT_EQ(r.Source, "配置文件 d.JSON 里有键 selectedAuthType（只看键名是否存在，不读值）" + kRuntimeWrote);
}

TEST_F(LoginStateTest, NotInstalledAndUndeclared) {
  // A program that is not installed gets no login advice, as there is nothing to run it with.
  AuthReport r = Probe("codex", "codex", false);
  EXPECT_EQ(r.State, "not_applicable");
  EXPECT_TRUE(r.Login.empty());

  // Not being installed is checked before the empty declaration, so the same kind gives two
  // different states.
  EXPECT_EQ(Probe("acp", "", false).State, "not_applicable");
  r = Probe("acp", "", true);
  EXPECT_EQ(r.State, "unknown");
  EXPECT_EQ(r.Source, "没有为这家声明任何不消耗额度的鉴权探测手段，状态问不出来（不猜）");
  EXPECT_TRUE(IsZeroAuthProbe(BuiltinAuthProbe("mcp")));
  EXPECT_FALSE(IsZeroAuthProbe(BuiltinAuthProbe("codebuddy")));
}

TEST(LoginStateHelpers, JsonTopLevelKey) {
  testing::ProbeFixture fx;
  struct Case {
    std::string json;
    bool found;
  } cases[] = {
      {R"({"a": [1, {"k": 2}], "k": null})", true},
      {R"({"k": )", true},  // the value is never read
      {R"({"a": {"k": 1}})", false},
      {R"([{"k": 1}])", false},
      {R"({"a": tru, "k": 1})", false},  // a broken value before the key
      {"", false},
  };
  // `{"k": ` is a hit because parsing stops at the key, before the missing value; with `tru` the
  // error comes first and "k" is never reached.
  for (const auto& c : cases) {
    std::string p = fx.HomeFile("f.json", c.json);
    EXPECT_EQ(JsonTopLevelKeyExists(p, "k"), c.found) << c.json;
  }
  EXPECT_FALSE(JsonTopLevelKeyExists(fx.dir() + "/missing.json", "k"));
}

TEST(LoginStateHelpers, QuoteNeedleCutsAt48CodePoints) {
  EXPECT_EQ(QuoteNeedle("Logged in"), "「Logged in」");
  std::string sixty(60, 'x');
  EXPECT_EQ(QuoteNeedle(sixty), "「" + std::string(48, 'x') + "…」");
  std::string cjk;
  // 50 characters of 3 bytes each: a cut by bytes would keep only 16 of them, so this pins the
  // count to code points.
  for (int i = 0; i < 50; ++i) cjk += "登";
  std::string cut;
  for (int i = 0; i < 48; ++i) cut += "登";
  EXPECT_EQ(QuoteNeedle(cjk), "「" + cut + "…」");
}

TEST(LoginStateHelpers, ExpandHomeOne) {
  EXPECT_EQ(ExpandHomeOne("~/.kimi/auth.json", "/h"), "/h/.kimi/auth.json");
  // Only "~/" stands for the home folder; "~x" names something else and stays as it is.
  EXPECT_EQ(ExpandHomeOne("~x/y", "/h"), "~x/y");
  EXPECT_EQ(ExpandHomeOne("/abs", "/h"), "/abs");
}

}  // namespace
}  // namespace runtimes
