/*
 * Checks the verdict chain and its text helpers on hand-built input, without starting a Runtime.
 * Small builders supply the two basic kinds of evidence, a run that changed files and a run with
 * only a conclusion, and each case adjusts a fresh input until the intended rule decides. Separate
 * tests hold the broader rules: phrases count on the error channel and not in the answer, and a
 * missing command gate fails a run whatever it shows. The remaining ones pin the exact wording, so
 * changing a user-facing text means changing them as well.
 */
#include "executor/outcome.h"

#include <gtest/gtest.h>

namespace executor {
namespace {

// Satisfies Strong(), Sufficient() and DeliveryEvidence() at once. It becomes unaccounted only in
// a case that also wires the tool server, because the ledger count defaults to 0.
ExecutionEvidence Files() {
  ExecutionEvidence e;
  e.files_changed = true;
  e.tool_calls = 2;
  e.tool_calls_observable = true;
  e.has_conclusion = true;
  return e;
}

// Entries are not scope ones unless asked for, which the self-probe case needs: a scope entry is
// never counted as a probe.
GateEntry Gate(std::string command, std::string verdict, bool scope = false) {
  GateEntry e;
  e.command = std::move(command);
  e.verdict = std::move(verdict);
  e.scope = scope;
  return e;
}

// A run with nothing but a conclusion. When the stream is observable this is insufficient; when it
// is not, the same conclusion is sufficient, though still not strong. Several cases turn on this
// switch alone.
ExecutionEvidence Nothing(bool observable = true) {
  ExecutionEvidence e;
  e.tool_calls_observable = observable;
  e.has_conclusion = true;
  return e;
}

// `set` changes a default input, so a case states only what its rule reads.
struct Case {
  const char* name;
  std::function<void(OutcomeInput&)> set;
  std::string kind;
  std::string rule;  // prefix of the rule
};

TEST(ClassifyRuntimeOutcome, RulesInOrder) {
  const Case cases[] = {
      {"enforcement", [](auto& in) { in.enforcement_violation = true; in.enforcement_text = "删了 a.txt"; in.evidence = Files(); },
       "EXECUTION_FAILED", "enforcement_violation"},
      {"scope denied", [](auto& in) { in.scope_violations = 2; in.scope_why = {"../other"}; },
       "DENIED", "scope_violation"},
      {"scope with delivery", [](auto& in) { in.scope_violations = 1; in.evidence = Files(); }, "SUCCESS", "evidence:"},
      {"scope with delivery but required intent",
       [](auto& in) {
         // Same evidence as the case before; the required action among the blocked ones is what
         // turns the note back into a denial.
         in.scope_violations = 1;
         in.evidence = Files();
         vocab::BlockedAction b;
         b.required_intent = true;
         in.blocked_actions = {b};
       },
       "DENIED", "scope_violation"},
      {"grammar phrase", [](auto& in) { in.evidence = Nothing(); in.error_channel = "error: unexpected argument '--disallowedTools' found"; },
       "PERMISSION_CONFIG_ERROR", "unexpected argument '--disallowedtools'"},
      {"start failed", [](auto& in) { in.evidence = Nothing(); in.error_channel = "bash: claude: Permission denied"; },
       "RUNTIME_START_FAILED", "permission denied"},
      // Once the Runtime has written, it started: a refusal of the system
      // is a refusal, not a failed start.
      {"refused after it answered",
       [](auto& in) {
         // The wording resembles the start-failure case, but `runtime_answered` makes the table
         // skip that row, and the collected refusal line then decides.
         in.evidence = Nothing();
         in.runtime_answered = true;
         in.error_channel = "sh: 1: cannot create notes.txt: Permission denied";
         in.system_refusals = SystemRefusalsIn(in.error_channel);
       },
       "DENIED", "system_refusal"},
      {"refused after it answered, with a conclusion that counts",
       [](auto& in) {
         // The unreadable stream makes the conclusion sufficient, so the refusal no longer decides
         // and the run reaches success.
         in.evidence = Nothing(false);
         in.runtime_answered = true;
         in.error_channel = "mktemp: failed to create file: Permission denied";
         in.system_refusals = SystemRefusalsIn(in.error_channel);
       },
       "SUCCESS", "evidence:"},
      {"auth", [](auto& in) { in.evidence = Nothing(); in.error_channel = "Error: Not logged in · Please run /login"; },
       "AUTH_REQUIRED", "not logged in"},
      {"config", [](auto& in) { in.evidence = Nothing(); in.error_channel = "Usage: codex exec [OPTIONS]"; },
       "RUNTIME_CONFIG_ERROR", "usage:"},
      {"phrase with strong evidence", [](auto& in) { in.evidence = Files(); in.error_channel = "not logged in"; },
       "SUCCESS", "evidence:"},
      {"gate missing", [](auto& in) { in.evidence = Nothing(); in.perm_gate_missing = true; in.perm_gate_missing_why = " 没有 shim "; },
       "EXECUTION_FAILED", "perm_gate_unavailable"},
      {"gate refusal",
       [](auto& in) {
         in.evidence = Nothing();
         in.gate_denial_count = 1;
         in.gate_denials = {Gate("rm -rf build", "need_grant")};
       },
       "DENIED", "cli_gate"},
      {"gate refusal with delivery",
       [](auto& in) {
         // Delivery evidence and a verdict other than `never_granted` let the refusal pass as a
         // note.
         in.evidence = Files();
         in.gate_denial_count = 1;
         in.gate_denials = {Gate("npm publish", "need_grant")};
       },
       "SUCCESS", "evidence:"},
      {"only self probes",
       [](auto& in) {
         // The count of 1 equals the single self probe and no real denial is left, so the gate
         // rule is passed over. The stream has to be unreadable here, or the run would fail later
         // for lack of evidence.
         in.evidence = Nothing(false);
         in.gate_denial_count = 1;
         in.gate_denials = {Gate("ps aux | grep -E 'Visual Studio Code|Cursor Helper'", "need_grant")};
       },
       "SUCCESS", "evidence:"},
      {"runtime denial", [](auto& in) { in.evidence = Nothing(); in.runtime_denials = {{"Bash", "rm x", ""}}; },
       "DENIED", "runtime_denial"},
      {"plan only", [](auto& in) { in.evidence = Nothing(); in.plan_files = {"/home/u/.claude/plans/p.md"}; },
       "DENIED", "plan_mode_needs_write"},
      {"zero delivery",
       [](auto& in) { in.evidence = Nothing(); in.evidence.tool_calls = 3; in.write_granted = true; in.delivery_intent = true;
                      // Three tool calls make the evidence strong, so what fails the run is the
                      // missing file and not a lack of activity.
                      in.delivery_checkable = true; in.delivery_intent_why = "「写一份 report.md」"; },
       "EXECUTION_FAILED", "zero_delivery"},
      {"verify failed",
       [](auto& in) { in.evidence = Files(); in.evidence.verify_failed = 1; in.exec_intent = true; },
       "EXECUTION_FAILED", "verify_failed"},
      {"verify failed and passed", [](auto& in) { in.evidence = Files(); in.evidence.verify_failed = 1;
                                                   // A single pass next to the failure is enough to
                                                   // satisfy the execution intent.
                                                   in.evidence.verify_ok = 1; in.exec_intent = true; },
       "SUCCESS", "evidence:"},
      {"all calls failed", [](auto& in) { in.evidence = Nothing(); in.evidence.tool_calls_failed = 2; },
       "EXECUTION_FAILED", "all_tool_calls_failed"},
      {"dropped channel", [](auto& in) { in.evidence = Nothing(); in.exec_intent = true; in.needs_tool_channel = true; },
       "EXECUTION_FAILED", "tool_channel_dropped_by_runtime"},
      {"no calls with intent", [](auto& in) { in.evidence = Nothing(); in.exec_intent = true; },
       "EXECUTION_FAILED", "no_tool_calls_with_intent"},
      {"settled earlier", [](auto& in) { in.evidence = Nothing(); in.delivery_intent = true; in.delivered_earlier = true; },
       "SUCCESS", "evidence:"},
      {"unaccounted", [](auto& in) { in.evidence = Files(); in.tool_server_wired = true; },
       "EXECUTION_FAILED", "unaccounted_side_effect"},
      {"no evidence", [](auto& in) { in.evidence = Nothing(); }, "EXECUTION_FAILED", "no_execution_evidence"},
      {"answer intent", [](auto& in) { in.evidence = Nothing(); in.turn_intent = vocab::TurnIntent::Answer(); },
       "SUCCESS", "evidence:"},
      {"unreadable stream", [](auto& in) { in.evidence = Nothing(false); }, "SUCCESS", "evidence:"},
  };
  for (const Case& c : cases) {
    // A new input for each case keeps settings from leaking into the next.
    OutcomeInput in;
    c.set(in);
    RuntimeOutcome o = ClassifyRuntimeOutcome(in);
    EXPECT_EQ(o.kind, c.kind) << c.name << ": " << o.why;
    // Searching backwards from position 0 tests for a prefix. Success rules need this, since
    // "evidence:" is followed by a description that differs from case to case.
    EXPECT_EQ(o.rule.rfind(c.rule, 0), 0u) << c.name << ": " << o.rule;
  }
}

TEST(SystemRefusalsIn, KeepsEachRefusalLineOnce) {
  // Five lines, four of them refusals, and the last repeats the first refusal. That one ends in
  // "\r\n" and the repeat in "\n", so a result of three also proves that lines are trimmed before
  // they are compared.
  const std::string err =
      "warming up\nsh: 1: cannot create a.txt: Permission denied\r\nrm: cannot remove 'b': Operation not permitted\n"
      "touch: cannot touch 'c': Read-only file system\nsh: 1: cannot create a.txt: Permission denied\n";
  const std::vector<std::string> r = SystemRefusalsIn(err);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "sh: 1: cannot create a.txt: Permission denied");
  EXPECT_EQ(r[2], "touch: cannot touch 'c': Read-only file system");
  EXPECT_TRUE(SystemRefusalsIn("all fine\n").empty());
  EXPECT_NE(SystemRefusalsLine(r).find("这一趟有 3 处操作被系统拒绝"), std::string::npos);
}

// Answers that mention every phrase of both tables, from a run with nothing
// else to show, are judged by their evidence and intent alone.
TEST(ClassifyRuntimeOutcome, PhrasesInTheAnswerNeverDecide) {
  std::vector<std::string> phrases = RuntimePrivateInvalidNeedles();
  for (const char* p : {"本机找不到可执行的 runtime", "sandbox-exec: ", "operation not permitted", "command not found",
                        "permission denied", "no such file or directory", "runtime_permission_incompatible: ",
                        "unknown tool", "permission rule", "not logged in", "/login", "unauthorized",
                        "invalid api key", "token expired", "未登录", "unexpected argument", "unknown option",
                        "invalid value for", "failed to parse config", "error: invalid", "usage:"}) {
    phrases.push_back(p);
  }
  for (const auto& phrase : phrases) {
    OutcomeInput in;
    // The phrase stands only in the answer while the error channel stays empty. An answer turn
    // with a conclusion needs no further proof, so a verdict other than SUCCESS would mean that
    // the answer had been searched.
    in.answer = "排查结果：日志里那句 \"" + phrase + "\" 是旧版本的提示，现在已经不会出现。";
    in.evidence = Nothing();
    in.turn_intent = vocab::TurnIntent::Answer();
    RuntimeOutcome o = ClassifyRuntimeOutcome(in);
    EXPECT_EQ(o.kind, "SUCCESS") << phrase << " → " << o.rule;
    // The same words on the error channel decide.
    in.error_channel = phrase;
    // Only the failure is asserted, because the phrases belong to different verdicts.
    // `runtime_answered` stays false, which keeps the start-failure row in play.
    EXPECT_NE(ClassifyRuntimeOutcome(in).kind, "SUCCESS") << phrase;
  }
}

// A run without its command gate is never done, whatever it shows: none of
// it passed this machine's authorization.
TEST(ClassifyRuntimeOutcome, AMissingGateFailsTheRunWhateverItShows) {
  for (bool evidence : {false, true}) {
    OutcomeInput in;
    in.evidence = evidence ? Files() : Nothing();
    // The run with evidence also gets a scope violation. Its delivery evidence turns that into a
    // note, which must survive into the verdict of the missing gate.
    in.scope_violations = evidence ? 1 : 0;
    in.perm_gate_missing = true;
    // The padding checks that the reason is trimmed before it is placed in the text.
    in.perm_gate_missing_why = " 闸目录建不出来 ";
    RuntimeOutcome o = ClassifyRuntimeOutcome(in);
    EXPECT_EQ(o.kind, "EXECUTION_FAILED") << evidence;
    EXPECT_EQ(o.rule, "perm_gate_unavailable") << evidence;
    EXPECT_EQ(o.why.rfind("perm_gate_unavailable: 这一趟的 CLI 权限闸没装起来（闸目录建不出来）——", 0), 0u) << o.why;
    // The two runs must get different explanations: one had all its operations refused, the other
    // did work that no authorization covered.
    EXPECT_NE(o.why.find(evidence ? "没有经过 MarrowBay 的授权闸" : "拿不出任何执行证据"), std::string::npos) << o.why;
    EXPECT_NE(o.next_step.find("不用去批任何一档权限"), std::string::npos);
    if (evidence) {
      ASSERT_EQ(o.notes.size(), 1u);
      EXPECT_NE(o.notes[0].find("拦下 1 条越界"), std::string::npos);
    }
  }
}

TEST(ExecutionEvidence, Describe) {
  EXPECT_EQ(ExecutionEvidence{}.Describe(), "没有任何执行证据");
  ExecutionEvidence e = Nothing(false);
  // The weak wording is used as long as nothing strong stands beside the conclusion; with changed
  // files, the expectation further down has the structured wording.
  EXPECT_EQ(e.Describe(), "只有一段结论文本（弱证据：这一家的流我们读不懂，无法确认它调过工具）");
  e = Files();
  e.verify_ok = 1;
  e.verify_failed = 2;
  EXPECT_EQ(e.Describe(), "工作区文件变了 · 2 次工具调用 · 测试/构建收场 1 次通过、2 次退出码非零 · 有结构化结论");
}

TEST(OutcomeHelpers, Summaries) {
  std::vector<GateEntry> five;
  // Six entries hold five distinct commands. The second "a" is dropped, and "d" and "e" fall
  // beyond the limit of three without a count.
  for (const char* c : {"a", "b", "a", "c", "d", "e"}) five.push_back(Gate(c, "need_grant"));
  EXPECT_EQ(SummarizeGateCommands(five), "`a`、`b`、`c`");
  EXPECT_EQ(SummarizeGateCommands({}), "（命令原文没记下来）");
  // 70 bytes exceed the limit of 60, so 57 are kept and an ellipsis is added.
  std::string long_cmd(70, 'x');
  EXPECT_EQ(SummarizeGateCommands({Gate(long_cmd, "deny")}), "`" + std::string(57, 'x') + "…`");
  EXPECT_EQ(ScopeWhySuffix({"1", "2", "3", "4", "5"}), "：1；2；3（另有 2 条）");
  EXPECT_EQ(ScopeWhySuffix({}), "");
  // The second denial has no command, so its tool name is shown; the third repeats the first and
  // is merged.
  EXPECT_EQ(SummarizeDenied({{"Bash", "rm x", ""}, {"Write", "", ""}, {"Bash", "rm x", ""}}), "`rm x`、Write");
  EXPECT_EQ(SummarizeDenied({{"", "", "r"}}), "一条命令（Runtime 没有给出原文）");
  // With nothing but `never_granted` entries, the advice must name the local approval command.
  GateDenied only_never = GateDeniedNextStep(1, {Gate("rm -rf /", "never_granted")});
  EXPECT_NE(only_never.why.find("全部命中「不接受远程批准」的档：`rm -rf /`"), std::string::npos);
  EXPECT_NE(only_never.next_step.find(" approval` 当次确认"), std::string::npos);
}

TEST(OutcomeHelpers, PlanArtifactsAmong) {
  // Two paths must be left out: `docs/plans/c.md` has the right parent but is an ordinary project
  // file, and `notes.md` has no `plans` parent.
  std::set<std::string> written = {"/home/u/.claude/plans/fix.md", "/work/proj/.claude/plans/b.md",
                                   "/work/proj/docs/plans/c.md", "/work/proj/notes.md"};
  EXPECT_EQ(PlanArtifactsAmong(written, "/work/proj"),
            (std::vector<std::string>{"/home/u/.claude/plans/fix.md", "/work/proj/.claude/plans/b.md"}));
  EXPECT_TRUE(PlanArtifactsAmong({}, "/work/proj").empty());
}

}  // namespace
}  // namespace executor
