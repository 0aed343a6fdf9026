/*
 * Checks how Main turns a list of words into an exit code, output text and a handler call, and
 * checks the helpers around it directly. A test takes the fixture's command table, puts lambdas or
 * recorders into the rows it cares about, calls Run, and then looks at the two string streams and
 * at what the handlers noted down. Commands that need a config get it from environment variables
 * set at the start of the test. The program name and the environment belong to the whole process,
 * not to the fixture, so tests that change them for a special case put them back at the end.
 */
#include "front/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "front/test_env.h"
#include "base/quote.h"
#include "front/usage.h"
#include "platform/cancel.h"
#include "tests/support/os_helpers.h"

namespace front {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A table like the program's, every handler unset until a test sets it.
CommandTable TestTable() {
  // A row whose handler stays empty still takes part in lookup and usage; running it gives the
  // "not implemented" error with exit 1, which the exec-guard and push checks rely on.
  return {
      {.words = {"version", "--version", "-v"},
       .usage = {UsageSection::kCommands, "  version                           装的是哪一版（报障时先说这个）\n"},
       .handler = VersionCommand({"1.0.2", "202612140000", "5eedc0de0001"})},
      {.words = {"init"}, .handler = InitCommand(nullptr)},
      {.words = {"pair"}, .handler = SignalHandler()},
      {.words = {"tool-server"}, .handler = WordsHandler()},
      {.words = {"exec-guard"}, .handler = WordsHandler()},
      {.words = {"service"},
       .needs = Needs::kNothingAfterService,
       .handler = Verbs{.when_none = "status",
                        .verbs = {{{"install"}, {}, true},
                                  {{"start"}, {}, false},
                                  {{"stop"}, {}, false},
                                  {{"restart"}, {}, false},
                                  {{"status"}, {}, false}},
                        .unknown = [](const std::string& v) {
                          // Main puts the error prefix in front and a newline behind, so the text
                          // carries neither. SubcommandTables compares the whole line, so a change
                          // here must be made there too.
                          return "未知的 service 子命令 " + base::Quote(v) + "（install/uninstall/start/stop/restart/status）";
                        }}},
      {.words = {"workspace"},
       .needs = Needs::kNothingAfterService,
       .usage = {UsageSection::kEmployees, "  workspace <动词>                  {wsverbs}\n"},
       .handler = Verbs{.when_none = "list",
                        .verbs = {{{"list"}, {}},
                                  {{"delete", "rm"}, {}},
                                  {{"restore", "unarchive"}, {}},
                                  {{"recover", "attach"}, {}}},
                        .unknown = [](const std::string& v) {
                          return "未知的 workspace 子命令 " + base::Quote(v) + "\n\nworkspace 子命令：\n  list";
                        }}},
      {.words = {"run"}, .needs = Needs::kConfig, .config_from = ConfigFrom::kWordsAfter, .handler = ConfigHandler()},
      {.words = {"push"}, .needs = Needs::kConfig, .config_from = ConfigFrom::kWordsAfter, .handler = ConfigHandler()},
      {.words = {"status"}, .needs = Needs::kConfig, .config_from = ConfigFrom::kWordsAfter, .handler = ConfigHandler()},
      {.words = {"perms"},
       .needs = Needs::kConfig,
       .config_from = ConfigFrom::kWordsAfterButJson,
       .handler = ConfigHandler()},
      {.words = {"task"}, .needs = Needs::kConfig, .handler = ConfigHandler()},
      {.words = {"employee"},
       .needs = Needs::kConfig,
       .config_from = ConfigFrom::kGlobalFlags,
       .handler = ConfigHandler()},
      {.words = {"doctor"}, .needs = Needs::kConfig, .gets = HandlerGets::kNoWords, .handler = ConfigHandler()},
      {.words = {"skill"},
       .needs = Needs::kConfig,
       .config_from = ConfigFrom::kGlobalFlags,
       .gets = HandlerGets::kFromWord,
       .handler = ConfigHandler()},
  };
}

// GoogleTest builds a new fixture for each test, so the table, streams, counters and recorded
// calls start fresh. Within one test they live on across several Run calls, and only the streams
// are cleared by Run.
class DispatchTest : public ::testing::Test {
 protected:
  // The program name set here has to agree with the "vantrel" that Usage() passes to UsageOf, or
  // the comparisons of printed usage would fail.
  DispatchTest() {
    SetArgv0("/usr/bin/vantrel");
    h.commands = TestTable();
    // This string takes the place of {wsverbs} in the usage of the workspace row.
    h.workspace_verb_names = [] { return std::string("list|use|relocate · detach|archive|restore|delete · remote|recover"); };
    // Counts instead of doing the work, so a test can tell whether Main got as far as this hook.
    h.ensure_local_runtime_state = [this](Io&) { ++hygiene; };
  }

