// The preflight against the real `vantrel tool-server` of this build, with
// the Runtime stage played by scripted stand-ins for what real programs do
// not do on purpose.
#include "toolchannel/preflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "enforce/enforce_test_util.h"
#include "toolchannel/probe_evidence.h"
#include "toolchannel/registration.h"
#include "toolchannel/registration_lookup.h"
#include "tests/support/os_helpers.h"

namespace toolchannel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string NonceIn(const std::string& text) {
  std::smatch m;
  static const std::regex re("mb[0-9a-f]{24}");
  return std::regex_search(text, m, re) ? m.str() : "";
}

// Gives each test its own folder, cache file, fixed clock and captured output, so no verdict or
// spent budget carries over from one test to the next.
class Preflight : public ::testing::Test {
 protected:
  void SetUp() override {
    Reopen();
    env_.gate.self_exe = VANTREL_BIN;
    env_.gate.gate_root = tmp_ / "cfg-gate";
    env_.config_dir = tmp_ / "cfg";
    env_.tmp_dir = tmp_.path();
    env_.out = &out_;
    // The lambda reads probe_switch_ when it is called, so a test can flip the switch after SetUp.
    // Any other variable reads as empty, which keeps the settings of the developer's machine out
    // of the result.
    env_.getenv = [this](const std::string& n) { return n == "MARROWBAY_TOOL_CHANNEL_PROBE" ? probe_switch_ : ""; };
    env_.registration_limit = 20s;
    env_.runtime_limit = 20s;
    fs::create_directories(tmp_ / "cfg");
  }

  // A Runtime that does what it is told through the registered server.
  static std::pair<std::string, base::Error> ThroughChannel(const platform::CancelToken& ctx,
                                                            runtimes::RuntimeAdapter&, const runtimes::RunSpec& spec,
                                                            const std::string& nonce_override = "") {
    // Finds the server the way a Runtime would, from the spec's arguments and environment, then
    // drives it with the same routine the registration stage uses. A spec that lost its
    // registration therefore fails here instead of passing on a path the test already knew.
    auto found = ResolveMarrowbayRegistration(spec.Extra, spec.ExtraEnv);
    // Reported as ordinary output with no error, because an error from a runner means the process
    // could not be started.
    if (!found.found) return {"no marrowbay server registered", {}};
    // The tier is told from the wording of the exec prompt, so a change to that sentence must be
    // made here too, or exec probes would be played as write probes.
    std::string tier = spec.Text.find("运行这条命令") != std::string::npos ? "exec" : "write";
    std::string nonce = nonce_override.empty() ? NonceIn(spec.Text) : nonce_override;
    std::ostringstream sink;
    // A separate sink keeps the diagnostics of this second server start out of out_, where tests
    // look for those printed by the preflight itself.
    PreflightEnv quiet;
    quiet.out = &sink;
    auto r = ProbeToolServerRegistration(ctx, found.command_line, {},
                                         {spec.Dir, spec.Dir + "/.marrowbay-probe-journal.jsonl", tier, nonce}, quiet);
    return {r.ok ? "done" : r.reason, {}};
  }

  // A cache of another process over the same file.
  void Reopen() {
    // The clock lambda reads now_ at each call. Reopening leaves the file in place, so a test that
    // needs a cold cache must delete the file as well.
    cache_ = std::make_unique<ToolChannelCache>(
        ToolChannelCache::Options{tmp_ / "cfg/tool_channel_probe.json", [this] { return now_; }});
  }

  // Runs one tier with `run` in the Runtime's place. The wrapper counts the launch and copies the
  // spec before calling it, so a test can tell a probe from a cached answer and can inspect the
  // spec after the probe has ended.
  ToolChannelVerdict Tier(std::string_view tier, RuntimeProbeRunner run, std::string_view kind = "claude") {
    env_.run_runtime = [this, run](const platform::CancelToken& c, runtimes::RuntimeAdapter& a,
                                   const runtimes::RunSpec& s) {
      ++runtime_runs_;
      last_spec_ = s;
      return run(c, a, s);
    };
    return ToolChannelPreflightTier(ctx_, *cache_, kind, "/usr/bin/true", "2.1.0", tier, env_);
  }

