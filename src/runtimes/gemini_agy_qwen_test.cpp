/*
 * Checks the Gemini, Agy and Qwen adapters without starting any of the programs. Command lines,
 * parsed answers and failure texts are compared with fixed values, and lambdas in ToolChannelHooks
 * stand in for the tool channel. The Agy registration test needs HOME moved to a scratch directory
 * first, because the adapter looks for its configuration there. The Qwen tests place a fake or a
 * Claude adapter behind the Qwen one to see what is forwarded.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "runtimes/agy_adapter.h"
#include "runtimes/claude_adapter.h"
#include "runtimes/gemini_adapter.h"
#include "runtimes/qwen_adapter.h"

namespace runtimes {
namespace {

using Args = std::vector<std::string>;
namespace fs = std::filesystem;

TEST(GeminiAdapter, CommandLineAndEnvironment) {
  GeminiAdapter a;
  platform::CancelToken ctx;
  RunSpec spec;
  spec.Bin = "gemini";
  spec.Extra = {"-m", "pro"};
  spec.Resume = "s9";
  spec.Text = "fix it";
  auto c = a.Command(ctx, spec);
  EXPECT_EQ(c.args, (Args{"-m", "pro", "-o", "json", "--resume", "s9", "--prompt=fix it"}));
  ASSERT_TRUE(c.env.has_value());
  EXPECT_EQ(platform::EnvValue(*c.env, "GEMINI_CLI_TRUST_WORKSPACE"), "true");
  // The same spec without a session: the prompt must still come last, and its leading dashes must
  // stay inside the one argument.
  spec.Resume.clear();
  spec.Text = "--help me";
  EXPECT_EQ(a.Command(ctx, spec).args.back(), "--prompt=--help me");
  // The prompt travels as an argument, so the adapter must not offer the stdin capability as well.
  EXPECT_EQ(As<PromptStdinCapable>(a), nullptr);
}

TEST(GeminiAdapter, ParseAndExplain) {
  GeminiAdapter a;
  // The response is trimmed while the session id keeps its spaces. An error message fills in for
  // an empty response. With neither, or with a field of the wrong type, the raw output itself is
  // the answer.
  struct Case {
    std::string out;
    ParsedAnswer want;
  } cases[] = {
      {R"({"session_id":" s1 ","response":" hi "})", {"hi", " s1 "}},
      {R"({"response":"","error":{"type":"x","message":" denied "}})", {"denied", ""}},
      {R"({"response":"","warnings":["w"]})", {R"({"response":"","warnings":["w"]})", ""}},
      {"not json", {"not json", ""}},
      {R"({"response":3})", {R"({"response":3})", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(a.Parse(c.out), c.want) << c.out;
  // Only a telling fragment of each explanation is looked for, so the rest of the wording can
  // change freely.
  EXPECT_NE(a.ExplainFailure("Folder is not a trusted folder").find("未受信任"), std::string::npos);
  EXPECT_NE(a.ExplainFailure("IneligibleTierError").find("档位"), std::string::npos);
  EXPECT_EQ(a.ExplainFailure("ok"), "");
  // -y goes alone, while --prompt, -p and -i each take their value with them. --model is not owned
  // by the adapter, so it stays together with m.
  auto r = ScrubOwned({"-y", "--prompt", "x", "-p", "y", "--model", "m", "-i", "z"}, a.Owned());
  EXPECT_EQ(r.kept, (Args{"--model", "m"}));
}

TEST(GeminiAdapter, MCPThroughAHomeOfItsOwn) {
  GeminiAdapter a;
  // A default entry has no hooks, so there is nothing to make a home with.
  EXPECT_FALSE(a.MCPArgs("", {}).carried);
  ToolChannelHooks hooks;
  hooks.geminiIsolatedHome = [](const std::string&, const std::vector<std::string>&)
      -> base::Result<std::pair<std::string, std::function<void()>>> {
    return std::pair<std::string, std::function<void()>>{"/tmp/gemini-home", [] {}};
  };
  // The entry holds the address of hooks, so hooks must stay alive through the call.
  auto r = a.MCPArgs("", {"vantrel", {"tool-server"}, &hooks});
  EXPECT_TRUE(r.carried);
  EXPECT_TRUE(r.args.empty());
  EXPECT_EQ(r.env.at("GEMINI_CLI_HOME"), "/tmp/gemini-home");
  EXPECT_EQ(r.dirs, std::vector<std::string>{"/tmp/gemini-home"}) << "the boundary must let the program reach its home";
  EXPECT_TRUE(static_cast<bool>(r.cleanup));
  hooks.geminiIsolatedHome = [](const std::string&, const std::vector<std::string>&)
      -> base::Result<std::pair<std::string, std::function<void()>>> { return base::Error::New("disk full"); };
  // A failing hook must leave the result empty, not half filled with a home that does not exist.
  auto failed = a.MCPArgs("", {"vantrel", {}, &hooks});
  EXPECT_FALSE(failed.carried);
  EXPECT_TRUE(failed.env.empty());
}

TEST(AgyAdapter, CommandLines) {
  AgyAdapter a;
  platform::CancelToken ctx;
  RunSpec spec;
  spec.Bin = "agy";
  spec.Dir = "D";
  // The program is given one minute more than the run's own limit, so 30 minutes is passed as
  // 31m0s.
  spec.Timeout = std::chrono::minutes(30);
  EXPECT_EQ(a.Command(ctx, spec).args,
            (Args{"--output-format", "json", "--add-dir", "D", "--print-timeout", "31m0s"}));
  // Each limit gains the same minute, and the carry must come out right: 1h59m30s becomes 2h0m30s.
  // Zero minutes are still written after hours, and 1500 ms turns into the fraction in 1m1.5s.
  struct Case {
    std::chrono::nanoseconds limit;
    const char* want;
  } limits[] = {
      {std::chrono::hours(2), "2h1m0s"},
      {std::chrono::hours(1) + std::chrono::minutes(59) + std::chrono::seconds(30), "2h0m30s"},
      {std::chrono::seconds(30), "1m30s"},
      {std::chrono::milliseconds(1500), "1m1.5s"},
  };
  for (const auto& l : limits) {
    spec.Timeout = l.limit;
    auto args = a.Command(ctx, spec).args;
    // The timeout is the last argument only while Resume is empty, because --conversation would
    // follow it.
    EXPECT_EQ(args.back(), l.want);
  }
  // A zero timeout and an empty directory must drop their flags altogether, not pass 1m0s or an
  // empty path.
  spec.Timeout = {};
  spec.Dir.clear();
  spec.Resume = "conv-1";
  spec.Extra = {"--model", "x"};
  EXPECT_EQ(a.Command(ctx, spec).args, (Args{"--model", "x", "--output-format", "json", "--conversation", "conv-1"}));
  EXPECT_TRUE(a.PromptOnStdin());
  // --continue and -c stand alone, while --conversation takes the value "old" with it.
  auto r = ScrubOwned({"--continue", "-c", "--conversation", "old", "--keep"}, a.Owned());
  EXPECT_EQ(r.kept, Args{"--keep"});
}

TEST(AgyAdapter, ParseAndExplain) {
  AgyAdapter a;
  // With no text at all, a WAITING status becomes a sentence naming it, while SUCCESS gives an
  // empty answer and keeps the session id. An error text is preferred to a sentence about the
  // FAILED status, and output that is not JSON passes through unchanged.
  struct Case {
    std::string out;
    ParsedAnswer want;
  } cases[] = {
      {R"({"status":"WAITING"})", {"AGY 结束于状态 WAITING，没有给出任何文字结论", ""}},
      {R"({"status":"SUCCESS","conversation_id":"c1"})", {"", "c1"}},
      {R"({"response":" done ","conversation_id":"c2"})", {"done", "c2"}},
      {R"({"error":" bad model ","status":"FAILED"})", {"bad model", ""}},
      {"plain", {"plain", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(a.Parse(c.out), c.want) << c.out;
  // This text matches both the approval phrase and the WAITING status; the explanation about
  // automatic refusal must not be lost to the other one.
  std::string both = a.ExplainFailure("headless mode cannot prompt for approval; status=WAITING");
  EXPECT_NE(both.find("自动拒绝"), std::string::npos);
  EXPECT_NE(a.ExplainFailure("status WAITING").find("WAITING"), std::string::npos);
  EXPECT_NE(a.ExplainFailure("error: model not found").find("agy models"), std::string::npos);
  EXPECT_EQ(a.ExplainFailure("fine"), "");
  auto comb = a.CombinedPermArgs(false, false);
  EXPECT_EQ(comb.args, Args{"--dangerously-skip-permissions"});
  EXPECT_EQ(ExecArgsFor(a, true).enforceable, false);
}

// Points HOME at a scratch directory for each test and puts the old value back afterwards, so
// later tests in the process see the real one. The environment belongs to the whole process, so
// nothing else may rely on HOME while such a test runs.
class HomeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv runs, because the pointer from getenv may not survive a
    // change to the variable.
    const char* old = std::getenv("HOME");
    old_home_ = old ? old : "";
    had_home_ = old != nullptr;
    // The process id keeps test processes that run at the same time out of each other's directory.
    home_ = fs::temp_directory_path() / ("agy-home-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (had_home_) {
      ::setenv("HOME", old_home_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    fs::remove_all(home_);
  }
  fs::path home_;
  std::string old_home_;
  // Tells an unset HOME from an empty one, which old_home_ alone cannot, so TearDown knows whether
  // to restore or unset it.
  bool had_home_ = false;
};

// One adapter object goes from not carried to carried as the file changes, so MCPArgs has to look
// at the file on each call and must not keep an earlier verdict.
TEST_F(HomeDir, AgyMCPOnlyWhenRegisteredLastingly) {
  AgyAdapter a;
  EXPECT_EQ(a.PersistentMCPRegistrationPath(), (home_ / ".gemini/config/mcp_config.json").string());
  // The system is a parameter, so Windows separators can be checked on any host. An empty home
  // must give an empty path, not one relative to the current directory.
  EXPECT_EQ(AgyMCPConfigPath("C:\\Users\\ada", platform::Os::kWindows),
            "C:\\Users\\ada\\.gemini\\config\\mcp_config.json");
  EXPECT_EQ(AgyMCPConfigPath("", platform::Os::kLinux), "");
  ToolChannelHooks hooks;
  std::vector<std::string> seen;
  // Records the arguments it receives, so that the end of the test can check what the adapter
  // passed on.
  hooks.toolServerParamsEnv = [&](const std::vector<std::string>& args)
      -> base::Result<std::map<std::string, std::string>> {
    seen = args;
    return std::map<std::string, std::string>{{"MARROWBAY_TOOL_WORKSPACE", "/w"}};
  };
  MarrowbayMCPEntry entry{"vantrel", {"tool-server", "--workspace", "/w"}, &hooks};
  EXPECT_FALSE(a.MCPArgs("", entry).carried);  // no file yet

  fs::create_directories(home_ / ".gemini/config");
  // Present but not a usable registration: no tool channel for the run.
  for (const char* body : {R"({"mcpServers":{"other":{}}})", R"({"mcpServers":{"marrowbay":null}})",
                           R"({"mcpServers":{"marrowbay":{"command":"  "}}})", R"({"mcpServers":{"marrowbay":{}}})",
                           R"({"mcpServers":{"marrowbay":{"command":7}}})"}) {
    // The temporary stream truncates the file on opening and closes it at the end of the
    // statement, so MCPArgs reads exactly this body with nothing left from the row before.
    std::ofstream(home_ / ".gemini/config/mcp_config.json") << body;
    EXPECT_FALSE(a.MCPArgs("", entry).carried) << body;
  }

  std::ofstream(home_ / ".gemini/config/mcp_config.json") << R"({"mcpServers":{"marrowbay":{"command":"vantrel"}}})";
  auto r = a.MCPArgs("", entry);
  EXPECT_TRUE(r.carried);
  EXPECT_TRUE(r.args.empty());
  EXPECT_EQ(r.env.at("MARROWBAY_TOOL_WORKSPACE"), "/w");
  // The leading tool-server is taken off before the hook is called; it sees only the options that
  // follow.
  EXPECT_EQ(seen, (Args{"--workspace", "/w"}));
}

// A stand-in for the table-driven adapter the Qwen adapter forwards to.
class FakeSpecAdapter final : public RuntimeAdapter, public PromptStdinCapable, public UsageCapable {
 public:
  // The fake returns fixed, recognisable values, so a value seen through the Qwen adapter can be
  // traced back to here.
  CapabilitySet Capabilities() const override { return {{"execute", {CapLevel::kYes, "fake"}}}; }
  PreparedCommand Command(const platform::CancelToken&, const RunSpec& spec) const override {
    return {spec.Bin, {"-o", "json"}, std::nullopt, spec.Dir, {}};
  }
  long long ContextUsedTokens() const override { return 7; }
  bool CostObservable() const override { return false; }
  std::string ExplainFailure(std::string_view) const override { return "spec says"; }
  std::vector<std::string> LogHints() const override { return {"~/.qwen"}; }
  std::string Name() const override { return "qwen-code"; }
  OwnedArgs Owned() const override { return {}; }
  ParsedAnswer Parse(std::string_view out) const override { return {std::string(out), "sid"}; }
  std::string ParseVersion(std::string_view) const override { return "1.0"; }
  ProgressItem Progress(std::string_view line) override {
    // An empty line gives an item with nothing in it, which ProgressAll is expected to leave out
    // of its list.
    if (line.empty()) return {};
    return {"think", std::string(line), {}};
  }
  bool SupportsResume() const override { return true; }
  bool SupportsStream() const override { return true; }
  SystemPromptChannel SystemPromptChannelOf() const override { return {}; }
  UsageInputSemantics UsageInputSemanticsOf() const override { return UsageInputSemantics::kIncludesCache; }
  std::vector<std::string> VersionArgs() const override { return {"--version"}; }
  bool WebObservable() const override { return false; }
  PermArgs WriteModeArgs(bool) const override { return {{"--approval-mode", "yolo"}, true}; }
  bool PromptOnStdin() const override { return true; }
  // Four different counts, so that mixed-up fields would show; the last one, 4, is CacheWrite.
  RuntimeUsage Usage() const override { return {{1, 2, 3, 4}, 0}; }
};

TEST(QwenAdapter, ForwardsToSpecAdapterWithItsOwnPermsAndMCP) {
  // The Qwen adapter takes ownership of the fake, so from here on the test reaches it only through
  // q.
  QwenAdapter q(std::make_unique<FakeSpecAdapter>());
  EXPECT_EQ(q.Name(), "qwen-code");
  EXPECT_EQ(q.Parse("x"), (ParsedAnswer{"x", "sid"}));
  EXPECT_EQ(q.ExplainFailure("y"), "spec says");
  EXPECT_EQ(q.ContextUsedTokens(), 7);
  EXPECT_TRUE(q.PromptOnStdin());
  EXPECT_EQ(q.Usage().Tokens.CacheWrite, 4);
  auto items = q.ProgressAll("line");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].action, "line");
  EXPECT_TRUE(q.ProgressAll("").empty());
  // The write arguments come from the fake's --approval-mode pair.
  auto comb = q.CombinedPermArgs(false, false);
  EXPECT_EQ(comb.args, (Args{"--approval-mode", "yolo"}));
  EXPECT_TRUE(comb.readOnlyEnforced && comb.execEnforceable);
  EXPECT_FALSE(q.ExecModeArgs(true).enforceable);  // the fake spec adapter has no exec arguments

  EXPECT_FALSE(q.MCPArgs("", {}).carried);
  // Set only when the hook's own cleanup runs, which shows below that r.cleanup leads to that
  // function.
  bool cleaned = false;
  ToolChannelHooks hooks;
  hooks.qwenIsolatedHome = [&](const std::string&, const std::vector<std::string>&)
      -> base::Result<std::pair<std::string, std::function<void()>>> {
    return std::pair<std::string, std::function<void()>>{"/tmp/qh", [&] { cleaned = true; }};
  };
  auto r = q.MCPArgs("", {"vantrel", {}, &hooks});
  EXPECT_TRUE(r.carried);
  EXPECT_EQ(r.env.at("QWEN_HOME"), "/tmp/qh");
  r.cleanup();
  EXPECT_TRUE(cleaned);
}

TEST(QwenAdapter, ClaudeFormatStreamThroughAnEmbeddedClaudeAdapter) {
  // The table-driven adapter parses Claude-format events with the kind's own
  // semantics; forwarding keeps that state in one place.
  QwenAdapter q(std::make_unique<ClaudeAdapter>(UsageInputSemantics::kIncludesCache));
  // Here input_tokens already includes the cached ones, so fresh input would be 100 - 150. It must
  // be held at 0 and not reported as -50, while the cached count stays at 150.
  q.ProgressAll(R"({"type":"result","usage":{"input_tokens":100,"cache_read_input_tokens":150}})");
  EXPECT_EQ(q.Usage().Tokens.In, 0);
  EXPECT_EQ(q.Usage().Tokens.CacheRead, 150);
}

}  // namespace
}  // namespace runtimes
