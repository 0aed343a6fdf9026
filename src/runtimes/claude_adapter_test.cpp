/*
 * Exercises the adapter's command lines, permission arguments and answer parsing, then the stream
 * reader behind its progress methods. Most stream tests feed lines in order to one adapter,
 * because a tool result only means something after the call it answers. Short JSON lines written
 * in place pin down single rules, while recorded streams check items, usage, context and the final
 * answer together. The helper tests compare text extraction and tail cutting with fixed results or
 * with a simpler reference.
 */
#include "runtimes/claude_adapter.h"
#include "runtimes/testdata_test.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "runtimes/progress_phrases.h"
#include "vocab/scoped_perms.h"
#include "vocab/text_util.h"

namespace runtimes {
namespace {

using Args = std::vector<std::string>;

// A final line without a line feed still counts, and a trailing line feed adds no empty line.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

TEST(ClaudeAdapter, CommandLines) {
  ClaudeAdapter a;
  platform::CancelToken ctx;
  RunSpec spec;
  spec.Bin = "claude";
  spec.Extra = {"--model", "opus"};
  spec.Text = "do the thing";
  auto c = a.Command(ctx, spec);
  EXPECT_EQ(c.program, "claude");
  EXPECT_EQ(c.args, (Args{"--model", "opus", "--output-format", "json", "--print"}));
  // The same spec is reused, so the second command line has both streaming and a resumed session
  // on top of the extra arguments.
  spec.Stream = true;
  spec.Resume = "s-1";
  EXPECT_EQ(a.Command(ctx, spec).args,
            (Args{"--model", "opus", "--output-format", "stream-json", "--verbose", "--resume", "s-1", "--print"}));
  // The prompt never appears on the command line.
  for (const auto& arg : a.Command(ctx, spec).args) EXPECT_EQ(arg.find("do the thing"), std::string::npos);
  EXPECT_TRUE(a.PromptOnStdin());
}

TEST(ClaudeAdapter, PermissionsToolsAndOwnedFlags) {
  ClaudeAdapter a;
  // Asks without a write grant and still expects the switch.
  EXPECT_EQ(a.WriteModeArgs(false).args, Args{"--dangerously-skip-permissions"});
  EXPECT_TRUE(a.WriteModeArgs(false).enforceable);
  auto comb = a.CombinedPermArgs(false, true);
  EXPECT_EQ(comb.args, Args{"--dangerously-skip-permissions"});
  EXPECT_TRUE(comb.readOnlyEnforced && comb.execEnforceable);
  EXPECT_TRUE(ExecArgsFor(a, false).enforceable);
  EXPECT_FALSE(a.DisallowedToolArgs(vocab::ScopedPerms{}).found);

  // A path of blanks counts as no path: carried, but with no arguments.
  auto none = a.MCPArgs("   ", {"vantrel", {"tool-server"}});
  EXPECT_TRUE(none.carried);
  EXPECT_TRUE(none.args.empty());
  auto mcp = a.MCPArgs("/tmp/mcp.json", {"vantrel", {"tool-server"}});
  EXPECT_EQ(mcp.args, (Args{"--mcp-config", "/tmp/mcp.json", "--strict-mcp-config"}));

  EXPECT_EQ(a.NativeToolDenyArgs({"Bash", "Write"}).args, (Args{"--disallowedTools", "Bash", "Write"}));
  EXPECT_TRUE(a.NativeToolDenyArgs({}).found);
  EXPECT_TRUE(a.NativeToolDenyArgs({}).args.empty());

  // Covers each form an owned flag can take: --resume and -r take the next word with them, -p
  // stands alone, and --output-format=text carries its value in the same word. Only --model x is
  // left.
  auto scrub = ScrubOwned({"--resume", "old", "-p", "--model", "x", "--output-format=text", "-r", "y"}, a.Owned());
  EXPECT_EQ(scrub.kept, (Args{"--model", "x"}));
  EXPECT_EQ(AdapterLabel(a), "claude-code（支持会话接续、只读可强制）");
  EXPECT_EQ(a.SystemPromptChannelOf().FileFlagMinVersion, "2.1.259");
  EXPECT_EQ(a.ParseVersion("2.1.231 (Claude Code)\n"), "2.1.231");
}

TEST(ClaudeAdapter, Parse) {
  ClaudeAdapter a;
  // In the case ending in "boom", the scan starts at the result line, skips its blank first error
  // and holds "boom". It then takes s-late from the line above; "early" comes too late in the
  // backward scan to replace it. An empty success gives an empty answer when it stands in a stream
  // (s2), but the raw object when it is the whole output (s3).
  struct Case {
    std::string out;
    ParsedAnswer want;
  } cases[] = {
      {R"({"result":" done ","session_id":"s1"})", {"done", "s1"}},
      // final result line with an empty result: the error summary, the last session id
      {"{\"type\":\"system\",\"session_id\":\"early\"}\n"
       "{\"type\":\"assistant\",\"session_id\":\"s-late\"}\n"
       "{\"type\":\"result\",\"result\":\"\",\"is_error\":true,\"errors\":[\"\",\" boom \"]}",
       {"boom", "s-late"}},
      {"{\"type\":\"system\",\"session_id\":\"x\"}\n"
       "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"\",\"session_id\":\"s2\"}",
       {"", "s2"}},
      {"  plain words  ", {"plain words", ""}},
      {R"({"result":"","session_id":"s3"})", {R"({"result":"","session_id":"s3"})", "s3"}},
      {R"({"result":"","is_error":true,"subtype":"error_max_turns"})", {"error_max_turns", ""}},
      // an earlier line holding the answer, with the later line's session id
      {"{\"result\":\"answer\"}\n{\"type\":\"system\",\"session_id\":\"s9\"}", {"answer", "s9"}},
      // a result field of the wrong type does not count as a result line
      {"{\"result\":5}\n{\"result\":\"ok\",\"session_id\":\"s\"}\nnoise", {"ok", "s"}},
      {"line one\nline two", {"line one\nline two", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(a.Parse(c.out), c.want) << c.out;
  EXPECT_EQ(a.Parse(Testdata("claude_stream.jsonl")), (ParsedAnswer{"Fixed the failing test.", "sess-42"}));
}

TEST(ClaudeAdapter, ExplainFailureAndRefusals) {
  ClaudeAdapter a;
  // Looks for a fragment only, so the rest of the wording may change without breaking the test.
  EXPECT_NE(a.ExplainFailure("Error: Invalid API key · Please run /login").find("登录态失效"), std::string::npos);
  std::string root = a.ExplainFailure("--dangerously-skip-permissions cannot be used with root/sudo privileges");
  EXPECT_NE(root.find("root/sudo"), std::string::npos);
  EXPECT_EQ(a.ExplainFailure("something else"), "");
  auto refusals = a.StructuralRefusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].Needle, "cannot be used with root/sudo privileges");
}

TEST(ClaudeStream, RecordedStreamYieldsItemsUsageAndContext) {
  ClaudeAdapter a;
  std::vector<ProgressItem> items;
  // One adapter must see the whole recording in order: the test calls it remembers are matched by
  // id with results on later lines.
  for (const auto& line : Lines(Testdata("claude_stream.jsonl"))) {
    for (auto& it : a.ProgressAll(line)) items.push_back(it);
  }
  struct Want {
    const char *kind, *action, *detail;
  } want[] = {
      {"think", "Let me look at the notes first.", ""},
      {"read", "读 b.txt", "/w/a/b.txt"},
      {"test", "跑 shell 命令", "go test ./pkg/..."},
      {"test_fail", "测试失败", "l3\nl4\nl5\nl6\nl7\nFAIL pkg 0.01s"},
      {"test", "跑 shell 命令", "bash -lc 'npm test'"},  // its denied result yields nothing
      {"edit", "改 b.txt", "/w/a/b.txt"},                // tool calls win over text
  };
  // Has to be an assertion that stops the test, since the loop below indexes items by the length
  // of want.
  ASSERT_EQ(items.size(), std::size(want));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].kind, want[i].kind) << i;
    EXPECT_EQ(items[i].action, want[i].action) << i;
    EXPECT_EQ(items[i].detail, want[i].detail) << i;
  }
  EXPECT_EQ(a.ContextUsedTokens(), 2400);  // a later 0 does not reset it
  RuntimeUsage u = a.Usage();
  // The order is input, output, cache read, cache creation.
  EXPECT_EQ(u.Tokens, (RuntimeUsageTokens{300, 120, 4000, 50}));
  EXPECT_DOUBLE_EQ(u.CostUSD, 0.0123);
}