  // Takes the words as a user would type them after the program name and puts the program path in
  // front, as Main expects. Both streams are emptied first, so later checks see the output of the
  // last run alone. Returns the exit code.
  int Run(Words words) {
    out.str("");
    err.str("");
    words.insert(words.begin(), "/usr/bin/vantrel");
    return Main(words, "/usr/bin/vantrel", h, io);
  }
  // Built by the same UsageOf that is under test, so comparing with it shows where and when usage
  // is printed; the wording itself is checked in UsageIsPrintedFromTheRows.
  std::string Usage() { return UsageOf(h.commands, "vantrel", h.workspace_verb_names()); }
  // Finds a row by its first word only, so "version" works and "-v" does not. An unlisted word
  // fails the test without stopping it, and the first row is returned just to have a valid
  // reference.
  Command& Row(const std::string& word) {
    for (Command& c : h.commands) {
      if (c.words.front() == word) return c;
    }
    ADD_FAILURE() << word << " is not in the test table";
    return h.commands.front();
  }
  // The overload chosen decides which kind of handler the row holds from then on. The row's other
  // settings, such as needs and config_from, stay as TestTable made them.
  void Set(const std::string& word, WordsHandler handler) { Row(word).handler = std::move(handler); }
  void Set(const std::string& word, SignalHandler handler) { Row(word).handler = std::move(handler); }
  void Set(const std::string& word, ConfigHandler handler) { Row(word).handler = std::move(handler); }
  // Verbs go by their first name here: "delete", not "rm". A name that matches nothing changes
  // nothing, and std::get throws if the row's handler is not a Verbs.
  void SetVerb(const std::string& word, const std::string& verb, WordsHandler handler) {
    for (Verb& v : std::get<Verbs>(Row(word).handler).verbs) {
      if (v.names.front() == verb) v.handler = std::move(handler);
    }
  }
  // Records the words a handler receives.
  WordsHandler Recorder(const std::string& name) {
    // An empty error means success, so a recorded command ends with exit 0. The lambda holds the
    // fixture's pointer and must not outlive it.
    return [this, name](const Words& w, Io&) {
      calls.push_back({name, w});
      return base::Error();
    };
  }
  ConfigHandler ConfigRecorder(const std::string& name) {
    // The config is copied because the test inspects it after Main has returned; the next recorded
    // call overwrites it.
    return [this, name](const Context&, Config& c, const Words& w, Io&) {
      calls.push_back({name, w});
      seen_cfg = c;
      return base::Error();
    };
  }

