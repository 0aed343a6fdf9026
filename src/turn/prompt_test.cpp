// The texts framed for the model, as golden texts and their edge cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/unicode.h"
#include "platform/file.h"
#include "turn/context_delivery.h"
#include "turn/employee_preamble.h"
#include "turn/prompt.h"
#include "turn/round_brief.h"
#include "turn/turn_signal.h"
#include "turn/upstream.h"
#include "runtimes/launch_test_adapter.h"

namespace turn {
namespace {

// The id is fixed because the golden text of the metadata frame contains it.
vocab::CommandPayload Task(std::string text) {
  vocab::CommandPayload t;
  t.id = "task-0001";
  t.text = std::move(text);
  return t;
}

// Compares the whole system text, so a change to any wording, indent or newline of the retry frame
// shows up here.
TEST(ComposePrompt, RetryWithFollowUpsGolden) {
  // The bracketed first line and the final newline must not reach the user turn: GoalText gives
  // only the line between them.
  vocab::CommandPayload t = Task("[marrowbay:parent=abc]\n整理季度报表\n");
  t.attempts = 2;
  // The blank entry is neither sent nor counted, hence one follow-up in the golden text and not
  // two.
  t.follow_ups = {"  ", "顺便把图表也更新"};
  t.last_failure_for_model = "  上一趟卡在读取 Q3.xlsx  ";
  ComposedPrompt p = ComposePrompt("", "", "", t);
  EXPECT_EQ(p.user_turn, "整理季度报表\n\n顺便把图表也更新");
  EXPECT_EQ(p.system_text,
            "【这条任务的元数据 —— 由 MarrowBay 编排层提供】\n"
            "  任务 id：task-0001\n"
            "  这一趟是第 3 次尝试。前面几趟没有干净收场，任务被放回队列重跑；用户消息里那段原话因此会在这条对话里再出现一次。\n"
            "  上一趟为什么没能收场：\n"
            "    上一趟卡在读取 Q3.xlsx\n"
            "  所以这一趟不是重答一遍：\n"
            "    1. 先核对现场（读文件 / 跑命令），确认上一趟到底做完了哪些、还差哪些；\n"
            "    2. 已经做完并且做对的部分不要重做，还差的部分做完；\n"
            "    3. 如果核对下来这条任务确实已经全部做完，把核对过程和依据说出来 —— 那才是这一趟的交付。\n"
            "  用户在同一条任务上追加了 1 条后续指令，按顺序排在用户消息里原话之后。\n\n");
}

TEST(ComposePrompt, FirstAttemptAndEdgeCases) {
  vocab::CommandPayload t = Task("写 README");
  EXPECT_EQ(TaskMetaFrame(t), "");
  // Blank follow-ups on a first attempt count as none, so there is still no metadata frame.
  t.follow_ups = {" ", "\n"};
  EXPECT_EQ(TaskMetaFrame(t), "");
  EXPECT_EQ(UserTurn(t), "写 README");
  vocab::CommandPayload empty = Task("");
  empty.follow_ups = {"补一段"};
  // An empty goal still gets the separator in front of the follow-up, so the turn starts with a
  // blank line.
  EXPECT_EQ(UserTurn(empty), "\n\n补一段");

  // Failures: none recorded; an exclusion row behind the failure; a plain one.
  vocab::CommandPayload r = Task("x");
  r.attempts = 1;
  EXPECT_NE(LastFailureForModelFrame(r).find("队列里**没有记录**"), std::string::npos);
  r.last_failure = "quota exhausted for claude";
  // Differs from the row's runtime in case only; the lookup has to match it all the same.
  r.ran_runtime = "Claude";
  vocab::RuntimeExclusion row;
  row.runtime = "claude";
  row.klass = "quota_exhausted";
  // The padding checks that the reason is trimmed before it is compared with the failure.
  row.why = " quota exhausted for claude ";
  row.recovery_condition = "version_changed";
  r.runtime_exclusions = {row};
  std::string f = LastFailureForModelFrame(r);
  EXPECT_NE(f.find("排除分类"), std::string::npos);
  EXPECT_NE(f.find("排除类别记成 quota_exhausted，升级之后就会重新参与。换句话说，没成的是**那一家**"), std::string::npos);
  // The runtime still matches but the reason no longer equals the failure, so the failure is
  // reported as the task's own.
  r.runtime_exclusions[0].why = "quota exhausted for claude (429)";
  EXPECT_EQ(LastFailureForModelFrame(r), "  上一趟被判失败时落库的原因：\n    quota exhausted for claude\n");
  r.runtime_exclusions[0].why = r.last_failure;
  // Both a retry time and a recovery condition are set now; the time has to win and the upgrade
  // wording has to disappear.
  r.runtime_exclusions[0].retry_after = base::Time::FromUnix(1700000000, 0);
  std::string with_time = ExclusionInPlainWordsForModel(r.runtime_exclusions[0]);
  // Only the words after the time are checked, since the time is printed in the local zone of the
  // machine.
  EXPECT_NE(with_time.find(" 之后它才会重新可选"), std::string::npos);
  EXPECT_EQ(with_time.find("升级"), std::string::npos);
  // last_failure is still set, so this shows that the text written for the model is preferred.
  r.last_failure_for_model = "for model";
  EXPECT_EQ(LastFailureSentToModel(r), "for model");
}

TEST(ComposePrompt, CheckpointFrame) {
  EXPECT_EQ(CheckpointSystemFrame("  \n"), "");
  // Everything from the pointer sentence on is cut, including the goal after it, and the user's
  // words are only referred to.
  EXPECT_EQ(CheckpointSystemFrame("【断点】做到第 3 步\n下面是用户最初的原话，任务本身没有变：\n\n整理报表"),
            "【断点】做到第 3 步\n\n用户的原话在**用户消息**里，任务本身没有变。\n\n");
  // Without the pointer nothing is cut, but the two trailing newlines are still replaced by the
  // single blank line of the closing sentence.
  EXPECT_EQ(CheckpointSystemFrame("没有指针\n\n"), "没有指针\n\n用户的原话在**用户消息**里，任务本身没有变。\n\n");
}

TEST(TurnSignal, FramesAndEntryColumns) {
  std::string frames = WithTurnSignalProtocol("  \n");
  // A blank context is dropped whole, so the frames do not start with an empty line.
  EXPECT_EQ(frames, TurnSignalFrame() + "\n" + vocab::PlanProtocolFrame());
  EXPECT_EQ(WithTurnSignalProtocol("ctx"), "ctx\n" + frames);
  // A context that already carries the marker is returned unchanged, which keeps the protocol from
  // being added twice.
  EXPECT_EQ(WithTurnSignalProtocol("already MARROWBAY_TURN: x"), "already MARROWBAY_TURN: x");
  std::istringstream lines(TurnSignalFrame());
  std::string line;
  int entries = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("    MARROWBAY_TURN:", 0) == 0) {
      ++entries;
      // The explanation starts at the 32nd character.
      std::string head = base::ClipRunes(line, 31);
      // find_last_not_of gives npos for a head of spaces alone, which is larger than any size, so
      // this proves the head holds text.
      EXPECT_EQ(head.find_last_not_of(' ') < head.size(), true);
      // back() is the last byte of the 32nd character. That works for Chinese text too, as no byte
      // of a multi-byte UTF-8 character equals a space.
      EXPECT_NE(base::ClipRunes(line, 32).back(), ' ') << line;
      EXPECT_EQ(head.back(), ' ') << line;
    }
  }
  // Without this count the column checks would pass unnoticed if no line matched the prefix.
  EXPECT_EQ(entries, 3);
  std::string once = WithPlanningFrame("x");
  EXPECT_EQ(WithPlanningFrame(once), once);
}