TEST(ClaudeStream, UsageRules) {
  // All-zero result lines keep the usage held; includes-cache subtracts reads.
  ClaudeAdapter ex;
  // Sets figures that the all-zero line after it must not wipe out.
  ex.ProgressAll(R"({"type":"result","usage":{"input_tokens":100,"output_tokens":1},"total_cost_usd":0.5})");
  ex.ProgressAll(R"({"type":"result","usage":{"input_tokens":0,"output_tokens":0},"total_cost_usd":0})");
  EXPECT_EQ(ex.Usage().Tokens.In, 100);
  EXPECT_DOUBLE_EQ(ex.Usage().CostUSD, 0.5);

  ClaudeAdapter inc(UsageInputSemantics::kIncludesCache);
  // 100 minus 150 would be negative, so the input is held at 0. The line is still taken, because
  // its cache reads are above zero.
  inc.ProgressAll(R"({"type":"result","usage":{"input_tokens":100,"cache_read_input_tokens":150}})");
  EXPECT_EQ(inc.Usage().Tokens, (RuntimeUsageTokens{0, 0, 150, 0}));
  inc.ProgressAll(R"({"type":"result","usage":{"input_tokens":400,"cache_read_input_tokens":150}})");
  EXPECT_EQ(inc.Usage().Tokens.In, 250);  // replaced, not added
  EXPECT_EQ(inc.UsageInputSemanticsOf(), UsageInputSemantics::kIncludesCache);
}