  testing::TempEnv env;
  Handlers h;
  std::ostringstream out, err;
  // Must stay below out and err: members are initialised in the order they are declared, and this
  // one is built from both.
  Io io{out, err};
  // Grows over all runs of a test; Run does not reset it.
  int hygiene = 0;
  // One entry per recorded call, in call order. Run leaves it alone, so a test clears it or looks
  // at back().
  std::vector<std::pair<std::string, Words>> calls;
  Config seen_cfg;
};

// The usage is printed from the rows, each section in the table's order,
// with the forms of the system it is for; hidden rows print nothing.
TEST_F(DispatchTest, UsageIsPrintedFromTheRows) {
  // Each row stands for one case: a {cmd} to fill in, a row of the other section, a row without
  // usage, one with separate POSIX and Windows forms, and one with a Windows form only.
  CommandTable t = {
      {.words = {"a"}, .usage = {UsageSection::kCommands, "  a  {cmd} a\n"}},
      {.words = {"b"}, .usage = {UsageSection::kEmployees, "  b  {wsverbs}\n"}},
      {.words = {"hidden"}},
      {.words = {"d"}, .usage = {UsageSection::kCommands, "  d  posix\n", "  d  windows\n"}},
      {.words = {"e"}, .usage = {UsageSection::kCommands, "", "  e  windows only\n"}},
  };
  // The system is passed in, so both forms are checked whatever system the test runs on.
  const std::string linux_usage = UsageOf(t, "vtrl", "list|use", platform::Os::kLinux);
  const std::string windows_usage = UsageOf(t, "vtrl", "list|use", platform::Os::kWindows);
  // The blank line right after "d  posix" proves that row e, whose first form is empty, leaves no
  // line on Linux.
  EXPECT_THAT(linux_usage, StartsWith("vtrl —— Vantrel CLI · MarrowBay 设备侧执行体\n\n  a  vtrl a\n  d  posix\n\nAI 员工"));
  // Row b stands between a and d in the table but prints further down, because the section is what
  // places it.
  EXPECT_THAT(linux_usage, HasSubstr("不新建任何模型）：\n  b  list|use\n\n最短上手路径"));
  // Row a has no Windows form and falls back to its only one, while d switches to its second.
  EXPECT_THAT(windows_usage, HasSubstr("  a  vtrl a\n  d  windows\n  e  windows only\n\nAI 员工"));
  EXPECT_EQ(linux_usage.find("hidden"), std::string::npos);
  EXPECT_THAT(linux_usage, ::testing::EndsWith("MarrowBay 不持有、也不需要任何模型 API key。\n"));
}

TEST_F(DispatchTest, NoWordPrintsUsageToStderrOnly) {
  // The block comes without a newline; the expected text below shows that one is added before the
  // usage.
  h.console_block = [] { return std::string("STATUS-BLOCK"); };
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "STATUS-BLOCK\n" + Usage());
  EXPECT_EQ(hygiene, 1);
  // The protected folder and the hook above are both part of start-up, which runs even though no
  // command was named.
  EXPECT_TRUE(std::filesystem::is_directory(env.prot()));
}

TEST_F(DispatchTest, HelpWordsAndUnknownWords) {
  // Asked for, the usage is a normal result: stdout and exit 0. The same text after a mistake goes
  // to stderr with exit 2.
  for (const char* w : {"help", "-h", "--help"}) {
    EXPECT_EQ(Run({w}), 0) << w;
    EXPECT_EQ(out.str(), Usage());
  }
  // Words are matched by exact case, so this one is unknown rather than a request for help.
  EXPECT_EQ(Run({"HELP"}), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "未知子命令 \"HELP\"\n\n" + Usage());
}

TEST_F(DispatchTest, Version) {
  EXPECT_EQ(Run({"version"}), 0);
  // The three strings given to VersionCommand in TestTable appear here in the same order: version,
  // build, commit.
  EXPECT_EQ(out.str(), "vantrel 1.0.2 (build 202612140000, commit 5eedc0de0001)\n");
}

TEST_F(DispatchTest, SandboxWordsSkipIdentityAndHygiene) {
  Set("tool-server", Recorder("tool-server"));
  // The command word is taken off before the call, so the recorder sees only "--x".
  EXPECT_EQ(Run({"tool-server", "--x"}), 0);
  EXPECT_EQ(Run({"exec-guard"}), 1);  // not wired here: a clear error
  EXPECT_THAT(err.str(), HasSubstr("exec-guard：这个命令在本构建里还没有实现"));
  EXPECT_EQ(hygiene, 0);
  // Together with the zero count above this shows that neither start-up step ran for either word.
  EXPECT_FALSE(std::filesystem::exists(env.prot()));
  // With a leading space the word still skips them but is unknown.
  EXPECT_EQ(Run({" tool-server"}), 2);
  // RunsInsideSandbox ignores spaces around the word, as WordHelpersTest shows, but the row lookup
  // does not. So start-up is skipped and the lookup then fails.
  EXPECT_EQ(hygiene, 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, Words{"--x"});
}

// A handler's own flag error is fatal (exit 1); only the front's usage
// errors (init, pair) print as they are with exit 2.
TEST_F(DispatchTest, AHandlersFlagErrorIsFatal) {
  // The error carries the "usage" tag on purpose: coming from a handler, it still gets the normal
  // prefix and exit 1.
  Set("tool-server", WordsHandler([](const Words&, Io&) { return base::Error::New("tool-server 需要 --workspace", "usage"); }));
  EXPECT_EQ(Run({"tool-server"}), 1);
  EXPECT_EQ(err.str(), "错误: tool-server 需要 --workspace\n");
}