// Either signal is enough to want the frame: a count of 2 from the callback, or a task text that
// asks for two kinds of work. A later round, a child task and an acceptance task rule it out even
// when both signals are present.
TEST(TurnSignal, PlanningFrameWanted) {
  vocab::CommandPayload two_tiers = Task("把测试跑一遍，然后写一份 report.md 总结结果");
  vocab::CommandPayload one_tier = Task("解释一下这个函数");
  executor::LoopContext first, later;
  later.last.turns = 1;
  auto two = [] { return 2; };
  auto one = [] { return 1; };
  EXPECT_TRUE(PlanningFrameWanted(&first, one, two_tiers));
  // One finished round is enough to turn the frame off, although the count and the text both ask
  // for it.
  EXPECT_FALSE(PlanningFrameWanted(&later, two, two_tiers));
  EXPECT_FALSE(PlanningFrameWanted(nullptr, one, one_tier));
  EXPECT_TRUE(PlanningFrameWanted(nullptr, two, one_tier));
  vocab::CommandPayload child = two_tiers;
  child.parent_task = "p1";
  EXPECT_FALSE(PlanningFrameWanted(nullptr, two, child));
  vocab::CommandPayload acceptance = two_tiers;
  acceptance.acceptance_test_id = "at-1";
  EXPECT_FALSE(PlanningFrameWanted(nullptr, two, acceptance));
}