TEST(ClaudeStream, LinesThatYieldNothing) {
  ClaudeAdapter a;
  // The lines drop out at different stages: no opening brace, broken JSON, a type that isn't text,
  // no usable content, a result for a call never seen, and an event type that isn't handled.
  for (const char* line : {
           "", "plain text", "{not json", "[1,2]", R"({"type":5})",
           R"({"type":"assistant","message":{"content":[]}})",
           R"({"type":"assistant","message":{"content":[{"type":"text","text":"   "}]}})",
           R"({"type":"assistant","message":"oops"})",
           R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"nobody","content":"x"}]}})",
           R"({"type":"stream_event","event":{}})",
       }) {
    // Each line is fed twice, through both methods, which is harmless here because none of them
    // leaves a test call behind.
    EXPECT_TRUE(a.ProgressAll(line).empty()) << line;
    EXPECT_EQ(a.Progress(line).action, "") << line;
  }
}

TEST(ClaudeStream, ProgressIsFirstItemAndPassingTest) {
  ClaudeAdapter a;
  // Two calls on one line, of which Progress returns only the first. The line also registers t1 as
  // a test, which the next step depends on.
  auto first = a.Progress(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"pytest -q"}},{"type":"tool_use","name":"Read","input":{"path":"x"}}]}})");
  EXPECT_EQ(first.kind, "test");
  // Without is_error the result counts as passed. The blank second part is skipped, so no line
  // feed is joined to "3 passed".
  auto pass = a.ProgressAll(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"3 passed"},{"type":"text","text":"  "}]}]}})");
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0].kind, "test_pass");
  EXPECT_EQ(pass[0].action, "测试通过");
  EXPECT_EQ(pass[0].detail, "3 passed");
}