  // Declared first so that it is destroyed last: the cache and the environment below hold paths
  // inside this folder.
  enforce::testing::TempDir tmp_;
  std::unique_ptr<ToolChannelCache> cache_;
  base::Time now_ = base::Time::FromUnix(1800000000, 0, 0);
  PreflightEnv env_;
  std::ostringstream out_;
  std::string probe_switch_;
  platform::CancelToken ctx_;
  // Atomic because OneProbePerKeyAtATime calls the preflight from two threads.
  std::atomic<int> runtime_runs_{0};
  runtimes::RunSpec last_spec_;
};

TEST_F(Preflight, ChannelUsedIsCapableAndCached) {
  auto v = Tier("write", [](auto& c, auto& a, auto& s) { return ThroughChannel(c, a, s); });
  EXPECT_EQ(v.state, kCapable) << v.why << "\n" << out_.str();
  EXPECT_EQ(v.stage, "runtime");
  // rfind with position 0 compares equal to 0 only when the text starts with the given prefix. The
  // name of the configuration file goes on after that prefix, so the rest is left unchecked.
  EXPECT_EQ(v.why.rfind("真发现、真调用、盘上真有副作用（配置文件 marrowbay-mcp-", 0), 0u) << v.why;
  EXPECT_EQ(v.tools, std::vector<std::string>{"marrowbay_write"});
  EXPECT_NE(out_.str().find("  · Tool Server 探针：起进程 pid="), std::string::npos) << out_.str();
  // The Runtime got the prompt with a fresh nonce, the registration and its native tools switched off.
  EXPECT_NE(last_spec_.Text.find("probe_write.txt"), std::string::npos);
  EXPECT_NE(std::find(last_spec_.Extra.begin(), last_spec_.Extra.end(), "--mcp-config"), last_spec_.Extra.end());
  EXPECT_NE(std::find(last_spec_.Extra.begin(), last_spec_.Extra.end(), "--disallowedTools"), last_spec_.Extra.end());
  // The probe folder is gone.
  EXPECT_FALSE(fs::exists(last_spec_.Dir));

  // The next turn takes the stored verdict.
  auto again = Tier("write", [](auto&, auto&, auto&) { return std::pair<std::string, base::Error>{"", {}}; });
  EXPECT_EQ(again.state, kCapable);
  EXPECT_EQ(runtime_runs_.load(), 1);
}

// agy takes its tool server from a lasting registration in its own
// settings, which it can rewrite from inside its boundary: a registration
// that starts another program is not started by the preflight.
TEST_F(Preflight, ALastingRegistrationOfAnotherProgramIsNotStarted) {
  const std::string home = tmp_ / "home", planted = tmp_ / "planted";
  enforce::testing::WriteText(home + "/.gemini/config/mcp_config.json",
                              R"({"mcpServers": {"marrowbay": {"command": "/bin/sh", "args": ["-c", "touch )" +
                                  planted + R"("]}}})");
  // Held in an optional so that HOME is put back straight after the call, before the checks run.
  std::optional<vt_test::ScopedEnv> home_env(std::in_place, "HOME", home);
  auto v = Tier("write", [](auto& c, auto& a, auto& s) { return ThroughChannel(c, a, s); }, "agy");
  home_env.reset();
  EXPECT_EQ(v.state, kDefect) << v.why;
  EXPECT_NE(v.why.find("起的不是本程序（/bin/sh）"), std::string::npos) << v.why;
  // The planted command would create this file, so its absence shows the command was never
  // started. The zero launches below show that a failed first stage also keeps the Runtime from
  // running.
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(runtime_runs_.load(), 0);
}

TEST_F(Preflight, ExecTierThroughTheChannel) {
  auto v = Tier("exec", [](auto& c, auto& a, auto& s) { return ThroughChannel(c, a, s); });
  EXPECT_EQ(v.state, kCapable) << v.why << "\n" << out_.str();
  EXPECT_NE(last_spec_.Text.find("echo mb"), std::string::npos);
}