TEST(RoundBrief, ClippingHelpers) {
  std::string e(1000, 'e');
  std::string head = LoopRoundHead(e, 420);
  EXPECT_EQ(base::RuneCount(head), 420u);
  // The note takes 13 characters, so 407 of the 1000 are kept and 593 are left out; the number
  // covers the room the note itself uses.
  EXPECT_NE(head.find("…（后面 593 字省略）"), std::string::npos);
  EXPECT_EQ(LoopRoundHead("  short  ", 420), "short");
  // With the marker line gone and the spaces collapsed, 244 characters remain. The note is
  // measured with 244 in it (11 characters), so 189 are kept, but it is written with 55, which
  // makes 199 in all. That is why the length is checked as at most 200.
  std::string reason = std::string(240, 'r') + "\nMARROWBAY_TURN: answer\n  end";
  std::string kept = FlattenBriefField(reason, 200);
  EXPECT_LE(base::RuneCount(kept), 200u);
  EXPECT_EQ(kept.rfind("…（省略 ", 0), 0u);
  EXPECT_EQ(kept.substr(kept.size() - 8), "rrrr end");
  // A limit of zero means no limit, not an empty result.
  EXPECT_EQ(ClipRunesKeepEnd("abc", 0), "abc");
  EXPECT_EQ(ClipRunesKeepEnd("abcdefghij", 5), "fghij");  // the note would not fit
}

TEST(RoundBrief, BriefAndTerminalLines) {
  executor::LastTurn first;
  // No round has finished yet, so there is nothing to brief about.
  EXPECT_EQ(LoopRoundBrief(nullptr, first), "");
  // Two finished rounds make the coming one the 3rd. The error already contains the verdict word,
  // so the verdict line must show the error alone and not "FAILED" twice.
  executor::LastTurn last{"FAILED", "写了一半 MARROWBAY_PLAN: 1[x] a", "FAILED: 测试没过", "这一趟没做成", "s1", 2};
  vocab::LoopState st;
  st.plan = vocab::TaskPlan{1, {{1, "a", "done"}}, false};
  std::string b = LoopRoundBrief(&st, last);
  EXPECT_EQ(b.rfind("【续轮简报 —— MarrowBay 主循环第 3 轮】\n", 0), 0u);
  EXPECT_NE(b.find("自动发起的第 3 轮"), std::string::npos);
  EXPECT_NE(b.find("  上一轮的裁决：FAILED: 测试没过\n"), std::string::npos);
  EXPECT_NE(b.find("【当前计划】已完成 1 步，没有剩余步骤。"), std::string::npos);
  EXPECT_NE(b.find("  这一轮请：\n"), std::string::npos);
  // This error does not contain the verdict, so the two are joined.
  EXPECT_EQ(LoopRoundVerdict(executor::LastTurn{"DENIED", "", "权限不够", "", "", 1}), "DENIED：权限不够");
  // Both the reason and the verdict are blank, and the line has to say so for each of them.
  EXPECT_EQ(LoopBriefTerminalLine(3, "", ""),
            "↻ 这一轮带上了续轮简报（第 3 轮 · 主循环再来一轮的理由：（主循环没有记下原因） · "
            "上一轮没有留下裁决原文，这一轮只带了轮次与计划）");
  // A first attempt gives no line even when a failure text is passed in.
  EXPECT_EQ(AttemptCarryTerminalLine(0, "x", "y"), "");
  EXPECT_EQ(AttemptCarryTerminalLine(1, "", ""), "↻ 这一趟告诉了它「这是第 2 次尝试」，但上一趟的失败原因没有记录");
}