TEST(ClaudeStreamHelpers, ToolResultTextAndTailLines) {
  EXPECT_EQ(ToolResultText(base::Json("plain")), "plain");
  // The image part has no text and is skipped, a part without a type still counts, and blanks
  // inside a part are kept.
  EXPECT_EQ(ToolResultText(base::Json::parse(R"([{"type":"text","text":"a"},{"type":"image"},{"text":" b "}])")),
            "a\n b ");
  EXPECT_EQ(ToolResultText(base::Json::parse("42")), "");
  EXPECT_EQ(ToolResultText(base::Json()), "");
  // The blank line doesn't count towards the two, and the blanks and tab after b are removed.
  EXPECT_EQ(TailLines("a\n\n b  \t\nc\n", 2), "b\nc");
  std::string longline(1000, 'z');
  // The ellipsis comes on top of the 900 characters, so the clipped text is 901 characters long.
  EXPECT_EQ(TailLines(longline, 6), std::string(900, 'z') + "…");
  EXPECT_TRUE(DecodeContentBlocks(base::Json()).empty());
  // One block with a type that isn't text empties the whole list, not just that block.
  EXPECT_TRUE(DecodeContentBlocks(base::Json::parse(R"({"content":[{"type":1}]})")).empty());
}

// A test's result is read where it lies when it is one text or one
// non-blank part, and joined otherwise: the detail is the same either way.
TEST(ClaudeStream, TestResultDetailFromEveryShapeOfContent) {
  // Null parts and blank parts are skipped, but a 7 in the list or a text that is a number makes
  // the whole result empty, even after good parts.
  const std::string parts[] = {
      R"("plain\nlast")",
      R"([])",
      R"([{"type":"text","text":"only"}])",
      R"([{"type":"text","text":"  "},{"type":"text","text":"one"},null])",
      R"([{"type":"text","text":"a\nb"},{"type":"text","text":" \t"},{"type":"text","text":"c\n"}])",
      R"([{"type":"text","text":"x"},{"type":"text","text":"y"},{"type":"text","text":"z"}])",
      R"([{"type":"text","text":"x"},{"type":"text","text":"y"},7])",
      R"([{"type":"text","text":"x"},{"type":"text","text":2}])",
      R"(42)",
  };
  for (const auto& content : parts) {
    // A new stream for each content, so no state carries over between cases.
    ClaudeStream s;
    s.ProgressAll(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"go test ./..."}}]}})");
    auto got = s.ProgressAll(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":)" +
                             content + "}]}}");
    // Expected even where the detail is empty: content such as 42 still reports that the test
    // ended.
    ASSERT_EQ(got.size(), 1u) << content;
    EXPECT_EQ(got[0].detail, TailLines(ToolResultText(base::Json::parse(content)), 6)) << content;
  }
}

// TailLines reads from the end; it must keep what splitting the whole text
// keeps: blank lines (ASCII or wider blanks) skipped, trailing blanks and
// tabs removed, the last n, trimmed, cut at 900 characters.
TEST(ClaudeStreamHelpers, TailLinesSameAsSplittingTheWhole) {
  // The plain way to get the same answer: split everything, drop blank lines, keep the last n,
  // then join, trim, clean and clip. It serves as the yardstick for the backward reading.
  auto reference = [](std::string_view t, std::size_t n) {
    std::vector<std::string_view> kept;
    for (std::string_view line : vocab::text::Split(t, '\n')) {
      if (vocab::text::TrimSpace(line).empty()) continue;
      kept.push_back(vocab::text::TrimRightChars(line, " \t"));
    }
    // Removes from the front, so the last n remain: eight numbered lines with n = 6 leave 3 to 8.
    if (kept.size() > n) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(n));
    std::string cleaned = CleanDetail(vocab::text::TrimSpace(vocab::text::Join(kept, "\n")));
    if (base::RuneCount(cleaned) > 900) return base::ClipRunes(cleaned, 900) + "…";
    return cleaned;
  };
  // Chosen to reach both ways TailLines builds its text. Neighbouring lines with nothing trimmed
  // are taken as one piece of the input, while skipped blank lines or trimmed line ends force a
  // join. Carriage returns, wide blanks, an invalid byte, a control character and lines beyond the
  // clip length are included too.
  const std::string texts[] = {
      "",
      "\n\n\n",
      "one",
      "one\n",
      "\none\ntwo",
      "a\r\nb\r\n\r\nc\r\n",
      "1\n2\n3\n4\n5\n6\n7\n8\n",
      "x\n \t \n\xe3\x80\x80\n\xC2\xA0 lead\ntrail \t \t\n\v\n8\n9",
      "keep\n\xe2\x80\x89only wide blank before\n" + std::string(950, 'w') + "\nend\n",
      std::string(2000, 'r') + "\nok 1 passed\n",
      "bad \xff\n\x01ctl\n\t\tindented\n",
  };
  for (const auto& t : texts) {
    // 0 must give an empty text, and 50 is more than the lines of any sample, so everything
    // non-blank is kept.
    for (std::size_t n : {0, 1, 2, 6, 50}) EXPECT_EQ(TailLines(t, n), reference(t, n)) << n << " " << t;
  }
}