TEST_F(DispatchTest, SubcommandTables) {
  for (const char* n : {"list", "delete", "restore", "recover"}) SetVerb("workspace", n, Recorder(std::string("workspace ") + n));
  for (const char* n : {"status", "stop", "start", "install"}) SetVerb("service", n, Recorder(std::string("service ") + n));
  // What is typed, the recorder that must be reached, and the words it must be given.
  struct Case {
    Words in;
    std::string handler;
    Words words;
  } cases[] = {
      {{"workspace"}, "workspace list", {}},
      {{"workspace", "list"}, "workspace list", {}},
      {{"workspace", "rm", "ab", "-y"}, "workspace delete", {"ab", "-y"}},
      {{"workspace", "unarchive", "ab"}, "workspace restore", {"ab"}},
      {{"workspace", "attach", "u"}, "workspace recover", {"u"}},
      {{"service"}, "service status", {}},
      {{"service", "install", "--x"}, "service install", {"--x"}},
  };
  // For example {"workspace", "rm", "ab", "-y"}: the first word picks the row, "rm" is another
  // name of "delete", and {"ab", "-y"} is left for the handler. With no verb at all, when_none
  // supplies "list" or "status" and the handler gets no words.
  for (const auto& c : cases) {
    calls.clear();
    EXPECT_EQ(Run(c.in), 0) << c.in[0];
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.handler);
    EXPECT_EQ(calls[0].second, c.words);
  }
  // After a command word, "help" is a verb like others and unknown here, so the result is an error
  // with exit 1 and not the usage.
  EXPECT_EQ(Run({"workspace", "help"}), 1);
  EXPECT_EQ(err.str(), "错误: 未知的 workspace 子命令 \"help\"\n\nworkspace 子命令：\n  list\n");
  EXPECT_EQ(Run({"service", "bounce"}), 1);
  EXPECT_EQ(err.str(), "错误: 未知的 service 子命令 \"bounce\"（install/uninstall/start/stop/restart/status）\n");
}

TEST_F(DispatchTest, ServiceRestartStopsBeforeStarting) {
  WordsHandler stop = [](const Words&, Io&) { return base::Error::New("停不下来"); };
  // InOrder ends at the first error. The stop step fails, so the recorder standing for the start
  // step must never be called.
  SetVerb("service", "restart", InOrder(stop, Recorder("service start")));
  EXPECT_EQ(Run({"service", "restart"}), 1);
  EXPECT_EQ(err.str(), "错误: 停不下来\n");
  EXPECT_TRUE(calls.empty());
}

TEST_F(DispatchTest, InitAndPairUsage) {
  // The table's InitCommand was given nullptr, so the missing link has to be noticed before that
  // argument is needed.
  EXPECT_EQ(Run({"init"}), 2);
  EXPECT_EQ(err.str(),
            "用法: vantrel init '<分享链接>'\n  形如 http://localhost:18091/?ws=<uuid>#t=<令牌>\n"
            "  手机端浏览器控制台执行 marrowbay.shareLink() 可以取到\n");
  // Refuses whatever it is given. It reads w[0], so the runs below must pass at least one word.
  auto parse = [](const Words& w) -> base::Result<PairArgs> { return base::Error::New("pair 不认识参数 " + w[0]); };
  // Usage errors exit 2 also while pairing itself is not in the build.
  Set("pair", PairCommand(parse, nullptr));
  EXPECT_EQ(Run({"pair", "--zz"}), 2);
  // With a pairing step present the outcome is the same: the parse error comes first and the step
  // is not needed.
  Set("pair", PairCommand(parse, [](const Context&, const PairArgs&, Io&) { return base::Error(); }));
  err.str("");
  EXPECT_EQ(Run({"pair", "--zz"}), 2);
  EXPECT_EQ(err.str(),
            "错误: pair 不认识参数 --zz\n用法: vantrel pair [--api <网关>] [--name <工作区名>] [--path <目录>] "
            "[--grant read,write]\n");
}