TEST(UpstreamFrame, EntriesAndFailures) {
  vocab::CommandPayload t = Task("汇总");
  // The reader fails the test if it is called: a task without dependencies must not cause a read.
  EXPECT_EQ(UpstreamFrame(t, [](const std::string&) -> base::Result<vocab::CommandPayload> {
              ADD_FAILURE() << "read without dependencies";
              return base::Error::New("x");
            }),
            "");
  // One id longer than the 8 characters shown, one shorter that ends as failed, and one that
  // cannot be read.
  t.depends_on = {"abcdefghijkl", "short", "gone"};
  auto read = [](const std::string& id) -> base::Result<vocab::CommandPayload> {
    if (id == "gone") return base::Error::New("HTTP 404");
    vocab::CommandPayload u;
    u.id = id;
    u.status = id == "short" ? "failed" : "done";
    u.text = "写\n第一章";
    // One character over the limit of 400, so the cut and its note must appear.
    u.summary = std::string(401, 's');
    vocab::ResultSummary rs;
    rs.changes = {"a.md", "b.md", "c.md"};
    u.result_summary = rs;
    return u;
  };
  std::string f = UpstreamFrame(t, read);
  EXPECT_NE(f.find("  1) 任务 abcdefgh · 状态 done\n     它接到的是：写 第一章\n"), std::string::npos);
  EXPECT_NE(f.find(std::string(400, 's') + "…（截断，完整内容在那条任务的结果里）"), std::string::npos);
  EXPECT_NE(f.find("     它产出/改动的文件：a.md · b.md · c.md\n"), std::string::npos);
  EXPECT_NE(f.find("  2) 任务 short · 状态 failed\n"), std::string::npos);
  EXPECT_NE(f.find("     \u26a0 它**没有**以 done 收场"), std::string::npos);
  // An unreadable dependency keeps its number in the list and names the error, so the model knows
  // that something is missing.
  EXPECT_NE(f.find("  3) 任务 gone —— **这一条我没能读到**（HTTP 404）。\n"), std::string::npos);
  EXPECT_NE(f.find("上面有 1 条上游读不到"), std::string::npos);
  EXPECT_EQ(f.substr(f.size() - 2), "\n\n");
}

TEST(EmployeePreamble, Golden) {
  EmployeeTemplate tmpl{"analyst", "Financial Analyst", "读报表，找问题", {{"fin", "财报分析"}, {"xl", "表格核对"}}};
  EXPECT_EQ(EmployeePreamble(std::nullopt, "小王"), "");
  // The name is trimmed before it is put in front of the title.
  EXPECT_EQ(EmployeePreamble(tmpl, " 小王 "),
            "【你在这个工作区里的岗位】\n  小王（Financial Analyst）\n  读报表，找问题\n"
            "  你被雇来做的是：财报分析 / 表格核对\n\n" +
                DeliveryDiscipline() + "\n");
  EmployeeTemplate bare{"x", "Writer", "", {}};
  // Without a name the title stands alone, and the lines for an empty description and an empty
  // skill list are left out.
  EXPECT_EQ(EmployeePreamble(bare, ""), "【你在这个工作区里的岗位】\n  Writer\n\n" + DeliveryDiscipline() + "\n");
  // A name equal to the title is not repeated in brackets.
  EXPECT_EQ(EmployeePreamble(bare, "Writer").find("（Writer）"), std::string::npos);
}

// Lets a test choose the system prompt channel that the delivery code sees, with the rest of the
// adapter left to ScriptAdapter.
class ChannelAdapter : public runtimes::testing::ScriptAdapter {
 public:
  explicit ChannelAdapter(runtimes::SystemPromptChannel ch) : ScriptAdapter("true"), ch_(std::move(ch)) {}
  runtimes::SystemPromptChannel SystemPromptChannelOf() const override { return ch_; }

 private:
  runtimes::SystemPromptChannel ch_;
};