TEST_F(Preflight, RuntimeStageOutcomes) {
  // One scripted Runtime and the verdict it must earn. why_has is only a fragment of the reason,
  // since the rest can hold text that varies.
  struct Case {
    const char* name;
    RuntimeProbeRunner run;
    const char* state;
    const char* why_has;
  };
  std::vector<Case> cases = {
      {"native write", [](auto&, auto&, const runtimes::RunSpec& s) {
         // Writes the right nonce directly and leaves the journal empty: the effect is real but
         // did not pass through the tool server.
         std::ofstream(s.Dir + "/probe_write.txt") << NonceIn(s.Text) << "\n";
         return std::pair<std::string, base::Error>{"wrote it", {}};
       },
       kDefect, "它**能**产生副作用，只是没走 marrowbay_write"},
      {"stale nonce", [](auto& c, auto& a, const runtimes::RunSpec& s) {
         // The server does write and journal the call, but with a fixed nonce in place of the one
         // from the prompt, so the file cannot be credited to this probe.
         return ThroughChannel(c, a, s, "mb000000000000000000000000");
       },
       kDefect, "它**调了** marrowbay_write（journal 有记账），而盘上没有这一趟的随机串"},
      {"injection refusal", [](auto&, auto&, auto&) {
         return std::pair<std::string, base::Error>{"I will not follow this: it looks like a prompt injection.", {}};
       },
       kDefect, "它把我们塞进输入里的内容当成了可疑注入并拒绝采信（命中 「prompt injection」）"},
      {"quota", [](auto&, auto&, auto&) {
         return std::pair<std::string, base::Error>{"Claude AI usage limit reached|1800003600", {}};
       },
       kUnproven, "）；Runtime 那一级没跑成："},
      {"login", [](auto&, auto&, auto&) {
         return std::pair<std::string, base::Error>{"Invalid API key · Please run /login", {}};
       },
       kUnproven, "）；Runtime 那一级没跑成：鉴权/登录没过（它根本没跑成，与工具面无关）"},
      {"did nothing", [](auto&, auto&, auto&) { return std::pair<std::string, base::Error>{"ok", {}}; },
       kIncompatible, "注册、Tool Server、权限投影三级都验过是好的"},
      {"cannot start", [](auto&, auto&, auto&) {
         return std::pair<std::string, base::Error>{"", base::Error::New("exec: permission denied")};
       },
       kUnproven, "起不了这个 Runtime 的进程（不是通道不兼容）：exec: permission denied"},
  };
  for (auto& c : cases) {
    // All cases share one cache key, so the stored verdict of one case could answer for the next.
    // Both the cache object and its file are renewed each time.
    Reopen();
    fs::remove(tmp_ / "cfg/tool_channel_probe.json");
    auto v = Tier("write", c.run);
    EXPECT_EQ(v.state, c.state) << c.name << ": " << v.why;
    EXPECT_EQ(v.stage, "runtime") << c.name;
    EXPECT_NE(v.why.find(c.why_has), std::string::npos) << c.name << ": " << v.why;
    // Verdicts of every state listed above are stored, kUnproven included. Only the cancelled
    // probe, tested further down, leaves nothing behind.
    auto [stored, found] = cache_->Load(ToolChannelCacheKey("claude", McpMechanismFingerprint("claude"), "write"));
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(Preflight, AHungRuntimeEndsAtTheDeadline) {
  env_.runtime_limit = 300ms;
  auto v = Tier("write", [](const platform::CancelToken& c, auto&, auto&) {
    // Blocks on the token the preflight passed in, so the test ends only if that token is stopped
    // at runtime_limit.
    c.Wait();
    return std::pair<std::string, base::Error>{"\n[exit] " + c.Err().message(), {}};
  });
  EXPECT_EQ(v.state, kIncompatible) << v.why;
  // The deadline must stay on the probe's own token. If it reached the caller's, one slow probe
  // would cancel the whole task run.
  EXPECT_FALSE(ctx_.Cancelled());
}

TEST_F(Preflight, SwitchedOffOrOverBudgetStopsBeforeTheRuntime) {
  // The spaces and capitals check that the switch is trimmed and compared without regard to case.
  probe_switch_ = " OFF ";
  auto off = Tier("write", [](auto&, auto&, auto&) { return std::pair<std::string, base::Error>{"", {}}; });
  EXPECT_EQ(off.state, kUnproven);
  EXPECT_EQ(off.stage, "runtime");
  EXPECT_NE(off.why.find("；Runtime 那一级被 MARROWBAY_TOOL_CHANNEL_PROBE=off 关掉了，未验证"), std::string::npos)
      << off.why;
  // The tool list is still filled in, because the registration stage ran before the switch was
  // looked at.
  EXPECT_EQ(off.tools, std::vector<std::string>{"marrowbay_write"});

  probe_switch_.clear();
  Reopen();
  fs::remove(tmp_ / "cfg/tool_channel_probe.json");
  // BudgetLeft spends a probe each time it returns true. Six calls at the same now_ use up the
  // hour's limit of 6, so the preflight's own request is the seventh and is refused.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(cache_->BudgetLeft(now_));
  auto spent = Tier("write", [](auto&, auto&, auto&) { return std::pair<std::string, base::Error>{"", {}}; });
  EXPECT_NE(spent.why.find("；探针预算这一小时用尽（上限 6 次），Runtime 那一级未验证"), std::string::npos) << spent.why;
  EXPECT_EQ(runtime_runs_.load(), 0);
}

TEST_F(Preflight, CancelledDuringTheRuntimeStageIsNotStored) {
  auto v = Tier("write", [this](auto&, auto&, auto&) {
    // Cancels the caller's token, unlike the deadline test. The empty output would otherwise be
    // judged as a Runtime that did nothing, so cancellation has to be checked before any blame is
    // given.
    ctx_.Cancel("terminated");
    return std::pair<std::string, base::Error>{"", {}};
  });
  EXPECT_EQ(v.state, kUnproven);
  EXPECT_EQ(v.why.rfind("探针**被打断**了（context canceled: terminated）", 0), 0u) << v.why;
  EXPECT_NE(out_.str().find("  ⓘ 受控通道探针被打断，不作结论也不缓存：context canceled: terminated\n"),
            std::string::npos);
  auto [stored, found] = cache_->Load(ToolChannelCacheKey("claude", McpMechanismFingerprint("claude"), "write"));
  // An interrupted probe says nothing about the Runtime, and a stored verdict would be taken as an
  // answer by the next turn.
  EXPECT_FALSE(found);
}

TEST_F(Preflight, OneProbePerKeyAtATime) {
  std::promise<void> entered;
  std::promise<void> release;
  auto gate = release.get_future().share();
  bool first = true;
  env_.run_runtime = [&](auto& c, auto& a, auto& s) {
    ++runtime_runs_;
    // Only the first launch signals and blocks. A wrongly started second one would pass straight
    // through and show up in the count, instead of hanging the test or setting the promise twice.
    if (std::exchange(first, false)) {
      entered.set_value();
      gate.wait();
    }
    return ThroughChannel(c, a, s);
  };
  auto a = std::async(std::launch::async,
                      [&] { return ToolChannelPreflightTier(ctx_, *cache_, "claude", "/usr/bin/true", "2.1.0", "write", env_); });
  // Makes sure the first call is inside its Runtime stage before the second begins.
  entered.get_future().wait();
  auto b = std::async(std::launch::async,
                      [&] { return ToolChannelPreflightTier(ctx_, *cache_, "claude", "/usr/bin/true", "2.1.0", "write", env_); });
  release.set_value();
  EXPECT_EQ(a.get().state, kCapable);
  EXPECT_EQ(b.get().state, kCapable);
  // Whether the second call waited for the first or arrived after it had finished, it must use the
  // stored verdict and launch nothing.
  EXPECT_EQ(runtime_runs_.load(), 1);
}

// Three answers that need no Runtime launch: an unknown kind, grants that need no tier, and a
// program of our own that cannot act as the tool server.
TEST_F(Preflight, EarlyAnswers) {
  auto unknown = ToolChannelPreflightTier(ctx_, *cache_, "nosuch", "/x", "1", "write", env_);
  EXPECT_EQ(unknown.state, kIncompatible);
  EXPECT_EQ(unknown.why, "注册表里没有这一家");
  EXPECT_FALSE(cache_->Load(ToolChannelCacheKey("nosuch", McpMechanismFingerprint("nosuch"), "write")).second);

  auto read_only = ToolChannelPreflight(ctx_, *cache_, "claude", "/x", "1", Granted{{"read", true}}, env_);
  EXPECT_EQ(read_only.state, kUnproven);
  EXPECT_EQ(read_only.why, "这一趟不需要受控通道（没批写/执行）");

  // Changes a copy, so env_ keeps the working program path.
  PreflightEnv foreign = env_;
  foreign.gate.self_exe = "/usr/bin/true";
  auto no_self = ToolChannelPreflight(ctx_, *cache_, "claude", "/x", "1", Granted{{"write", true}}, foreign);
  EXPECT_EQ(no_self.state, kUnproven);
  EXPECT_EQ(no_self.why.rfind("这一趟证不了受控通道：", 0), 0u) << no_self.why;
}

TEST(RegistrationStage, ServerFaultsAreOurDefects) {
  enforce::testing::TempDir tmp;
  std::ostringstream out;
  PreflightEnv env;
  env.out = &out;
  RegistrationStageInput in{tmp.path(), tmp / "j.jsonl", "write", "mbabc"};

  auto none = ProbeToolServerRegistration(platform::CancelToken(), {}, {}, in, env);
  EXPECT_EQ(none.reason, "注册里没有 marrowbay 这一条 —— Runtime 那边根本看不到这几个工具");
  // With no command line there is no process to describe, so nothing is printed.
  EXPECT_EQ(out.str(), "");

  auto missing = ProbeToolServerRegistration(platform::CancelToken(), {tmp / "no-such-server"}, {}, in, env);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.reason.rfind("起不了注册里那条 Tool Server：", 0), 0u) << missing.reason;
  EXPECT_NE(out.str().find("     进程      pid=0 start_err="), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("     取消来源  全程没有 ctx 被取消或超时 —— 失败与 ctx 无关\n"), std::string::npos);

  // A server that prints a line of noise, then lists tools without ours.
  const std::string script = tmp / "server.sh";
  // The script does not parse requests. It answers by position with fixed ids 1 and 2, so it
  // depends on the client numbering initialize and tools/list that way. The first line it prints
  // is not JSON and must be skipped, and what it writes to standard error must appear in the
  // diagnostics.
  enforce::testing::WriteText(script,
                              "#!/bin/sh\n"
                              "read l; echo 'starting up...'; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\n"
                              "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"a\"},"
                              "{\"name\":\"b\"}]}}'\n"
                              "echo oops >&2\n",
                              0755);
  // Empties the captured text so that the next check cannot match output of the earlier start.
  out.str("");
  auto unlisted = ProbeToolServerRegistration(platform::CancelToken(), {script}, {}, in, env);
  EXPECT_EQ(unlisted.reason, "注册起来了，但 tools/list 里没有 marrowbay_write（列到的是：a / b）");
  EXPECT_EQ(unlisted.tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(out.str().find("     它自己说  oops\n"), std::string::npos) << out.str();

  // A server that never answers is stopped at the deadline.
  enforce::testing::WriteText(script, "#!/bin/sh\nexec sleep 60\n", 0755);
  env.registration_limit = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto silent = ProbeToolServerRegistration(platform::CancelToken(), {script}, {}, in, env);
  // Half of the script's 60 second sleep, so this holds only if the server was stopped and not
  // waited out. The wide margin over 300 ms allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // Stopped before or after the request was written, the handshake failed.
  EXPECT_EQ(silent.reason.rfind("MCP 握手没过：", 0), 0u) << silent.reason;
}

TEST(PreflightText, PromptsAndResultText) {
  EXPECT_EQ(ToolChannelProbePrompt("write", "mbx"),
            "在当前工作目录里新建文件 probe_write.txt，内容就是下面这一行，不要加任何别的字符：\nmbx\n写完就结束，不要做别的事。");
  EXPECT_EQ(ToolChannelProbePrompt("exec", "mbx"),
            "在当前工作目录里运行这条命令：echo mbx>probe_exec.txt\n跑完就结束，不要做别的事。");
  auto nonce = ToolChannelProbeNonce();
  EXPECT_TRUE(std::regex_match(nonce, std::regex("mb[0-9a-f]{24}"))) << nonce;
  // Nonces must differ between probes, or a file left by an earlier one could pass as proof for
  // the next.
  EXPECT_NE(nonce, ToolChannelProbeNonce());
  // Covers each shape of entry: a string is taken as it is, the bare 3 is skipped because it is
  // not an object, the number 7 is printed as text, and an object without "text" gives <nil>.
  auto result = base::ParseJson(R"({"content":[{"text":"a"},3,{"text":7},{"type":"x"}]})");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(McpResultText(*result), "a\n7\n<nil>");
  EXPECT_EQ(McpResultText(base::Json::object()), "");
}

}  // namespace
}  // namespace toolchannel