TEST_F(DispatchTest, ConfigWordsRouting) {
  // These values come from the environment, so a differing value in seen_cfg below must have come
  // from the words.
  vt_test::SetEnv("MARROWBAY_WS", "wenv");
  vt_test::SetEnv("MARROWBAY_TOKEN", "t");
  vt_test::SetEnv("MARROWBAY_DEVICE", "d");
  for (const char* n : {"perms", "skill", "task", "employee", "doctor"}) Set(n, ConfigRecorder(n));

  // perms keeps --json away from the config but not from the handler, hence json is false while
  // the word is still in the list.
  ASSERT_EQ(Run({"perms", "--json"}), 0) << err.str();
  EXPECT_FALSE(seen_cfg.json);
  EXPECT_EQ(calls.back().second, Words{"--json"});

  // skill gives only the global flags to the config, so "list" does not show up in its args. The
  // handler gets everything, the command word included.
  ASSERT_EQ(Run({"skill", "--ws", "W", "list"}), 0) << err.str();
  EXPECT_EQ(seen_cfg.ws, "W");
  EXPECT_EQ(seen_cfg.args, Words{});
  EXPECT_EQ(calls.back().second, (Words{"skill", "--ws", "W", "list"}));

  // task has no config_from: "--ws W" is left for the handler, and the config keeps the workspace
  // from the environment.
  ASSERT_EQ(Run({"task", "--ws", "W", "list"}), 0) << err.str();
  EXPECT_EQ(seen_cfg.ws, "wenv");
  EXPECT_EQ(calls.back().second, (Words{"--ws", "W", "list"}));

  // Global flags are also found behind the verb, and picking them out does not remove them from
  // the handler's words.
  ASSERT_EQ(Run({"employee", "show", "--token", "T2", "bob"}), 0) << err.str();
  EXPECT_EQ(seen_cfg.token, "T2");
  EXPECT_EQ(calls.back().second, (Words{"show", "--token", "T2", "bob"}));

  // doctor is declared with kNoWords, so the extra "x" is dropped without an error.
  ASSERT_EQ(Run({"doctor", "x"}), 0);
  EXPECT_EQ(calls.back().second, Words{});

  EXPECT_EQ(Run({"push"}), 1);
  EXPECT_EQ(err.str(), "错误: push：这个命令在本构建里还没有实现（它所在的模块还没接上）\n");
}

TEST_F(DispatchTest, ConfigErrorsAreFatal) {
  // The status row has no handler either, yet the error is about the config: the config is loaded
  // before the handler is looked at.
  EXPECT_EQ(Run({"status"}), 1);
  EXPECT_EQ(err.str(), "错误: 缺少工作区 uuid（--ws / MARROWBAY_WS）\n");
}