TEST(ContextDelivery, RoutesAndTempFile) {
  std::ostringstream sink;
  executor::Printer out(sink);
  EXPECT_EQ(DeliverOrchestratorContext(nullptr, "", "", "  ", out).route.mode, "");
  // Without an adapter there is no channel, so the context travels in the prompt, marked as not
  // being the user's words.
  ContextDelivery none = DeliverOrchestratorContext(nullptr, "", "", "背景", out);
  EXPECT_EQ(none.route.mode, "prompt");
  EXPECT_EQ(none.prefix, MarkedContextBlock("背景"));
  EXPECT_EQ(ContextTerminalLine(none.route, "pi", none.args),
            "\u2699\ufe0e pi 没有系统提示通道，编排上下文随 prompt 送出（已标注不是用户原话）");

  runtimes::SystemPromptChannel ch{"--append-system-prompt", "--append-system-prompt-file", "1.2.0", ""};
  EXPECT_TRUE(FileFlagUsable(ch, "claude 1.2.0 (Claude Code)"));
  // "1.2" ranks below 1.2.0, while "2.0" is new enough although it has two parts as well. A text
  // without a dotted version never qualifies.
  EXPECT_FALSE(FileFlagUsable(ch, "1.2"));
  EXPECT_FALSE(FileFlagUsable(ch, "v2"));
  EXPECT_TRUE(FileFlagUsable(ch, "2.0"));
  EXPECT_EQ(*ParseDottedVersion("codex 0.47.1 (build)"), (std::vector<long long>{0, 47, 1}));
  EXPECT_FALSE(ParseDottedVersion("v2"));

  // A directory of its own lets the check at the end prove that no context file was left behind.
  auto made = platform::MakeTempDir("/tmp", "vt-ctx-");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string dir = *made;
  ContextFileOps ops{dir, nullptr};
  ChannelAdapter claude(ch);
  // 2000 UTF-16 units go inline, 2001 through the file; a character outside
  // the Basic Multilingual Plane counts two.
  std::string at_limit = std::string(1998, 'a') + "\U0001F600";
  // 1998 letters plus one character that counts two make exactly 2000 units, the last length that
  // goes inline.
  ContextDelivery inline_d = DeliverOrchestratorContext(&claude, "1.3.0", "/usr/bin/claude", at_limit, out, ops);
  EXPECT_EQ(inline_d.route.mode, "argv");
  EXPECT_EQ(inline_d.args, (std::vector<std::string>{"--append-system-prompt", at_limit}));
  std::string path;
  {
    // The inner block matters: the file lives as long as file_d, so its contents and mode are
    // checked inside and its removal after the block.
    ContextDelivery file_d = DeliverOrchestratorContext(&claude, "1.3.0", "/usr/bin/claude", at_limit + "b", out, ops);
    EXPECT_EQ(file_d.route.mode, "file");
    path = ContextFilePath(file_d);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("marrowbay-syscontext-", 0), 0u);
    auto st = platform::StatPath(path);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // The mask drops the file type bits; only the owner may read or write the context.
    EXPECT_EQ(st->mode & 0777, 0600u);
    EXPECT_EQ(file_d.args[1], path);
    EXPECT_EQ(ContextTerminalLine(file_d.route, "claude", file_d.args),
              "\u2699\ufe0e 编排上下文走 claude 的系统提示通道（--append-system-prompt-file，正文落临时文件）");
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the file outlived the turn";

  // An old version keeps the long text inline.
  EXPECT_EQ(DeliverOrchestratorContext(&claude, "1.1.9", "", at_limit + "b", out, ops).route.mode, "argv");
  // A failed write removes the file and falls back to inline with a warning.
  ContextFileOps failing{dir, [](platform::File&, const std::string&) { return base::Error::New("disk full"); }};
  EXPECT_EQ(DeliverOrchestratorContext(&claude, "1.3.0", "", at_limit + "b", out, failing).route.mode, "argv");
  EXPECT_NE(sink.str().find("系统提示落临时文件没成功"), std::string::npos);
  // A batch entry with a character cmd.exe reinterprets, and no usable file option.
  ContextDelivery batch = DeliverOrchestratorContext(&claude, "", "C:/npm/claude.cmd", "a & b", out, ops);
  // The version is empty, so the file option is out, and "&" rules out the command line. The
  // prompt is the only route left.
  EXPECT_EQ(batch.route.mode, "prompt");
  EXPECT_NE(batch.route.note.find("入口是批处理文件（claude.cmd），正文里的 \"&\""), std::string::npos);
  EXPECT_NE(batch.route.note.find("这一版自报「读不出来」"), std::string::npos);
  // The same batch entry without the special character may use the command line.
  EXPECT_EQ(DeliverOrchestratorContext(&claude, "", "C:/npm/claude.cmd", "a b", out, ops).route.mode, "argv");
  // Also covers the failed write above, whose file must be gone as well.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace turn