// Streams recorded from the real program (version 2.1.346) against a local
// stand-in for the model API (testdata/fake_model_server.py).
TEST(ClaudeStream, RecordedFromTheRealProgram) {
  struct Case {
    const char* file;
    std::vector<std::pair<std::string, std::string>> kinds_actions;
  } cases[] = {
      {"claude_recorded_stream.jsonl",
       {{"think", "先读一下 notes.txt。"},
        {"read", "读 notes.txt"},
        {"test", "跑 shell 命令"},
        {"test_fail", "测试失败"},
        {"think", "notes.txt 读过了，make test 失败在 case_two，已记录。"}}},
      // The denied call's erroring result is not a failed test.
      {"claude_recorded_denied.jsonl",
       {{"think", "先读一下 notes.txt。"},
        {"read", "读 notes.txt"},
        {"test", "跑 shell 命令"},
        {"think", "notes.txt 读过了，make test 失败在 case_two，已记录。"}}},
  };
  for (const auto& c : cases) {
    // A new adapter for each recording keeps usage and remembered calls from carrying over.
    ClaudeAdapter a;
    std::string stream = Testdata(c.file);
    std::vector<std::pair<std::string, std::string>> got;
    std::string fail_detail;
    for (const auto& line : Lines(stream)) {
      for (auto& it : a.ProgressAll(line)) {
        got.emplace_back(it.kind, it.action);
        if (it.kind == "test_fail") fail_detail = it.detail;
      }
    }
    EXPECT_EQ(got, c.kinds_actions) << c.file;
    // Parse reads the full text on its own and doesn't rely on the lines fed above.
    auto parsed = a.Parse(stream);
    EXPECT_EQ(parsed.answer, "notes.txt 读过了，make test 失败在 case_two，已记录。") << c.file;
    // Checks only the length of the id, which has the form of the one compared in full below.
    EXPECT_EQ(parsed.sessionID.size(), 36u) << c.file;
    EXPECT_EQ(a.Usage().Tokens, (RuntimeUsageTokens{360, 90, 6144, 192})) << c.file;
    EXPECT_GT(a.Usage().CostUSD, 0) << c.file;
    // The context is one message's cache reads, 2048, and not the run's total of 6144 in the usage
    // above.
    EXPECT_EQ(a.ContextUsedTokens(), 2048) << c.file;
    // Only this recording has a failed test; in the other the call was denied and fail_detail
    // stays empty.
    if (std::string(c.file) == "claude_recorded_stream.jsonl") {
      EXPECT_EQ(fail_detail, "Exit code 2\nok   case_one\nFAIL case_two: want 2 got 3\nmake: *** [Makefile:4: test] Error 1");
    }
  }
  ClaudeAdapter a;
  auto resumed = a.Parse(Testdata("claude_recorded_resume.json"));
  EXPECT_EQ(resumed.sessionID, "e5150578-e4c0-485a-95af-3e68de9aa344");
  // Guards the front() call below, which needs a non-empty string.
  EXPECT_FALSE(resumed.answer.empty());
  EXPECT_EQ(resumed.answer.front(), 'n');  // the result text, not the whole object
}

}  // namespace
}  // namespace runtimes