TEST_F(DispatchTest, RunHoldsLockAroundLoopAndReleasesOnError) {
  vt_test::SetEnv("MARROWBAY_WS", "w");
  vt_test::SetEnv("MARROWBAY_TOKEN", "t");
  vt_test::SetEnv("MARROWBAY_DEVICE", "d");
  // Both the lock hook and the handler append to this list, so it shows their order across one
  // run.
  std::vector<std::string> events;
  // The hook returns the function that gives the lock back; Main has to call it whatever the loop
  // returned.
  h.acquire_run_singleton = [&](const Config&, Io&) -> base::Result<std::function<void()>> {
    events.push_back("lock");
    return std::function<void()>([&] { events.push_back("release"); });
  };
  // Without the executor loop: the lock is taken, released, and the word fails.
  EXPECT_EQ(Run({"run", "--once"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("执行体（轮询循环）在本构建里还没有实现；运行锁已经拿到，现在放掉"));
  EXPECT_EQ(events, (std::vector<std::string>{"lock", "release"}));
  // No lock could be taken (the environment did not allow one): not claimed.
  auto with_lock = h.acquire_run_singleton;
  // Success with an empty function means that no lock is held and there is nothing to release. The
  // command goes on, but its message must not claim a lock.
  h.acquire_run_singleton = [&](const Config&, Io&) -> base::Result<std::function<void()>> {
    return std::function<void()>();
  };
  err.str("");
  EXPECT_EQ(Run({"run", "--once"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("（这一次也没有拿到运行锁）"));
  EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("运行锁已经拿到")));
  h.acquire_run_singleton = with_lock;

  events.clear();
  // The run row hands its words to the config, which is how --once arrives as c.once.
  Set("run", ConfigHandler([&](const Context&, Config& c, const Words&, Io&) {
        events.push_back(c.once ? "loop-once" : "loop");
        return base::Error::New("网关不通");
      }));
  EXPECT_EQ(Run({"run", "--once"}), 1);
  EXPECT_EQ(err.str(), "错误: 网关不通\n");
  // The release comes after the loop even though the loop ended with an error.
  EXPECT_EQ(events, (std::vector<std::string>{"lock", "loop-once", "release"}));

  events.clear();
  // An error, unlike the empty function above, stops the command: the loop would have added an
  // event, and none is there.
  h.acquire_run_singleton = [&](const Config&, Io&) -> base::Result<std::function<void()>> {
    return base::Error::New("已经有执行体在跑");
  };
  EXPECT_EQ(Run({"run"}), 1);
  EXPECT_TRUE(events.empty());
}

TEST_F(DispatchTest, InterruptCancelsTheContextOfAWorkspaceCommand) {
  vt_test::SetEnv("MARROWBAY_WS", "w");
  vt_test::SetEnv("MARROWBAY_TOKEN", "t");
  vt_test::SetEnv("MARROWBAY_DEVICE", "d");
  std::string reason;
  Set("doctor", ConfigHandler([&](const Context& ctx, Config&, const Words&, Io&) {
        EXPECT_FALSE(ctx.Cancelled());
        // Sent to the test's own process while Main is running the handler; false leads to the
        // reason "interrupt", true further down to "terminated".
        EXPECT_TRUE(platform::SendStopToSelf(false).ok());
        // The limit turns a stop that never arrives into a failed test instead of a hanging one.
        if (!ctx.token().WaitFor(std::chrono::seconds(5))) return base::Error::New("not cancelled");
        reason = ctx.token().Reason();
        return ctx.token().Err();
      }));
  EXPECT_EQ(Run({"doctor"}), 1);
  EXPECT_EQ(reason, "interrupt");
  EXPECT_THAT(err.str(), StartsWith("错误: "));
  // A later command gets a fresh context, and a terminate signal reaches it.
  Set("doctor", ConfigHandler([&](const Context& ctx, Config&, const Words&, Io&) {
        if (ctx.Cancelled()) return base::Error::New("stale cancellation");
        EXPECT_TRUE(platform::SendStopToSelf(true).ok());
        ctx.token().WaitFor(std::chrono::seconds(5));
        reason = ctx.token().Reason();
        return base::Error();
      }));
  // The context was cancelled here too, but the handler returned no error, so the exit code is 0.
  // The handler's result decides, not the stop.
  EXPECT_EQ(Run({"doctor"}), 0);
  EXPECT_EQ(reason, "terminated");
}

TEST_F(DispatchTest, ShimHandsEverythingToExecGuard) {
  vt_test::SetEnv("MARROWBAY_EXEC_GATE", "/tmp/gate.json");
  // The hook passes its gate argument straight back, so the environment variable set above is what
  // makes this run a shim.
  h.shim_dispatch_name = [](const std::string&, bool gate) { return std::make_pair(std::string("git"), gate); };
  h.shim_forwards_to_self = [](const std::string&, const std::string&) { return false; };
  Set("exec-guard", Recorder("exec-guard"));
  // "version" is a word of the table, but as a shim the program treats it as an argument for git:
  // it is forwarded behind "--" and no version is printed.
  EXPECT_EQ(Run({"version"}), 0);
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, (Words{"--name", "git", "--", "version"}));
  EXPECT_EQ(hygiene, 0);
  // Left set, the variable would reach later tests in the same process.
  vt_test::UnsetEnv("MARROWBAY_EXEC_GATE");
}

TEST_F(DispatchTest, TheShimTestNeedsOnlyTheShimHooks) {
  // The program tries it with nothing else wired.
  Handlers shim;
  // The name is always git; the second value says whether this is a shim, which here takes both
  // the gate variable and the path of the shim.
  shim.shim_dispatch_name = [](const std::string& exe, bool gate) {
    return std::make_pair(std::string("git"), gate && exe == "/opt/shims/git");
  };
  shim.shim_forwards_to_self = [](const std::string&, const std::string&) { return false; };
  Words seen;
  shim.commands = {{.words = {"exec-guard"}, .handler = WordsHandler([&seen](const Words& w, Io&) {
                      seen = w;
                      return base::Error();
                    })}};
  const Words argv = {"git", "status", "--short"};
  vt_test::UnsetEnv("MARROWBAY_EXEC_GATE");
  // No value means "not a shim, carry on as the normal program"; a number is a final exit code.
  EXPECT_EQ(RunAsShim(argv, "/opt/shims/git", shim, io), std::nullopt);
  vt_test::SetEnv("MARROWBAY_EXEC_GATE", "/tmp/gate.json");
  EXPECT_EQ(RunAsShim(argv, "/usr/bin/vantrel", shim, io), std::nullopt);
  EXPECT_EQ(RunAsShim(argv, "", shim, io), std::nullopt);
  EXPECT_TRUE(seen.empty());
  // argv[0] is dropped and the name from the hook is used instead, so the guard gets --name git,
  // then "--", then the remaining words.
  EXPECT_EQ(RunAsShim(argv, "/opt/shims/git", shim, io), 0);
  EXPECT_EQ(seen, (Words{"--name", "git", "--", "status", "--short"}));
  // A shim whose command leads back to this program is not one.
  shim.shim_forwards_to_self = [](const std::string&, const std::string&) { return true; };
  seen.clear();
  EXPECT_EQ(RunAsShim(argv, "/opt/shims/git", shim, io), std::nullopt);
  EXPECT_TRUE(seen.empty());
  // The guard's refusal is the program's exit.
  shim.shim_forwards_to_self = nullptr;
  shim.commands[0].handler = WordsHandler([](const Words&, Io&) { return base::Error::New("exec-guard: 没说要转发哪个命令"); });
  err.str("");
  EXPECT_EQ(RunAsShim(argv, "/opt/shims/git", shim, io), 1);
  EXPECT_NE(err.str().find("没说要转发哪个命令"), std::string::npos) << err.str();
  vt_test::UnsetEnv("MARROWBAY_EXEC_GATE");
}

TEST_F(DispatchTest, ForeignNameRefusesBeforeAnyWord) {
  h.shim_dispatch_name = [](const std::string&, bool) { return std::make_pair(std::string(), false); };
  std::string seen_exe, seen_argv0;
  h.foreign_name_refusal = [&](const std::string& exe, const std::string& argv0) {
    seen_exe = exe;
    seen_argv0 = argv0;
    return std::string("refused\n");
  };
  // "version" would have succeeded. The refusal comes before it, prints its text without the error
  // prefix and ends with 126.
  EXPECT_EQ(Run({"version"}), 126);
  EXPECT_EQ(err.str(), "refused\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(hygiene, 0);
  EXPECT_FALSE(seen_argv0.empty());
}

TEST_F(DispatchTest, LegacyNameNotice) {
  SetArgv0("/opt/marrowbay-cli.exe");
  EXPECT_EQ(Run({"version"}), 0);
  // The folder and ".exe" are stripped before the name is compared. The notice goes to stderr, so
  // stdout stays the command's own.
  EXPECT_EQ(err.str(), "⚠️ `marrowbay-cli` 是旧命令名，仍然可用但不再更新。请改用：vantrel（短名 vtrl）\n");
  SetArgv0("/usr/bin/vantrel");
}

TEST(WordHelpersTest, PickGlobalFlagsAndDropFlag) {
  // "--ws W" is kept. "-api" has a single dash and "--api=y" is one joined word, so both are left
  // out, as is "x". "--path" takes the next word as its value even though that is "--ws", and
  // "--token" has no value left and is dropped.
  EXPECT_EQ(PickGlobalFlags({"list", "--ws", "W", "-api", "x", "--api=y", "--path", "--ws", "--token"}),
            (Words{"--ws", "W", "--path", "--ws"}));
  EXPECT_EQ(DropFlag({"--json", "a", "--json"}, "--json"), Words{"a"});
  // Spaces around the word are ignored.
  EXPECT_TRUE(RunsInsideSandbox(" auth-probe "));
  EXPECT_FALSE(RunsInsideSandbox("run"));
}

TEST(ProgNameTest, Table) {
  EXPECT_EQ(ProgNameFrom("/a/b/vtrl.exe"), "vtrl");
  // The ending is removed in either case, while the name itself keeps its case.
  EXPECT_EQ(ProgNameFrom("C.EXE"), "C");
  // When nothing is left after stripping, as also with a path that ends in a slash, the default
  // name is used.
  EXPECT_EQ(ProgNameFrom(".exe"), "vantrel");
  EXPECT_EQ(ProgNameFrom("/usr/bin/"), "vantrel");
}

}  // namespace
}  // namespace front
