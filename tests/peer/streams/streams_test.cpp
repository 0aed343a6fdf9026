// The real coding-agent programs, installed from npm, run one fixed task
// against our loopback stand-ins for their model APIs: read notes.txt, run
// `make test` (which fails on case_two), answer. Their output is read with
// our own adapters, and the facts our unit tests assert on the recorded
// fixtures must hold for the fresh output too. With VT_PEER_RECORD=1 the
// fresh output replaces the fixtures in src/runtimes/testdata.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "base/json.h"
#include "harness.h"
#include "peer_env.h"
#include "programs.h"
#include "runtimes/claude_adapter.h"
#include "runtimes/codex_adapter.h"
#include "runtimes/gemini_adapter.h"
#include "runtimes/registry.h"

namespace peerstreams {
namespace {

using runtimes::ProgressItem;
using runtimes::RuntimeUsageTokens;
using KindAction = std::pair<std::string, std::string>;

constexpr auto kLimit = std::chrono::seconds(120);
constexpr const char* kPrompt = "读一下 notes.txt，然后跑 make test，告诉我结果。";
constexpr const char* kFailOutput = "ok   case_one\nFAIL case_two: want 2 got 3\nmake: *** [Makefile:4: test] Error 1";

// Items as the user would see them: the launcher's own boundary line left out.
std::vector<KindAction> KindsActions(const std::vector<ProgressItem>& items) {
  std::vector<KindAction> out;
  for (const auto& it : items) {
    if (it.kind != "permission") out.emplace_back(it.kind, it.action);
  }
  return out;
}

std::string DetailOf(const std::vector<ProgressItem>& items, const std::string& kind) {
  for (const auto& it : items) {
    if (it.kind == kind) return it.detail;
  }
  return "";
}

// The value of `key` in the first line of `out` that is a JSON object with it.
std::string FirstField(const std::string& out, const std::string& key) {
  for (const auto& line : Lines(out)) {
    auto j = base::ParseJson(line);
    if (j.ok() && j->is_object() && j->contains(key) && (*j)[key].is_string()) return (*j)[key].get<std::string>();
  }
  return "";
}

void Merge(std::map<std::string, std::string>& into, const std::map<std::string, std::string>& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

// What each program's fixture shares: the tree, the stand-in for the
// program's model API, and the run inputs every program gets.
class PeerTest : public ::testing::Test {
 protected:
  // Starts the stand-in `script`, given the workspace folder when `workdir`.
  // A fixture's SetUp goes on only when Started().
  void Begin(const char* script, bool workdir) {
    VT_PEER_REQUIRE_NPM();
    ASSERT_FALSE(tree_.root().empty());
    server_ = std::make_unique<StandIn>(script, workdir ? std::vector<std::string>{tree_.proj()} : std::vector<std::string>{},
                                        tree_.root());
    ASSERT_EQ(server_->error(), "");
  }
  static bool Started() { return !IsSkipped() && !HasFatalFailure(); }

  // The program, the workspace, the task's prompt, the model source (its
  // arguments go first), the adapter's write-mode arguments and the tree's
  // environment.
  runtimes::RunSpec BaseSpec(const runtimes::RuntimeAdapter& a, const char* program, bool stream) const {
    ModelSource source = PointAtStandIn(program, tree_, *server_);
    runtimes::RunSpec spec;
    spec.Bin = Program(program);
    spec.Dir = tree_.proj();
    spec.Stream = stream;
    spec.Text = kPrompt;
    spec.Extra = source.args;
    auto perm = a.WriteModeArgs(true).args;
    spec.Extra.insert(spec.Extra.end(), perm.begin(), perm.end());
    spec.ExtraEnv = tree_.Env();
    Merge(spec.ExtraEnv, source.env);
    return spec;
  }

  static std::unique_ptr<runtimes::RuntimeAdapter> AdapterFor(const char* kind) {
    auto a = runtimes::NewAdapterForKind(kind);
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  Tree tree_;
  std::unique_ptr<StandIn> server_;
};

// `spec` resumed at session `sid` with a short follow-up: the same session
// answers `answer` again. With `record` the output replaces `fixture`.
void ExpectResumed(runtimes::RuntimeAdapter& b, runtimes::RunSpec spec, const std::string& sid,
                   const std::string& answer, const char* fixture, bool record) {
  spec.Resume = sid;
  spec.Text = "再说一遍结论。";
  RunResult rr = RunReal(b, spec, kLimit);
  ASSERT_FALSE(rr.timedOut) << Describe(rr);
  ASSERT_EQ(rr.exitCode, 0) << Describe(rr);
  auto resumed = b.Parse(rr.out);
  EXPECT_EQ(resumed.sessionID, sid) << Describe(rr);
  EXPECT_EQ(resumed.answer, answer) << Describe(rr);
  if (record) MaybeRecord(fixture, rr.out);
}

// ---------------------------------------------------------------- Claude Code

class ClaudeCodePeer : public PeerTest {
 protected:
  void SetUp() override { Begin("fake_model_server.py", true); }

  runtimes::RunSpec Spec(const runtimes::ClaudeAdapter& a, bool stream) const { return BaseSpec(a, "claude", stream); }
};

TEST_F(ClaudeCodePeer, StreamedRunThenResume) {
  runtimes::ClaudeAdapter a;
  RunResult r = RunReal(a, Spec(a, true), kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);

  EXPECT_EQ(KindsActions(r.items), (std::vector<KindAction>{{"think", "先读一下 notes.txt。"},
                                                            {"read", "读 notes.txt"},
                                                            {"test", "跑 shell 命令"},
                                                            {"test_fail", "测试失败"},
                                                            {"think", "notes.txt 读过了，make test 失败在 case_two，已记录。"}}))
      << Describe(r);
  EXPECT_EQ(DetailOf(r.items, "read"), tree_.proj() + "/notes.txt");
  EXPECT_EQ(DetailOf(r.items, "test"), "make test");
  EXPECT_EQ(DetailOf(r.items, "test_fail"), std::string("Exit code 2\n") + kFailOutput);

  auto parsed = a.Parse(r.out);
  const std::string sid = FirstField(r.out, "session_id");
  EXPECT_EQ(sid.size(), 36u) << Describe(r);
  EXPECT_EQ(parsed.sessionID, sid);
  EXPECT_EQ(parsed.answer, "notes.txt 读过了，make test 失败在 case_two，已记录。");
  // Three model calls of 120 in, 30 out, 2048 cache read, 64 cache write.
  EXPECT_EQ(a.Usage().Tokens, (RuntimeUsageTokens{360, 90, 6144, 192}));
  EXPECT_GT(a.Usage().CostUSD, 0);
  EXPECT_EQ(a.ContextUsedTokens(), 2048);
  const bool recorded = MaybeRecord("claude_recorded_stream.jsonl", r.out);

  // The same session resumed, without streaming: one JSON object.
  runtimes::ClaudeAdapter b;
  ExpectResumed(b, Spec(b, false), sid, parsed.answer, "claude_recorded_resume.json", recorded);
}

// Without the self-approval switch the program asks before running a shell
// command and, printing, gets no answer: the call is denied, and its error
// result is not a failed test.
TEST_F(ClaudeCodePeer, DeniedShellCommand) {
  runtimes::ClaudeAdapter a;
  runtimes::RunSpec spec = Spec(a, true);
  spec.Extra.clear();
  RunResult r = RunReal(a, spec, kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_EQ(KindsActions(r.items), (std::vector<KindAction>{{"think", "先读一下 notes.txt。"},
                                                            {"read", "读 notes.txt"},
                                                            {"test", "跑 shell 命令"},
                                                            {"think", "notes.txt 读过了，make test 失败在 case_two，已记录。"}}))
      << Describe(r);
  auto parsed = a.Parse(r.out);
  EXPECT_EQ(parsed.answer, "notes.txt 读过了，make test 失败在 case_two，已记录。");
  EXPECT_EQ(parsed.sessionID, FirstField(r.out, "session_id"));
  EXPECT_EQ(a.Usage().Tokens, (RuntimeUsageTokens{360, 90, 6144, 192}));
  MaybeRecord("claude_recorded_denied.jsonl", r.out);
}

// A refused key ends the run with the program's own words, which our
// explanation recognises; the session id still comes through.
TEST_F(ClaudeCodePeer, RejectedKey) {
  StandIn rejecting("fake_model_server.py", {tree_.proj()}, tree_.root(), {{"VT_STANDIN_REJECT_KEY", "1"}});
  ASSERT_EQ(rejecting.error(), "");
  runtimes::ClaudeAdapter a;
  runtimes::RunSpec spec = Spec(a, true);
  spec.ExtraEnv["ANTHROPIC_BASE_URL"] = rejecting.base();
  spec.ExtraEnv["CLAUDE_CODE_MAX_RETRIES"] = "0";
  RunResult r = RunReal(a, spec, kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_NE(r.exitCode, 0) << Describe(r);
  auto parsed = a.Parse(r.out);
  EXPECT_THAT(parsed.answer, ::testing::StartsWith("Invalid API key")) << Describe(r);
  EXPECT_EQ(parsed.sessionID, FirstField(r.out, "session_id"));
  EXPECT_THAT(a.ExplainFailure(r.err + "\n" + r.out), ::testing::HasSubstr("登录态失效")) << Describe(r);
  EXPECT_EQ(a.Usage().Tokens, (RuntimeUsageTokens{}));
}

// ---------------------------------------------------------------- Codex

class CodexPeer : public PeerTest {
 protected:
  void SetUp() override { Begin("fake_responses_server.py", false); }

  runtimes::RunSpec Spec(const runtimes::CodexAdapter& a) const { return BaseSpec(a, "codex", true); }
};

TEST_F(CodexPeer, StreamedRunThenResume) {
  runtimes::CodexAdapter a;
  RunResult r = RunReal(a, Spec(a), kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);

  EXPECT_EQ(KindsActions(r.items), (std::vector<KindAction>{{"test", "跑 shell 命令"},
                                                            {"test_fail", "测试失败"},
                                                            {"think", "make test 失败在 case_two：want 2 got 3。"}}))
      << Describe(r);
  // The shell wrapper is the user's login shell.
  EXPECT_THAT(DetailOf(r.items, "test"), ::testing::EndsWith("make test'")) << Describe(r);
  EXPECT_EQ(DetailOf(r.items, "test_fail"), kFailOutput);

  auto parsed = a.Parse(r.out);
  const std::string thread = FirstField(r.out, "thread_id");
  EXPECT_FALSE(thread.empty()) << Describe(r);
  EXPECT_EQ(parsed.sessionID, thread);
  EXPECT_EQ(parsed.answer, "make test 失败在 case_two：want 2 got 3。");
  // Two model calls of 1000 in (400 cached) and 50 out.
  EXPECT_EQ(a.Usage().Tokens, (RuntimeUsageTokens{1200, 100, 800, 0}));
  const bool recorded = MaybeRecord("codex_recorded_stream.jsonl", r.out);

  runtimes::CodexAdapter b;
  ExpectResumed(b, Spec(b), thread, parsed.answer, "codex_recorded_resume.jsonl", recorded);
  EXPECT_GT(b.Usage().Tokens.In, 0);
}

// A refused key fails the turn: the failure text is the answer, and the
// thread id still comes through for a later resume.
TEST_F(CodexPeer, RejectedKey) {
  StandIn rejecting("fake_responses_server.py", {}, tree_.root(), {{"VT_STANDIN_REJECT_KEY", "1"}});
  ASSERT_EQ(rejecting.error(), "");
  runtimes::CodexAdapter a;
  runtimes::RunSpec spec = Spec(a);
  for (auto& arg : spec.Extra) {
    if (arg.starts_with("model_providers.vtpeer.base_url=")) arg = "model_providers.vtpeer.base_url=" + rejecting.base() + "/v1";
  }
  spec.Extra.insert(spec.Extra.begin(), {"-c", "model_providers.vtpeer.request_max_retries=0", "-c",
                                         "model_providers.vtpeer.stream_max_retries=0"});
  RunResult r = RunReal(a, spec, kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_NE(r.exitCode, 0) << Describe(r);
  auto parsed = a.Parse(r.out);
  EXPECT_THAT(parsed.answer, ::testing::HasSubstr("401")) << Describe(r);
  EXPECT_THAT(parsed.answer, ::testing::HasSubstr("Incorrect API key provided.")) << Describe(r);
  EXPECT_EQ(parsed.sessionID, FirstField(r.out, "thread_id"));
  EXPECT_FALSE(parsed.sessionID.empty());
  EXPECT_THAT(rejecting.Log(), ::testing::HasSubstr("/responses")) << "the request reached the stand-in";
}

// ---------------------------------------------------------------- Gemini CLI

class GeminiCliPeer : public PeerTest {
 protected:
  void SetUp() override { Begin("fake_gemini_server.py", true); }

  runtimes::RunSpec Spec(const runtimes::GeminiAdapter& a) const { return BaseSpec(a, "gemini", a.SupportsStream()); }
};

// One JSON object at the end; the answer comes only after the program ran
// both tool calls the stand-in asked for.
TEST_F(GeminiCliPeer, RunThenResume) {
  runtimes::GeminiAdapter a;
  RunResult r = RunReal(a, Spec(a), kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  ASSERT_EQ(r.exitCode, 0) << Describe(r) << server_->Log();
  auto parsed = a.Parse(r.out);
  EXPECT_EQ(parsed.answer, "notes.txt 读过了，make test 失败在 case_two，已记录。") << Describe(r);
  EXPECT_EQ(parsed.sessionID.size(), 36u) << Describe(r);
  const std::string log = server_->Log();
  EXPECT_THAT(log, ::testing::HasSubstr("remember: case_two is flaky")) << "notes.txt went back to the model";
  EXPECT_THAT(log, ::testing::HasSubstr("FAIL case_two")) << "the output of make test went back to the model";
  const bool recorded = MaybeRecord("gemini_recorded_run.json", r.out);

  runtimes::GeminiAdapter b;
  ExpectResumed(b, Spec(b), parsed.sessionID, parsed.answer, "gemini_recorded_resume.json", recorded);
}

// The trust variable the adapter sets is what lets the program run in a
// folder it has never seen; without it the refusal is one we explain.
TEST_F(GeminiCliPeer, UntrustedFolderWithoutTheTrustVariable) {
  runtimes::GeminiAdapter a;
  runtimes::RunSpec spec = Spec(a);
  spec.ExtraEnv["GEMINI_CLI_TRUST_WORKSPACE"] = "";
  RunResult r = RunReal(a, spec, kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_NE(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(a.ExplainFailure(r.err + "\n" + r.out), ::testing::HasSubstr("GEMINI_CLI_TRUST_WORKSPACE=true"))
      << Describe(r);
  EXPECT_EQ(server_->Log(), "") << "nothing reached the model";
}

// A refused key: the program writes its JSON failure object to standard
// error, after its own notices and a stack trace, and nothing to standard
// output, so the answer parsed from standard output is empty and the
// failure has to be read from standard error.
TEST_F(GeminiCliPeer, RejectedKeyGoesToStandardError) {
  StandIn rejecting("fake_gemini_server.py", {tree_.proj()}, tree_.root(), {{"VT_STANDIN_REJECT_KEY", "1"}});
  ASSERT_EQ(rejecting.error(), "");
  runtimes::GeminiAdapter a;
  runtimes::RunSpec spec = Spec(a);
  spec.ExtraEnv["GOOGLE_GEMINI_BASE_URL"] = rejecting.base();
  RunResult r = RunReal(a, spec, kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_NE(r.exitCode, 0) << Describe(r);
  EXPECT_EQ(r.out.find_first_not_of(" \t\r\n"), std::string::npos) << Describe(r);
  EXPECT_EQ(a.Parse(r.out).answer, "");
  const auto brace = r.err.rfind("\n{");
  ASSERT_NE(brace, std::string::npos) << Describe(r);
  auto parsed = a.Parse(r.err.substr(brace + 1));
  EXPECT_THAT(parsed.answer, ::testing::HasSubstr("API key not valid")) << Describe(r);
  EXPECT_EQ(parsed.sessionID.size(), 36u) << Describe(r);
}

// ---------------------------------------------------------------- Qwen Code

class QwenCodePeer : public PeerTest {
 protected:
  void SetUp() override { Begin("fake_chat_server.py", true); }

  // The adapter exactly as the registry makes it for the kind.
  static std::unique_ptr<runtimes::RuntimeAdapter> Adapter() { return AdapterFor("qwen"); }

  runtimes::RunSpec Spec(const runtimes::RuntimeAdapter& a) const { return BaseSpec(a, "qwen", a.SupportsStream()); }
};

// Long: two starts of the real program (a streamed run, then a resume of its
// session), a Node program of tens of megabytes that loads its whole bundle
// on each start; under load that alone can pass a minute.
TEST_F(QwenCodePeer, StreamedRunThenResume) {
  auto a = Adapter();
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->SupportsStream());
  RunResult r = RunReal(*a, Spec(*a), kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);

  // The program reports a shell command that exits non-zero as a result
  // without an error mark, so the outcome of the test run is not known
  // from the stream: no "测试通过" for a failing `make test`.
  EXPECT_EQ(KindsActions(r.items), (std::vector<KindAction>{{"think", "先读一下 notes.txt。"},
                                                            {"read", "读 notes.txt"},
                                                            {"test", "跑 shell 命令"},
                                                            {"think", "notes.txt 读过了，make test 失败在 case_two，已记录。"}}))
      << Describe(r);
  EXPECT_EQ(DetailOf(r.items, "read"), tree_.proj() + "/notes.txt");
  EXPECT_EQ(DetailOf(r.items, "test"), "make test");

  auto parsed = a->Parse(r.out);
  const std::string sid = FirstField(r.out, "session_id");
  EXPECT_EQ(sid.size(), 36u) << Describe(r);
  EXPECT_EQ(parsed.sessionID, sid);
  EXPECT_EQ(parsed.answer, "notes.txt 读过了，make test 失败在 case_two，已记录。");
  // Three model calls of 1200 in (400 of them cached) and 30 out; the
  // program counts cached tokens inside its input figure.
  auto* usage = dynamic_cast<runtimes::UsageCapable*>(a.get());
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->Usage().Tokens, (RuntimeUsageTokens{2400, 90, 1200, 0}));
  EXPECT_EQ(a->ContextUsedTokens(), 400);
  const bool recorded = MaybeRecord("qwen_recorded_stream.jsonl", r.out);

  auto b = Adapter();
  ASSERT_NE(b, nullptr);
  ExpectResumed(*b, Spec(*b), sid, parsed.answer, "qwen_recorded_resume.jsonl", recorded);
}

// Without a model source the program ends with an error result; the answer
// is its message and our explanation recognises it.
TEST_F(QwenCodePeer, NoModelSource) {
  auto a = Adapter();
  ASSERT_NE(a, nullptr);
  runtimes::RunSpec spec = Spec(*a);
  for (const char* name : {"OPENAI_BASE_URL", "OPENAI_API_KEY", "OPENAI_MODEL"}) spec.ExtraEnv[name] = "";
  RunResult r = RunReal(*a, spec, kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_NE(r.exitCode, 0) << Describe(r);
  auto parsed = a->Parse(r.out);
  EXPECT_THAT(parsed.answer, ::testing::StartsWith("No auth type is selected")) << Describe(r);
  EXPECT_EQ(parsed.sessionID, FirstField(r.out, "session_id"));
  EXPECT_THAT(a->ExplainFailure(r.err + "\n" + r.out), ::testing::HasSubstr("登录态")) << Describe(r);
}

// ---------------------------------------------------------------- OpenCode

class OpenCodePeer : public PeerTest {
 protected:
  void SetUp() override { Begin("fake_chat_server.py", true); }

  static std::unique_ptr<runtimes::RuntimeAdapter> Adapter() { return AdapterFor("opencode"); }

  runtimes::RunSpec Spec(const runtimes::RuntimeAdapter& a) const { return BaseSpec(a, "opencode", a.SupportsStream()); }
};

TEST_F(OpenCodePeer, StreamedRunThenResume) {
  auto a = Adapter();
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->SupportsStream());
  RunResult r = RunReal(*a, Spec(*a), kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);

  EXPECT_EQ(KindsActions(r.items), (std::vector<KindAction>{{"think", "先读一下 notes.txt。"},
                                                            {"read", "read notes.txt"},
                                                            {"context", "上下文 1230 tokens"},
                                                            {"test", "跑 shell 命令"},
                                                            {"context", "上下文 1230 tokens"},
                                                            {"think", "notes.txt 读过了，make test 失败在 case_two，已记录。"},
                                                            {"context", "上下文 1230 tokens"}}))
      << Describe(r);
  EXPECT_EQ(DetailOf(r.items, "read"), tree_.proj() + "/notes.txt");
  EXPECT_EQ(DetailOf(r.items, "test"), "make test");

  auto parsed = a->Parse(r.out);
  const std::string sid = FirstField(r.out, "sessionID");
  EXPECT_THAT(sid, ::testing::StartsWith("ses_")) << Describe(r);
  EXPECT_EQ(parsed.sessionID, sid);
  // Every text part of the run, the narration before the tool calls too.
  EXPECT_EQ(parsed.answer, "先读一下 notes.txt。\n\nnotes.txt 读过了，make test 失败在 case_two，已记录。");
  // Three steps of 800 in (besides 400 cache reads) and 30 out.
  auto* usage = dynamic_cast<runtimes::UsageCapable*>(a.get());
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->Usage().Tokens, (RuntimeUsageTokens{2400, 90, 1200, 0}));
  EXPECT_EQ(a->ContextUsedTokens(), 1230);
  const bool recorded = MaybeRecord("opencode_recorded_stream.jsonl", r.out);

  auto b = Adapter();
  ASSERT_NE(b, nullptr);
  ExpectResumed(*b, Spec(*b), sid, "notes.txt 读过了，make test 失败在 case_two，已记录。",
                "opencode_recorded_resume.jsonl", recorded);
}

// ---------------------------------------------------------------- Pi

class PiPeer : public PeerTest {
 protected:
  void SetUp() override { Begin("fake_chat_server.py", true); }
};

// Pi prints only its final answer and keeps no session we can resume.
TEST_F(PiPeer, PlainAnswer) {
  auto made = AdapterFor("pi");
  ASSERT_NE(made, nullptr);
  runtimes::RuntimeAdapter& a = *made;
  runtimes::RunSpec spec = BaseSpec(a, "pi", a.SupportsStream());
  // A prompt that reads like Pi's options and a file reference reaches the
  // model as it is written.
  spec.Text = std::string("--continue @notes.txt ") + kPrompt;
  RunResult r = RunReal(a, spec, kLimit);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  ASSERT_EQ(r.exitCode, 0) << Describe(r) << server_->Log().substr(0, 2000);
  auto parsed = a.Parse(r.out);
  EXPECT_EQ(parsed.answer, "notes.txt 读过了，make test 失败在 case_two，已记录。") << Describe(r);
  EXPECT_EQ(parsed.sessionID, "");
  const std::string log = server_->Log();
  EXPECT_THAT(log, ::testing::HasSubstr("remember: case_two is flaky")) << "notes.txt went back to the model";
  EXPECT_THAT(log, ::testing::HasSubstr("FAIL case_two")) << "the output of make test went back to the model";
  EXPECT_THAT(log, ::testing::HasSubstr("--continue @notes.txt ")) << "the prompt reached the model whole";
}

}  // namespace
}  // namespace peerstreams
