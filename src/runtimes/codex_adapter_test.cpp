/*
 * Checks the adapter from both sides: the arguments it builds or rewrites, and what it reads out
 * of event streams. Short streams written inline pin down single rules of Parse, while stream
 * files from the test data are fed line by line through Progress and then whole through Parse.
 * Tests that read progress use a fresh adapter, because test ids and token counts build up inside
 * it.
 */
#include "runtimes/codex_adapter.h"
#include "runtimes/testdata_test.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace runtimes {
namespace {

using Args = std::vector<std::string>;

TEST(CodexAdapter, CommandLines) {
  CodexAdapter a;
  platform::CancelToken ctx;
  RunSpec spec;
  spec.Bin = "codex";
  spec.Resume = "t-1";
  // A prompt that looks like options; the exact argument lists below prove that it never reaches
  // the command line.
  spec.Text = "-rf everything";
  EXPECT_EQ(a.Command(ctx, spec).args, (Args{"exec", "--json", "--skip-git-repo-check", "resume", "t-1", "--", "-"}));
  spec.Resume.clear();
  spec.Extra = {"-m", "gpt"};
  // Without a session the resume pair disappears entirely, and the extra arguments sit between
  // exec and the fixed flags.
  EXPECT_EQ(a.Command(ctx, spec).args, (Args{"exec", "-m", "gpt", "--json", "--skip-git-repo-check", "--", "-"}));
  EXPECT_TRUE(a.PromptOnStdin());
}

// The cases cover a "-c" pair, no setting at all, a setting standing alone, empty input and a
// final "-c" without a value. In the last one the stray "-c" is kept and the full pair is still
// appended.
TEST(CodexAdapter, NeutralizeOwnSandbox) {
  CodexAdapter a;
  struct Case {
    Args in, want;
  } cases[] = {
      {{"-c", "sandbox_mode=read-only", "--model", "x"}, {"-c", "sandbox_mode=danger-full-access", "--model", "x"}},
      {{"--model", "x"}, {"--model", "x", "-c", "sandbox_mode=danger-full-access"}},
      {{"--config=x", "sandbox_mode=workspace-write"}, {"--config=x", "sandbox_mode=danger-full-access"}},
      {{}, {"-c", "sandbox_mode=danger-full-access"}},
      {{"-c"}, {"-c", "-c", "sandbox_mode=danger-full-access"}},
  };
  for (const auto& c : cases) EXPECT_EQ(a.NeutralizeOwnSandbox(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(CodexAdapter, OwnedFlagsAndConfigKeys) {
  CodexAdapter a;
  // Mixes the spellings to be removed: separate and joined "-c", "--config", a key matched by
  // prefix, and flags with and without a value. Only the model setting is not owned, so it alone
  // survives together with its "-c".
  auto r = ScrubOwned({"-c", "sandbox_mode=x", "-c", "model=y", "--json", "-s", "read-only",
                       "--config", "permissions.marrowbay_task.write=true", "-cdeveloper_instructions=z", "-o", "f"},
                      a.Owned());
  EXPECT_EQ(r.kept, (Args{"-c", "model=y"}));
  // The write flag is present even with the grant refused.
  EXPECT_EQ(a.WriteModeArgs(false).args, Args{"--dangerously-bypass-approvals-and-sandbox"});
  EXPECT_EQ(AdapterLabel(a), "codex（支持会话接续、只读可强制）");
}

// Each case isolates one rule: messages are trimmed and joined by a blank line, a failure counts
// only when there is no message, the last thread id wins, and plain text is returned only when no
// event was seen.
TEST(CodexAdapter, Parse) {
  CodexAdapter a;
  struct Case {
    std::string out;
    ParsedAnswer want;
  } cases[] = {
      {"{\"type\":\"thread.started\",\"thread_id\":\"th1\"}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\" a \"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"b\"}}\n"
       "{\"type\":\"turn.failed\",\"error\":{\"message\":\"late failure\"}}",
       {"a\n\nb", "th1"}},
      {"{\"type\":\"thread.started\",\"thread_id\":\"th2\"}\n"
       "{\"type\":\"turn.failed\",\"error\":{\"message\":\" quota gone \"}}",
       {"quota gone", "th2"}},
      {"{\"type\":\"error\",\"message\":\"stream broke\"}", {"stream broke", ""}},
      {"{\"type\":\"turn.started\"}\n{\"type\":\"item.completed\",\"item\":{\"type\":\"error\",\"message\":\"x\"}}",
       {"", ""}},
      {"  just text\n", {"just text", ""}},
      {"{\"type\":\"thread.started\",\"thread_id\":\"a\"}\n{\"type\":\"thread.started\",\"thread_id\":\"b\"}",
       {"", "b"}},
      // Messages and the thread's start count however they are spelled
      // (escapes, spaces), among lines that add nothing.
      {"{\"type\":\"turn.started\"}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"command_execution\",\"aggregated_output\":\"ok\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"\\u0061gent_message\",\"text\":\"escaped\"}}\n"
       "{ \"type\" : \"thread.started\" , \"thread_id\" : \"th3\" }\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"plain\"}}",
       {"escaped\n\nplain", "th3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(a.Parse(c.out), c.want) << c.out;
  // The same file drives the progress test below, so the final message must come out alike from
  // both readers.
  EXPECT_EQ(a.Parse(Testdata("codex_stream.jsonl")), (ParsedAnswer{"Fixed the comparison.", "th-7"}));
}

TEST(CodexAdapter, RecordedStreamProgressAndUsage) {
  CodexAdapter a;
  std::vector<ProgressItem> items;
  std::stringstream ss(Testdata("codex_stream.jsonl"));
  for (std::string line; std::getline(ss, line);) {
    ProgressItem p = a.Progress(line);
    // Lines without progress give an item with an empty action; they are left out so that the
    // indexes line up with the expected list.
    if (!p.action.empty()) items.push_back(p);
  }
  // The order follows the stream. "npm test" appears both wrapped and bare, and both are marked as
  // tests, while "bash -lc ls" stays a plain shell command.
  struct Want {
    const char *kind, *action, *detail;
  } want[] = {
      {"test", "跑 shell 命令", "/bin/zsh -lc 'npm test'"},
      {"test_fail", "测试失败", "1 failing\n  expected 2 got 3"},
      {"shell", "跑 shell 命令", "bash -lc ls"},
      {"edit", "改 app.ts、README.md", "/w/src/app.ts\n/w/README.md"},
      {"test", "跑 shell 命令", "npm test"},
      // a completion without exit code keeps the id; the next one reports
      {"test_pass", "测试通过", "all green"},
      {"think", "Fixed the comparison.", ""},
  };
  // Must stop the test on a mismatch, since the loop below indexes want by the position in items.
  ASSERT_EQ(items.size(), std::size(want));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].kind, want[i].kind) << i;
    EXPECT_EQ(items[i].action, want[i].action) << i;
    EXPECT_EQ(items[i].detail, want[i].detail) << i;
  }
  RuntimeUsage u = a.Usage();
  EXPECT_EQ(u.Tokens, (RuntimeUsageTokens{60, 10, 100, 5}));
  // The token counts come from the stream, but the adapter never sets a cost.
  EXPECT_EQ(u.CostUSD, 0);
  // A new adapter starts at zero, so the counts belong to the object and are not shared.
  EXPECT_EQ(CodexAdapter().Usage(), RuntimeUsage{});
}

TEST(CodexAdapter, ExplainFailureAndMCP) {
  CodexAdapter a;
  // Only a fragment of each explanation is checked, which leaves the rest of its wording free to
  // change.
  EXPECT_NE(a.ExplainFailure("You've hit your usage limit.").find("额度用尽"), std::string::npos);
  EXPECT_NE(a.ExplainFailure("Not inside a Git repo and --skip-git-repo-check was not specified").find("拒绝在这个目录"),
            std::string::npos);
  EXPECT_NE(a.ExplainFailure("Not inside a trusted directory and --skip-git-repo-check was not specified.")
                .find("拒绝在这个目录"),
            std::string::npos);
  // The same sentence in lower case must match too, as the directory messages are compared without
  // regard to case.
  EXPECT_NE(a.ExplainFailure("not inside a trusted directory").find("拒绝在这个目录"), std::string::npos);
  EXPECT_EQ(a.ExplainFailure("fine"), "");

  ToolChannelHooks hooks;
  // First no channel at all, then a channel whose hook is unset: both must report that the tools
  // were not carried.
  EXPECT_FALSE(a.MCPArgs("", {"vantrel", {"tool-server"}}).carried);
  EXPECT_FALSE(a.MCPArgs("", {"vantrel", {"tool-server"}, &hooks}).carried);
  hooks.codexMCPConfigArgs = [](const std::string& cmd, const std::vector<std::string>& args) {
    return Args{"-c", "mcp_servers.marrowbay.command=\"" + cmd + "\"", "-c", std::to_string(args.size())};
  };
  // The path "ignored" appears nowhere in the expected arguments.
  auto r = a.MCPArgs("ignored", {"/bin/vantrel", {"tool-server", "--x"}, &hooks});
  EXPECT_TRUE(r.carried);
  EXPECT_EQ(r.args, (Args{"-c", "mcp_servers.marrowbay.command=\"/bin/vantrel\"", "-c", "2"}));
}


// Event lines recorded from the real program (codex-cli 0.172.0) against a
// local stand-in for the model API (testdata/fake_responses_server.py).
TEST(CodexAdapter, RecordedFromTheRealProgram) {
  // One adapter reads the stream through Progress first and Parse afterwards, as both views of the
  // same run must agree on the final message.
  CodexAdapter a;
  std::string stream = Testdata("codex_recorded_stream.jsonl");
  std::vector<ProgressItem> items;
  std::stringstream ss(stream);
  for (std::string line; std::getline(ss, line);) {
    ProgressItem p = a.Progress(line);
    if (!p.action.empty()) items.push_back(p);
  }
  // Stops here on a wrong count, because the items are then read by fixed index.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, "test");
  EXPECT_EQ(items[0].detail, "/bin/bash -lc 'make test'");
  EXPECT_EQ(items[1].kind, "test_fail");
  EXPECT_EQ(items[1].detail, "ok   case_one\nFAIL case_two: want 2 got 3\nmake: *** [Makefile:4: test] Error 1");
  // The metadata warning item of type error is neither progress nor a failure.
  EXPECT_EQ(items[2].kind, "think");
  EXPECT_EQ(items[2].action, "make test 失败在 case_two：want 2 got 3。");
  auto parsed = a.Parse(stream);
  EXPECT_EQ(parsed.answer, "make test 失败在 case_two：want 2 got 3。");
  EXPECT_EQ(parsed.sessionID, "01a274fc-8ab0-75c2-9c2c-0297a7f9c8c8");
  // Parse is const and adds no usage, so these counts come from the Progress loop alone although
  // they are read after it.
  EXPECT_EQ(a.Usage().Tokens, (RuntimeUsageTokens{1200, 100, 800, 0}));

  // A separate adapter shows that the session id is read from the resumed stream itself and not
  // remembered from the first run.
  CodexAdapter r;
  auto resumed = r.Parse(Testdata("codex_recorded_resume.jsonl"));
  EXPECT_EQ(resumed.sessionID, parsed.sessionID);
  EXPECT_EQ(resumed.answer, parsed.answer);
}

}  // namespace
}  // namespace runtimes
