// Adapters driving the fake Runtime programs as real child processes: the
// command line each adapter builds is accepted, the prompt arrives where the
// program reads it, and the streamed lines and final output parse.
#include <thread>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "platform/process.h"
#include "runtimes/agy_adapter.h"
#include "runtimes/claude_adapter.h"
#include "runtimes/codex_adapter.h"
#include "runtimes/gemini_adapter.h"
#include "runtimes/line_reader.h"

namespace runtimes {
namespace {

// VT_SOURCE_TREE has to be defined by the build as a string literal. The fakes are run straight
// from the source tree, so nothing is copied or installed first.
std::string FakesDir() {
  return std::string(VT_SOURCE_TREE) + "/tests/fakes/runtimes";
}

// What one child process left behind. Lines cut for length are counted in truncated and kept out
// of out. If the process can't be started, the other fields stay at their defaults.
struct Turn {
  std::string out, err;
  std::vector<ProgressItem> items;
  std::size_t truncated = 0;
  platform::ExitStatus status;
};

// Runs one turn from command line to exit status. The spec is taken by value because Bin and Dir
// are rewritten here, and callers go on to parse with the same adapter, which may keep state from
// the stream.
Turn RunTurn(RuntimeAdapter& a, RunSpec spec, const std::vector<std::string>& env_extra) {
  Turn t;
  // A bare name such as "claude" becomes a path under the fakes directory, so a real program of
  // that name on PATH is not picked up.
  spec.Bin = FakesDir() + "/" + spec.Bin;
  if (spec.Dir.empty()) spec.Dir = ::testing::TempDir();
  platform::CancelToken ctx;
  PreparedCommand cmd = a.Command(ctx, spec);
  platform::ProcessSpec ps;
  ps.program = cmd.program;
  ps.args = cmd.args;
  // An adapter that sets no environment gets the parent's. The test variables are appended after
  // it, which is how each test picks its scenario.
  std::vector<std::string> env = cmd.env ? *cmd.env : platform::Environ();
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  ps.env = env;
  ps.dir = cmd.dir;
  // As yields null for an adapter without the capability, and the prompt then has to travel in the
  // arguments. Even with the capability, PromptOnStdin has the last word.
  const auto* stdin_cap = As<PromptStdinCapable>(a);
  const bool feed = stdin_cap && stdin_cap->PromptOnStdin();
  ps.in = feed ? platform::Stdio::Pipe() : platform::Stdio::Null();
  ps.out = platform::Stdio::Pipe();
  ps.err = platform::Stdio::Pipe();
  auto p = platform::StartProcess(ps);
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return t;
  // The whole prompt is written before either output pipe is read. That works because the prompts
  // here are a few bytes; one larger than the pipe buffer would need the child to read it before
  // printing much. Closing the pipe marks the end of the prompt.
  if (feed) {
    auto in = (*p)->TakeStdin();
    EXPECT_TRUE(in->Write(spec.Text).ok());
    in->Close();
  }
  auto err_pipe = (*p)->TakeStderr();
  // Stderr is drained on its own thread. Read one after the other, a child that filled the stderr
  // pipe would block while this side still waited on stdout.
  std::thread err_reader([&] {
    auto e = platform::ReadAll(*err_pipe);
    if (e.ok()) t.err = *e;
  });
  auto out_pipe = (*p)->TakeStdout();
  auto* multi = As<MultiProgressCapable>(a);
  EXPECT_TRUE(ReadLines(*out_pipe, [&](std::string_view line, bool truncated) {
                if (truncated) {
                  ++t.truncated;
                } else {
                  // Lines arrive without their newline, so it is put back and Parse gets
                  // line-separated text.
                  t.out.append(line).push_back('\n');
                }
                // One line may hold several events for a multi-progress adapter. A plain adapter
                // returns a single item, and an empty action means the line had nothing to show.
                // Truncated lines pass through here too.
                if (multi) {
                  for (auto& it : multi->ProgressAll(line)) t.items.push_back(std::move(it));
                } else if (auto it = a.Progress(line); !it.action.empty()) {
                  t.items.push_back(std::move(it));
                }
              }).ok());
  // The thread writes t.err by reference, so it must finish before t is returned.
  err_reader.join();
  auto st = (*p)->Wait();
  EXPECT_TRUE(st.ok());
  if (st.ok()) t.status = *st;
  return t;
}

bool HasItem(const Turn& t, std::string_view kind) {
  for (const auto& it : t.items) {
    if (it.kind == kind) return true;
  }
  return false;
}

TEST(AdapterProcess, OkTurnOfEveryBuiltinProgram) {
  struct Case {
    // A factory, so that each row runs on a new adapter with no usage or session left from the row
    // before.
    std::function<std::unique_ptr<RuntimeAdapter>()> make;
    const char* bin;
    bool stream;
    const char* session;
    std::vector<std::string> kinds;  // progress kinds that must show up
  } cases[] = {
      {[] { return NewClaudeAdapter(); }, "claude", true, "sess-ok", {"think", "read", "test", "test_pass"}},
      {[] { return NewClaudeAdapter(); }, "claude", false, "sess-ok", {}},
      {[] { return NewCodexAdapter(); }, "codex", true, "sess-ok",
       {"test", "test_pass", "edit", "think"}},
      {[] { return NewGeminiAdapter(); }, "gemini", false, "sess-ok", {}},
      {[] { return NewAgyAdapter(); }, "agy", false, "sess-ok", {}},
  };
  for (const auto& c : cases) {
    auto a = c.make();
    RunSpec spec;
    spec.Bin = c.bin;
    spec.Stream = c.stream;
    spec.Text = "请修好登录页";
    Turn t = RunTurn(*a, spec, {"VT_FAKE_SESSION=sess-ok", "VT_FAKE_SCENARIO=ok"});
    EXPECT_TRUE(t.status.ok()) << c.bin << " " << t.err;
    auto parsed = a->Parse(t.out);
    EXPECT_EQ(parsed.answer, std::string("fake ") + c.bin + ": task done") << c.bin;
    EXPECT_EQ(parsed.sessionID, c.session) << c.bin;
    // Rows with an empty kinds list check only the status, answer and session.
    for (const auto& k : c.kinds) EXPECT_TRUE(HasItem(t, k)) << c.bin << " lacks " << k;
  }
}

// No VT_FAKE_SESSION is passed here, so the id in the output shows that Resume reached the program
// on the command line. The token and cost figures are read from the adapter after the run and
// Parse.
TEST(AdapterProcess, ClaudeUsageContextAndResume) {
  ClaudeAdapter a;
  RunSpec spec;
  spec.Bin = "claude";
  spec.Stream = true;
  spec.Resume = "kept-session";
  spec.Text = "继续";
  Turn t = RunTurn(a, spec, {"VT_FAKE_SCENARIO=ok"});
  EXPECT_EQ(a.Parse(t.out).sessionID, "kept-session");
  EXPECT_GT(a.ContextUsedTokens(), 0);
  EXPECT_GT(a.Usage().Tokens.Out, 0);
  EXPECT_GT(a.Usage().CostUSD, 0);
}

TEST(AdapterProcess, HostileOutputNeverReachesProgressAsItIs) {
  for (const char* scenario : {"big-line", "invalid-utf8", "crlf"}) {
    ClaudeAdapter a;
    RunSpec spec;
    spec.Bin = "claude";
    spec.Stream = true;
    spec.Text = "x";
    Turn t = RunTurn(a, spec, {std::string("VT_FAKE_SCENARIO=") + scenario, "VT_FAKE_SESSION=s"});
    EXPECT_TRUE(t.status.ok()) << scenario;
    EXPECT_EQ(a.Parse(t.out).answer, "fake claude: task done") << scenario;
    // Without this check, an adapter that dropped all progress would pass the loop below with
    // nothing examined.
    EXPECT_FALSE(t.items.empty()) << scenario;
    for (const auto& it : t.items) {
      EXPECT_TRUE(base::ValidUTF8(it.action) && base::ValidUTF8(it.detail)) << scenario;
      EXPECT_EQ(it.action.find('\r'), std::string::npos) << scenario;
      EXPECT_EQ(it.detail.find('\r'), std::string::npos) << scenario;
    }
    if (std::string(scenario) == "big-line") {
      EXPECT_EQ(t.truncated, 0u);  // 4 MiB stays under the limit
    }
  }
}

// The exit status is not checked, only the explanation. Each needle is a fragment of the expected
// text, so the wording around it can change freely.
TEST(AdapterProcess, KnownFailuresAreExplained) {
  struct Case {
    std::function<std::unique_ptr<RuntimeAdapter>()> make;
    const char* bin;
    const char* scenario;
    const char* needle;
  } cases[] = {
      {[] { return NewClaudeAdapter(); }, "claude", "root-refusal", "root/sudo"},
      {[] { return NewClaudeAdapter(); }, "claude", "auth-fail", "登录态失效"},
      {[] { return NewCodexAdapter(); }, "codex", "quota", "额度用尽"},
      {[] { return NewCodexAdapter(); }, "codex", "untrusted", "拒绝在这个目录"},
      {[] { return NewGeminiAdapter(); }, "gemini", "untrusted", "未受信任"},
      {[] { return NewAgyAdapter(); }, "agy", "waiting", "WAITING"},
  };
  for (const auto& c : cases) {
    auto a = c.make();
    RunSpec spec;
    spec.Bin = c.bin;
    spec.Text = "x";
    Turn t = RunTurn(*a, spec, {std::string("VT_FAKE_SCENARIO=") + c.scenario});
    // Both streams are searched because a program may report its failure on either. The newline
    // keeps the last line of stderr from running into the first line of stdout.
    std::string explained = a->ExplainFailure(t.err + "\n" + t.out);
    EXPECT_NE(explained.find(c.needle), std::string::npos) << c.bin << " " << c.scenario << ": " << t.err << t.out;
  }
}

}  // namespace
}  // namespace runtimes
